#include "os/os_process.h"

#include <unistd.h>

#include "os/os_error.h"

namespace os {

uint32_t CurrentPid() { return static_cast<uint32_t>(::getpid()); }

}  // namespace os
