#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "os/os_memory.h"

namespace {

// A freed block of a sealed file's size stays with the process, so sealing the next file
// finds its pages already faulted in.
TEST(Memory, FreedLargeBlocksAreKept) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator replaces the heap";
#endif
  os::KeepFreedMemory();
  constexpr size_t kBlock = size_t{64} << 20;
  const size_t mapped_before = mallinfo2().hblkhd;
  char* p = static_cast<char*>(std::malloc(kBlock));
  ASSERT_NE(p, nullptr);
  std::memset(p, 1, kBlock);
  EXPECT_EQ(mallinfo2().hblkhd, mapped_before) << "the block was mapped on its own";
  std::free(p);
  EXPECT_GE(mallinfo2().fordblks, kBlock) << "the freed block went back to the system";
}

}  // namespace
