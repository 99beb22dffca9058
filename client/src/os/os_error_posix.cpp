#include "os/os_error.h"

#include <cerrno>
#include <cstring>

namespace os {

namespace {
thread_local int g_last_error = 0;
// Beyond every errno value, so that it has a text of its own.
constexpr int kNotRegularFileCode = 1000;
}

int LastErrorCode() { return g_last_error; }

void SetLastErrorCode(int code) { g_last_error = code; }

bool Fail() {
  g_last_error = errno;
  return false;
}

std::string ErrorMessage(int code) {
  if (code == kNotRegularFileCode) return "Not a regular file";
  // strerrordesc_np is thread-safe and never formats into a shared buffer.
  const char* text = strerrordesc_np(code);
  if (text != nullptr) return text;
  return "Unknown error " + std::to_string(code);
}

void SetLastError(Failure failure) {
  g_last_error = failure == Failure::kFileTooLarge ? EFBIG : failure == Failure::kNotRegularFile ? kNotRegularFileCode : EIO;
}

bool IsNotRegularFile(int code) { return code == kNotRegularFileCode; }

bool IsAlreadyExists(int code) { return code == EEXIST; }

}  // namespace os
