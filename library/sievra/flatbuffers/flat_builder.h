// The FlatBuffers builder of the rule store.
//
// A buffer may not pass 2 GiB (offsets are signed 32-bit); the builder made here
// throws std::length_error("cannot grow buffer beyond 2 gigabytes") before its
// memory would grow past that, instead of writing a broken buffer. One builder
// belongs to one thread; the allocator it uses is stateless and shared.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstddef>

namespace sievra {

flatbuffers::FlatBufferBuilder new_flat_builder(size_t initial_size = 1024);

// The same with a lower limit, so tests can reach it without gigabytes of rules.
flatbuffers::FlatBufferBuilder TESTING_ONLY_new_flat_builder_limited(size_t max_size);

}  // namespace sievra
