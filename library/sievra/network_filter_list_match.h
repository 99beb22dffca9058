// Read side of the stored network rule lists: finding the rules of one list that match
// a Request.
//
// NetworkFilterList views one fb::NetworkFilterList of the shared rule store; candidates
// come from its three multimaps (page-domain keys, request-domain keys, URL tokens, in
// that order), found through the context's NetworkRuleIndex, and each is tested in place
// by FlatNetworkFilter::matches: request type, party, scheme, method, domain lists, then
// the pattern by its anchoring. Nothing is decoded into a NetworkFilter. The index
// entries of a request's keys (RequestKeys) are looked up once per check and may serve
// every list of the store. Views are cheap, read-only and borrow the context, which must
// outlive them; a check mutates only the RegexManager it is given.
#pragma once

#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sievra/filter_data_context.h"
#include "sievra/network_rule_index.h"
#include "sievra/regex_manager.h"
#include "sievra/request.h"

namespace sievra {

// Where a matched rule came from; only engines built with debug data have it.
struct FilterRuleDebugInfo {
  std::string raw_line;
  // {source index, line number}, when both are known.
  std::optional<std::pair<uint32_t, uint32_t>> source_line;
};

// One matched rule; owns its texts.
struct CheckResult {
  uint32_t mask = 0;
  std::optional<std::string> option_value;
  std::optional<FilterRuleDebugInfo> debug_info;
};

using TagSet = absl::flat_hash_set<std::string>;
// The empty tag set shared by every check.
const TagSet& get_no_tags();

class FlatNetworkFilter {
 public:
  FlatNetworkFilter(const fb::NetworkFilter& table, const FilterDataContext& context);

  uint32_t mask() const { return table_->mask(); }
  // The position of the table in the rule store: the rule's key in the regex cache.
  uint64_t key() const { return key_; }
  FlatPatterns patterns() const { return FlatPatterns(*table_); }
  const fb::NetworkFilter& table() const { return *table_; }

  bool matches(const Request& request, RegexManager& regex_manager) const;
  // The same for a request whose type, party, scheme and method the mask admits.
  bool matches_past_options(const Request& request, RegexManager& regex_manager) const;
  std::optional<FilterRuleDebugInfo> get_rule_debug_info() const;
  // The modifier's value (a redirect resource, a parameter name, ...), if the rule has one.
  std::optional<std::string_view> option() const {
    if (const auto* o = table_->modifier_option()) return o->string_view();
    return std::nullopt;
  }
  // The rule as a result that owns its texts.
  CheckResult to_check_result() const;

 private:
  const fb::NetworkFilter* table_;
  const FilterDataContext* context_;
  uint64_t key_;
};

// Whether a rule mask allows the request's type, party, scheme and method, reduced to
// one bit test (admitted_options, needed_options) made once per request.
class RequestOptions {
 public:
  explicit RequestOptions(const Request& request);
  bool admits(uint32_t mask) const {
    return admits_class(NetworkRuleIndex::refused_options(mask));
  }
  // The same for a candidate's NetworkRuleIndex::class_bits.
  bool admits_class(uint64_t class_bits) const { return (class_bits & needed_) == 0; }
  // The bits of class_bits that a class admitting the request has none of.
  uint64_t needed() const { return needed_; }

 private:
  uint64_t needed_;  // needed_options, placed as in class_bits
};

// The index entries of one request's keys that some map of their kind holds: source
// host hashes (page-domain maps), request host hashes (request-domain maps) and URL
// tokens (token maps), each in the request's order, with the maps of their kind that
// hold them; the labels of the request host and the trigrams of the URL.
class RequestKeys {
 public:
  using MapKind = NetworkRuleIndex::MapKind;
  // An entry found, located: a bit per hashed map that holds its key (of the key's kind
  // among them), and where its candidates are in those maps.
  using Found = NetworkRuleIndex::Located;

  RequestKeys(const Request& request, const NetworkRuleIndex& index);
  // The entries may point into the object itself.
  RequestKeys(const RequestKeys&) = delete;
  RequestKeys& operator=(const RequestKeys&) = delete;

  std::span<const Found> entries(MapKind kind) const {
    const size_t begin = kind == 0 ? 0 : ends_[kind - 1];
    return {entries_ + begin, ends_[kind] - begin};
  }
  // Whether one of the keys of the map's kind is in the (hashed) map.
  bool any_in(size_t map, MapKind kind) const { return maps_[kind] >> map & 1; }
  // A bit per map (of the first 32) that may hold a key of the request: a hashed map
  // that holds one, or a map that is not hashed.
  uint32_t maybe_maps() const { return maybe_maps_; }
  // False when no map of the list at `position` of the store holds a key of the request
  // (so no rule of the list can match it).
  bool may_match_list(size_t position) const {
    // The maps of a list past the first 32 maps are not hashed.
    static_assert(NetworkRuleIndex::map_id(NetworkRuleIndex::kHashedLists, {}) <= 32);
    if (position >= NetworkRuleIndex::kHashedLists) return true;
    constexpr uint32_t kListMaps = (uint32_t(1) << NetworkRuleIndex::kMapsPerList) - 1;
    return (maybe_maps_ >> NetworkRuleIndex::map_id(position, {}) & kListMaps) != 0;
  }
  // host_label_bits of the request host, folded (NetworkRuleIndex::fold_labels).
  uint32_t host_labels() const { return host_labels_; }
  // The page_domain_bit of every host name hash of the request's page.
  uint64_t page_domains() const { return page_domains_; }
  const RequestOptions& options() const { return options_; }
  // The trigrams of the lower-cased URL.
  const TrigramSet& url_grams() const { return url_grams_; }

 private:
  // Room for the entries of every key: most requests have fewer than kInlineEntries
  // keys, the others get it from the heap.
  static constexpr size_t kInlineEntries = 48;
  // Left unset: only the entries found are written and read.
  Found inline_entries_[kInlineEntries];
  std::unique_ptr<Found[]> heap_entries_;
  Found* entries_ = inline_entries_;
  size_t ends_[NetworkRuleIndex::kMapsPerList] = {};
  uint32_t maps_[NetworkRuleIndex::kMapsPerList] = {};
  uint32_t maybe_maps_;
  uint32_t host_labels_;
  uint64_t page_domains_ = 0;
  RequestOptions options_;
  TrigramSet url_grams_;
};

class NetworkFilterList {
 public:
  // `list` must be one of the context's lists (std::invalid_argument otherwise).
  NetworkFilterList(const fb::NetworkFilterList& list, const FilterDataContext& context);
  // The list at `position` in the context's network_rules (which must exist).
  NetworkFilterList(const FilterDataContext& context, size_t position)
      : list_(&context.rule_index().list(position)), context_(&context), position_(position) {}

  bool is_empty() const;
  // The first matching rule in candidate order whose tag (if any) is in `active_tags`.
  // `keys`, when given, are the request's keys in this list's context.
  std::optional<CheckResult> check(const Request& request, const TagSet& active_tags,
                                   RegexManager& regex_manager,
                                   const RequestKeys* keys = nullptr) const;
  // Every match in candidate order, once per key it was found under; tagged rules never.
  std::vector<CheckResult> check_all(const Request& request, RegexManager& regex_manager,
                                     const RequestKeys* keys = nullptr) const;

  // The same as views of the stored rules, which live as long as the context.
  std::optional<FlatNetworkFilter> first_match(const Request& request,
                                               const TagSet& active_tags,
                                               RegexManager& regex_manager,
                                               const RequestKeys* keys = nullptr) const;
  using Matches = absl::InlinedVector<FlatNetworkFilter, 8>;
  Matches all_matches(const Request& request, RegexManager& regex_manager,
                      const RequestKeys* keys = nullptr) const;

 private:
  // Calls `accept` with every accepted candidate until it returns false; false then.
  template <typename Accept>
  bool for_each_match(const Request& request, const RequestKeys* keys,
                      const TagSet& active_tags, RegexManager& regex_manager,
                      Accept&& accept) const;

  const fb::NetworkFilterList* list_;
  const FilterDataContext* context_;
  size_t position_;  // in the store's network_rules
};

// Whether the request's type, party, scheme and method are allowed by the mask.
bool check_options(uint32_t mask, const Request& request);
// Whether one of the hashes, mapped to its unique-domain index, is in the sorted list.
bool check_included_domains_mapped(const flatbuffers::Vector<uint32_t>& domains,
                                   const HostnameHashes& hashes,
                                   const FilterDataContext& context);
// Whether none of the hashes is in the sorted list.
bool check_excluded_domains_mapped(const flatbuffers::Vector<uint32_t>& domains,
                                   const HostnameHashes& hashes,
                                   const FilterDataContext& context);

// The position in `request_host` of an occurrence of `filter_host` that sits on label
// boundaries (a prefix may end anywhere with `wildcard`); every occurrence is tried,
// the first that fits answers. 0 for an empty filter host.
std::optional<size_t> anchored_hostname_position(std::string_view filter_host,
                                                 std::string_view request_host, bool wildcard);
inline bool is_anchored_by_hostname(std::string_view filter_host,
                                    std::string_view request_host, bool wildcard) {
  return anchored_hostname_position(filter_host, request_host, wildcard).has_value();
}
// The URL after the first occurrence of the host name; empty when it does not occur.
std::string_view get_url_after_hostname(std::string_view url, std::string_view hostname);

// The pattern test of a rule: `hostname` is null for a rule without one.
bool check_pattern(uint32_t mask, const FlatPatterns& patterns,
                   const flatbuffers::String* hostname, uint64_t key, const Request& request,
                   RegexManager& regex_manager);

// The matchers of rules without host-name anchor; empty patterns match everything.
bool check_pattern_plain_filter_filter(const FlatPatterns& patterns, std::string_view url);
bool check_pattern_left_anchor_filter(const FlatPatterns& patterns, std::string_view url);
bool check_pattern_right_anchor_filter(const FlatPatterns& patterns, std::string_view url);
bool check_pattern_left_right_anchor_filter(const FlatPatterns& patterns,
                                            std::string_view url);
// The expression matched on url[start, end).
bool check_pattern_regex_filter_at(uint32_t mask, const FlatPatterns& patterns, uint64_t key,
                                   std::string_view url, size_t start,
                                   RegexManager& regex_manager);

}  // namespace sievra
