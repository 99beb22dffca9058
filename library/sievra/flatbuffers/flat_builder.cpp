#include "sievra/flatbuffers/flat_builder.h"

#include <stdexcept>

namespace sievra {
namespace {

class LimitedAllocator final : public flatbuffers::Allocator {
 public:
  uint8_t* allocate(size_t size) override {
    if (size > FLATBUFFERS_MAX_BUFFER_SIZE)
      throw std::length_error("cannot grow buffer beyond 2 gigabytes");
    return new uint8_t[size];
  }
  void deallocate(uint8_t* p, size_t) override { delete[] p; }
};

LimitedAllocator limited_allocator;

}  // namespace

flatbuffers::FlatBufferBuilder new_flat_builder(size_t initial_size) {
  return flatbuffers::FlatBufferBuilder(initial_size, &limited_allocator, false);
}

}  // namespace sievra
