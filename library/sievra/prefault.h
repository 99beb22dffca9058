// Prefaulting of fresh memory that is about to be written.
//
// A first write to each fresh page of a large block traps into the kernel once per
// page; on virtual machines each trap is slow (several microseconds). prefault_for_write
// has the kernel map every whole page of a range in one call instead, with huge pages
// (2 MiB) for the part of a large range that holds whole ones, where the system allows
// them. It changes no byte and is only a hint: on systems without such a call, or when
// the kernel refuses, it does nothing. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "sievra/large_block.h"

namespace sievra {

// Ranges smaller than this are left to fault page by page: the call would cost more.
inline constexpr size_t kPrefaultMinBytes = size_t(256) << 10;

// Maps the whole pages inside [data, data + size) writable, when size is at least
// kPrefaultMinBytes. Only for memory the caller owns and is about to write.
void prefault_for_write(void* data, size_t size);

// An allocator that prefaults what it hands out: for build-time containers that fill
// most of each block they get (a vector reserved at about its final size, a hash table
// whose entries spread over all its pages). A block of a megabyte or more is a large
// block (large_block.h): aligned so that huge pages back all of it, and, once freed,
// kept for the next large block of the thread, whose pages are then written already.
// Stateless.
template <typename T>
struct PrefaultingAllocator {
  using value_type = T;

  PrefaultingAllocator() = default;
  template <typename U>
  PrefaultingAllocator(const PrefaultingAllocator<U>&) {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    T* block = bytes >= kLargeBlockBytes ? static_cast<T*>(large_block_allocate(bytes))
                                         : std::allocator<T>().allocate(n);
    prefault_for_write(block, bytes);
    return block;
  }
  void deallocate(T* block, size_t n) {
    if (n * sizeof(T) >= kLargeBlockBytes) {
      large_block_free(block, n * sizeof(T));
    } else {
      std::allocator<T>().deallocate(block, n);
    }
  }

  template <typename U>
  bool operator==(const PrefaultingAllocator<U>&) const {
    return true;
  }
};

}  // namespace sievra
