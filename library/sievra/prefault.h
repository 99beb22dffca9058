// Prefaulting of fresh memory that is about to be written.
//
// A first write to each fresh page of a large block traps into the kernel once per
// page; on virtual machines each trap is slow (several microseconds). prefault_for_write
// has the kernel map every whole page of a range in one call instead. It changes no
// byte and is only a hint: on systems without such a call, or when the kernel refuses,
// it does nothing. Pure with respect to the program's data; safe from any thread.
#pragma once

#include <cstddef>

namespace sievra {

// Ranges smaller than this are left to fault page by page: the call would cost more.
inline constexpr size_t kPrefaultMinBytes = size_t(256) << 10;

// Maps the whole pages inside [data, data + size) writable, when size is at least
// kPrefaultMinBytes. Only for memory the caller owns and is about to write.
void prefault_for_write(void* data, size_t size);

}  // namespace sievra
