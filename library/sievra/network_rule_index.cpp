#include "sievra/network_rule_index.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <absl/container/flat_hash_map.h>

#include "sievra/filters/network.h"
#include "sievra/regex_literals.h"
#include "sievra/regex_manager.h"
#include "sievra/utils.h"
#include "sievra/utils_search.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace sievra {
namespace {

constexpr uint32_t kPrefetchAhead = 16;

// The candidate's flags live in mask bits that no rule sets.
static_assert(NetworkRuleIndex::Candidate::kInlineGrams == NetworkFilterMask::UNUSED_HIGH);
static_assert(NetworkRuleIndex::Candidate::kSide == NetworkFilterMask::UNUSED_LOW);
// A large map's keys are read in place from the stored vector.
static_assert(FLATBUFFERS_LITTLEENDIAN);

void prefetch_address(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

#if defined(__SSE2__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Whether the processor has BMI2 (below, with the trigram code that asks it too).
bool has_bmi2();
#endif

// The page_domain_bit of every domain of the rule's include list; 0 without one.
uint64_t needed_page_domains(const fb::NetworkFilter& rule,
                             const flatbuffers::Vector<uint64_t>* domain_hashes) {
  const auto* include = rule.opt_domains();
  if (include == nullptr) return 0;
  uint64_t bits = 0;
  for (uint32_t position : *include) {
    // A position past the table names no domain that a page could have.
    if (domain_hashes != nullptr && position < domain_hashes->size())
      bits |= page_domain_bit(domain_hashes->Get(position));
  }
  return bits;
}

// The labels a request host must hold for the rule to match.
uint32_t needed_host_labels(const fb::NetworkFilter& rule) {
  namespace M = NetworkFilterMask;
  const uint32_t mask = rule.mask();
  if (!(mask & M::IS_HOSTNAME_ANCHOR) || rule.hostname() == nullptr) return 0;
  return host_label_bits(rule.hostname()->string_view(), mask & M::IS_HOSTNAME_REGEX);
}

using Keys = flatbuffers::Vector<uint32_t>;
using Values = flatbuffers::Vector<flatbuffers::Offset<fb::NetworkFilter>>;

struct MapVectors {
  const Keys* keys;
  const Values* values;
};

MapVectors map_vectors(const fb::NetworkFilterList& list, NetworkRuleIndex::MapKind kind) {
  switch (kind) {
    case NetworkRuleIndex::kOptDomains:
      return {list.opt_domains_map_index(), list.opt_domains_map_values()};
    case NetworkRuleIndex::kOptToDomains:
      return {list.opt_to_domains_map_index(), list.opt_to_domains_map_values()};
    case NetworkRuleIndex::kFilters:
      break;
  }
  return {list.filter_map_index(), list.filter_map_values()};
}

// Values beyond the end of a short value vector are never read, as in the stored form.
uint32_t map_size(const MapVectors& v) {
  if (v.keys == nullptr || v.values == nullptr) return 0;
  return std::min(v.keys->size(), v.values->size());
}

// Calls run(key, begin, end) for every run of equal keys among the first n.
template <typename Run>
void for_each_run(const Keys& keys, uint32_t n, Run&& run) {
  for (uint32_t begin = 0; begin < n;) {
    const uint32_t key = keys.Get(begin);
    uint32_t end = begin + 1;
    while (end < n && keys.Get(end) == key) ++end;
    run(key, begin, end);
    begin = end;
  }
}

// The longest run of bytes that every match of a pattern of text, "*" and "^" puts in
// the URL; empty when the pattern may hold escapes.
std::string_view longest_literal_run(std::string_view pattern, bool wildcards) {
  if (!wildcards) return pattern;
  if (pattern.find('\\') != std::string_view::npos) return {};
  std::string_view longest;
  size_t start = 0;
  for (size_t i = 0; i <= pattern.size(); ++i) {
    if (i < pattern.size() && pattern[i] != '*' && pattern[i] != '^') continue;
    if (i - start > longest.size()) longest = pattern.substr(start, i - start);
    start = i + 1;
  }
  return longest;
}

// How common a byte is in URLs, roughly: separators and digits most, then letters by
// their frequency in words.
constexpr std::array<uint8_t, 256> kUrlByteWeights = [] {
  std::array<uint8_t, 256> w{};
  for (auto& x : w) x = 4;
  //                                    a  b  c  d  e  f  g  h  i  j  k  l  m  n  o  p  q  r  s  t  u  v  w  x  y  z
  constexpr uint8_t kLetters[26] = {8, 3, 5, 5, 9, 3, 3, 4, 8, 1, 2, 5, 4, 8, 8, 4, 1, 7, 8, 8, 5, 2, 3, 1, 3, 1};
  for (int c = 0; c < 26; ++c) w['a' + c] = kLetters[c];
  for (int c = '0'; c <= '9'; ++c) w[c] = 7;
  for (char c : std::string_view("/.-_=&?:")) w[uint8_t(c)] = 10;
  return w;
}();

// Trigrams that a great many URLs hold: of schemes, host names, common folders, file
// types and query words. A rule's summary avoids them where it can.
const TrigramSet& common_url_grams() {
  static const TrigramSet grams = [] {
    TrigramSet set;
    for (std::string_view text :
         {"https://www.", "http://", ".com/", ".net/", ".org/", ".co.uk/", "/wp-content/uploads/",
          "/wp-content/themes/", "/wp-content/plugins/", "/wp-includes/", "/static/", "/assets/",
          "/images/", "/img/", "/js/", "/css/", "/media/", "/content/", "/dist/", "/build/",
          "/public/", "/video/", "/player/", "/embed/", "/api/", "/ajax/libs/", "/npm/",
          "/photos/", "/page/", "/index.", ".html", ".php", ".min.js", ".min.css", ".js?ver=",
          ".css?ver=", ".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg", ".woff2", ".json",
          "cdn.", "static.", "img.", "media.", "jquery", "google", "googleapis", "gstatic",
          "fonts", "cloudfront", "amazonaws", "chunk.", "main.", "vendor.", "bundle.", "script",
          "?page=", "&id=", "?id=", "&v=", "?v="})
      set.add_all(text);
    return set;
  }();
  return grams;
}

// Two TrigramSet slots of a literal run, packed as in Candidate::url_grams (0 when the
// run is shorter than three bytes), and how common they look. The rarest-looking
// trigram is taken, then the rarest that does not overlap it (or any other), so a
// common word in the run (".js", "/wp-") does not let most URLs through.
struct GramPair {
  uint32_t slots = 0;
  unsigned weight = ~0u;
};
// Whether `slot` is one of the two slots of `pair` (GramPair::slots).
bool pair_has_slot(uint32_t pair, uint32_t slot) {
  return slot == (pair & NetworkRuleIndex::Candidate::kSlotMask) ||
         slot == pair >> TrigramSet::kSlotBits;
}

GramPair gram_pair(std::string_view run, uint32_t key, const GramPair* avoid = nullptr) {
  if (run.size() < 3) return {};
  // Any trigram of the run will do: a long run is looked at in its first ones only.
  constexpr size_t kLooked = 24;
  const size_t n = std::min(run.size() - 2, kLooked);
  const TrigramSet& common = common_url_grams();
  // The bytes of the word the rule is found under: every URL that reaches the rule
  // holds it, so its trigrams tell nothing.
  bool in_key[kLooked + 2] = {};
  if (key != 0) {
    auto is_word = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    const size_t end = n + 2;
    for (size_t a = 0; a < end;) {
      if (!is_word(run[a])) {
        ++a;
        continue;
      }
      size_t b = a;
      while (b < run.size() && is_word(run[b])) ++b;
      if (uint32_t(fast_hash(run.substr(a, b - a))) == key)
        std::fill(in_key + a, in_key + std::min(b, end), true);
      a = b;
    }
  }
  unsigned weight[kLooked];
  uint32_t slots[kLooked];
  bool usable[kLooked];
  for (size_t i = 0; i < n; ++i) {
    slots[i] = TrigramSet::slot(run.data() + i);
    weight[i] = (in_key[i] && in_key[i + 2] ? 200 : 0) + (common.has(slots[i]) ? 100 : 0) +
                kUrlByteWeights[uint8_t(run[i])] + kUrlByteWeights[uint8_t(run[i + 1])] +
                kUrlByteWeights[uint8_t(run[i + 2])];
    usable[i] = avoid == nullptr || !pair_has_slot(avoid->slots, slots[i]);
  }
  size_t first = n;
  for (size_t i = 0; i < n; ++i)
    if (usable[i] && (first == n || weight[i] < weight[first])) first = i;
  if (first == n) return {};
  auto apart = [&](size_t i) { return i + 3 <= first || first + 3 <= i; };
  size_t second = first;
  for (size_t i = 0; i < n; ++i) {
    if (i == first || !usable[i]) continue;
    if (second == first || (apart(i) && !apart(second)) ||
        (apart(i) == apart(second) && weight[i] < weight[second]))
      second = i;
  }
  return {slots[second] << TrigramSet::kSlotBits | slots[first], weight[first] + weight[second]};
}

// Calls `visit` with each run of literal bytes that every match of a pattern puts in the
// URL: the whole pattern, or with `wildcards` its pieces between "*" and "^" (none when
// the pattern may hold escapes).
template <typename Visit>
void for_each_literal_run(std::string_view pattern, bool wildcards, Visit&& visit) {
  if (!wildcards) return visit(pattern);
  if (pattern.find('\\') != std::string_view::npos) return;
  size_t start = 0;
  for (size_t i = 0; i <= pattern.size(); ++i) {
    if (i < pattern.size() && pattern[i] != '*' && pattern[i] != '^') continue;
    visit(pattern.substr(start, i - start));
    start = i + 1;
  }
}

}  // namespace

namespace {

// The rarest-looking pair of the runs every match of an expression holds
// (required_literals); they hold for the lower-cased URL even when the expression
// matches case.
GramPair expression_pair(const std::vector<std::string>& runs, uint32_t key) {
  GramPair best;
  for (const std::string& run : runs) {
    const GramPair pair = gram_pair(run, key);
    if (pair.weight < best.weight) best = pair;
  }
  return best;
}

// The pair of a pattern of text, "*" and "^", if every match of it puts a run in the URL.
GramPair text_pattern_pair(std::string_view pattern, uint32_t mask, uint32_t key) {
  namespace M = NetworkFilterMask;
  if (mask & M::MATCH_CASE) return {};  // matched on the URL as it is, not lower-cased
  return gram_pair(longest_literal_run(pattern, mask & M::IS_REGEX), key);
}

// A second pair of trigrams that every URL the rule matches holds, none of them one of
// the slots of its trigram code `grams` (a single pair, or none): the rarest-looking
// pair of any run its pattern or host name puts in the URL. 0 when there is none, or
// when `grams` is a list. `expression_runs` are those of the rule's expression, if it
// is one.
uint32_t needed_extra_pair(const fb::NetworkFilter& rule, uint32_t grams, uint32_t key,
                           const std::vector<std::string>& expression_runs) {
  namespace M = NetworkFilterMask;
  using C = NetworkRuleIndex::Candidate;
  if (grams & C::kGramList) return 0;
  const uint32_t mask = rule.mask();
  GramPair taken;
  taken.slots = grams & ~C::kHasGrams;
  const GramPair* avoid = grams & C::kHasGrams ? &taken : nullptr;
  // A run apart from the first pair's is less likely to come with it in a URL.
  auto holds_taken = [&](std::string_view run) {
    for (size_t i = 0; avoid != nullptr && i + 2 < run.size(); ++i)
      if (pair_has_slot(taken.slots, TrigramSet::slot(run.data() + i))) return true;
    return false;
  };
  GramPair best;
  auto consider = [&](std::string_view run) {
    GramPair pair = gram_pair(run, key, avoid);
    if (pair.slots != 0 && holds_taken(run)) pair.weight += 60;
    if (pair.weight < best.weight) best = pair;
  };
  const FlatPatterns patterns(rule);
  if (patterns.size() == 1) {
    if (mask & M::IS_COMPLETE_REGEX) {
      for (const std::string& run : expression_runs) consider(run);
    } else if (!(mask & M::MATCH_CASE)) {
      for_each_literal_run(patterns[0], mask & M::IS_REGEX, consider);
    }
  }
  if ((mask & M::IS_HOSTNAME_ANCHOR) && rule.hostname() != nullptr)
    for_each_literal_run(rule.hostname()->string_view(), true, consider);
  return best.slots;
}

}  // namespace

uint32_t NetworkRuleIndex::needed_url_grams(const fb::NetworkFilter& rule,
                                           uint32_t host_labels, uint32_t key,
                                           std::vector<std::string>& expression_runs) {
  namespace M = NetworkFilterMask;
  using C = Candidate;
  const uint32_t mask = rule.mask();
  const FlatPatterns patterns(rule);
  const size_t at = gram_lists_.size();
  expression_runs.clear();
  if (at > C::kListMask) return 0;
  // A list of no pairs: no URL holds one of them, as no URL matches the rule.
  auto never = [&] {
    gram_lists_.push_back(0);
    return C::kHasGrams | C::kGramList | uint32_t(at);
  };
  // The pair of pattern i: nothing when a match need not hold one, and `matches_none`
  // set for an expression that never compiles (so never matches).
  auto pair_of = [&](size_t i, bool& matches_none) -> GramPair {
    matches_none = false;
    if (!(mask & M::IS_COMPLETE_REGEX)) return text_pattern_pair(patterns[i], mask, key);
    // An empty pattern matches everything, a lone "/" nothing; neither has a pair.
    if (patterns[i].size() < 2) return {};
    const std::string expression = pattern_to_regex_text(patterns[i], false, false, true);
    matches_none = regex_never_compiles(expression);
    if (matches_none) return {};
    // Those of a lone expression are kept for its second pair.
    std::vector<std::string> runs = required_literals(expression);
    const GramPair pair = expression_pair(runs, key);
    if (patterns.size() == 1) expression_runs = std::move(runs);
    return pair;
  };
  bool matches_none = false;
  if (patterns.size() <= 1) {
    GramPair pair;
    if (!patterns.empty()) pair = pair_of(0, matches_none);
    if (matches_none) return never();
    // The host name the rule is anchored to is in the URL too. Its labels sum it up
    // better, unless it has no whole label; then the rarer pair serves.
    if ((mask & M::IS_HOSTNAME_ANCHOR) && rule.hostname() != nullptr &&
        host_labels == 0) {
      const GramPair host =
          gram_pair(longest_literal_run(rule.hostname()->string_view(), true), key);
      if (host.weight < pair.weight) pair = host;
    }
    return pair.slots == 0 ? 0 : C::kHasGrams | pair.slots;
  }
  // Any one pattern may match: every one that can must have a pair.
  gram_lists_.push_back(0);
  for (size_t i = 0; i < patterns.size(); ++i) {
    const GramPair pair = pair_of(i, matches_none);
    if (matches_none) continue;
    if (pair.slots == 0) {
      gram_lists_.resize(at);
      return 0;
    }
    gram_lists_.push_back(pair.slots);
  }
  gram_lists_[at] = uint32_t(gram_lists_.size() - at - 1);
  // Fused plain texts (the rules no token keys): a pattern is sought only when the URL
  // holds its pair, which spares a search per pattern of the rule.
  const bool plain = !(mask & (M::IS_REGEX | M::IS_COMPLETE_REGEX | M::IS_LEFT_ANCHOR |
                               M::IS_RIGHT_ANCHOR | M::IS_HOSTNAME_ANCHOR | M::MATCH_CASE |
                               M::HAS_TO_DOMAINS)) &&
                     rule.opt_domains() == nullptr && rule.opt_not_domains() == nullptr &&
                     rule.hostname() == nullptr &&
                     gram_lists_[at] == patterns.size();
  const uint32_t n = gram_lists_[at];
  if (!plain || n > kMaxTextPatterns) return C::kHasGrams | C::kGramList | uint32_t(at);
  // Each pair with its pattern's index above it (see for_each_text_hit).
  for (uint32_t i = 0; i < n; ++i) gram_lists_[at + 1 + i] |= i << kTextIndexShift;
  if (n < TrigramSet::kWords) return C::kHasGrams | C::kGramList | C::kTextAnyOf | uint32_t(at);
  // Many are laid out for lookup by first slot: a URL holds few of them.
  std::vector<uint32_t> sorted(gram_lists_.begin() + at + 1, gram_lists_.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](uint32_t a, uint32_t b) {
    return (a & C::kSlotMask) < (b & C::kSlotMask);
  });
  gram_lists_.resize(at + 1);
  // Where each word's pairs begin, and one past the last.
  for (uint32_t w = 0, i = 0; w <= TrigramSet::kWords; ++w) {
    while (i < n && (sorted[i] & C::kSlotMask) < w * 64) ++i;
    gram_lists_.push_back(i);
  }
  const size_t firsts = gram_lists_.size();
  gram_lists_.resize(firsts + 2 * TrigramSet::kWords, 0);
  for (uint32_t entry : sorted) {
    const uint32_t first = entry & C::kSlotMask;
    gram_lists_[firsts + first / 32] |= uint32_t(1) << (first % 32);
  }
  gram_lists_.insert(gram_lists_.end(), sorted.begin(), sorted.end());
  return C::kHasGrams | C::kGramList | C::kTextAnyOf | uint32_t(at);
}

bool NetworkRuleIndex::text_any_of_matches(uint32_t code, const fb::NetworkFilter& rule,
                                           const TrigramSet& grams,
                                           std::string_view url) const {
  const FlatPatterns patterns(rule);
  return !for_each_text_hit(code, grams, [&](uint32_t i) {
    return find_text(url, patterns[i]) == std::string_view::npos;
  });
}

namespace {

namespace M = NetworkFilterMask;
// An options set: first the request types, in the order of their mask bits (the eleven
// lowest bits of a mask, then CSP report and document), then party, scheme and method.
constexpr uint32_t kLowTypes = 0x7FF;
static_assert(kLowTypes == (M::FROM_IMAGE | M::FROM_MEDIA | M::FROM_OBJECT | M::FROM_OTHER |
                            M::FROM_PING | M::FROM_SCRIPT | M::FROM_STYLESHEET |
                            M::FROM_SUBDOCUMENT | M::FROM_WEBSOCKET |
                            M::FROM_XMLHTTPREQUEST | M::FROM_FONT));
constexpr unsigned kCspReport = 11, kDocument = 12, kFirstParty = 13, kThirdParty = 14,
                   kHttp = 15, kHttps = 16, kGet = 17, kHead = 18, kPost = 19, kNoMethod = 20,
                   // needed by a request of a type no rule names, admitted by no mask
                   kNoType = 21;
static_assert(kNoType < NetworkRuleIndex::Candidate::kWordBits,
              "an options set stays clear of the trigram code's flags in a class");

constexpr uint32_t bit(unsigned i) { return uint32_t(1) << i; }

// The place of a type's mask bit in an options set.
uint32_t type_option(uint32_t type_bit) {
  // One of the low bits alone (spelled out: without a population-count instruction in
  // the target, std::has_single_bit is a library call).
  if (type_bit != 0 && (type_bit & (type_bit - 1)) == 0 && (type_bit & ~kLowTypes) == 0)
    return type_bit;
  return type_bit == M::FROM_CSP_REPORT ? bit(kCspReport)
         : type_bit == M::FROM_DOCUMENT ? bit(kDocument)
                                        : bit(kNoType);
}

}  // namespace

uint32_t admitted_options(uint32_t mask) {
  uint32_t set = mask & kLowTypes;
  if (mask & M::FROM_CSP_REPORT) set |= bit(kCspReport);
  // An exception applies to documents, whatever its types.
  if (mask & (M::FROM_DOCUMENT | M::IS_EXCEPTION)) set |= bit(kDocument);
  if (mask & M::FIRST_PARTY) set |= bit(kFirstParty);
  if (mask & M::THIRD_PARTY) set |= bit(kThirdParty);
  if (mask & M::FROM_HTTP) set |= bit(kHttp);
  if (mask & M::FROM_HTTPS) set |= bit(kHttps);
  // A mask that names no method admits every method, and requests without one.
  const bool any = !(mask & M::FROM_ALL_METHODS);
  if (any || (mask & M::FROM_GET)) set |= bit(kGet);
  if (any || (mask & M::FROM_HEAD)) set |= bit(kHead);
  if (any || (mask & M::FROM_POST)) set |= bit(kPost);
  if (any) set |= bit(kNoMethod);
  return set;
}

uint32_t needed_options(uint32_t type_bit, bool third_party, bool http, bool https,
                        uint32_t method_bit) {
  const unsigned method = method_bit == M::FROM_GET    ? kGet
                          : method_bit == M::FROM_HEAD ? kHead
                          : method_bit == M::FROM_POST ? kPost
                                                       : kNoMethod;
  return type_option(type_bit) | bit(third_party ? kThirdParty : kFirstParty) |
         (http ? bit(kHttp) : 0) | (https ? bit(kHttps) : 0) | bit(method);
}

uint32_t host_label_bits(std::string_view host, bool skip_last_label) {
  uint32_t bits = 0;
  uint32_t hash = 2166136261u;  // FNV-1a over the label's bytes
  bool in_label = false;
  auto end_label = [&] {
    if (in_label) {
      const uint32_t mixed = hash * 0x9E3779B1u;
      bits |= uint32_t(1) << (mixed >> 27) | uint32_t(1) << (mixed >> 22 & 31);
    }
    hash = 2166136261u;
    in_label = false;
  };
  size_t end = host.size();
  if (skip_last_label) {
    const size_t dot = host.rfind('.');
    end = dot == std::string_view::npos ? 0 : dot;
  }
  for (size_t i = 0; i < end; ++i) {
    if (host[i] == '.') {
      end_label();
      continue;
    }
    hash = (hash ^ uint8_t(host[i])) * 16777619u;
    in_label = true;
  }
  end_label();
  return bits;
}

NetworkRuleIndex::NetworkRuleIndex(const fb::Engine& root) {
  if (const auto* lists = root.network_rules()) {
    for (const fb::NetworkFilterList* list : *lists) lists_.push_back(list);
  }
  const flatbuffers::Vector<uint64_t>* domains = root.unique_domains_hashes();

  // Every map's rules, in map order, with their masks.
  size_t total = 0;
  for (const fb::NetworkFilterList* list : lists_)
    for (size_t k = 0; k < kMapsPerList; ++k) total += map_size(map_vectors(*list, MapKind(k)));
  candidates_.reserve(total);
  // Masks get classes in order of first use; the last class stands for the rest.
  absl::flat_hash_map<uint64_t, uint32_t> classes;
  const uint32_t admits_all =
      Candidate::kSide | ~(NetworkFilterMask::FROM_ALL_METHODS | Candidate::kInlineGrams);
  classes_[kMaxClasses - 1] = refused_options(admits_all) | admits_all;
  auto class_of = [&](uint64_t c) -> uint32_t {
    if (auto it = classes.find(c); it != classes.end()) return it->second;
    if (classes.size() == kMaxClasses - 1) return kMaxClasses - 1;
    const uint32_t id = uint32_t(classes.size());
    classes.emplace(c, id);
    classes_[id] = c | refused_options(Candidate::rule_mask(uint32_t(c)));
    return id;
  };
  blocks_.resize((total + 63) / 64);
  std::vector<std::string> expression_runs;
  all_tagged_.assign(lists_.size(), 1);
  for (size_t l = 0; l < lists_.size(); ++l) {
    for (size_t k = 0; k < kMapsPerList; ++k) {
      const MapVectors v = map_vectors(*lists_[l], MapKind(k));
      const uint32_t n = map_size(v);
      const uint32_t begin = uint32_t(candidates_.size());
      for (uint32_t i = 0; i < n; ++i) {
        // Rules are stored in no order of their keys: ask for tables well ahead.
        if (i + kPrefetchAhead < n) prefetch_address(v.values->Get(i + kPrefetchAhead));
        const fb::NetworkFilter* table = v.values->Get(i);
        const uint32_t host_labels = needed_host_labels(*table);
        const uint64_t pages = needed_page_domains(*table, domains);
        // The word a rule of a token map is found under (the others' keys are domains).
        const uint32_t key = k == kFilters ? v.keys->Get(i) : 0;
        const uint32_t grams = needed_url_grams(*table, host_labels, key, expression_runs);
        const size_t at = candidates_.size();
        const uint32_t rule_mask = Candidate::rule_mask(table->mask());
        // A trigram code goes in the candidate when its bits past the word are flags only.
        // The class holds those, but kHasGrams for a pair only (its top bit: inline_pair).
        uint32_t grams_high = grams & ~Candidate::kWordMask;
        if (grams & Candidate::kGramList) grams_high &= ~Candidate::kHasGrams;
        bool side = pages != 0 ||
                    (grams != 0 && (host_labels != 0 || (grams_high & Candidate::kListMask) != 0));
        const uint32_t mask_class =
            side ? class_of(rule_mask | Candidate::kSide)
            : grams != 0
                ? class_of(uint64_t(grams_high) << 32 | rule_mask | Candidate::kInlineGrams)
                : class_of(rule_mask);
        if (mask_class == kMaxClasses - 1) {
          side = true;
          own_masks_.push_back({uint32_t(at), rule_mask});
        }
        if (side) {
          blocks_[at / 64].side |= uint64_t(1) << (at % 64);
          side_grams_.push_back(grams);
          if (pages != 0) {
            blocks_[at / 64].pages |= uint64_t(1) << (at % 64);
            page_domains_.push_back(pages);
          }
        }
        // A second pair for the rules that pass their first tests in vain most often:
        // those the first pair sums up, and those every request reaches.
        const bool everywhere = k == kFilters && key == 0;
        const uint32_t extra = (grams & Candidate::kHasGrams) || everywhere
                                   ? needed_extra_pair(*table, grams, key, expression_runs)
                                   : 0;
        if (extra != 0) {
          blocks_[at / 64].extra |= uint64_t(1) << (at % 64);
          extra_pairs_.push_back(extra);
        }
        const uint32_t word =
            !side && grams != 0 ? grams & Candidate::kWordMask : fold_labels(host_labels);
        candidates_.push_back({mask_class << Candidate::kWordBits | word});
        if (table->tag() == nullptr) all_tagged_[l] = 0;
      }
      maps_.push_back({v.keys, v.values, begin, uint32_t(candidates_.size())});
      const size_t map = maps_.size() - 1;
      if (map < 32 && v.values != nullptr)
        value_base_[map] = reinterpret_cast<uintptr_t>(v.values->Data()) -
                           sizeof(flatbuffers::uoffset_t) * begin;
      // An empty map is hashed too: no key finds it, at no cost.
      if (l < kHashedLists && (n == 0 || std::is_sorted(v.keys->begin(), v.keys->begin() + n))) {
        hashed_maps_ |= uint32_t(1) << map;
        if (n != 0) kinds_held_ |= uint32_t(1) << k;
      }
    }
  }
  side_grams_.shrink_to_fit();
  own_masks_.shrink_to_fit();
  page_domains_.shrink_to_fit();
  gram_lists_.shrink_to_fit();
  extra_pairs_.shrink_to_fit();
  uint32_t side_before = 0, pages_before = 0, extra_before = 0;
  for (Block& block : blocks_) {
    block.side_before = side_before;
    block.pages_before = pages_before;
    block.extra_before = extra_before;
    side_before += uint32_t(bit_count64(block.side));
    pages_before += uint32_t(bit_count64(block.pages));
    extra_before += uint32_t(bit_count64(block.extra));
  }
  if (hashed_maps_ == 0) return;

  // The largest hashed map of each kind, when large, has a directory of its own.
  auto values = [&](size_t map) { return maps_[map].end - maps_[map].begin; };
  for (size_t k = 0; k < kMapsPerList; ++k) {
    size_t largest = maps_.size();
    for (size_t map = k; map < maps_.size(); map += kMapsPerList)
      if (hashed(map) && (largest == maps_.size() || values(map) > values(largest)))
        largest = map;
    if (largest == maps_.size() || values(largest) < kLargeMap ||
        maps_[largest].end > KeyEntry::kMaxLargeBegin)
      continue;
    const MapSpan& m = maps_[largest];
    const uint32_t n = values(largest);
    Large& l = large_[k];
    l.map = uint32_t(largest);
    l.present = true;
    l.keys = m.keys->data();
    l.end = l.keys + n;
    l.last_key = l.keys[n - 1];
    l.begin = m.begin;
    // Four to eight keys a bucket.
    const unsigned bits = unsigned(std::bit_width(n / 4)) - 1;
    l.shift = 32 - bits;
    l.directory.resize(size_t(1) << bits);
    uint32_t i = 0;
    for (size_t bucket = 0; bucket < l.directory.size(); ++bucket) {
      while (i < n && (l.keys[i] >> l.shift) < bucket) ++i;
      l.directory[bucket] = i;
    }
  }
  auto is_large = [&](size_t map) {
    const Large& l = large_[map % kMapsPerList];
    return l.present && l.map == map;
  };

  // The keys are gathered in a table sized by the runs (there are no more keys than
  // runs), then moved into one of the smallest size that stays less than half full: a
  // probe mostly ends at its first slot, which spares the branches of a longer probe
  // that no one can foresee, and one slot at least stays free, so every probe ends.
  auto capacity_for = [](size_t keys) {
    return std::bit_ceil(std::max<size_t>(2, 2 * keys + 1));
  };
  // The table is gathered with a Wide entry in every slot, then packed.
  struct Slot {
    uint32_t key;
    Wide w;
  };
  std::vector<Slot> table;
  auto size_table = [&](size_t keys) {
    const size_t capacity = capacity_for(keys);
    table.assign(capacity, Slot{0, {0, 0, 0}});
    slot_mask_ = capacity - 1;
    slot_shift_ = 32 - unsigned(std::countr_zero(capacity));
  };
  auto slot_for = [&](uint32_t key) -> Slot& {
    size_t i = slot_of(key);
    while (table[i].w.maps != 0 && table[i].key != key) i = (i + 1) & slot_mask_;
    return table[i];
  };
  // The runs of the table's keys: every run of the other maps first, then those of the
  // large maps that have several values or a key that the table holds already.
  auto for_each_table_run = [&](auto&& visit) {
    for (bool large : {false, true}) {
      for (size_t map = 0; map < maps_.size(); ++map) {
        const MapSpan& m = maps_[map];
        if (!hashed(map) || m.end == m.begin || is_large(map) != large) continue;
        for_each_run(*m.keys, m.end - m.begin, [&](uint32_t key, uint32_t b, uint32_t e) {
          if (!large || e - b > 2 || slot_for(key).w.maps != 0)
            visit(map, key, m.begin + b, m.begin + e);
        });
      }
    }
  };
  // No more keys than runs of the other maps, twice (once more for a large map's key of
  // one value), and runs of several values of the large maps.
  size_t run_count = 0;
  for (size_t map = 0; map < maps_.size(); ++map) {
    const MapSpan& m = maps_[map];
    if (!hashed(map) || m.end == m.begin) continue;
    const bool large = is_large(map);
    for_each_run(*m.keys, m.end - m.begin, [&](uint32_t, uint32_t b, uint32_t e) {
      run_count += !large ? 2 : e - b > 2;
    });
  }
  size_table(run_count);
  for_each_table_run([&](size_t map, uint32_t key, uint32_t, uint32_t) {
    Slot& e = slot_for(key);
    e.key = key;
    e.w.maps |= uint32_t(1) << map;
  });
  const size_t keys = size_t(
      std::count_if(table.begin(), table.end(), [](const Slot& e) { return e.w.maps != 0; }));
  // Most keys have one run: the table sized by runs is then already the right size.
  if (capacity_for(keys) != table.size()) {
    std::vector<Slot> gathered;
    gathered.reserve(keys);
    for (const Slot& e : table)
      if (e.w.maps != 0) gathered.push_back(e);
    size_table(keys);
    for (const Slot& e : gathered) slot_for(e.key) = e;
  }
  // The presence set holds each key of the table once per kind of map that holds it,
  // and the keys of one or two values that the large maps keep out of the table.
  auto for_each_present = [&](auto&& visit) {
    for (const Slot& e : table) {
      if (e.w.maps == 0) continue;
      for (size_t k = 0; k < kMapsPerList; ++k)
        if (e.w.maps & kMapsOfKind[k]) visit(e.key, k);
    }
    for (const Large& l : large_) {
      if (!l.present) continue;
      const MapSpan& m = maps_[l.map];
      for_each_run(*m.keys, m.end - m.begin, [&](uint32_t key, uint32_t b, uint32_t e) {
        if (e - b <= 2) visit(key, l.map % kMapsPerList);
      });
    }
  };
  size_t present = 0;
  for_each_present([&](uint32_t, size_t) { ++present; });
  size_presence(present);
  for_each_present([&](uint32_t key, size_t kind) {
    const PresenceBits p = presence_bits(key, MapKind(kind));
    presence_[p.word] |= p.bits;
  });

  // Only keys of several maps need runs of their own.
  uint32_t next = 0;
  for (Slot& e : table) {
    if (single_map(e.w)) continue;
    e.w.begin = next;
    next += uint32_t(bit_count(e.w.maps));
  }
  runs_.resize(next);
  for_each_table_run([&](size_t map, uint32_t key, uint32_t begin, uint32_t end) {
    Slot& e = slot_for(key);
    if (single_map(e.w)) {
      e.w.begin = begin;
      e.w.count = end - begin;
      return;
    }
    const uint32_t bit = uint32_t(1) << map;
    runs_[e.w.begin + bit_count(e.w.maps & (bit - 1))] = {begin, end};
  });

  // Packed in place: the slots keep their positions, so probes end where they did.
  using K = KeyEntry;
  slots_.assign(table.size(), KeyEntry{0, 0});
  for (size_t i = 0; i < table.size(); ++i) {
    const Slot& e = table[i];
    if (e.w.maps == 0) continue;
    slots_[i].key = e.key;
    if (single_map(e.w) && e.w.count <= K::kMaxCount && e.w.begin <= K::kMaxBegin) {
      const uint32_t map = uint32_t(std::countr_zero(e.w.maps));
      slots_[i].where = K::kDirect | map << K::kMapShift | e.w.count << K::kCountShift | e.w.begin;
    } else {
      wide_.push_back(e.w);
      slots_[i].where = uint32_t(wide_.size());
    }
  }
  wide_.shrink_to_fit();
}

void NetworkRuleIndex::size_presence(size_t entries) {
  const size_t wanted = std::bit_ceil(std::max<size_t>(1, entries) * kPresenceBitsPerEntry);
  const unsigned bits =
      std::clamp(unsigned(std::countr_zero(wanted)), kMinPresenceBits, kMaxPresenceBits);
  presence_.assign((size_t(1) << bits) / 64, 0);
  presence_shift_ = 32 - (bits - 6);
}

#if !defined(__POPCNT__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
const bool NetworkRuleIndex::popcount_instruction_ = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("popcnt") != 0;
}();
#endif

NetworkRuleIndex::KeyEntry NetworkRuleIndex::find_large(uint32_t key, MapKind kind) const {
  const Located at = locate_large(key, kind);
  if (at.maps == 0) return {};
  return {key, KeyEntry::kLarge | uint32_t(std::countr_zero(at.maps)) << KeyEntry::kLargeMapShift |
                   (at.count - 1) << KeyEntry::kLargeSecondShift | at.begin};
}

inline size_t NetworkRuleIndex::locate_keys_inline(const KeysOfKind& keys, Located* out,
                                                   size_t* ends, uint32_t* maps) const {
  size_t count = 0;
  for (size_t k = 0; k < kMapsPerList; ++k) {
    const auto kind = MapKind(k);
    // A kind that no hashed map holds a key of (request domains in most stores) is not
    // looked up at all.
    if (!holds_keys_of(kind)) {
      maps[k] = 0;
      ends[k] = count;
      continue;
    }
    const uint32_t relevant = kMapsOfKind[k];
    uint32_t found_maps = 0;
    // The keys the presence set may hold are gathered first, a chunk at a time, without
    // a branch on any: a missed branch would hold up the loads of the keys after it.
    constexpr size_t kChunk = 64;
    for (size_t first = 0; first < keys[k].size(); first += kChunk) {
      const size_t end = std::min(keys[k].size(), first + kChunk);
      uint32_t held[kChunk];
      size_t n = 0;
      for (size_t i = first; i < end; ++i) {
        const uint32_t key = uint32_t(keys[k][i]);
        held[n] = key;
        n += may_hold(key, kind);
      }
      for (size_t i = 0; i < n; ++i) {
        const Located at = locate_held(held[i], kind);
        // The key may be of maps of other kinds only.
        if ((at.maps & relevant) == 0) continue;
        out[count++] = at;
        prefetch_run(at);
        found_maps |= at.maps;
      }
    }
    maps[k] = found_maps & relevant;
    ends[k] = count;
  }
  return count;
}

#if defined(__SSE2__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same where the processor has BMI2, whose shifts by a count in a register take one
// instruction: the presence bits and the maps are shifts.
__attribute__((target("bmi2"))) size_t NetworkRuleIndex::locate_keys_bmi2(
    const KeysOfKind& keys, Located* out, size_t* ends, uint32_t* maps) const {
  return locate_keys_inline(keys, out, ends, maps);
}
#endif

// Apart from locate_keys, which then only chooses: inlined there, it would make every
// call set up its frame first.
[[gnu::noinline]] size_t NetworkRuleIndex::locate_keys_plain(const KeysOfKind& keys, Located* out,
                                                             size_t* ends, uint32_t* maps) const {
  return locate_keys_inline(keys, out, ends, maps);
}

size_t NetworkRuleIndex::locate_keys(const KeysOfKind& keys, Located* out, size_t* ends,
                                     uint32_t* maps) const {
#if defined(__SSE2__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (has_bmi2()) return locate_keys_bmi2(keys, out, ends, maps);
#endif
  return locate_keys_plain(keys, out, ends, maps);
}

uint32_t NetworkRuleIndex::own_mask(size_t position) const {
  return std::lower_bound(own_masks_.begin(), own_masks_.end(),
                          std::pair<uint32_t, uint32_t>(uint32_t(position), 0))
      ->second;
}

std::optional<size_t> NetworkRuleIndex::list_position(const fb::NetworkFilterList* list) const {
  for (size_t i = 0; i < lists_.size(); ++i)
    if (lists_[i] == list) return i;
  return std::nullopt;
}

std::span<const NetworkRuleIndex::Candidate> NetworkRuleIndex::lookup(size_t map,
                                                                      uint32_t key) const {
  if (map >= maps_.size()) return {};
  if (hashed(map)) {
    const KeyEntry e = find(key, MapKind(map % kMapsPerList));
    if (!e) return {};
    const Located at = locate(e);
    return at.maps >> map & 1 ? run(at, map) : std::span<const Candidate>();
  }
  // The stored form's own search: the first key not below, then the equal ones after it.
  const MapSpan& m = maps_[map];
  const uint32_t n = m.end - m.begin;
  if (n == 0) return {};
  const auto first = m.keys->begin();
  const auto lo = std::lower_bound(first, first + n, key);
  auto hi = lo;
  while (hi != first + n && *hi == key) ++hi;
  return {candidates_.data() + m.begin + (lo - first), size_t(hi - lo)};
}

size_t NetworkRuleIndex::memory_bytes() const {
  return lists_.capacity() * sizeof(lists_[0]) + maps_.capacity() * sizeof(MapSpan) +
         classes_.capacity() * sizeof(uint64_t) +
         own_masks_.capacity() * sizeof(own_masks_[0]) +
         candidates_.capacity() * sizeof(Candidate) + blocks_.capacity() * sizeof(Block) +
         side_grams_.capacity() * sizeof(uint32_t) + page_domains_.capacity() * sizeof(uint64_t) +
         extra_pairs_.capacity() * sizeof(uint32_t) +
         slots_.capacity() * sizeof(KeyEntry) + wide_.capacity() * sizeof(Wide) +
         runs_.capacity() * sizeof(Run) + gram_lists_.capacity() * sizeof(uint32_t) +
         presence_.capacity() * sizeof(uint64_t) +
         (large_[0].directory.capacity() + large_[1].directory.capacity() +
          large_[2].directory.capacity()) * sizeof(uint32_t);
}

}  // namespace sievra

namespace sievra {

namespace {

#ifdef __SSE2__
// Sixteen offsets at a time. slot_of_bytes keeps bits 21..31 of v * 0x9E3779B1 (mod
// 2^32); for v = lo + (hi << 16) (lo 16 bits, hi one byte) those bits are the top 11 of
// mulhi(lo, 0x79B1) + lo * 0x9E37 + hi * 0x79B1 (mod 2^16), so 16-bit multiplies give
// them for eight offsets at once. Most of the cost is setting the bits, one at a time.
// `word_shift` is 6, the shift from a slot to its word.
[[gnu::always_inline]] inline void add_trigram_slots(uint64_t* words, std::string_view text,
                                                     unsigned word_shift) {
  constexpr unsigned kSlotBits = TrigramSet::kSlotBits;
  const size_t n = text.size();
  auto set = [&](uint32_t s) __attribute__((always_inline)) {
    words[s >> word_shift] |= uint64_t(1) << (s & 63);
  };
  const __m128i low_factor = _mm_set1_epi16(int16_t(0x79B1));
  const __m128i high_factor = _mm_set1_epi16(int16_t(0x9E37));
  const __m128i low_byte = _mm_set1_epi16(0x00FF);
  auto top = [&](__m128i lo, __m128i hi) __attribute__((always_inline)) {
    const __m128i sum = _mm_add_epi16(
        _mm_mulhi_epu16(lo, low_factor),
        _mm_add_epi16(_mm_mullo_epi16(lo, high_factor), _mm_mullo_epi16(hi, low_factor)));
    return _mm_srli_epi16(sum, 16 - kSlotBits);
  };
  auto set8 = [&](__m128i slots) __attribute__((always_inline)) {
    set(uint32_t(_mm_extract_epi16(slots, 0)));
    set(uint32_t(_mm_extract_epi16(slots, 1)));
    set(uint32_t(_mm_extract_epi16(slots, 2)));
    set(uint32_t(_mm_extract_epi16(slots, 3)));
    set(uint32_t(_mm_extract_epi16(slots, 4)));
    set(uint32_t(_mm_extract_epi16(slots, 5)));
    set(uint32_t(_mm_extract_epi16(slots, 6)));
    set(uint32_t(_mm_extract_epi16(slots, 7)));
  };
  // The trigrams at the 16 offsets from `p`, reading 18 bytes: at even offsets the two
  // bytes at p + 2k and the one at p + 2k + 2; at odd ones the same one byte on.
  auto add16 = [&](const char* p) __attribute__((always_inline)) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
    set8(top(a, _mm_and_si128(c, low_byte)));
    set8(top(b, _mm_srli_epi16(c, 8)));
  };
  if (n < 18) {
    // Through a zero-padded copy; only the slots of real offsets are taken.
    char padded[32] = {};
    std::memcpy(padded, text.data(), n);
    alignas(16) uint16_t out[16];
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(padded));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(padded + 1));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(padded + 2));
    _mm_store_si128(reinterpret_cast<__m128i*>(out), top(a, _mm_and_si128(c, low_byte)));
    _mm_store_si128(reinterpret_cast<__m128i*>(out + 8), top(b, _mm_srli_epi16(c, 8)));
    for (size_t k = 0; k + 2 < n; ++k) set(out[(k & 1) * 8 + k / 2]);
    return;
  }
  size_t i = 0;
  for (; i + 18 <= n; i += 16) add16(text.data() + i);
  // The last offsets through a block that ends at the text's end: setting a slot twice
  // does no harm.
  if (i + 2 < n) add16(text.data() + n - 18);
}

void add_trigram_slots_plain(uint64_t* words, std::string_view text) {
  add_trigram_slots(words, text, 6);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same where the processor has BMI2, whose shifts set a bit in fewer instructions.
__attribute__((target("bmi2"))) void add_trigram_slots_bmi2(uint64_t* words,
                                                            std::string_view text) {
  // A shift by a count held in a register, which BMI2 makes without moving the slot
  // first: a copy less per trigram.
  unsigned word_shift = 6;
  asm("" : "+r"(word_shift));
  add_trigram_slots(words, text, word_shift);
}

bool has_bmi2() {
  // Initialised first, as it may be asked before the processor's features are read.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi2") != 0;
  }();
  return has;
}
#endif
#endif

}  // namespace

TrigramSet::TrigramSet() {
#ifdef __SSE2__
  // Cleared in wide stores: a string instruction would take longer to start than this
  // takes in all.
  static_assert(sizeof words_ % sizeof(__m128i) == 0);
  const __m128i zero = _mm_setzero_si128();
  __m128i* to = reinterpret_cast<__m128i*>(words_);
#pragma GCC unroll 16
  for (size_t i = 0; i < kWords * sizeof(uint64_t) / sizeof(__m128i); ++i)
    _mm_storeu_si128(to + i, zero);
#else
  std::fill(std::begin(words_), std::end(words_), 0);
#endif
}

void TrigramSet::add_all(std::string_view text) {
  if (text.size() < 3) return;
#ifdef __SSE2__
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (has_bmi2()) return add_trigram_slots_bmi2(words_, text);
#endif
  add_trigram_slots_plain(words_, text);
#else
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    const uint32_t s = slot(text.data() + i);
    words_[s >> 6] |= uint64_t(1) << (s & 63);
  }
#endif
}

}  // namespace sievra
