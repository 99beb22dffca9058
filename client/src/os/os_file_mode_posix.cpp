/*
 * Sets a file's permission bits with chmod and reports failure through Fail.
 */
#include "os/os_file_mode.h"

#include <sys/stat.h>

#include "os/os_error.h"

namespace os {

bool SetFileMode(const std::string& path, unsigned mode) {
  // Masking with 07777 keeps only the permission, setuid, setgid and sticky bits before chmod.
  if (::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)) != 0) return Fail();
  return true;
}

}  // namespace os
