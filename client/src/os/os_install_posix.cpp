/*
 * POSIX side of os_install: modes go through os::ChangeMode, and durability comes from syncfs on a
 * descriptor opened on the path.
 */
#include "os/os_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/os_error.h"
#include "os/os_file.h"

namespace os {

bool SetFileMode(const std::string& path, unsigned mode) { return ChangeMode(path, mode); }

bool SyncFileSystem(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail();
  bool ok = ::syncfs(fd) == 0;
  if (!ok) Fail();
  ::close(fd);
  return ok;
}

}  // namespace os
