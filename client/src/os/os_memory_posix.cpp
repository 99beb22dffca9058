#include "os/os_memory.h"

#include <malloc.h>

namespace os {

void KeepFreedMemory() {
  // glibc would map every block over its threshold (at most 32 MiB) afresh and unmap it
  // on free, so the next block of that size faults all its pages in again.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(RETAINED_HEAP_BYTES));
}

}  // namespace os
