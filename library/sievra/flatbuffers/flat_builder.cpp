#include "sievra/flatbuffers/flat_builder.h"

#include "sievra/prefault.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace sievra {
namespace {

class LimitedAllocator final : public flatbuffers::Allocator {
 public:
  explicit LimitedAllocator(size_t max_size) : max_size_(max_size) {}
  // From malloc, so that a finished block can shrink to fit (release_finished_buffer).
  uint8_t* allocate(size_t size) override {
    if (size > max_size_)
      throw std::length_error("cannot grow buffer beyond 2 gigabytes");
    auto* block = static_cast<uint8_t*>(std::malloc(size));
    if (block == nullptr) throw std::bad_alloc();
    // Every page of the block gets written: the builder fills it from the end, and the
    // finished bytes move to its start.
    prefault_for_write(block, size);
    return block;
  }
  void deallocate(uint8_t* p, size_t) override { std::free(p); }

 private:
  const size_t max_size_;
};

LimitedAllocator limited_allocator(FLATBUFFERS_MAX_BUFFER_SIZE);

}  // namespace

flatbuffers::FlatBufferBuilder new_flat_builder(size_t initial_size) {
  return flatbuffers::FlatBufferBuilder(initial_size, &limited_allocator, false);
}

flatbuffers::FlatBufferBuilder TESTING_ONLY_new_flat_builder_limited(size_t max_size) {
  // Stateful, so the builder owns it.
  return flatbuffers::FlatBufferBuilder(1024, new LimitedAllocator(max_size), true);
}

MallocBlock release_finished_buffer(flatbuffers::FlatBufferBuilder&& fbb, size_t& size) {
  size = fbb.GetSize();
  size_t reserved = 0, offset = 0;
  MallocBlock block(fbb.ReleaseRaw(reserved, offset));
  // The builder's own allocator, when it owns one, goes now; the block is ours.
  { flatbuffers::FlatBufferBuilder released(std::move(fbb)); }
  if (!block) {
    size = 0;
    return block;
  }
  std::memmove(block.get(), block.get() + offset, size);
  if (size < reserved) {
    // Shrinking keeps the block where it is (a failure leaves it as it was).
    if (void* fitted = std::realloc(block.get(), size)) {
      (void)block.release();
      block.reset(static_cast<uint8_t*>(fitted));
    }
  }
  return block;
}

}  // namespace sievra
