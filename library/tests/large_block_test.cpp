// Large blocks: every byte of a block is its own, whatever its size, and blocks of a
// megabyte or more start on a 2 MiB boundary (so huge pages can back them).
#include "sievra/large_block.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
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

// A thread's own text, made before the thread's first large block and so destroyed after
// the block it keeps for reuse: its block is still given back when the thread ends.
void fill_thread_text() {
  thread_local LargeString text;
  text.assign(size_t(3) << 20, 'x');
  large_block_free(large_block_allocate(size_t(5) << 20), size_t(5) << 20);
}

TEST(LargeBlock, ThreadsGiveTheirBlocksBackWhenTheyEnd) {
  const long before = resident_kb();
  for (int i = 0; i < 8; ++i) std::thread(fill_thread_text).join();
  // Eight threads each touched 3 MiB at least; kept, that would be 24 MiB or more.
  EXPECT_LT(resident_kb() - before, 12 * 1024);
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
