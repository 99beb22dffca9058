// os_module: the running program itself: its full path, and ending it at once.
#pragma once

#include <string>

namespace os {

// The full path of the running program (links resolved, as the system reports it).
std::string ModulePath();
// Ends the process at once with CODE, without running destructors or waiting for other
// threads, which may still be using process-wide objects.
[[noreturn]] void ExitNow(int code);

}  // namespace os
