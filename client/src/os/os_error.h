// os_error: the calling thread's last operating-system error, as the platform layer's
// functions leave it, and the system's message text for a code. Thread-safe: the code is
// per thread, like errno, but only the platform layer's failures set it, so later library
// calls (allocation, string building) cannot change it before it is read.
#pragma once

#include <string>

namespace os {

// The code of the last failing platform-layer call on this thread (0 when none failed).
int LastErrorCode();
// Records CODE as this thread's last error; every failing platform call does this.
void SetLastErrorCode(int code);
// Records errno as this thread's last error and returns false, for `return Fail();`.
bool Fail();
// The system's message text for CODE (strerror), untrimmed.
std::string ErrorMessage(int code);
// Failures that the caller finds itself, recorded as this thread's last error.
// kNotRegularFile: a pipe, device or socket where a file was expected (never opened in a
// way that could block). kHttpsLibraryMissing: the shared library behind os_http could not
// be loaded.
enum class Failure { kFileTooLarge, kShortRead, kNotRegularFile, kHttpsLibraryMissing };
void SetLastError(Failure failure);
// Whether CODE says that a path is not a regular file (Failure::kNotRegularFile).
bool IsNotRegularFile(int code);
// Whether CODE says that the name already exists (a folder or a file in its place).
bool IsAlreadyExists(int code);
// Whether CODE says that a call which follows no links met a symbolic link, or a file where
// a folder was needed, on its way.
bool IsNotFollowed(int code);

}  // namespace os
