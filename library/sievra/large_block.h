// Memory for blocks that may run to megabytes and are written soon after they are made:
// the texts of a request whose URL is huge, the page URL of a huge host.
//
// A fresh block is mapped by the kernel page by page at its first write, and on a
// virtual machine each of those traps costs microseconds: a fresh 2 MiB block of 4 KiB
// pages costs milliseconds. Blocks of kLargeBlockBytes or more are therefore mapped on
// their own, aligned to 2 MiB and, where the system allows huge pages, backed by them
// over each whole 2 MiB: one trap per 2 MiB written, and small pages for the rest. Each
// thread keeps the last two such blocks it freed (up to kLargeBlockSpareBytes together)
// for the next ones they can hold, and gives them back when it ends or is asked to
// (large_block_release_spares). Smaller blocks come from operator new. Thread-safe (a
// block may be freed on another thread than the one that made it).
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace sievra {

inline constexpr size_t kLargeBlockBytes = size_t(1) << 20;
// The boundary large blocks start on: the size of a huge page.
inline constexpr size_t kHugePageBytes = size_t(2) << 20;
inline constexpr size_t kLargeBlockSpareBytes = size_t(8) << 20;

// A block of `bytes` bytes; std::bad_alloc when there is no memory.
void* large_block_allocate(size_t bytes);
// Frees a block of large_block_allocate, given the same size.
void large_block_free(void* block, size_t bytes);
// Gives back the blocks this thread keeps for reuse: after work whose last blocks would
// otherwise stay (the temporaries of a build).
void large_block_release_spares();

template <typename T>
struct LargeBlockAllocator {
  using value_type = T;

  LargeBlockAllocator() = default;
  template <typename U>
  LargeBlockAllocator(const LargeBlockAllocator<U>&) {}

  T* allocate(size_t n) { return static_cast<T*>(large_block_allocate(n * sizeof(T))); }
  void deallocate(T* block, size_t n) { large_block_free(block, n * sizeof(T)); }

  template <typename U>
  bool operator==(const LargeBlockAllocator<U>&) const {
    return true;
  }
};

// A text that may run to megabytes.
using LargeString = std::basic_string<char, std::char_traits<char>, LargeBlockAllocator<char>>;

// Clears `text` and gives it room for `bytes`; room of just that size when it has less
// and that is a large block. A string grows its room to twice the old, and past a huge
// page a few bytes written fault a whole one.
inline void clear_with_room(LargeString& text, size_t bytes) {
  text.clear();
  if (bytes <= text.capacity()) return;
  if (bytes < kLargeBlockBytes) {
    text.reserve(bytes);
  } else {
    LargeString room;
    room.reserve(bytes);
    text = std::move(room);
  }
}

}  // namespace sievra
