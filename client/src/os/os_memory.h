// os_memory: how the process's heap hands memory back to the system.
//
// The agent works on whole files and packs held in memory (read, hash, seal, pack), so it
// allocates and frees many blocks of megabytes, one after another. Fresh pages cost the
// kernel a fault each, which for a large block can take longer than the work done on it;
// keeping freed blocks for reuse avoids that. Call once at start-up, before threads.
#pragma once

#include <cstddef>

namespace os {

// The most freed memory the heap keeps for reuse instead of returning it to the system:
// enough for a full download batch and the copy made of it.
inline constexpr size_t RETAINED_HEAP_BYTES = size_t{512} << 20;

// Large blocks come from the heap and freed ones are kept (up to RETAINED_HEAP_BYTES at
// its end) for the next allocation.
void KeepFreedMemory();

}  // namespace os
