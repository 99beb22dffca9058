// Large blocks: every byte of a block is its own, whatever its size, and blocks of a
// megabyte or more start on a 2 MiB boundary (so huge pages can back them); the blocks
// a thread keeps for reuse are bounded and given back.
#include "sievra/large_block.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace sievra {
namespace {

TEST(LargeBlock, BlocksOfAnySizeHoldTheirBytesAndLargeOnesAreAligned) {
  const size_t sizes[] = {1, 4096, kLargeBlockBytes - 1, kLargeBlockBytes, (size_t(2) << 20) - 1,
                          size_t(2) << 20, (size_t(2) << 20) + 1, (size_t(5) << 20) + 123};
  std::vector<std::pair<unsigned char*, size_t>> blocks;
  for (size_t size : sizes) {
    auto* block = static_cast<unsigned char*>(large_block_allocate(size));
    ASSERT_NE(block, nullptr);
    if (size >= kLargeBlockBytes) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % (uintptr_t(2) << 20), 0u) << size;
    }
    std::memset(block, int(size & 0xff), size);
    blocks.emplace_back(block, size);
  }
  // No block overlaps another: each still holds its own fill.
  for (const auto& [block, size] : blocks) {
    EXPECT_EQ(block[0], size & 0xff);
    EXPECT_EQ(block[size - 1], size & 0xff);
    EXPECT_EQ(block[size / 2], size & 0xff);
    large_block_free(block, size);
  }
}

// Blocks freed and made again, of one length and of others, on this thread and another.
TEST(LargeBlock, BlocksMadeAgainAfterOthersAreFreedAreWhole) {
  const size_t sizes[] = {size_t(3) << 20, size_t(3) << 20, size_t(1) << 20, size_t(3) << 20,
                          (size_t(4) << 20) - 5};
  for (int round = 0; round < 2; ++round) {
    for (size_t size : sizes) {
      auto* block = static_cast<unsigned char*>(large_block_allocate(size));
      std::memset(block, 0x5a, size);
      EXPECT_EQ(block[size - 1], 0x5a);
      if (round == 0) {
        large_block_free(block, size);
      } else {
        std::thread([&] { large_block_free(block, size); }).join();
      }
    }
  }
}

// Resident memory of the process, in kB.
long resident_kb() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A block of `size` bytes with every page written.
unsigned char* written_block(size_t size) {
  auto* block = static_cast<unsigned char*>(large_block_allocate(size));
  std::memset(block, 0x3c, size);
  return block;
}

// A thread's own text, made before the thread's first large block and so destroyed after
// the blocks it keeps for reuse: its block is still given back when the thread ends, as
// are the two kept blocks, and the part a reused block did not need.
void fill_thread_text() {
  thread_local LargeString text;
  text.assign(size_t(3) << 20, 'x');
  unsigned char* const a = written_block(size_t(6) << 20);
  unsigned char* const b = written_block(size_t(2) << 20);
  large_block_free(a, size_t(6) << 20);
  large_block_free(b, size_t(2) << 20);
  // Made from the smaller kept block, and freed with its own size.
  large_block_free(written_block(kLargeBlockBytes + 1), kLargeBlockBytes + 1);
}

TEST(LargeBlock, ThreadsGiveTheirBlocksBackWhenTheyEnd) {
  const long before = resident_kb();
  for (int i = 0; i < 8; ++i) std::thread(fill_thread_text).join();
  // Eight threads each wrote 11 MiB; kept, that would be 88 MiB.
  EXPECT_LT(resident_kb() - before, 12 * 1024);
}

#if defined(__linux__) && defined(MADV_HUGEPAGE)
// Whether every page of [start, start + size) is mapped.
bool mapped(const void* start, size_t size) {
  std::vector<unsigned char> pages((size + 4095) / 4096 + 1);
  return mincore(const_cast<void*>(start), size, pages.data()) == 0;
}

// A thread with none kept yet, so each test sees its own blocks only.
template <typename F>
void on_new_thread(F f) {
  std::thread(f).join();
}

TEST(LargeBlock, AFreedBlockIsReusedForAnyBlockItHoldsAndCutToIt) {
  on_new_thread([] {
    const size_t big = size_t(6) << 20, small = (size_t(3) << 20) + 5;
    unsigned char* const first = written_block(big);
    large_block_free(first, big);
    unsigned char* const second = written_block(small);
    EXPECT_EQ(second, first);
    // The rest of the old block is given back, not left behind.
    EXPECT_TRUE(mapped(second, small));
    EXPECT_FALSE(mapped(second + (size_t(4) << 20), size_t(2) << 20));
    // A block made while it is in use is another one, and neither overwrites the other.
    unsigned char* const third = static_cast<unsigned char*>(large_block_allocate(small));
    std::memset(third, 0x77, small);
    EXPECT_EQ(second[0], 0x3c);
    EXPECT_EQ(second[small - 1], 0x3c);
    large_block_free(second, small);
    large_block_free(third, small);
  });
}

TEST(LargeBlock, AThreadKeepsAtMostTwoBlocksWithinItsBound) {
  on_new_thread([] {
    const size_t size = size_t(3) << 20;
    unsigned char* blocks[3];
    for (auto*& b : blocks) b = written_block(size);
    for (auto* b : blocks) large_block_free(b, size);
    size_t kept = 0, kept_bytes = 0;
    for (auto* b : blocks) {
      if (mapped(b, size)) {
        ++kept;
        kept_bytes += size;
      }
    }
    EXPECT_LE(kept, 2u);
    EXPECT_LE(kept_bytes, kLargeBlockSpareBytes);
    EXPECT_TRUE(mapped(blocks[2], size));  // the last one freed
    // One over the bound is given back at once, and the others stay.
    const size_t huge = kLargeBlockSpareBytes + 1;
    unsigned char* const over = written_block(huge);
    large_block_free(over, huge);
    EXPECT_FALSE(mapped(over, huge));
    EXPECT_TRUE(mapped(blocks[2], size));
  });
}

// Whether the page at `p` is backed by memory.
bool resident(const void* p) {
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  unsigned char in_core = 0;
  void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~(page - 1));
  return mincore(start, page, &in_core) == 0 && (in_core & 1) != 0;
}

TEST(LargeBlock, APartPastTheLastWhole2MiBIsNotGivenAHugePage) {
  on_new_thread([] {
    const size_t size = (size_t(2) << 20) + 100;
    const long before = resident_kb();
    unsigned char* const block = written_block(size);
    // Two huge pages would make 4 MiB resident.
    EXPECT_LT(resident_kb() - before, 3 * 1024);
    EXPECT_TRUE(resident(block + size - 1));
    EXPECT_FALSE(resident(block + (size_t(2) << 20) + 4096));
    large_block_free(block, size);
  });
}

TEST(LargeBlock, KeptBlocksAreGivenBackWhenAsked) {
  on_new_thread([] {
    const size_t size = size_t(3) << 20;
    unsigned char* const a = written_block(size);
    unsigned char* const b = written_block(size);
    large_block_free(a, size);
    large_block_free(b, size);
    EXPECT_TRUE(mapped(a, size));
    EXPECT_TRUE(mapped(b, size));
    large_block_release_spares();
    EXPECT_FALSE(mapped(a, size));
    EXPECT_FALSE(mapped(b, size));
    // Blocks are made and kept as before.
    unsigned char* const c = written_block(size);
    EXPECT_EQ(c[size - 1], 0x3c);
    large_block_free(c, size);
    EXPECT_TRUE(mapped(c, size));
  });
}

// Blocks a little past the same whole huge pages reuse each other's memory whichever
// is the longer: a URL, the URL without a parameter, a script holding its host.
TEST(LargeBlock, BlocksALittlePastTheSameHugePagesReuseEachOther) {
  on_new_thread([] {
    const size_t shorter = (size_t(2) << 20) + 26, longer = (size_t(2) << 20) + 40000;
    unsigned char* const first = written_block(shorter);
    large_block_free(first, shorter);
    unsigned char* const second = written_block(longer);
    EXPECT_EQ(second, first);
    EXPECT_EQ(second[longer - 1], 0x3c);
    large_block_free(second, longer);
    unsigned char* const third = written_block(shorter);
    EXPECT_EQ(third, first);
    large_block_free(third, shorter);
  });
}
#endif

TEST(LargeBlock, RoomMadeForATextIsWhatItAsksWhenItMustGrow) {
  LargeString text(size_t(3) << 20, 'x');
  const size_t room = text.capacity();
  clear_with_room(text, size_t(2) << 20);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(text.capacity(), room);
  const size_t more = (size_t(3) << 20) + 100;
  clear_with_room(text, more);
  EXPECT_TRUE(text.empty());
  EXPECT_GE(text.capacity(), more);
  EXPECT_LT(text.capacity(), size_t(4) << 20);  // not twice the old room
  text.assign(more, 'y');
  EXPECT_EQ(text.back(), 'y');
}

TEST(LargeBlock, ContainersGrowThroughIt) {
  std::basic_string<char, std::char_traits<char>, LargeBlockAllocator<char>> text;
  for (int i = 0; i < 300000; ++i) text += "0123456789";
  EXPECT_EQ(text.size(), 3000000u);
  EXPECT_EQ(text.substr(2999990), "0123456789");
  auto copy = text;
  copy[0] = 'x';
  EXPECT_EQ(text[0], '0');
}

}  // namespace
}  // namespace sievra
