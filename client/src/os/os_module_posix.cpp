#include "os/os_module.h"

#include <unistd.h>

#include <string_view>

namespace os {

std::string ModulePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
  buf.resize(static_cast<size_t>(n));
  // A program replaced while running is reported with this suffix.
  constexpr std::string_view deleted = " (deleted)";
  if (buf.size() > deleted.size() && buf.compare(buf.size() - deleted.size(), deleted.size(), deleted) == 0)
    buf.resize(buf.size() - deleted.size());
  return buf;
}

void ExitNow(int code) { ::_exit(code); }

}  // namespace os
