/*
 * Holds each thread's last platform error in a per-thread integer, set from errno by Fail or from
 * a Failure value by SetLastError. Two private codes sit above the errno range, so ErrorMessage
 * checks them before asking the system for text, and the Is* predicates compare against them or
 * errno values.
 */
#include "os/os_error.h"

#include <cerrno>
#include <cstring>

namespace os {

namespace {
thread_local int g_last_error = 0;
// Beyond every errno value, so that they have texts of their own.
constexpr int kNotRegularFileCode = 1000;
constexpr int kHttpsLibraryMissingCode = 1001;
}

int LastErrorCode() { return g_last_error; }

void SetLastErrorCode(int code) { g_last_error = code; }

bool Fail() {
  g_last_error = errno;
  return false;
}

std::string ErrorMessage(int code) {
  if (code == kNotRegularFileCode) return "Not a regular file";
  if (code == kHttpsLibraryMissingCode) return "The HTTPS library libcurl.so.4 is missing or cannot be loaded";
  // strerrordesc_np is thread-safe and never formats into a shared buffer.
  const char* text = strerrordesc_np(code);
  if (text != nullptr) return text;
  // strerrordesc_np gives null for an unknown code, so 5000 yields "Unknown error 5000".
  return "Unknown error " + std::to_string(code);
}

void SetLastError(Failure failure) {
  switch (failure) {
    // Both reuse errno values, so their messages come from the system text.
    case Failure::kFileTooLarge: g_last_error = EFBIG; break;
    case Failure::kShortRead: g_last_error = EIO; break;
    case Failure::kNotRegularFile: g_last_error = kNotRegularFileCode; break;
    case Failure::kHttpsLibraryMissing: g_last_error = kHttpsLibraryMissingCode; break;
  }
}

bool IsNotRegularFile(int code) { return code == kNotRegularFileCode; }

bool IsAlreadyExists(int code) { return code == EEXIST; }

bool IsNotFollowed(int code) { return code == ELOOP || code == ENOTDIR; }

}  // namespace os
