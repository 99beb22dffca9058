// The one builder that every build-time writer of the rule store writes into: the
// FlatBuffers builder and the table of unique domain hashes that the stored rules'
// domain lists point into.
//
// The builder grows as tables are written and refuses to pass the FlatBuffers limit of
// 2 GiB (it throws std::length_error "cannot grow buffer beyond 2 gigabytes"; see
// flat_builder.h). finish() consumes it. One builder belongs to one thread.
#pragma once

#include "sievra/filter_data_context.h"
#include "sievra/flatbuffers/engine_generated.h"
#include "sievra/prefault.h"

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace sievra {

using NetworkRulesOffset =
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::NetworkFilterList>>>;
using SourceInfoVectorOffset =
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::SourceInfo>>>;

class EngineFlatBuilder {
 public:
  EngineFlatBuilder();
  // Over a given (empty) FlatBuffers builder made by new_flat_builder or
  // TESTING_ONLY_new_flat_builder_limited (flat_builder.h): finish() keeps its block.
  explicit EngineFlatBuilder(flatbuffers::FlatBufferBuilder fbb);

  EngineFlatBuilder(EngineFlatBuilder&&) = default;
  EngineFlatBuilder& operator=(EngineFlatBuilder&&) = default;

  flatbuffers::FlatBufferBuilder& raw_builder() { return fbb_; }

  flatbuffers::Offset<flatbuffers::String> create_string(std::string_view text) {
    return fbb_.CreateString(text.data(), text.size());
  }
  // The same, but a text that an earlier call wrote is not written again: the rules of
  // several lists name the same hosts.
  flatbuffers::Offset<flatbuffers::String> create_shared_string(std::string_view text);
  // Room for about this many texts of create_shared_string, a hint.
  void reserve_shared_strings(size_t texts) { shared_strings_.reserve(texts); }

  // The position of the hash in the unique domain table, appended on first use.
  uint32_t get_or_insert_unique_domain_hash(uint64_t hash);
  const std::vector<uint64_t>& unique_domains_hashes() const { return unique_domains_hashes_; }

  // Writes unique_domains_hashes and the root table and finishes the buffer, which stays
  // in the builder's block (trimmed to fit). `debug` is written only when true.
  VerifiedFlatbufferMemory finish(NetworkRulesOffset network_rules,
                                  flatbuffers::Offset<fb::CosmeticFilters> cosmetic_filters,
                                  SourceInfoVectorOffset source_info, bool debug) &&;

 private:
  flatbuffers::FlatBufferBuilder fbb_;
  // The tables below run to megabytes for large lists, their entries spread over all
  // their pages: prefaulted, and in huge pages when large (prefault.h).
  template <typename K, typename V>
  using BuildMap = absl::flat_hash_map<K, V, absl::Hash<K>, std::equal_to<K>,
                                       PrefaultingAllocator<std::pair<const K, V>>>;

  std::vector<uint64_t> unique_domains_hashes_;
  BuildMap<uint64_t, uint32_t> unique_domain_index_;
  // The fast_hash of each text create_shared_string wrote, and where it is (the first
  // text of each hash).
  BuildMap<uint64_t, uint32_t> shared_strings_;
};

}  // namespace sievra
