/*
 * Hands a finished buffer to readers in an aligned block and builds the context's open-addressed
 * index from each domain hash to its position.
 */
#include "sievra/filter_data_context.h"

#include "sievra/prefault.h"

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace sievra {

VerifiedFlatbufferMemory VerifiedFlatbufferMemory::from_builder(
    flatbuffers::FlatBufferBuilder&& fbb) {
  // malloc's alignment covers the 8-byte minimum, so the builder's block needs no leading padding
  // and start stays 0.
  static_assert(alignof(std::max_align_t) >= MIN_ALIGNMENT, "malloc blocks start aligned");
  size_t size = 0;
  MallocBlock block = release_finished_buffer(std::move(fbb), size);
  return VerifiedFlatbufferMemory(std::move(block), 0, size);
}

VerifiedFlatbufferMemory VerifiedFlatbufferMemory::from_raw_unchecked(
    std::span<const uint8_t> bytes) {
  // Eight extra bytes leave room to skip up to seven for alignment: a block 3 bytes past a
  // boundary starts its data at offset 5.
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
  domain_hashes_ = root_->unique_domains_hashes();
  const size_t n = domain_hashes_->size();
  if (n == 0) return;
  // Rounding n + n/4 + 1 up to a power of two keeps the table under four fifths full: 100 hashes
  // get 128 slots.
  const size_t capacity = std::bit_ceil(n + n / 4 + 1);
  domain_slots_.assign(capacity, 0);
  domain_slot_mask_ = capacity - 1;
  // The shift keeps the top log2(capacity) bits of the product, 7 bits for 128 slots, so every
  // slot index lies inside the table.
  domain_slot_shift_ = 64 - unsigned(std::countr_zero(capacity));
  for (flatbuffers::uoffset_t i = 0; i < n; ++i) {
    const uint64_t hash = domain_hashes_->Get(i);
    size_t at = domain_slot_of(hash);
    // A hash stored twice (never so in a built store) keeps its first position.
    while (domain_slots_[at] != 0 && domain_hashes_->Get(domain_slots_[at] - 1) != hash)
      at = (at + 1) & domain_slot_mask_;
    if (domain_slots_[at] == 0) domain_slots_[at] = i + 1;
  }
}

FilterDataContextRef FilterDataContext::make(VerifiedFlatbufferMemory memory) {
  return std::make_shared<const FilterDataContext>(std::move(memory));
}

}  // namespace sievra
