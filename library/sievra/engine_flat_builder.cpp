/*
 * Keeps the FlatBuffers builder together with two build-time tables, the positions of unique
 * domain hashes and the offsets of shared strings, both of which finish() drops as it hands the
 * buffer over.
 */
#include "sievra/engine_flat_builder.h"

#include "sievra/flatbuffers/flat_builder.h"
#include "sievra/flatbuffers/flat_serialize.h"
#include "sievra/utils.h"

namespace sievra {

EngineFlatBuilder::EngineFlatBuilder() : EngineFlatBuilder(new_flat_builder()) {}

EngineFlatBuilder::EngineFlatBuilder(flatbuffers::FlatBufferBuilder fbb) : fbb_(std::move(fbb)) {}

uint32_t EngineFlatBuilder::get_or_insert_unique_domain_hash(uint64_t hash) {
  // Hashes A, B, A get positions 0, 1, 0: the proposed position is the current table size, kept
  // only on first insertion.
  auto [it, inserted] =
      unique_domain_index_.try_emplace(hash, uint32_t(unique_domains_hashes_.size()));
  if (inserted) unique_domains_hashes_.push_back(hash);
  return it->second;
}

flatbuffers::Offset<flatbuffers::String> EngineFlatBuilder::create_shared_string(
    std::string_view text) {
  // Keyed by hash alone; the placeholder 0 is replaced by the real offset once the text is
  // written.
  auto [it, inserted] = shared_strings_.try_emplace(fast_hash(text), 0);
  if (!inserted) {
    const flatbuffers::Offset<flatbuffers::String> written(it->second);
    // The stored text is read back from the builder to tell a true repeat from a hash collision; a
    // colliding text is never recorded, so each of its repeats is written again.
    if (flatbuffers::GetTemporaryPointer(fbb_, written)->string_view() == text) return written;
    return create_string(text);  // another text of the same hash: written on its own
  }
  const auto offset = create_string(text);
  it->second = offset.o;
  return offset;
}

VerifiedFlatbufferMemory EngineFlatBuilder::finish(
    NetworkRulesOffset network_rules, flatbuffers::Offset<fb::CosmeticFilters> cosmetic_filters,
    SourceInfoVectorOffset source_info, bool debug) && {
  auto hashes = write_vector<uint64_t>(fbb_, unique_domains_hashes_.size(),
                                       [&](size_t i) { return unique_domains_hashes_[i]; });
  fb::EngineBuilder root(fbb_);
  root.add_network_rules(network_rules);
  root.add_unique_domains_hashes(hashes);
  root.add_cosmetic_filters(cosmetic_filters);
  if (debug) root.add_debug(true);
  root.add_source_info(source_info);
  fbb_.Finish(root.Finish());

  // The domain table is not needed any more; release it before the copy.
  unique_domains_hashes_ = {};
  unique_domain_index_ = {};
  shared_strings_ = {};
  return VerifiedFlatbufferMemory::from_builder(std::move(fbb_));
}

}  // namespace sievra
