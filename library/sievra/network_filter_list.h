// Build side of the network rule lists: filing parsed rules into the eight lists of the
// rule store, choosing the key each rule is found under, and writing the lists.
//
// NetworkRulesBuilder takes every NetworkFilter of an engine build (add_filter), writes
// each filed rule into the EngineFlatBuilder at once and keeps only its key, content id
// and table offset; rules without any token wait in a pool for the optimiser. serialize()
// then drops the rules cancelled by "badfilter" rules, writes the pooled rules and
// finishes every list. Pooled rules may borrow from the list texts, which must live until
// serialize() returns. A builder belongs to one thread.
#pragma once

#include "sievra/engine_flat_builder.h"
#include "sievra/filters/network.h"
#include "sievra/flatbuffers/flat_multimap.h"
#include "sievra/prefault.h"
#include "sievra/utils_tokenizer.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace sievra {

// Index of a rule list in the root table's network_rules.
enum class NetworkListId : uint8_t {
  Csp = 0,
  Exceptions = 1,
  Importants = 2,
  Redirects = 3,
  RemoveParam = 4,
  Filters = 5,
  GenericHide = 6,
  TaggedFiltersAll = 7,
};
inline constexpr size_t kNetworkListCount = 8;

// What the tokens of a rule are.
enum class FilterTokens : uint8_t {
  Empty,         // none
  OptDomains,    // hashes of include domains of "domain"
  OptToDomains,  // hashes of include domains of "to"
  Other,         // pattern, host-name or option tokens
};

// The tokens under one of which a rule is looked for; `tokens` is emptied first.
FilterTokens get_tokens(const NetworkFilter& filter, TokenBuffer& tokens);

// Where a stored rule came from (0xffffffff for both unless the build is in debug mode).
struct NetworkFilterDebugData {
  uint32_t source_index = 0xffffffff;
  uint32_t line_number = 0xffffffff;
};

// Writes one rule as an fb::NetworkFilter table; its domain hashes enter the unique
// domain table in list order.
flatbuffers::Offset<fb::NetworkFilter> serialize_network_filter(const NetworkFilter& filter,
                                                                NetworkFilterDebugData debug,
                                                                EngineFlatBuilder& builder);

// The key is its own hash: keys are already the low bits of a hash.
struct PreHashedHasher {
  size_t operator()(uint32_t key) const { return key; }
};

// Counts how many rules of one list sit under each token, so new rules go to the
// least crowded of their tokens. Common URL words start out as crowded as possible.
class TokenSelector {
 public:
  // Counts are 32-bit, which keeps the table small. A list holds fewer than 2^28 rules
  // (the store's size limit), so the seeds stay above every real count, and the most
  // common words above the common ones, however often they are counted.
  static constexpr uint32_t kCommonSeed = uint32_t(1) << 30;
  static constexpr uint32_t kMostCommonSeed = uint32_t(1) << 31;

  // `expected_tokens`: room reserved up front (beside the common words'), so a large
  // list's table is not rebuilt again and again as it grows.
  explicit TokenSelector(size_t expected_tokens = 0);

  // The first token not seen before, else the least used one (the first of equals);
  // tokens equal to 0 are never chosen, and 0 comes back when all are 0.
  uint64_t select_least_used_token(const TokenBuffer& tokens) const;
  void record_usage(uint32_t key);
  uint64_t usage(uint32_t key) const;

 private:
  // The keys of a large list spread over every page of its table.
  absl::flat_hash_map<uint32_t, uint32_t, PreHashedHasher, std::equal_to<uint32_t>,
                      PrefaultingAllocator<std::pair<const uint32_t, uint32_t>>>
      usage_;
};

// One rule list under construction.
struct NetworkFilterListBuilder {
  // `expected_rules`: a sizing hint, about the most rules this list is likely to get
  // (room for them is reserved and mapped up front).
  NetworkFilterListBuilder(bool optimize, size_t expected_rules);

  FlatMultiMapBuilder<uint32_t, NetworkFilterFlatEntry> filter_map;
  FlatMultiMapBuilder<uint32_t, NetworkFilterFlatEntry> opt_domains_map;
  FlatMultiMapBuilder<uint32_t, NetworkFilterFlatEntry> opt_to_domains_map;
  // Token-less rules for the optimiser, all under key 0.
  std::vector<NetworkFilter> optimizer_pool;
  TokenBuffer token_buffer;
  bool optimize;

  void add_filter(NetworkFilter&& filter, NetworkFilterDebugData debug, EngineFlatBuilder& builder);

 private:
  // Made, with its common words, at the first rule that counts: most of the eight lists
  // of a small engine get none.
  TokenSelector& token_selector();
  std::optional<TokenSelector> token_selector_;
  size_t expected_rules_;
};

class NetworkRulesBuilder {
 public:
  // `expected_rules`: a sizing hint (the number of lines to come, say); the list of
  // plain blocking rules reserves and maps room for that many.
  explicit NetworkRulesBuilder(size_t expected_rules = 0);

  // Files the rule into its list or lists, or records what it cancels.
  void add_filter(NetworkFilter&& filter, uint32_t source_index, uint32_t line_number,
                  EngineFlatBuilder& builder);

  // Writes the eight lists and the vector of them, in NetworkListId order.
  NetworkRulesOffset serialize(EngineFlatBuilder& builder) &&;

  const NetworkFilterListBuilder& list(NetworkListId id) const { return lists_[size_t(id)]; }

 private:
  void add_filter_internal(NetworkListId id, NetworkFilter&& filter, NetworkFilterDebugData debug,
                           EngineFlatBuilder& builder) {
    lists_[size_t(id)].add_filter(std::move(filter), debug, builder);
  }

  std::array<NetworkFilterListBuilder, kNetworkListCount> lists_;
  absl::flat_hash_set<uint64_t> badfilter_ids_;
};

}  // namespace sievra
