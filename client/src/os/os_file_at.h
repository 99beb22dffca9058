// os_file_at: for the platform layer's own units only. open(2) under the rules of
// GuardFolder (os_file.h): below a guarded folder, every folder on the way must be a plain
// folder and the last name is never followed as a link.
#pragma once

#include <string>

namespace os {

// A descriptor (close-on-exec) or -1 with errno set.
int GuardedOpen(const std::string& path, int flags, unsigned mode);
// GuardedOpen of an existing PATH, else of a new one created with MODE set exactly (not
// reduced by the umask); an existing file keeps its bits. FLAGS without O_CREAT.
int GuardedOpenOrCreate(const std::string& path, int flags, unsigned mode);

}  // namespace os
