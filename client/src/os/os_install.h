// os_install: what installing release files needs beyond os_file: setting permission bits
// (so that an updated program stays startable) and making a whole batch of freshly written
// files durable at once. Never throws; callable from any thread.
#pragma once

#include <string>

namespace os {

// Sets the permission bits of PATH (os::ChangeMode); false with the last error set.
bool SetFileMode(const std::string& path, unsigned mode);
// Flushes every written file of the file system that holds PATH to the disk.
bool SyncFileSystem(const std::string& path);

}  // namespace os
