#include "os/os_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "os/os_error.h"
#include "os/os_file_at.h"

namespace os {

LockResult TryLockFile(const std::string& path, LockHandle& h) {
  h = INVALID_LOCK;
  int fd;
  do {
    // Set exactly: a lock file the umask made unreadable would lock out every later run.
    fd = GuardedOpenOrCreate(path, O_RDWR | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    Fail();
    return LockResult::Failed;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    h = fd;
    return LockResult::Held;
  }
  int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) return LockResult::Busy;
  SetLastErrorCode(err);
  return LockResult::Failed;
}

void UnlockFile(LockHandle h) {
  if (h != INVALID_LOCK) ::close(h);
}

}  // namespace os
