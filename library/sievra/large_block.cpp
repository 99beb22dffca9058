#include "sievra/large_block.h"

#include <cstdint>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace sievra {
namespace {

#if defined(__linux__) && defined(MADV_HUGEPAGE)
constexpr uintptr_t kHuge = uintptr_t(2) << 20;

uintptr_t round_up(uintptr_t n) { return (n + kHuge - 1) & ~(kHuge - 1); }

// Set when this thread's spare is gone: thread-local objects destroyed after it (a
// scratch text made before it) free their blocks straight away. Never destroyed itself.
thread_local bool spare_gone = false;

// The last block this thread freed, kept for the next block of its length: a thread that
// meets one huge URL after another maps none of them afresh, with or without huge pages.
struct Spare {
  void* block = nullptr;
  uintptr_t length = 0;

  ~Spare() {
    spare_gone = true;
    if (block != nullptr) munmap(block, length);
  }
};
thread_local Spare spare;
#endif

}  // namespace

void* large_block_allocate(size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= kLargeBlockBytes) {
    const uintptr_t length = round_up(bytes);
    if (!spare_gone && spare.block != nullptr && spare.length == length) {
      void* const block = spare.block;
      spare.block = nullptr;
      return block;
    }
    // Mapped with room to align, then the slack on either side is given back.
    void* const mapped =
        mmap(nullptr, length + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t base = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t start = round_up(base);
    if (start > base) munmap(mapped, start - base);
    if (base + kHuge > start) munmap(reinterpret_cast<void*>(start + length), base + kHuge - start);
    // Only a hint: without huge pages the block is mapped page by page, as any other.
    madvise(reinterpret_cast<void*>(start), length, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(start);
  }
#endif
  return ::operator new(bytes);
}

void large_block_free(void* block, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= kLargeBlockBytes) {
    if (spare_gone) {
      munmap(block, round_up(bytes));
      return;
    }
    if (spare.block != nullptr) munmap(spare.block, spare.length);
    spare.block = block;
    spare.length = round_up(bytes);
    return;
  }
#endif
  ::operator delete(block);
}

}  // namespace sievra
