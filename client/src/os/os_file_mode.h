// os_file_mode: permission bits of installed files. On Windows there are none to keep; the
// POSIX layer sets them so that an updated program stays startable. Never throws; callable
// from any thread.
#pragma once

#include <string>

namespace os {

// Sets the permission bits of PATH (following links); false with the last error set.
bool SetFileMode(const std::string& path, unsigned mode);

}  // namespace os
