// os_lock: the lock of a file, held while its handle is open and released when the handle
// is closed or the process ends in any way. Two handles exclude each other whether they
// belong to two processes or to two threads of one. Handles are never inherited by
// started programs.
#pragma once

#include <string>

namespace os {

using LockHandle = int;
inline constexpr LockHandle INVALID_LOCK = -1;

enum class LockResult { Held, Busy, Failed };

// Opens PATH (created when missing) and tries once to lock it. Held: H holds the lock.
// Busy: another handle holds it. Failed: the file could not be opened or locked (the
// thread's last error says why).
LockResult TryLockFile(const std::string& path, LockHandle& h);
// Closes H and so releases its lock; INVALID_LOCK is ignored.
void UnlockFile(LockHandle h);

}  // namespace os
