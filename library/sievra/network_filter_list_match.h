// Read side of the stored network rule lists: finding the rules of one list that match
// a Request.
//
// NetworkFilterList views one fb::NetworkFilterList of the shared rule store; candidates
// come from its three multimaps (page-domain keys, request-domain keys, URL tokens, in
// that order) and each is tested in place by FlatNetworkFilter::matches: request type,
// party, scheme, method, domain lists, then the pattern by its anchoring. Nothing is
// decoded into a NetworkFilter. Views are cheap, read-only and borrow the context, which
// must outlive them; a check mutates only the RegexManager it is given.
#pragma once

#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sievra/filter_data_context.h"
#include "sievra/flatbuffers/flat_multimap.h"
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
  std::optional<FilterRuleDebugInfo> get_rule_debug_info() const;

 private:
  const fb::NetworkFilter* table_;
  const FilterDataContext* context_;
  uint64_t key_;
};

class NetworkFilterList {
 public:
  NetworkFilterList(const fb::NetworkFilterList& list, const FilterDataContext& context)
      : list_(&list), context_(&context) {}

  bool is_empty() const;
  // The first matching rule in candidate order whose tag (if any) is in `active_tags`.
  std::optional<CheckResult> check(const Request& request, const TagSet& active_tags,
                                   RegexManager& regex_manager) const;
  // Every match in candidate order, once per key it was found under; tagged rules never.
  std::vector<CheckResult> check_all(const Request& request,
                                     RegexManager& regex_manager) const;

 private:
  using Map = FlatMultiMapView<uint32_t, flatbuffers::Offset<fb::NetworkFilter>>;
  Map get_filter_map() const {
    return Map(list_->filter_map_index(), list_->filter_map_values());
  }
  Map get_opt_domains_map() const {
    return Map(list_->opt_domains_map_index(), list_->opt_domains_map_values());
  }
  Map get_opt_to_domains_map() const {
    return Map(list_->opt_to_domains_map_index(), list_->opt_to_domains_map_values());
  }
  // Calls `accept` with every accepted candidate until it returns false; false then.
  template <typename Accept>
  bool for_each_match(const Request& request, const TagSet& active_tags,
                      RegexManager& regex_manager, Accept&& accept) const;

  const fb::NetworkFilterList* list_;
  const FilterDataContext* context_;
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
