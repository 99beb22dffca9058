// The FlatBuffers builder of the rule store.
//
// A buffer may not pass 2 GiB (offsets are signed 32-bit); the builder made here
// throws std::length_error("cannot grow buffer beyond 2 gigabytes") before its
// memory would grow past that, instead of writing a broken buffer. One builder
// belongs to one thread; the allocator it uses is stateless and shared.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace sievra {

flatbuffers::FlatBufferBuilder new_flat_builder(size_t initial_size = 1024);

// The same with a lower limit, so tests can reach it without gigabytes of rules.
flatbuffers::FlatBufferBuilder TESTING_ONLY_new_flat_builder_limited(size_t max_size);

// A block from std::malloc, freed with std::free.
struct FreeDeleter {
  void operator()(uint8_t* block) const { std::free(block); }
};
using MallocBlock = std::unique_ptr<uint8_t[], FreeDeleter>;

// The finished bytes of a builder made by one of the two functions above, moved to the
// start of the builder's own block, which then shrinks to fit: they are neither copied
// into fresh memory nor held twice. `size` receives their length; the block begins on
// malloc's alignment. The builder is left empty.
MallocBlock release_finished_buffer(flatbuffers::FlatBufferBuilder&& fbb, size_t& size);

}  // namespace sievra
