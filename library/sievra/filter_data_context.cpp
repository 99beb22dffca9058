#include "sievra/filter_data_context.h"

#include "sievra/prefault.h"

#include <cassert>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace sievra {

VerifiedFlatbufferMemory VerifiedFlatbufferMemory::from_builder(
    flatbuffers::FlatBufferBuilder&& fbb) {
  static_assert(alignof(std::max_align_t) >= MIN_ALIGNMENT, "malloc blocks start aligned");
  size_t size = 0;
  MallocBlock block = release_finished_buffer(std::move(fbb), size);
  return VerifiedFlatbufferMemory(std::move(block), 0, size);
}

VerifiedFlatbufferMemory VerifiedFlatbufferMemory::from_raw_unchecked(
    std::span<const uint8_t> bytes) {
  MallocBlock block(static_cast<uint8_t*>(std::malloc(bytes.size() + MIN_ALIGNMENT)));
  if (!block) throw std::bad_alloc();
  prefault_for_write(block.get(), bytes.size() + MIN_ALIGNMENT);
  const size_t misalignment = reinterpret_cast<uintptr_t>(block.get()) % MIN_ALIGNMENT;
  const size_t start = misalignment == 0 ? 0 : MIN_ALIGNMENT - misalignment;
  std::memset(block.get(), 0, start);
  if (!bytes.empty()) std::memcpy(block.get() + start, bytes.data(), bytes.size());
  assert(reinterpret_cast<uintptr_t>(block.get() + start) % MIN_ALIGNMENT == 0);
  return VerifiedFlatbufferMemory(std::move(block), start, bytes.size());
}

FilterDataContext::FilterDataContext(VerifiedFlatbufferMemory memory)
    : memory_(std::move(memory)),
      root_(memory_.root()),
      debug_(root_->debug()),
      rule_index_(*root_) {
  const auto* hashes = root_->unique_domains_hashes();
  unique_domains_.reserve(hashes->size());
  for (flatbuffers::uoffset_t i = 0; i < hashes->size(); ++i)
    unique_domains_.emplace(hashes->Get(i), i);
}

FilterDataContextRef FilterDataContext::make(VerifiedFlatbufferMemory memory) {
  return std::make_shared<const FilterDataContext>(std::move(memory));
}

}  // namespace sievra
