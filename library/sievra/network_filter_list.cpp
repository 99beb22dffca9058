#include "sievra/network_filter_list.h"

#include "sievra/filters/network_options.h"
#include "sievra/optimizer.h"
#include "sievra/utils.h"

#include <algorithm>
#include <iterator>
#include <string>

namespace sievra {
namespace {

namespace M = NetworkFilterMask;
namespace F = NetworkFilterFeaturesMask;

// A rule under more domains than this is not keyed by them.
constexpr size_t kMaxDomainTokens = 256;

// URL words so common that a rule keyed by one would sit among very many others.
constexpr std::string_view kMostCommonTokens[] = {"https", "http", "www", "com"};
constexpr std::string_view kCommonTokens[] = {
    "uk",      "net",     "org",     "io",        "de",        "fr",
    "es",      "it",      "nl",      "se",        "ru",        "pl",
    "co",      "js",      "css",     "img",       "jpg",       "html",
    "png",     "cdn",     "static",  "images",    "api",       "wp",
    "ad",      "ads",     "content", "doubleclick", "analytics", "assets",
    "id",      "min",     "amazon",  "google",    "googlesyndication", "googleapis"};

uint32_t key_of(uint64_t token) { return uint32_t(token); }

bool push_domains(const std::optional<std::vector<uint64_t>>& domains, TokenBuffer& tokens) {
  if (!domains || domains->empty() || domains->size() > kMaxDomainTokens) return false;
  for (uint64_t hash : *domains) tokens.push_back(hash);
  return true;
}

// A domain list as ascending positions in the unique domain table; nothing when absent.
flatbuffers::Offset<flatbuffers::Vector<uint32_t>> write_domains(
    const std::optional<std::vector<uint64_t>>& domains, EngineFlatBuilder& builder,
    std::vector<uint32_t>& scratch) {
  if (!domains) return 0;
  scratch.clear();
  for (uint64_t hash : *domains) scratch.push_back(builder.get_or_insert_unique_domain_hash(hash));
  std::sort(scratch.begin(), scratch.end());
  return builder.raw_builder().CreateVector(scratch);
}

flatbuffers::Offset<flatbuffers::String> write_optional(const std::optional<CowStr>& text,
                                                        EngineFlatBuilder& builder) {
  if (!text) return 0;
  return builder.create_string(text->view());
}

// Host names, patterns and options recur across rules and lists: each is written once.
flatbuffers::Offset<flatbuffers::String> write_shared(const std::optional<CowStr>& text,
                                                      EngineFlatBuilder& builder) {
  if (!text) return 0;
  return builder.create_shared_string(text->view());
}

}  // namespace

FilterTokens get_tokens(const NetworkFilter& filter, TokenBuffer& tokens) {
  tokens.clear();

  // A rule for one site only is found through that site.
  if (!filter.opt_not_domains && filter.opt_domains && filter.opt_domains->size() == 1) {
    tokens.push_back(filter.opt_domains->front());
    return FilterTokens::OptDomains;
  }

  if (filter.pattern.kind() == FilterPart::Kind::Simple && !filter.is_complete_regex()) {
    // A run at an end of the pattern is a whole word of every URL the rule matches only
    // when that end is anchored; otherwise it may be the tail or the head of a longer
    // word ("ads/x" matches ".../myads/x", "||d*wsapp.icu^" matches "dgwsapp.icu").
    tokenize_filter_to(filter.pattern.text(), !filter.is_left_anchor(),
                       !filter.is_right_anchor(), tokens);
  }

  if (filter.hostname) {
    std::string_view host = filter.hostname->view();
    if (filter.mask & M::IS_HOSTNAME_REGEX) {
      // The label before the "*" may continue in the URL: leave it out.
      const size_t dot = host.rfind('.');
      host = dot == std::string_view::npos ? std::string_view() : host.substr(0, dot);
    }
    tokenize_to(host, tokens);
  }

  if (tokens.empty() && filter.is_removeparam() && filter.modifier_option &&
      is_valid_param(filter.modifier_option->view())) {
    std::string lower(filter.modifier_option->view());
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    tokenize_to(lower, tokens);
  }

  if (tokens.empty()) {
    if (filter.opt_domains && !filter.opt_domains->empty())
      return push_domains(filter.opt_domains, tokens) ? FilterTokens::OptDomains
                                                      : FilterTokens::Empty;
    if (push_domains(filter.opt_to_domains, tokens)) return FilterTokens::OptToDomains;
    return FilterTokens::Empty;
  }

  // A rule for one scheme only may also be found under the scheme's word. The tokenizer
  // stops one short of the buffer's capacity, so this always fits.
  const uint32_t scheme = filter.mask & M::FROM_ANY_SCHEME;
  if (scheme == M::FROM_HTTP) tokens.push_back(fast_hash("http"));
  if (scheme == M::FROM_HTTPS) tokens.push_back(fast_hash("https"));
  return FilterTokens::Other;
}

flatbuffers::Offset<fb::NetworkFilter> serialize_network_filter(const NetworkFilter& filter,
                                                                NetworkFilterDebugData debug,
                                                                EngineFlatBuilder& builder) {
  std::vector<uint32_t> scratch;
  auto opt_domains = write_domains(filter.opt_domains, builder, scratch);
  auto opt_not_domains = write_domains(filter.opt_not_domains, builder, scratch);
  auto opt_to_domains = write_domains(filter.opt_to_domains, builder, scratch);
  auto opt_not_to_domains = write_domains(filter.opt_not_to_domains, builder, scratch);
  auto modifier_option = write_shared(filter.modifier_option, builder);
  auto hostname = write_shared(filter.hostname, builder);
  auto tag = write_optional(filter.tag, builder);

  flatbuffers::Offset<flatbuffers::String> single_pattern = 0;
  StringVectorOffset multi_patterns = 0;
  switch (filter.pattern.kind()) {
    case FilterPart::Kind::Empty:
      break;
    case FilterPart::Kind::Simple:
      single_pattern = builder.create_shared_string(filter.pattern.text());
      break;
    case FilterPart::Kind::AnyOf: {
      const auto& texts = filter.pattern.texts();
      if (texts.size() == 1) {
        single_pattern = builder.create_shared_string(texts[0].view());
      } else if (texts.size() > 1) {
        std::vector<std::string_view> views;
        views.reserve(texts.size());
        for (const CowStr& t : texts) views.push_back(t.view());
        multi_patterns = serialize_vec(builder.raw_builder(), views);
      }
      break;
    }
  }
  auto raw_line = write_optional(filter.raw_line, builder);

  fb::NetworkFilterBuilder table(builder.raw_builder());
  table.add_mask(filter.mask);
  table.add_opt_domains(opt_domains);
  table.add_opt_not_domains(opt_not_domains);
  table.add_opt_to_domains(opt_to_domains);
  table.add_opt_not_to_domains(opt_not_to_domains);
  table.add_single_pattern(single_pattern);
  table.add_multi_patterns(multi_patterns);
  table.add_modifier_option(modifier_option);
  table.add_hostname(hostname);
  table.add_tag(tag);
  table.add_raw_line(raw_line);
  table.add_source_index(debug.source_index);
  table.add_line_number(debug.line_number);
  return table.Finish();
}

TokenSelector::TokenSelector(size_t expected_tokens) {
  usage_.reserve(expected_tokens + std::size(kMostCommonTokens) + std::size(kCommonTokens));
  for (std::string_view word : kMostCommonTokens) usage_[key_of(fast_hash(word))] = kMostCommonSeed;
  for (std::string_view word : kCommonTokens) usage_[key_of(fast_hash(word))] = kCommonSeed;
}

uint64_t TokenSelector::select_least_used_token(const TokenBuffer& tokens) const {
  uint64_t best = 0;
  uint64_t lowest = UINT64_MAX;
  for (uint64_t token : tokens) {
    if (token == 0) continue;
    auto it = usage_.find(key_of(token));
    if (it == usage_.end()) return token;
    if (it->second < lowest) {
      best = token;
      lowest = it->second;
    }
  }
  return best;
}

void TokenSelector::record_usage(uint32_t key) { ++usage_[key]; }

uint64_t TokenSelector::usage(uint32_t key) const {
  auto it = usage_.find(key);
  return it == usage_.end() ? 0 : it->second;
}

// Most rules of a list go to its token map under a token of their own; only few
// are keyed by their domains. Nothing is reserved beyond the hint: the build of an
// engine of a few rules (a fuzzer makes one per input) went mostly into filling eight
// lists' worth of unused room, and a list the hint leaves out grows as it fills, which
// costs little next to parsing its rules.
NetworkFilterListBuilder::NetworkFilterListBuilder(bool optimize_list, size_t expected_rules)
    : filter_map(decltype(filter_map)::with_capacity(expected_rules)),
      opt_domains_map(decltype(opt_domains_map)::with_capacity(expected_rules / 64)),
      optimize(optimize_list),
      expected_rules_(expected_rules) {}

TokenSelector& NetworkFilterListBuilder::token_selector() {
  if (!token_selector_) token_selector_.emplace(expected_rules_);
  return *token_selector_;
}

void NetworkFilterListBuilder::add_filter(NetworkFilter&& filter, NetworkFilterDebugData debug,
                                          EngineFlatBuilder& builder) {
  const FilterTokens kind = get_tokens(filter, token_buffer);

  // A rule that would apply to requests to a whole public suffix, or to every request
  // but a few, is too broad to keep.
  if (filter.broad_to_domains && (kind == FilterTokens::Empty || kind == FilterTokens::OptToDomains))
    return;
  if (!filter.opt_to_domains && kind == FilterTokens::Empty && filter.opt_not_to_domains) return;

  if (optimize && kind == FilterTokens::Empty &&
      optimizer::is_filter_optimizable_by_patterns(filter)) {
    token_selector().record_usage(0);
    optimizer_pool.push_back(std::move(filter));
    return;
  }

  const NetworkFilterFlatEntry entry{filter.get_id(),
                                     serialize_network_filter(filter, debug, builder)};
  switch (kind) {
    case FilterTokens::Empty:
      token_selector().record_usage(0);
      filter_map.insert(0, entry);
      break;
    case FilterTokens::OptDomains:
      for (uint64_t token : token_buffer) opt_domains_map.insert(key_of(token), entry);
      break;
    case FilterTokens::OptToDomains:
      for (uint64_t token : token_buffer) opt_to_domains_map.insert(key_of(token), entry);
      break;
    case FilterTokens::Other: {
      const uint32_t key = key_of(token_selector().select_least_used_token(token_buffer));
      token_selector().record_usage(key);
      filter_map.insert(key, entry);
      break;
    }
  }
}

// Nearly every rule of real lists is a plain blocking rule: only that list is sized
// for all of them up front; the others start small and grow.
NetworkRulesBuilder::NetworkRulesBuilder(size_t n)
    : lists_{NetworkFilterListBuilder(true, 0),  NetworkFilterListBuilder(true, 0),
             NetworkFilterListBuilder(true, 0),  NetworkFilterListBuilder(true, 0),
             NetworkFilterListBuilder(false, 0), NetworkFilterListBuilder(true, n),
             NetworkFilterListBuilder(true, 0),  NetworkFilterListBuilder(true, 0)} {}

void NetworkRulesBuilder::add_filter(NetworkFilter&& filter, uint32_t source_index,
                                     uint32_t line_number, EngineFlatBuilder& builder) {
  if (filter.is_badfilter()) {
    // The id leaves the badfilter bit out, so it is the id of the rule it names.
    badfilter_ids_.insert(filter.get_id());
    return;
  }
  const NetworkFilterDebugData debug{source_index, line_number};
  if (filter.is_redirect())
    add_filter_internal(NetworkListId::Redirects, NetworkFilter(filter), debug, builder);

  NetworkListId id;
  if (filter.is_csp()) {
    id = NetworkListId::Csp;
  } else if (filter.is_removeparam()) {
    id = NetworkListId::RemoveParam;
  } else if (filter.is_generic_hide()) {
    id = NetworkListId::GenericHide;
  } else if (filter.is_exception()) {
    id = NetworkListId::Exceptions;
  } else if (filter.is_important()) {
    id = NetworkListId::Importants;
  } else if (filter.tag && !filter.is_redirect()) {
    id = NetworkListId::TaggedFiltersAll;
  } else if (!filter.is_redirect() || (filter.features & F::REDIRECT_BLOCKS)) {
    id = NetworkListId::Filters;
  } else {
    return;  // a "redirect-rule" rule lives only among the redirects
  }
  add_filter_internal(id, std::move(filter), debug, builder);
}

NetworkRulesOffset NetworkRulesBuilder::serialize(EngineFlatBuilder& builder) && {
  auto cancelled = [&](uint64_t id) { return badfilter_ids_.contains(id); };
  std::array<flatbuffers::Offset<fb::NetworkFilterList>, kNetworkListCount> tables;
  for (size_t i = 0; i < kNetworkListCount; ++i) {
    NetworkFilterListBuilder& list = lists_[i];
    if (!list.optimizer_pool.empty()) {
      std::vector<NetworkFilter> pool = std::move(list.optimizer_pool);
      std::erase_if(pool, [&](const NetworkFilter& f) { return cancelled(f.get_id()); });
      for (NetworkFilter& rule : optimizer::optimize(std::move(pool))) {
        const uint64_t id = rule.get_id();
        list.filter_map.insert(0, {id, serialize_network_filter(rule, {}, builder)});
      }
    }
    if (!badfilter_ids_.empty()) {
      auto keep = [&](const NetworkFilterFlatEntry& e) { return !cancelled(e.id); };
      list.filter_map.retain_by_value(keep);
      list.opt_domains_map.retain_by_value(keep);
      list.opt_to_domains_map.retain_by_value(keep);
    }
    flatbuffers::FlatBufferBuilder& fbb = builder.raw_builder();
    auto [filter_keys, filter_values] = list.filter_map.finish(fbb);
    auto [domain_keys, domain_values] = list.opt_domains_map.finish(fbb);
    auto [to_keys, to_values] = list.opt_to_domains_map.finish(fbb);
    tables[i] = fb::CreateNetworkFilterList(fbb, filter_keys, filter_values, domain_keys,
                                            domain_values, to_keys, to_values);
  }
  return builder.raw_builder().CreateVector(tables.data(), tables.size());
}

}  // namespace sievra
