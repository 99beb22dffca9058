// os_process: processes at the operating-system boundary: the process list, waiting for a
// process, starting a program. Functions returning bool set the thread's last error
// (os_error.h) when they fail. No shared state; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace os {

// This process's id.
uint32_t CurrentPid();

}  // namespace os
