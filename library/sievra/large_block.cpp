#include "sievra/large_block.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace sievra {
namespace {

#if defined(__linux__) && defined(MADV_HUGEPAGE)
constexpr uintptr_t kHuge = uintptr_t(2) << 20;

uintptr_t round_up(uintptr_t n, uintptr_t unit) { return (n + unit - 1) & ~(unit - 1); }

// A block's mapped length: whole huge pages, except that a part past the last whole
// one that is under kSmallTail is mapped in small pages, so a block a few bytes past
// 2 MiB faults small pages for those bytes, not a second huge page. A small page
// written for the first time costs about a tenth of what a fresh huge page does. That
// part is always mapped kSmallTail long (a page is only backed once written): blocks a
// little past the same whole huge pages, such as a URL, the same URL without a
// parameter and a script holding its host, then have one length and reuse each other.
constexpr uintptr_t kSmallTail = kHuge / 16;

uintptr_t mapped_length(size_t bytes) {
  const uintptr_t whole = uintptr_t(bytes) & ~(kHuge - 1);
  const uintptr_t tail = uintptr_t(bytes) - whole;
  if (tail == 0) return whole;
  return tail < kSmallTail ? whole + kSmallTail : whole + kHuge;
}

// Set when this thread's spares are gone: thread-local objects destroyed after them (a
// scratch text made before them) free their blocks straight away. Never destroyed itself.
thread_local bool spares_gone = false;

// The last blocks this thread freed, kept for the next blocks they can hold: a thread
// that meets one huge URL after another (a check, then the page's script) writes to
// memory it has written before, which costs no page faults. Two, as a request and the
// page URL it is made from; together no more than kLargeBlockSpareBytes.
struct Spares {
  struct Block {
    void* start = nullptr;
    uintptr_t length = 0;
  };
  Block blocks[2];

  ~Spares() {
    spares_gone = true;
    for (Block& b : blocks) {
      if (b.start != nullptr) munmap(b.start, b.length);
    }
  }
};
thread_local Spares spares;

void* map_block(uintptr_t length) {
  // Mapped with room to align, then the slack on either side is given back.
  void* const mapped =
      mmap(nullptr, length + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t base = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t start = round_up(base, kHuge);
  if (start > base) munmap(mapped, start - base);
  const uintptr_t end = base + length + kHuge;
  if (end > start + length) munmap(reinterpret_cast<void*>(start + length), end - start - length);
  // Only a hint, and only over whole huge pages: without huge pages the block is mapped
  // page by page, as any other.
  const uintptr_t whole = length & ~(kHuge - 1);
  if (whole != 0) madvise(reinterpret_cast<void*>(start), whole, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(start);
}
#endif

}  // namespace

void* large_block_allocate(size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= kLargeBlockBytes) {
    const uintptr_t length = mapped_length(bytes);
    if (!spares_gone) {
      // The least spare that holds the block.
      Spares::Block* best = nullptr;
      for (Spares::Block& b : spares.blocks) {
        if (b.start != nullptr && b.length >= length && (best == nullptr || b.length < best->length))
          best = &b;
      }
      if (best != nullptr) {
        // Cut to the length asked for: the block is freed with that length.
        const uintptr_t start = reinterpret_cast<uintptr_t>(best->start);
        if (best->length > length)
          munmap(reinterpret_cast<void*>(start + length), best->length - length);
        *best = {};
        return reinterpret_cast<void*>(start);
      }
    }
    return map_block(length);
  }
#endif
  return ::operator new(bytes);
}

void large_block_release_spares() {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (spares_gone) return;
  for (Spares::Block& b : spares.blocks) {
    if (b.start != nullptr) munmap(b.start, b.length);
    b = {};
  }
#endif
}

void large_block_free(void* block, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= kLargeBlockBytes) {
    const uintptr_t length = mapped_length(bytes);
    if (spares_gone || length > kLargeBlockSpareBytes) {
      munmap(block, length);
      return;
    }
    // The block just freed is kept; of the others, the larger while both fit the bound.
    Spares::Block* const smaller = spares.blocks[0].length <= spares.blocks[1].length
                                       ? &spares.blocks[0]
                                       : &spares.blocks[1];
    Spares::Block* const larger = smaller == &spares.blocks[0] ? &spares.blocks[1] : &spares.blocks[0];
    if (smaller->start != nullptr) munmap(smaller->start, smaller->length);
    *smaller = {block, length};
    if (larger->start != nullptr && larger->length + length > kLargeBlockSpareBytes) {
      munmap(larger->start, larger->length);
      *larger = {};
    }
    return;
  }
#endif
  ::operator delete(block);
}

}  // namespace sievra
