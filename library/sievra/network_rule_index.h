// In-memory index over the network rule lists of a rule store, built once when the store
// is loaded, so that finding the candidate rules of a request costs one hash probe per
// request key instead of one bisection per key, list and map.
//
// The three multimaps of every list (page domains, request domains, URL tokens) share one
// open-addressed table from a key to the maps that hold it, fronted by a bit set (128 KiB
// for the real lists, less for a small store) that answers most absent keys from the
// cache (two bits of one word per key and kind of map). The largest map of a kind keeps
// most of its keys, those of a rule or two, out of the table: a key the table lacks is
// sought there through a directory over its stored keys.
// Beside each map's values, in stored order, one candidate array keeps a summary of each
// rule in four bytes: its mask (named by a class, as rules share few distinct masks) and
// the labels its host name needs or, for a rule that needs none, trigrams of the runs of
// text any match puts in the URL (a pair per pattern of a fused rule; for an expression,
// the runs every match holds); the few rules that need both, or are limited to the pages
// of some domains, have those in side tables. Pairs are taken from outside the word the
// rule is found under, which every URL that reaches it holds, and rules summed up by one
// pair have a second in a table of its own, asked for only when all else passed. A rule
// whose type, party, scheme, host, text or page cannot fit is passed over without
// reading its table; the stored map's values give the table of one that can. Maps whose
// keys are not sorted (never so in a store this library builds) are searched by
// bisection, as the stored form is, so the index never changes what is found.
//
// An index is immutable after construction and may be read from any number of threads.
// It points into the store it was built from, which must outlive it (FilterDataContext
// holds both).
#pragma once

#include "sievra/flatbuffers/engine_generated.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace sievra {

// A set of host labels in 32 bits: two bits per non-empty label, from a hash of its bytes.
// A rule anchored to a host name matches only requests whose host holds every label of
// the rule's host as a whole label, but the last one when the rule's host ends in a
// wildcard (that one may be the start of a longer label).
uint32_t host_label_bits(std::string_view host, bool skip_last_label = false);

// The bit of a domain hash in a set of page domains (64 bits, one bit per domain). A
// rule that applies only on some pages matches only requests from a page whose host
// names one of them, and so holds its bit.
inline uint64_t page_domain_bit(uint64_t domain_hash) {
  return uint64_t(1) << ((domain_hash * 0x9E3779B97F4A7C15ull) >> 58);
}

// A set of the byte trigrams of a text, in 2048 bits. A rule whose pattern holds a run
// of literal bytes matches only URLs that hold that run, and so its trigrams.
class TrigramSet {
 public:
  static constexpr unsigned kSlotBits = 11;

  // An empty set.
  TrigramSet();

  static uint32_t slot(const char* three) {
    return slot_of_bytes(uint32_t(uint8_t(three[0])) | uint32_t(uint8_t(three[1])) << 8 |
                         uint32_t(uint8_t(three[2])) << 16);
  }
  // Adds the trigram at every offset of `text`.
  void add_all(std::string_view text);
  bool has(uint32_t s) const { return words_[s >> 6] >> (s & 63) & 1; }
  uint64_t word(size_t i) const { return words_[i]; }
  static constexpr size_t kWords = (1u << kSlotBits) / 64;

 private:
  // The slot of three bytes held as b0 | b1 << 8 | b2 << 16.
  static uint32_t slot_of_bytes(uint32_t v) { return (v * 0x9E3779B1u) >> (32 - kSlotBits); }

  uint64_t words_[(1u << kSlotBits) / 64];
};

// The request options a rule mask admits (request type, party, scheme and method), as a
// set of bits below Candidate::kWordBits, and the set a request needs: the mask admits
// the request exactly when its set holds every bit of the request's, so one test
// replaces a test per option. `type_bit` is the mask bit of the request's type,
// `method_bit` that of its method (0 for none, or one no rule names).
uint32_t admitted_options(uint32_t mask);
uint32_t needed_options(uint32_t type_bit, bool third_party, bool http, bool https,
                        uint32_t method_bit);

class NetworkRuleIndex {
 public:
  // The maps of one list, in the order a check consults them.
  enum MapKind : size_t { kOptDomains = 0, kOptToDomains = 1, kFilters = 2 };
  static constexpr size_t kMapsPerList = 3;
  // Lists past this many (never the case for a built store) are searched by bisection.
  static constexpr size_t kHashedLists = 10;
  // A map of at least this many values, the largest of its kind, keeps its keys of one or
  // two values out of the key table (see Large).
  static constexpr uint32_t kLargeMap = 1024;

  // One stored rule in four bytes: its class (the index keeps each distinct mask, with
  // the kind of its trigram code, once: mask()) and a 22-bit word that holds either the
  // host_label_bits a request host must hold for it to match, folded to 22 bits
  // (fold_labels; 0 unless host-anchored) or, for a rule that needs no labels but
  // trigrams, the low bits of its trigram code (kInlineGrams set in the mask; the class
  // holds the rest: inline_grams()). Its table is the stored map's value at the same
  // place (table()). A rule that has both labels and trigrams, or is limited to some
  // pages, or whose class would be past kMaxClasses, has kSide set: its trigram code,
  // page limits and such a mask are in side tables (side()). Both flags are mask bits
  // that no rule's mask uses.
  struct Candidate {
    uint32_t bits;

    static constexpr unsigned kWordBits = 22;
    static constexpr uint32_t kWordMask = (uint32_t(1) << kWordBits) - 1;
    uint32_t mask_class() const { return bits >> kWordBits; }
    uint32_t word() const { return bits & kWordMask; }

    static constexpr uint32_t kInlineGrams = uint32_t(1) << 31;
    static constexpr uint32_t kSide = uint32_t(1) << 23;
    static constexpr uint32_t rule_mask(uint32_t mask) { return mask & ~(kInlineGrams | kSide); }

    // A url_grams() code: unless kHasGrams is set, no trigrams. Else either one pair of
    // TrigramSet slots, both of which the URL must hold, or (with kGramList) the
    // position in the index's gram lists of several pairs, one of which the URL must
    // hold (one per pattern). kTextAnyOf (with kGramList): the rule matches a request
    // its options admit exactly when one of its patterns is in the lower-cased URL (see
    // text_any_of_matches); its gram list is then laid out as for_each_text_hit reads
    // it.
    static constexpr uint32_t kHasGrams = uint32_t(1) << 31;
    static constexpr uint32_t kGramList = uint32_t(1) << 30;
    static constexpr uint32_t kTextAnyOf = uint32_t(1) << 28;
    static constexpr uint32_t kListMask = kTextAnyOf - 1;
    static constexpr uint32_t kSlotMask = (uint32_t(1) << TrigramSet::kSlotBits) - 1;
  };
  // The classes of masks a Candidate can name; the last one stands for every mask past
  // the others (kSide, with the mask in the side tables) and admits every request.
  static constexpr uint32_t kMaxClasses = uint32_t(1) << (32 - Candidate::kWordBits);
  // The candidate's mask, with its flags.
  uint32_t mask(const Candidate& c) const { return uint32_t(classes_[c.mask_class()]); }
  // The candidate's class: its mask, with its flags, in the low 32 bits; above them the
  // options the rule's mask refuses (refused_options) and, with kInlineGrams, the high
  // bits of its trigram code, whose kHasGrams is kept for a pair only (inline_pair).
  uint64_t class_bits(const Candidate& c) const { return classes_[c.mask_class()]; }
  // The classes, by Candidate::mask_class().
  const uint64_t* class_table() const { return classes_.data(); }
  static constexpr unsigned kOptionsShift = 32;
  // The options sets that the mask does not admit (admitted_options), placed as in
  // class_bits: a request is admitted when its needed_options hit none of them, one
  // test.
  static uint64_t refused_options(uint32_t mask) {
    return uint64_t(~admitted_options(mask) & Candidate::kWordMask) << kOptionsShift;
  }
  // Whether the class is that of a candidate whose word is one pair of trigram slots
  // (kInlineGrams, with a code of kHasGrams and no kGramList): its top bit.
  static bool inline_pair(uint64_t class_bits) { return class_bits >> 63; }
  // The rule's own mask; a candidate of the last class has its own in the side tables.
  uint32_t rule_mask(const Candidate& c) const {
    const uint32_t m = mask(c);
    return c.mask_class() == kMaxClasses - 1 ? side(c).mask : Candidate::rule_mask(m);
  }
  // host_label_bits folded to the 22 bits a Candidate holds: a host holds a rule's labels
  // only when its folded labels hold the rule's.
  static uint32_t fold_labels(uint32_t labels) {
    return (labels | labels >> Candidate::kWordBits) & Candidate::kWordMask;
  }
  // The folded labels a request host must hold for the candidate to match; `mask` is
  // mask(c).
  static uint32_t host_labels(const Candidate& c, uint32_t mask) {
    return mask & Candidate::kInlineGrams ? 0 : c.word();
  }
  uint32_t host_labels(const Candidate& c) const { return host_labels(c, mask(c)); }
  // The trigram code of a candidate with kInlineGrams.
  uint32_t inline_grams(const Candidate& c) const {
    return inline_grams(c, classes_[c.mask_class()]);
  }
  // The same from the candidate's class_bits.
  static uint32_t inline_grams(const Candidate& c, uint64_t class_bits) {
    return (uint32_t(class_bits >> 32) & ~Candidate::kWordMask) | Candidate::kHasGrams |
           c.word();
  }
  // One key of the table, eight bytes, and what find() gives. `where` is 0 for a free
  // slot, or a key that no map of the kind holds. With kDirect set it holds the key's one
  // map and its run of candidates (a short run near the start of the candidates, as most
  // are). With kLarge set it holds the one or two candidates of a key of a large map
  // (see Large): the map, the first candidate's position and whether there is a second.
  // Else it is one past the position of the key's Wide entry.
  struct KeyEntry {
    uint32_t key = 0;
    uint32_t where = 0;

    static constexpr uint32_t kDirect = uint32_t(1) << 31;
    static constexpr unsigned kMapShift = 26, kCountShift = 17;
    static constexpr uint32_t kMaxBegin = (uint32_t(1) << kCountShift) - 1;
    static constexpr uint32_t kMaxCount = (uint32_t(1) << (kMapShift - kCountShift)) - 1;
    static constexpr uint32_t kLarge = uint32_t(1) << 30;
    static constexpr unsigned kLargeMapShift = 25, kLargeSecondShift = 24;
    static constexpr uint32_t kMaxLargeBegin = (uint32_t(1) << kLargeSecondShift) - 1;
    explicit operator bool() const { return where != 0; }
    bool direct() const { return where & kDirect; }
    uint32_t direct_map() const { return (where >> kMapShift) & 31; }
    uint32_t direct_begin() const { return where & kMaxBegin; }
    uint32_t direct_count() const { return (where >> kCountShift) & kMaxCount; }
    // Not direct: whether a key of a large map, its map and candidates.
    bool large() const { return where & kLarge; }
    uint32_t large_map() const { return (where >> kLargeMapShift) & 31; }
    uint32_t large_begin() const { return where & kMaxLargeBegin; }
    uint32_t large_count() const { return 1 + (where >> kLargeSecondShift & 1); }
  };
  // A key of several maps, or of a run that a KeyEntry cannot hold: a bit per map that
  // holds it and where its candidates are: for a key of one map, the run itself; else
  // the position of its runs, one per map.
  struct Wide {
    uint32_t maps;
    uint32_t begin;
    uint32_t count;  // of a single map's run
  };

  NetworkRuleIndex() = default;
  explicit NetworkRuleIndex(const fb::Engine& root);

  static constexpr size_t map_id(size_t list, MapKind kind) {
    return list * kMapsPerList + kind;
  }
  // A bit per hashed map of the kind.
  static constexpr uint32_t maps_of_kind(MapKind kind) {
    uint32_t bits = 0;
    for (size_t list = 0; list < kHashedLists; ++list) bits |= uint32_t(1) << map_id(list, kind);
    return bits;
  }
  // The lists of the store, in network_rules order.
  size_t list_count() const { return lists_.size(); }
  const fb::NetworkFilterList& list(size_t position) const { return *lists_[position]; }
  // The position of a list of this store in network_rules; nothing for any other list.
  std::optional<size_t> list_position(const fb::NetworkFilterList* list) const;
  // Whether every rule of the list has a tag (so none matches while no tag is enabled).
  bool all_tagged(size_t list) const { return list < all_tagged_.size() && all_tagged_[list]; }
  // Whether the map is found through the key table (else only through lookup()).
  bool hashed(size_t map) const { return map < 32 && (hashed_maps_ >> map & 1); }
  // A bit per map (of the first 32) that is hashed.
  uint32_t hashed_maps() const { return hashed_maps_; }
  // Whether a hashed map of the kind holds any key.
  bool holds_keys_of(MapKind kind) const { return kinds_held_ >> kind & 1; }

  // Whether a hashed map of the kind may hold the key: a bit set small enough to stay in
  // cache answers most keys that no such map holds, even when a map of another kind does.
  bool may_hold(uint32_t key, MapKind kind) const {
    // Both bits of presence_bits, each shifted down to the lowest.
    const uint32_t h = presence_hash(key, kind);
    const uint64_t word = presence_[presence_word(h)];
    return (word >> (h & 63)) & (word >> (h >> 12 & 63)) & 1;
  }
  // The entry of a key; an empty one when no hashed map of the kind holds it (the entry
  // found may tell of maps of other kinds too).
  [[gnu::always_inline]] KeyEntry find(uint32_t key, MapKind kind) const {
    // No bit is set while the table is empty.
    if (!may_hold(key, kind)) return {};
    const KeyEntry& e = slots_[probe(key)];
    return e ? e : find_large(key, kind);
  }
  // Where the candidates of a found entry's key are, for each map that holds it: one run
  // for a key of one map, else the place of the key's runs (Located::kRuns as count).
  struct Located {
    uint32_t maps;  // a bit per map that holds the key
    uint32_t begin;
    uint32_t count;
    static constexpr uint32_t kRuns = ~uint32_t(0);
  };
  Located locate(const KeyEntry& entry) const {
    if (entry.direct())
      return {uint32_t(1) << entry.direct_map(), entry.direct_begin(), entry.direct_count()};
    if (entry.large())
      return {uint32_t(1) << entry.large_map(), entry.large_begin(), entry.large_count()};
    const Wide& w = wide_[entry.where - 1];
    if (single_map(w)) return {w.maps, w.begin, w.count};
    return {w.maps, w.begin, Located::kRuns};
  }
  // locate(find(key, kind)), with no entry made for a key of a large map; no maps when
  // no hashed map of the kind holds the key.
  [[gnu::always_inline]] Located locate_key(uint32_t key, MapKind kind) const {
    return may_hold(key, kind) ? locate_held(key, kind) : Located{};
  }
  // A request's keys of each kind (the low 32 bits of each are sought).
  using KeysOfKind = std::span<const uint64_t>[kMapsPerList];
  // locate_key of each of a request's keys, kind after kind: the entries of those that a
  // hashed map of their kind holds, in the keys' order, go to `out`, which has room for
  // one per key; their count. ends[kind] gets the count of entries of that kind and the
  // kinds before it, maps[kind] a bit per map of the kind that holds one of its keys. The
  // candidates of each entry are prefetched.
  size_t locate_keys(const KeysOfKind& keys, Located* out, size_t* ends, uint32_t* maps) const;
  [[gnu::always_inline]] void prefetch_run(const Located& at) const {
    if (at.count != Located::kRuns) {
      const Candidate* first = candidates_.data() + at.begin;
      __builtin_prefetch(first);
      // And where the table of its first rule is: the rules a run leaves after their
      // summaries are read through it.
      __builtin_prefetch(reinterpret_cast<const void*>(
          value_base_[std::countr_zero(at.maps)] + sizeof(flatbuffers::uoffset_t) * at.begin));
      return;
    }
    // A key of several maps: the start of each map's run.
    const Run* r = runs_.data() + at.begin;
    for (uint32_t m = at.maps; m != 0; m &= m - 1, ++r)
      __builtin_prefetch(candidates_.data() + r->begin);
  }
  // The candidates of a located key in one of its maps, in stored order.
  [[gnu::always_inline]] std::span<const Candidate> run(const Located& at, size_t map) const {
    if (at.count != Located::kRuns) return {candidates_.data() + at.begin, at.count};
    const uint32_t bit = uint32_t(1) << map;
    const Run& r = runs_[at.begin + bit_count(at.maps & (bit - 1))];
    return {candidates_.data() + r.begin, r.end - r.begin};
  }
  // The rule table of a candidate of the map.
  const fb::NetworkFilter* table(const Candidate& c, size_t map) const {
    return table_slots(map).table(c);
  }
  // Where the stored map's values that lead to the tables of the map's candidates are,
  // found from a candidate's own place.
  class TableSlots {
   public:
    const uint8_t* slot(const Candidate& c) const {
      return reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(&c) + distance_);
    }
    const fb::NetworkFilter* table(const Candidate& c) const {
      const uint8_t* p = slot(c);
      return reinterpret_cast<const fb::NetworkFilter*>(
          p + flatbuffers::ReadScalar<flatbuffers::uoffset_t>(p));
    }

   private:
    friend class NetworkRuleIndex;
    explicit TableSlots(uintptr_t distance) : distance_(distance) {}
    uintptr_t distance_;  // from a candidate to its value, modulo the address width
  };
  TableSlots table_slots(size_t map) const {
    static_assert(sizeof(Candidate) == sizeof(flatbuffers::uoffset_t));
    const MapSpan& m = maps_[map];
    return TableSlots(reinterpret_cast<uintptr_t>(m.values->Data()) -
                      reinterpret_cast<uintptr_t>(candidates_.data() + m.begin));
  }
  // What the side tables hold for a candidate with kSide: its trigram code (0 for none),
  // the page_domain_bit of each domain of the pages it is limited to (0 for none), and
  // for a mask of the last class, the mask, which the request must be admitted by too (0
  // for the others).
  struct Side {
    uint32_t grams;
    uint32_t mask;
    uint64_t pages;
  };
  Side side(const Candidate& c) const {
    const size_t i = size_t(&c - candidates_.data());
    const Block& b = blocks_[i / 64];
    const uint64_t bit = uint64_t(1) << (i % 64);
    Side side{side_grams_[b.side_before + bit_count64(b.side & (bit - 1))], 0, 0};
    if (b.pages & bit)
      side.pages = page_domains_[b.pages_before + bit_count64(b.pages & (bit - 1))];
    if (c.mask_class() == kMaxClasses - 1) [[unlikely]]
      side.mask = own_mask(i);
    return side;
  }
  // The trigram code of a candidate (see Candidate::kHasGrams); 0 for none.
  uint32_t url_grams(const Candidate& c) const {
    const uint32_t m = mask(c);
    if (m & Candidate::kInlineGrams) return inline_grams(c);
    return m & Candidate::kSide ? side(c).grams : 0;
  }
  // Whether the URL whose trigrams are `url` may match a candidate whose trigram code
  // is `grams`.
  [[gnu::always_inline]] bool url_may_match(uint32_t grams, const TrigramSet& url) const {
    if (!(grams & Candidate::kHasGrams)) return true;
    if (!(grams & Candidate::kGramList)) return pair_in(grams, url);
    if (grams & Candidate::kTextAnyOf)
      return !for_each_text_hit(grams, url, [](uint32_t) { return false; });
    const uint32_t* pair = gram_lists_.data() + (grams & Candidate::kListMask);
    for (uint32_t n = *pair++; n > 0; --n, ++pair)
      if (pair_in(*pair, url)) return true;
    return false;
  }
  bool url_may_match(const Candidate& c, const TrigramSet& url) const {
    return url_may_match(url_grams(c), url);
  }
  // For a kTextAnyOf candidate (trigram code `code`) whose table is `rule`: whether one
  // of its patterns is in `url`, whose trigrams are `grams`. Only patterns whose pair the
  // URL holds are sought.
  bool text_any_of_matches(uint32_t code, const fb::NetworkFilter& rule,
                           const TrigramSet& grams, std::string_view url) const;
  // Whether the URL whose trigrams are `url` holds the second pair of trigrams of the
  // candidate, if it has one. Rules whose first pair (or host labels) a URL often holds
  // in vain have a second one, asked for only once every other summary test passed.
  bool extra_pair_held(const Candidate& c, const TrigramSet& url) const {
    const size_t i = size_t(&c - candidates_.data());
    const Block& b = blocks_[i / 64];
    const uint64_t bit = uint64_t(1) << (i % 64);
    if (!(b.extra & bit)) return true;
    return pair_in(extra_pairs_[b.extra_before + bit_count64(b.extra & (bit - 1))], url);
  }
  // Whether a request from a page whose host name hashes have the page_domain_bits
  // `page` may match the candidate's page limits.
  bool page_may_match(const Candidate& c, uint64_t page) const {
    if (!(mask(c) & Candidate::kSide)) return true;
    const uint64_t pages = side(c).pages;
    return pages == 0 || (pages & page) != 0;
  }
  // The candidates of any map under a key, in stored order.
  std::span<const Candidate> lookup(size_t map, uint32_t key) const;

  // Bytes held by the index.
  size_t memory_bytes() const;

 private:
  // The largest map of a kind, when large, keeps most of its keys out of the key table:
  // those of one or two values that no other map holds (most) are found in its own sorted
  // key vector, through a directory of where the keys with the same top bits begin there,
  // when the table has no slot for them. That costs a few bits a key, not a slot. Keys of
  // more values, the ones most often sought, are in the table.
  struct Large {
    uint32_t map = 0;                  // its position in maps_, as KeyEntry::kLarge holds it
    bool present = false;
    const uint32_t* keys = nullptr;    // the stored keys, sorted
    const uint32_t* end = nullptr;
    uint32_t last_key = 0;
    uint32_t begin = 0;                // of its candidates
    unsigned shift = 32;               // a key's bucket: key >> shift
    std::vector<uint32_t> directory;   // per bucket, where its keys begin
  };
  [[gnu::always_inline]] size_t locate_keys_inline(const KeysOfKind& keys, Located* out,
                                                   size_t* ends, uint32_t* maps) const;
  size_t locate_keys_bmi2(const KeysOfKind& keys, Located* out, size_t* ends,
                          uint32_t* maps) const;
  size_t locate_keys_plain(const KeysOfKind& keys, Located* out, size_t* ends,
                           uint32_t* maps) const;
  // The slot of the table that holds the key, or the free one where its probe ends.
  [[gnu::always_inline]] size_t probe(uint32_t key) const {
    size_t s = slot_of(key);
    while (slots_[s].where != 0 && slots_[s].key != key) s = (s + 1) & slot_mask_;
    return s;
  }
  // locate_key of a key that the presence set may hold.
  [[gnu::always_inline]] Located locate_held(uint32_t key, MapKind kind) const {
    const KeyEntry& e = slots_[probe(key)];
    return e ? locate(e) : locate_large(key, kind);
  }
  // The entry of a key of one or two values of the kind's large map, or an empty one.
  [[gnu::cold]] KeyEntry find_large(uint32_t key, MapKind kind) const;
  // The same, located.
  [[gnu::always_inline]] Located locate_large(uint32_t key, MapKind kind) const;

  struct Run {
    uint32_t begin, end;
  };
  // Where one map's keys and candidates are.
  struct MapSpan {
    const flatbuffers::Vector<uint32_t>* keys;
    const flatbuffers::Vector<flatbuffers::Offset<fb::NetworkFilter>>* values;
    uint32_t begin, end;  // in candidates_
  };

  // The numbers of bits set: through the processor's instruction where it has one
  // (nearly all have, though the target need not), else spelled out, as without the
  // instruction in the target the builtin would be a library call.
  static size_t bit_count(uint32_t v) { return bit_count64(v); }
  static size_t bit_count64(uint64_t v) {
#if defined(__POPCNT__)
    return size_t(__builtin_popcountll(v));
#elif defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (popcount_instruction_) {
      uint64_t n;
      asm("popcnt %1, %0" : "=r"(n) : "r"(v) : "cc");
      return n;
    }
#endif
    v = v - ((v >> 1) & 0x5555555555555555ull);
    v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
    return size_t((((v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full) * 0x0101010101010101ull) >> 56);
  }
#if !defined(__POPCNT__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  // Whether the processor has the population-count instruction; false until the
  // program's start-up has asked.
  static const bool popcount_instruction_;
#endif
  // A kTextAnyOf list holds each pattern's pair with the pattern's index above it.
  static constexpr unsigned kTextIndexShift = 2 * TrigramSet::kSlotBits;
  static constexpr uint32_t kMaxTextPatterns = uint32_t(1) << (32 - kTextIndexShift);
  // Calls hit(pattern index) for each pattern of a kTextAnyOf candidate whose pair the
  // URL holds, until it returns false; false then.
  template <typename Hit>
  bool for_each_text_hit(uint32_t code, const TrigramSet& url, Hit&& hit) const {
    // The list: the count n, then for fewer than a TrigramSet's words, the n pairs (each
    // with its pattern's index) in pattern order, tested one by one. For more, where the
    // pairs of each of the set's words begin (and one past the last), a TrigramSet-sized
    // bit set of the first slots, then the pairs in ascending order of first slot: only
    // the pairs of first slots that the URL holds are looked at.
    const uint32_t* list = gram_lists_.data() + (code & Candidate::kListMask);
    const uint32_t n = list[0];
    if (n < TrigramSet::kWords) {
      for (const uint32_t* pair = list + 1; pair != list + 1 + n; ++pair)
        if (pair_in(*pair, url) && !hit(*pair >> kTextIndexShift)) return false;
      return true;
    }
    const uint32_t* begins = list + 1;
    const uint32_t* firsts = begins + TrigramSet::kWords + 1;
    const uint32_t* pairs = firsts + 2 * TrigramSet::kWords;
    for (size_t w = 0; w < TrigramSet::kWords; ++w) {
      uint64_t first_slots;  // two words of the list, read as one (little-endian)
      std::memcpy(&first_slots, firsts + 2 * w, sizeof first_slots);
      uint64_t common = url.word(w) & first_slots;
      if (common == 0) continue;
      for (const uint32_t* pair = pairs + begins[w]; pair != pairs + begins[w + 1]; ++pair)
        if ((common >> (*pair & 63) & 1) &&
            url.has(*pair >> TrigramSet::kSlotBits & Candidate::kSlotMask) &&
            !hit(*pair >> kTextIndexShift))
          return false;
    }
    return true;
  }
  static bool pair_in(uint32_t pair, const TrigramSet& url) {
    return url.has(pair & Candidate::kSlotMask) &&
           url.has(pair >> TrigramSet::kSlotBits & Candidate::kSlotMask);
  }
  // The URL trigrams a rule needs, as a trigram code (Candidate::kHasGrams); lists go to
  // gram_lists_.
  // `host_labels` are the rule's own (needed_host_labels); `key`, when not 0, the hash
  // key of the word the rule is found under. `expression_runs` gets the runs every match
  // of the rule's expression holds, if it is one, else nothing.
  uint32_t needed_url_grams(const fb::NetworkFilter& rule, uint32_t host_labels,
                            uint32_t key, std::vector<std::string>& expression_runs);
  static bool single_map(const Wide& e) { return (e.maps & (e.maps - 1)) == 0; }
  size_t slot_of(uint32_t key) const { return (key * 0x9E3779B1u) >> slot_shift_; }
  // A key of a kind sets two bits of one word of the presence set: a key it lacks finds
  // both set far less often than one, at the cost of the same one load.
  struct PresenceBits {
    size_t word;
    uint64_t bits;
  };
  static uint32_t presence_hash(uint32_t key, MapKind kind) {
    // A factor of its own per kind, so that one key's bits differ by kind.
    static constexpr uint32_t kFactor[kMapsPerList] = {0x85EBCA6Bu, 0xC2B2AE35u, 0x27D4EB2Fu};
    return key * kFactor[kind];
  }
  size_t presence_word(uint32_t hash) const { return hash >> presence_shift_; }
  PresenceBits presence_bits(uint32_t key, MapKind kind) const {
    const uint32_t h = presence_hash(key, kind);
    return {presence_word(h), uint64_t(1) << (h >> 12 & 63) | uint64_t(1) << (h & 63)};
  }

  std::vector<const fb::NetworkFilterList*> lists_;
  std::vector<uint8_t> all_tagged_;  // a byte a list: read in the check, unpacked
  std::vector<MapSpan> maps_;
  std::vector<Candidate> candidates_;
  // By class: class_bits().
  std::vector<uint64_t> classes_ = std::vector<uint64_t>(kMaxClasses);
  // The candidates of the last class, by position, with their masks.
  std::vector<std::pair<uint32_t, uint32_t>> own_masks_;
  [[gnu::cold]] uint32_t own_mask(size_t position) const;
  // The presence set has at least this many bits per key it holds, as a power of two
  // between the bounds: the real lists' hundred thousand keys fill the largest at some
  // ten bits a key, and a small store's set is no denser, but no larger than it needs.
  // The bit selectors take the hash's low 18 bits, the word its top ones: the largest
  // set keeps them apart.
  static constexpr size_t kPresenceBitsPerEntry = 16;
  static constexpr unsigned kMinPresenceBits = 12;
  static constexpr unsigned kMaxPresenceBits = 20;
  void size_presence(size_t entries);
  std::vector<uint64_t> presence_ = std::vector<uint64_t>((size_t(1) << kMinPresenceBits) / 64);
  unsigned presence_shift_ = 32 - (kMinPresenceBits - 6);
  std::vector<KeyEntry> slots_;
  Large large_[kMapsPerList];
  std::vector<Wide> wide_;
  std::vector<Run> runs_;
  // Per block of 64 candidates: a bit per candidate with kSide, per candidate limited
  // to some pages (a few of those) and per candidate with a second pair, and the count
  // of each before the block; a candidate's place in the side tables is found from these.
  struct Block {
    uint64_t side = 0, pages = 0, extra = 0;
    uint32_t side_before = 0, pages_before = 0, extra_before = 0;
  };
  std::vector<Block> blocks_;
  // For each candidate with kSide, in candidate order, its trigram code; for each
  // candidate limited to some pages, the page_domain_bit of each domain it is limited to.
  std::vector<uint32_t> side_grams_;
  std::vector<uint64_t> page_domains_;
  // For each candidate with a second pair (see extra_pair_held), in candidate order, its
  // pair of slots.
  std::vector<uint32_t> extra_pairs_;
  // Gram lists: a count, then that many pairs of slots.
  std::vector<uint32_t> gram_lists_;
  // Per map of the first 32, where the value of its candidate at position 0 would be:
  // a candidate's value is at its position's offset from there.
  uintptr_t value_base_[32] = {};
  size_t slot_mask_ = 0;
  unsigned slot_shift_ = 32;
  uint32_t hashed_maps_ = 0;  // a bit per map
  uint32_t kinds_held_ = 0;   // a bit per kind: holds_keys_of
};

// For each kind of map, the bits of its maps, one per list.
inline constexpr uint32_t kMapsOfKind[NetworkRuleIndex::kMapsPerList] = {
    NetworkRuleIndex::maps_of_kind(NetworkRuleIndex::kOptDomains),
    NetworkRuleIndex::maps_of_kind(NetworkRuleIndex::kOptToDomains),
    NetworkRuleIndex::maps_of_kind(NetworkRuleIndex::kFilters)};

inline NetworkRuleIndex::Located NetworkRuleIndex::locate_large(uint32_t key,
                                                               MapKind kind) const {
  const Large& l = large_[kind];
  // Below the last key, a scan stops at a key not below the one sought.
  if (!l.present || key > l.last_key) return {};
  const uint32_t* at = l.keys + l.directory[key >> l.shift];
#ifdef __SSE2__
  // Most buckets hold fewer than eight keys: of the next eight, those below the one
  // sought (the first ones, as the keys are sorted) are counted at once, which spares a
  // branch per key that ends where no one can foresee.
  if (l.end - at >= 8) {
    const __m128i flip = _mm_set1_epi32(INT32_MIN);  // an unsigned order, compared signed
    const __m128i sought = _mm_set1_epi32(int32_t(key ^ 0x80000000u));
    const __m128i low = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), flip);
    const __m128i high =
        _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 4)), flip);
    const unsigned below =
        unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(sought, low)))) |
        unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(sought, high)))) << 4;
    at += std::countr_one(below);
  }
#endif
  while (*at < key) ++at;
  // A key of more values is the table's, so never sought here.
  if (*at != key) return {};
  const uint32_t second = at + 1 != l.end && at[1] == key;
  return {uint32_t(1) << l.map, l.begin + uint32_t(at - l.keys), 1 + second};
}

}  // namespace sievra
