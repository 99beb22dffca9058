#include "sievra/flatbuffers/flat_builder.h"

#include "sievra/prefault.h"

#include <stdexcept>

namespace sievra {
namespace {

class LimitedAllocator final : public flatbuffers::Allocator {
 public:
  explicit LimitedAllocator(size_t max_size) : max_size_(max_size) {}
  uint8_t* allocate(size_t size) override {
    if (size > max_size_)
      throw std::length_error("cannot grow buffer beyond 2 gigabytes");
    // The builder writes its whole block sooner or later (it grows downwards and the
    // copy into a grown block fills its end at once): map its pages in one go.
    uint8_t* block = new uint8_t[size];
    prefault_for_write(block, size);
    return block;
  }
  void deallocate(uint8_t* p, size_t) override { delete[] p; }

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

}  // namespace sievra
