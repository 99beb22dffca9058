#include "sievra/network_filter_list_match.h"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <stdexcept>

#include "sievra/filters/network.h"
#include "sievra/utils_domain.h"
#include "sievra/utils_search.h"

namespace sievra {
namespace M = NetworkFilterMask;

const TagSet& get_no_tags() {
  static const TagSet no_tags;
  return no_tags;
}

namespace {

template <typename Test>
bool any_pattern(const FlatPatterns& patterns, Test&& test) {
  if (patterns.empty()) return true;
  for (size_t i = 0; i < patterns.size(); ++i)
    if (test(patterns[i])) return true;
  return false;
}

bool contains_mapped(const flatbuffers::Vector<uint32_t>& domains, uint64_t hash,
                     const FilterDataContext& context) {
  const std::optional<uint32_t> index = context.unique_domain_index(hash);
  return index && std::binary_search(domains.begin(), domains.end(), *index);
}

// Lists up to this long are read through the hashes of their domains: loads that do not
// wait for one another, where looking a request hash up waits for a slot, then for the
// hash that the slot names.
constexpr uint32_t kShortDomainList = 8;

// Whether one of the hashes, mapped to its unique-domain index, is in the sorted list.
bool holds_any_domain(const flatbuffers::Vector<uint32_t>& domains, const HostnameHashes& hashes,
                      const FilterDataContext& context) {
  if (domains.size() <= kShortDomainList) {
    for (uint32_t position : domains) {
      const std::optional<uint64_t> hash = context.unique_domain_hash(position);
      // The index's answer for that hash decides, as it does for a long list (a hash
      // stored twice, which no built store has, maps to its first position only).
      if (hash && std::find(hashes.begin(), hashes.end(), *hash) != hashes.end() &&
          context.unique_domain_index(*hash) == position)
        return true;
    }
    return false;
  }
  for (uint64_t hash : hashes)
    if (contains_mapped(domains, hash, context)) return true;
  return false;
}

// Domain lists of one kind (page or request): include list, then exclude list.
bool check_domains(const flatbuffers::Vector<uint32_t>* include,
                   const flatbuffers::Vector<uint32_t>* exclude, const HostnameHashes* hashes,
                   const FilterDataContext& context) {
  if (include && (!hashes || !holds_any_domain(*include, *hashes, context))) return false;
  if (exclude && hashes && holds_any_domain(*exclude, *hashes, context)) return false;
  return true;
}

std::string_view drop_trailing_dot(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host;
}

// Where the request host starts in the URL, when it is a piece of it.
[[gnu::always_inline]] inline std::optional<size_t> host_offset_in_url(const Request& request) {
  const std::string_view url = request.url_lower_cased();
  const std::string_view host = request.hostname();
  if (host.data() < url.data() || host.data() + host.size() > url.data() + url.size())
    return std::nullopt;
  return size_t(host.data() - url.data());
}

// The position in the URL just after the rule's host name: after the occurrence that
// anchored the rule, so a later, properly bounded occurrence is the one that counts.
size_t url_position_after_hostname(std::string_view url, std::string_view filter_host,
                                   size_t position_in_host, const Request& request) {
  if (auto offset = host_offset_in_url(request))
    return std::min(url.size(), *offset + position_in_host + filter_host.size());
  const size_t found = url.find(filter_host);
  return (found == std::string_view::npos ? 0 : found) + filter_host.size();
}

}  // namespace

RequestOptions::RequestOptions(const Request& request) {
  uint32_t method = 0;  // a method no rule names counts as none
  if (const std::optional<RequestMethod> m = request.method()) {
    switch (*m) {
      case RequestMethod::Get: method = M::FROM_GET; break;
      case RequestMethod::Head: method = M::FROM_HEAD; break;
      case RequestMethod::Post: method = M::FROM_POST; break;
      default: break;
    }
  }
  needed_ = uint64_t(needed_options(request_type_mask_bit(request.request_type()),
                                    request.is_third_party(), request.is_http(),
                                    request.is_https(), method))
            << NetworkRuleIndex::kOptionsShift;
}

bool check_options(uint32_t mask, const Request& request) {
  return RequestOptions(request).admits(mask);
}

bool check_included_domains_mapped(const flatbuffers::Vector<uint32_t>& domains,
                                   const HostnameHashes& hashes,
                                   const FilterDataContext& context) {
  return holds_any_domain(domains, hashes, context);
}

bool check_excluded_domains_mapped(const flatbuffers::Vector<uint32_t>& domains,
                                   const HostnameHashes& hashes,
                                   const FilterDataContext& context) {
  return !holds_any_domain(domains, hashes, context);
}

std::optional<size_t> anchored_hostname_position(std::string_view h, std::string_view r,
                                                 bool wildcard) {
  if (h.empty()) return 0;
  if (h.size() > r.size()) return std::nullopt;
  if (h.size() == r.size()) return h == r ? std::optional<size_t>(0) : std::nullopt;
  for (size_t i = find_text(r, h); i != std::string_view::npos; i = find_text(r, h, i + 1)) {
    const size_t end = i + h.size();
    const bool bounded_after = wildcard || h.back() == '.' || (end < r.size() && r[end] == '.');
    const bool bounded_before = h.front() == '.' || (i > 0 && r[i - 1] == '.');
    bool anchored;
    if (i == 0)
      anchored = bounded_after;
    else if (end == r.size())
      anchored = bounded_before;
    else
      anchored = bounded_after && bounded_before;
    if (anchored) return i;
  }
  return std::nullopt;
}

std::string_view get_url_after_hostname(std::string_view url, std::string_view hostname) {
  const size_t found = url.find(hostname);
  if (found == std::string_view::npos) return {};
  return url.substr(found + hostname.size());
}

bool check_pattern_plain_filter_filter(const FlatPatterns& patterns, std::string_view url) {
  return any_pattern(patterns, [&](std::string_view p) { return find_text(url, p) != url.npos; });
}

bool check_pattern_left_anchor_filter(const FlatPatterns& patterns, std::string_view url) {
  return any_pattern(patterns, [&](std::string_view p) { return url.starts_with(p); });
}

bool check_pattern_right_anchor_filter(const FlatPatterns& patterns, std::string_view url) {
  return any_pattern(patterns, [&](std::string_view p) { return url.ends_with(p); });
}

bool check_pattern_left_right_anchor_filter(const FlatPatterns& patterns,
                                            std::string_view url) {
  return any_pattern(patterns, [&](std::string_view p) { return url == p; });
}

bool check_pattern_regex_filter_at(uint32_t mask, const FlatPatterns& patterns, uint64_t key,
                                   std::string_view url, size_t start,
                                   RegexManager& regex_manager) {
  const std::string_view text = url.substr(std::min(start, url.size()));
  // Most rule patterns are plain text with "*" and "^": a scan answers without an
  // expression to compile or run.
  if (mask & M::IS_REGEX) {
    if (const std::optional<bool> found = match_plain_patterns(mask, patterns, text))
      return *found;
  }
  return regex_manager.matches(mask, patterns, key, text);
}

bool check_pattern(uint32_t mask, const FlatPatterns& patterns,
                   const flatbuffers::String* hostname, uint64_t key, const Request& request,
                   RegexManager& regex_manager) {
  const std::string_view url = request.get_url(mask & M::MATCH_CASE);
  if (!(mask & M::IS_HOSTNAME_ANCHOR)) {
    if (mask & (M::IS_REGEX | M::IS_COMPLETE_REGEX))
      return check_pattern_regex_filter_at(mask, patterns, key, url, 0, regex_manager);
    const bool left = mask & M::IS_LEFT_ANCHOR;
    const bool right = mask & M::IS_RIGHT_ANCHOR;
    if (left && right) return check_pattern_left_right_anchor_filter(patterns, url);
    if (left) return check_pattern_left_anchor_filter(patterns, url);
    if (right) return check_pattern_right_anchor_filter(patterns, url);
    return check_pattern_plain_filter_filter(patterns, url);
  }

  // Every host-anchored rule is stored with a host name; one without cannot match.
  if (hostname == nullptr) return false;
  const std::string_view filter_host = hostname->string_view();
  // A host longer than a DNS name is searched in its tail only (host_anchor_part).
  const std::string_view request_host = host_anchor_part(request.hostname());
  if (request_host.empty()) return false;
  const bool left = mask & M::IS_LEFT_ANCHOR;
  const bool right = mask & M::IS_RIGHT_ANCHOR;
  // "||host^", the most common shape: the host name alone decides, and a request host
  // that ends in the rule's at a label boundary (most that get this far) is anchored
  // there and holds it at its end.
  const bool host_only = right && !left && !(mask & M::IS_REGEX) && patterns.empty();
  if (host_only && !filter_host.empty() && request_host.ends_with(filter_host)) {
    const size_t at = request_host.size() - filter_host.size();
    if (at == 0 || filter_host.front() == '.' || request_host[at - 1] == '.') return true;
  }
  const auto position =
      anchored_hostname_position(filter_host, request_host, mask & M::IS_HOSTNAME_REGEX);
  if (!position) return false;
  if (right && !left && !(mask & M::IS_REGEX)) {
    // The whole URL or the host names: no place in the URL to work out.
    if (!host_only) return check_pattern_right_anchor_filter(patterns, url);
    const std::string_view r = drop_trailing_dot(request_host);
    const std::string_view h = drop_trailing_dot(filter_host);
    if (r.size() == h.size()) return true;
    if (r.size() < h.size()) return false;
    return r.ends_with(h);
  }
  const size_t tail_start = request.hostname().size() - request_host.size();
  const size_t after =
      url_position_after_hostname(url, filter_host, tail_start + *position, request);
  if (mask & M::IS_REGEX)
    return check_pattern_regex_filter_at(mask, patterns, key, url, after, regex_manager);
  const std::string_view url_after = url.substr(after);
  if (left && right) return check_pattern_left_right_anchor_filter(patterns, url_after);
  if (left) return check_pattern_left_anchor_filter(patterns, url_after);
  return check_pattern_plain_filter_filter(patterns, url_after);
}

FlatNetworkFilter::FlatNetworkFilter(const fb::NetworkFilter& table,
                                     const FilterDataContext& context)
    : table_(&table),
      context_(&context),
      key_(uint64_t(reinterpret_cast<const uint8_t*>(&table) - context.memory().data())) {}

bool FlatNetworkFilter::matches(const Request& request, RegexManager& regex_manager) const {
  return check_options(table_->mask(), request) && matches_past_options(request, regex_manager);
}

bool FlatNetworkFilter::matches_past_options(const Request& request,
                                             RegexManager& regex_manager) const {
  const uint32_t mask = table_->mask();
  // Most rules have no page-domain list.
  const auto* include = table_->opt_domains();
  const auto* exclude = table_->opt_not_domains();
  if (include || exclude) {
    const auto& page = request.source_hostname_hashes();
    if (!check_domains(include, exclude, page ? &*page : nullptr, *context_)) return false;
  }
  if ((mask & M::HAS_TO_DOMAINS) &&
      !check_domains(table_->opt_to_domains(), table_->opt_not_to_domains(),
                     &request.hostname_hashes(), *context_))
    return false;
  return check_pattern(mask, patterns(), table_->hostname(), key_, request, regex_manager);
}

CheckResult FlatNetworkFilter::to_check_result() const {
  CheckResult result;
  result.mask = mask();
  if (const auto value = option()) result.option_value = std::string(*value);
  result.debug_info = get_rule_debug_info();
  return result;
}

std::optional<FilterRuleDebugInfo> FlatNetworkFilter::get_rule_debug_info() const {
  if (!context_->debug()) return std::nullopt;
  FilterRuleDebugInfo info;
  if (const auto* raw = table_->raw_line()) info.raw_line = raw->str();
  if (table_->source_index() != 0xffffffff && table_->line_number() != 0xffffffff)
    info.source_line = std::pair(table_->source_index(), table_->line_number());
  return info;
}

namespace {

// The request keys that a map of the kind is searched under (the low 32 bits of each).
inline std::span<const uint64_t> request_keys(const Request& request, NetworkRuleIndex::MapKind kind) {
  switch (kind) {
    case NetworkRuleIndex::kOptDomains:
      if (const auto& page = request.source_hostname_hashes()) return {page->data(), page->size()};
      return {};
    case NetworkRuleIndex::kOptToDomains:
      return {request.hostname_hashes().data(), request.hostname_hashes().size()};
    case NetworkRuleIndex::kFilters:
      break;
  }
  const TokenBuffer& tokens = request.request_tokens();
  return {tokens.begin(), tokens.size()};
}

}  // namespace

RequestKeys::RequestKeys(const Request& request, const NetworkRuleIndex& index)
    : options_(request) {
  host_labels_ = NetworkRuleIndex::fold_labels(request.host_labels());
  if (const auto& page = request.source_hostname_hashes()) {
    uint64_t bits = 0;  // gathered apart from the member, which the loop would store each time
    for (uint64_t hash : *page) bits |= page_domain_bit(hash);
    page_domains_ = bits;
  }
  const NetworkRuleIndex::KeysOfKind keys_of = {
      request_keys(request, NetworkRuleIndex::kOptDomains),
      request_keys(request, NetworkRuleIndex::kOptToDomains),
      request_keys(request, NetworkRuleIndex::kFilters)};
  const size_t keys = keys_of[0].size() + keys_of[1].size() + keys_of[2].size();
  if (keys > kInlineEntries) {
    heap_entries_ = std::make_unique_for_overwrite<Found[]>(keys);
    entries_ = heap_entries_.get();
  }
  index.locate_keys(keys_of, entries_, ends_, maps_);
  maybe_maps_ = maps_[0] | maps_[1] | maps_[2] | ~index.hashed_maps();
  url_grams_.add_all(request.url_lower_cased());
  // Rules anchored to a host name may be summed up by its trigrams.
  if (!host_offset_in_url(request)) url_grams_.add_all(request.hostname());
}

NetworkFilterList::NetworkFilterList(const fb::NetworkFilterList& list,
                                     const FilterDataContext& context)
    : list_(&list), context_(&context) {
  const std::optional<size_t> position = context.rule_index().list_position(&list);
  if (!position) throw std::invalid_argument("the rule list is not one of the context's");
  position_ = *position;
}

bool NetworkFilterList::is_empty() const {
  return list_->filter_map_index()->size() == 0 &&
         list_->opt_domains_map_index()->size() == 0 &&
         list_->opt_to_domains_map_index()->size() == 0;
}

template <typename Accept>
bool NetworkFilterList::for_each_match(const Request& request, const RequestKeys* keys,
                                       const TagSet& active_tags,
                                       RegexManager& regex_manager, Accept&& accept) const {
  const NetworkRuleIndex& index = context_->rule_index();
  if (active_tags.empty() && index.all_tagged(position_)) return true;
  if (keys == nullptr) {
    const RequestKeys own_keys(request, index);
    return for_each_match(request, &own_keys, active_tags, regex_manager,
                          std::forward<Accept>(accept));
  }

  using Candidate = NetworkRuleIndex::Candidate;
  // The request's summaries, at hand for every candidate.
  const RequestOptions options = keys->options();
  // The label bits a host-anchored candidate's word must not have, the request host
  // lacking them.
  const uint32_t missing_labels = ~keys->host_labels() & Candidate::kWordMask;
  const uint64_t page_domains = keys->page_domains();
  const TrigramSet& url_grams = keys->url_grams();
  const uint64_t* const classes = index.class_table();
  const uint64_t needed = options.needed();
  auto match_filters = [&](std::span<const Candidate> candidates,
                           NetworkRuleIndex::TableSlots slots) __attribute__((always_inline)) {
    for (const Candidate& candidate : candidates) {
      // The mask, the host's labels, the page's domains and the URL's trigrams rule most
      // candidates out without reading their tables. The first tests, which rule out
      // nearly every candidate, end in one branch, the same for candidates of every kind
      // (which follow no pattern): the options; the first slot of a candidate whose word
      // is one pair; the labels of one whose word holds them (none for a rule not
      // anchored to a host).
      const uint32_t bits = candidate.bits;
      const uint64_t class_bits = classes[candidate.mask_class()];
      const uint32_t mask = uint32_t(class_bits);
      const uint64_t pair = NetworkRuleIndex::inline_pair(class_bits);
      // The URL's bit of the word's first slot (bits & kSlotMask), in the lowest place;
      // not looked at for a candidate whose word is no pair.
      const uint64_t first_slot =
          url_grams.word(bits >> 6 & (TrigramSet::kWords - 1)) >> (bits & 63);
      // All set for a candidate with kInlineGrams, whose word holds no labels.
      const uint32_t inline_grams = uint32_t(int32_t(mask) >> 31);
      if ((class_bits & needed) | (pair & ~first_slot) | (bits & missing_labels & ~inline_grams))
        continue;
      uint32_t grams = 0;
      if (pair) {
        if (!url_grams.has(bits >> TrigramSet::kSlotBits & Candidate::kSlotMask)) continue;
        grams = Candidate::kHasGrams | candidate.word();
      } else if (mask & (Candidate::kInlineGrams | Candidate::kSide)) {
        if (mask & Candidate::kInlineGrams) {
          grams = index.inline_grams(candidate, class_bits);
        } else {
          const NetworkRuleIndex::Side side = index.side(candidate);
          if (side.pages != 0 && !(side.pages & page_domains)) continue;
          if (side.mask != 0 && !options.admits(side.mask)) continue;
          grams = side.grams;
        }
        // Fused texts too: the URL holds the pair of no pattern of most of them, and the
        // pairs cost less to test than a table to read.
        if (!index.url_may_match(grams, url_grams)) continue;
      }
      if (!index.extra_pair_held(candidate, url_grams)) continue;
      const bool text_any_of = grams & Candidate::kTextAnyOf;
      const fb::NetworkFilter* table = slots.table(candidate);
      // A rule's texts and lists follow its table, often over the next cache line: asked
      // for now, that line comes in while the table itself is still on its way.
      __builtin_prefetch(reinterpret_cast<const char*>(table) + 64);
      if (const auto* tag = table->tag()) {
        if (active_tags.empty() ||
            !active_tags.contains(absl::string_view(tag->c_str(), tag->size())))
          continue;
      }
      const FlatNetworkFilter filter(*table, *context_);
      if (text_any_of) {
        if (!index.text_any_of_matches(grams, *table, url_grams, request.url_lower_cased()))
          continue;
      } else {
        // Expressions are matched against parts of the URL, whose trigrams the keys hold.
        const RegexManager::TextGrams text_grams(regex_manager, url_grams);
        if (!filter.matches_past_options(request, regex_manager)) continue;
      }
      if (!accept(filter)) return false;
    }
    return true;
  };

  // Only the list's maps that may hold a key of the request (a hashed one that holds one,
  // or one that is not hashed) are walked.
  constexpr uint32_t kListMaps = (uint32_t(1) << NetworkRuleIndex::kMapsPerList) - 1;
  const size_t first_map = NetworkRuleIndex::map_id(position_, {});
  uint32_t kinds = first_map + NetworkRuleIndex::kMapsPerList <= 32
                       ? keys->maybe_maps() >> first_map & kListMaps
                       : kListMaps;
  for (; kinds != 0; kinds &= kinds - 1) {
    const auto kind = NetworkRuleIndex::MapKind(std::countr_zero(kinds));
    const size_t map = NetworkRuleIndex::map_id(position_, kind);
    if (!index.hashed(map)) {
      for (uint64_t key : request_keys(request, kind)) {
        const std::span<const Candidate> candidates = index.lookup(map, uint32_t(key));
        if (!candidates.empty() && !match_filters(candidates, index.table_slots(map)))
          return false;
      }
      continue;
    }
    const uint32_t bit = uint32_t(1) << map;
    const NetworkRuleIndex::TableSlots slots = index.table_slots(map);
    for (const RequestKeys::Found& f : keys->entries(kind))
      if ((f.maps & bit) && !match_filters(index.run(f, map), slots)) return false;
  }
  return true;
}

std::optional<FlatNetworkFilter> NetworkFilterList::first_match(const Request& request,
                                                                const TagSet& active_tags,
                                                                RegexManager& regex_manager,
                                                                const RequestKeys* keys) const {
  std::optional<FlatNetworkFilter> found;
  for_each_match(request, keys, active_tags, regex_manager, [&](const FlatNetworkFilter& f) {
    found = f;
    return false;
  });
  return found;
}

NetworkFilterList::Matches NetworkFilterList::all_matches(const Request& request,
                                                          RegexManager& regex_manager,
                                                          const RequestKeys* keys) const {
  Matches all;
  for_each_match(request, keys, get_no_tags(), regex_manager, [&](const FlatNetworkFilter& f) {
    all.push_back(f);
    return true;
  });
  return all;
}

std::optional<CheckResult> NetworkFilterList::check(const Request& request,
                                                    const TagSet& active_tags,
                                                    RegexManager& regex_manager,
                                                    const RequestKeys* keys) const {
  if (auto found = first_match(request, active_tags, regex_manager, keys))
    return found->to_check_result();
  return std::nullopt;
}

std::vector<CheckResult> NetworkFilterList::check_all(const Request& request,
                                                      RegexManager& regex_manager,
                                                      const RequestKeys* keys) const {
  std::vector<CheckResult> all;
  for (const FlatNetworkFilter& f : all_matches(request, regex_manager, keys))
    all.push_back(f.to_check_result());
  return all;
}

}  // namespace sievra
