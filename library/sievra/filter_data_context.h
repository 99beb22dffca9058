// The read side of the rule store: the finished buffer in an aligned block of its own,
// and the context that the engine's readers share.
//
// VerifiedFlatbufferMemory owns one finished buffer (the builder's own block, or a copy)
// whose data begin on an 8-byte boundary; the buffer comes from this process's own
// build, so it is read in place without a verifier. FilterDataContext holds that memory,
// the build's debug flag, the index from a domain hash to its position in
// unique_domains_hashes (a table of positions, four bytes a slot) and the index of the
// network rule lists (network_rule_index.h).
// It never changes after it is made, so readers only borrow it; it is shared by
// reference count among the engine's holders and freed with the last of them.
#pragma once

#include "sievra/flatbuffers/engine_generated.h"
#include "sievra/flatbuffers/flat_builder.h"
#include "sievra/network_rule_index.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace sievra {

inline constexpr size_t MIN_ALIGNMENT = 8;

class VerifiedFlatbufferMemory {
 public:
  // Takes the finished bytes of a builder made by new_flat_builder (flat_builder.h) in
  // the builder's own block, trimmed to fit.
  static VerifiedFlatbufferMemory from_builder(flatbuffers::FlatBufferBuilder&& fbb);
  // Copies finished bytes of a buffer built by this process into an aligned block.
  static VerifiedFlatbufferMemory from_raw_unchecked(std::span<const uint8_t> bytes);

  const uint8_t* data() const { return block_.get() + start_; }
  size_t size() const { return size_; }
  std::span<const uint8_t> bytes() const { return {data(), size_}; }
  // The root table, read in place.
  const fb::Engine* root() const { return fb::GetEngine(data()); }

 private:
  VerifiedFlatbufferMemory(MallocBlock block, size_t start, size_t size)
      : block_(std::move(block)), start_(start), size_(size) {}

  MallocBlock block_;
  size_t start_;  // zero bytes before the data, so the data are aligned
  size_t size_;
};

class FilterDataContext;
using FilterDataContextRef = std::shared_ptr<const FilterDataContext>;

class FilterDataContext {
 public:
  static FilterDataContextRef make(VerifiedFlatbufferMemory memory);

  const VerifiedFlatbufferMemory& memory() const { return memory_; }
  const fb::Engine* root() const { return root_; }
  bool debug() const { return debug_; }

  // The position of a domain hash in unique_domains_hashes; nothing for a hash that
  // no stored rule names.
  std::optional<uint32_t> unique_domain_index(uint64_t hash) const {
    if (domain_slots_.empty()) return std::nullopt;
    for (size_t i = domain_slot_of(hash);; i = (i + 1) & domain_slot_mask_) {
      const uint32_t slot = domain_slots_[i];
      if (slot == 0) return std::nullopt;
      if (domain_hashes_->Get(slot - 1) == hash) return slot - 1;
    }
  }
  // The hash at a position of unique_domains_hashes; nothing past its end.
  std::optional<uint64_t> unique_domain_hash(uint32_t position) const {
    if (domain_hashes_ == nullptr || position >= domain_hashes_->size()) return std::nullopt;
    return domain_hashes_->Get(position);
  }
  const NetworkRuleIndex& rule_index() const { return rule_index_; }

  explicit FilterDataContext(VerifiedFlatbufferMemory memory);
  FilterDataContext(const FilterDataContext&) = delete;
  FilterDataContext& operator=(const FilterDataContext&) = delete;

 private:
  VerifiedFlatbufferMemory memory_;
  const fb::Engine* root_;
  // The unique-domain index: an open-addressed table of positions in
  // unique_domains_hashes plus one (0 for a free slot), at most four fifths full, so
  // every probe ends; the hashes themselves are read from the store.
  size_t domain_slot_of(uint64_t hash) const {
    return size_t((hash * 0x9E3779B97F4A7C15ull) >> domain_slot_shift_);
  }
  const flatbuffers::Vector<uint64_t>* domain_hashes_;
  std::vector<uint32_t> domain_slots_;
  size_t domain_slot_mask_ = 0;
  unsigned domain_slot_shift_ = 64;
  bool debug_;
  NetworkRuleIndex rule_index_;
};

}  // namespace sievra
