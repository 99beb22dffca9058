// The read side of the rule store: the finished buffer in an aligned block of its own,
// and the context that the engine's readers share.
//
// VerifiedFlatbufferMemory owns one finished buffer (the builder's own block, or a copy)
// whose data begin on an 8-byte boundary; the buffer comes from this process's own
// build, so it is read in place without a verifier. FilterDataContext holds that memory,
// the build's debug flag, the index from a domain hash to its position in
// unique_domains_hashes and the index of the network rule lists (network_rule_index.h).
// It never changes after it is made, so readers only borrow it; it is shared by
// reference count among the engine's holders and freed with the last of them.
#pragma once

#include "sievra/flatbuffers/engine_generated.h"
#include "sievra/flatbuffers/flat_builder.h"
#include "sievra/network_rule_index.h"

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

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
    auto it = unique_domains_.find(hash);
    if (it == unique_domains_.end()) return std::nullopt;
    return it->second;
  }
  const absl::flat_hash_map<uint64_t, uint32_t>& unique_domains_index() const {
    return unique_domains_;
  }
  const NetworkRuleIndex& rule_index() const { return rule_index_; }

  explicit FilterDataContext(VerifiedFlatbufferMemory memory);
  FilterDataContext(const FilterDataContext&) = delete;
  FilterDataContext& operator=(const FilterDataContext&) = delete;

 private:
  VerifiedFlatbufferMemory memory_;
  const fb::Engine* root_;
  absl::flat_hash_map<uint64_t, uint32_t> unique_domains_;
  bool debug_;
  NetworkRuleIndex rule_index_;
};

}  // namespace sievra
