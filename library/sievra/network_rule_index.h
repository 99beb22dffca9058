// In-memory index over the network rule lists of a rule store, built once when the store
// is loaded, so that finding the candidate rules of a request costs one hash probe per
// request key instead of one bisection per key, list and map.
//
// The three multimaps of every list (page domains, request domains, URL tokens) share one
// open-addressed table from a key to the maps that hold it, fronted by a 128 KiB bit set
// that answers most absent keys from the cache (a bit per key and kind of map). Beside
// each map's values, in stored order, one candidate array keeps a summary of each rule:
// its mask and the labels its host name needs or, for a rule that needs none, trigrams of
// the runs of text any match puts in the URL (a pair per pattern of a fused rule; for an
// expression, the runs every match holds); the few rules that need both, or are limited
// to the pages of some domains, have those in side tables. A rule whose type, party,
// scheme, host, text or page cannot fit is passed over without reading its table; the
// stored map's values give the table of one that can. Maps whose keys are not sorted
// (never so in a store this library builds) are searched by bisection, as the stored
// form is, so the index never changes what is found.
//
// An index is immutable after construction and may be read from any number of threads.
// It points into the store it was built from, which must outlive it (FilterDataContext
// holds both).
#pragma once

#include "sievra/flatbuffers/engine_generated.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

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

  uint64_t words_[(1u << kSlotBits) / 64] = {};
};

class NetworkRuleIndex {
 public:
  // The maps of one list, in the order a check consults them.
  enum MapKind : size_t { kOptDomains = 0, kOptToDomains = 1, kFilters = 2 };
  static constexpr size_t kMapsPerList = 3;
  // Lists past this many (never the case for a built store) are searched by bisection.
  static constexpr size_t kHashedLists = 10;

  // One stored rule: its mask, and one word that holds either the host_label_bits a
  // request host must hold for it to match (0 unless host-anchored) or, for a rule that
  // needs no labels but trigrams, its trigram code (kInlineGrams set in the mask). Eight
  // bytes, so that a run of candidates is a cache line or two. Its table is the stored
  // map's value at the same place (table()). A rule that has both labels and trigrams,
  // or is limited to some pages, has kSide set: its trigram code and page limits are in
  // side tables (side()). Both flags are mask bits that no rule's mask uses.
  struct Candidate {
    uint32_t mask;
    uint32_t word;

    static constexpr uint32_t kInlineGrams = uint32_t(1) << 31;
    static constexpr uint32_t kSide = uint32_t(1) << 23;
    uint32_t rule_mask() const { return mask & ~(kInlineGrams | kSide); }
    uint32_t host_labels() const { return mask & kInlineGrams ? 0 : word; }

    // A url_grams() code: unless kHasGrams is set, no trigrams. Else either one pair of
    // TrigramSet slots, both of which the URL must hold, or (with kGramList) the
    // position in the index's gram lists of several pairs, one of which the URL must
    // hold (one per pattern). kTextAnyOf (with kGramList): the rule matches a request
    // its options admit exactly when one of its patterns is in the lower-cased URL (see
    // text_any_of_matches); its gram list is then laid out for lookup by first slot
    // (see needed_url_grams).
    static constexpr uint32_t kHasGrams = uint32_t(1) << 31;
    static constexpr uint32_t kGramList = uint32_t(1) << 30;
    static constexpr uint32_t kTextAnyOf = uint32_t(1) << 28;
    static constexpr uint32_t kListMask = kTextAnyOf - 1;
    static constexpr uint32_t kSlotMask = (uint32_t(1) << TrigramSet::kSlotBits) - 1;
  };
  // One key of the table, eight bytes. `where` is 0 for a free slot. With kDirect set it
  // holds the key's one map and its run of candidates (a short run near the start of the
  // candidates, as most are); else it is one past the position of the key's Wide entry.
  struct KeyEntry {
    uint32_t key;
    uint32_t where;

    static constexpr uint32_t kDirect = uint32_t(1) << 31;
    static constexpr unsigned kMapShift = 26, kCountShift = 17;
    static constexpr uint32_t kMaxBegin = (uint32_t(1) << kCountShift) - 1;
    static constexpr uint32_t kMaxCount = (uint32_t(1) << (kMapShift - kCountShift)) - 1;
    bool direct() const { return where & kDirect; }
    uint32_t direct_map() const { return (where >> kMapShift) & 31; }
    uint32_t direct_begin() const { return where & kMaxBegin; }
    uint32_t direct_count() const { return (where >> kCountShift) & kMaxCount; }
  };
  // A key of several maps, or of a run that a KeyEntry cannot hold: a bit per map that
  // holds it and where its candidates are: for a key of one map, the run itself; else
  // the position of its runs, one per map.
  struct Wide {
    uint32_t maps;
    uint32_t begin;
    uint32_t count;  // of a single map's run
  };
  // The bit of every map that holds the entry's key.
  uint32_t maps(const KeyEntry& e) const {
    return e.direct() ? uint32_t(1) << e.direct_map() : wide_[e.where - 1].maps;
  }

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

  // Whether a hashed map of the kind may hold the key: a bit set small enough to stay in
  // cache answers most keys that no such map holds, even when a map of another kind does.
  bool may_hold(uint32_t key, MapKind kind) const {
    const uint32_t bit = presence_bit(key, kind);
    return presence_[bit >> 6] >> (bit & 63) & 1;
  }
  // The entry of a key, or null when no hashed map of the kind holds it (the entry
  // found may tell of maps of other kinds too).
  const KeyEntry* find(uint32_t key, MapKind kind) const {
    if (slots_.empty() || !may_hold(key, kind)) return nullptr;
    for (size_t i = slot_of(key);; i = (i + 1) & slot_mask_) {
      const KeyEntry& e = slots_[i];
      if (e.where == 0) return nullptr;
      if (e.key == key) return &e;
    }
  }
  // Asks for the slot of a key to be brought into the cache, ahead of find().
  void prefetch(uint32_t key, MapKind kind) const {
#if defined(__GNUC__) || defined(__clang__)
    if (!slots_.empty() && may_hold(key, kind)) __builtin_prefetch(&slots_[slot_of(key)]);
#else
    (void)key;
    (void)kind;
#endif
  }
  // Asks for the first candidates of an entry, and the places of their tables, to be
  // brought into the cache.
  void prefetch_candidates(const KeyEntry& entry) const {
#if defined(__GNUC__) || defined(__clang__)
    if (entry.direct()) {
      prefetch_run(entry.direct_map(), entry.direct_begin());
      return;
    }
    const Wide& w = wide_[entry.where - 1];
    if (single_map(w))
      prefetch_run(size_t(__builtin_ctz(w.maps)), w.begin);
    else
      __builtin_prefetch(runs_.data() + w.begin);
#else
    (void)entry;
#endif
  }
  // Asks for the candidates of every map of an entry of several maps, once the
  // positions of their runs (prefetch_candidates) are likely at hand.
  void prefetch_runs(const KeyEntry& entry) const {
#if defined(__GNUC__) || defined(__clang__)
    if (entry.direct()) return;
    const Wide& w = wide_[entry.where - 1];
    if (single_map(w)) return;
    uint32_t maps = w.maps;
    for (size_t i = 0; maps != 0; ++i, maps &= maps - 1)
      prefetch_run(size_t(__builtin_ctz(maps)), runs_[w.begin + i].begin);
#else
    (void)entry;
#endif
  }
  // The candidates of a hashed map under an entry's key, in stored order.
  std::span<const Candidate> run(const KeyEntry& entry, size_t map) const {
    if (entry.direct()) {
      if (entry.direct_map() != map) return {};
      return {candidates_.data() + entry.direct_begin(), entry.direct_count()};
    }
    const Wide& w = wide_[entry.where - 1];
    const uint32_t bit = uint32_t(1) << map;
    if (!(w.maps & bit)) return {};
    if (single_map(w)) return {candidates_.data() + w.begin, w.count};
    const Run& r = runs_[w.begin + bit_count(w.maps & (bit - 1))];
    return {candidates_.data() + r.begin, r.end - r.begin};
  }
  // The rule table of a candidate of the map.
  const fb::NetworkFilter* table(const Candidate& c, size_t map) const {
    const MapSpan& m = maps_[map];
    return m.values->Get(flatbuffers::uoffset_t(size_t(&c - candidates_.data()) - m.begin));
  }
  // What the side tables hold for a candidate with kSide: its trigram code (0 for none)
  // and the page_domain_bit of each domain of the pages it is limited to (0 for none).
  struct Side {
    uint32_t grams;
    uint64_t pages;
  };
  Side side(const Candidate& c) const {
    const size_t i = size_t(&c - candidates_.data());
    const Block& b = blocks_[i / 64];
    const uint64_t bit = uint64_t(1) << (i % 64);
    Side side{side_grams_[b.side_before + bit_count64(b.side & (bit - 1))], 0};
    if (b.pages & bit)
      side.pages = page_domains_[b.pages_before + bit_count64(b.pages & (bit - 1))];
    return side;
  }
  // The trigram code of a candidate (see Candidate::kHasGrams); 0 for none.
  uint32_t url_grams(const Candidate& c) const {
    if (c.mask & Candidate::kInlineGrams) return c.word;
    return c.mask & Candidate::kSide ? side(c).grams : 0;
  }
  // Whether the URL whose trigrams are `url` may match a candidate whose trigram code
  // is `grams`.
  bool url_may_match(uint32_t grams, const TrigramSet& url) const {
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
  // Whether a request from a page whose host name hashes have the page_domain_bits
  // `page` may match the candidate's page limits.
  bool page_may_match(const Candidate& c, uint64_t page) const {
    if (!(c.mask & Candidate::kSide)) return true;
    const uint64_t pages = side(c).pages;
    return pages == 0 || (pages & page) != 0;
  }
  // The candidates of any map under a key, in stored order.
  std::span<const Candidate> lookup(size_t map, uint32_t key) const;

  // Bytes held by the index.
  size_t memory_bytes() const;

 private:
  struct Run {
    uint32_t begin, end;
  };
  // Where one map's keys and candidates are.
  struct MapSpan {
    const flatbuffers::Vector<uint32_t>* keys;
    const flatbuffers::Vector<flatbuffers::Offset<fb::NetworkFilter>>* values;
    uint32_t begin, end;  // in candidates_
  };

  // The numbers of bits set, spelled out: without a population-count instruction in the
  // target, the builtin would be a library call.
  static size_t bit_count(uint32_t v) {
    v = v - ((v >> 1) & 0x55555555u);
    v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
    return size_t((((v + (v >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24);
  }
  static size_t bit_count64(uint64_t v) {
    v = v - ((v >> 1) & 0x5555555555555555ull);
    v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
    return size_t((((v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full) * 0x0101010101010101ull) >> 56);
  }
  // Calls hit(pattern index) for each pattern of a kTextAnyOf candidate whose pair the
  // URL holds, until it returns false; false then.
  template <typename Hit>
  bool for_each_text_hit(uint32_t code, const TrigramSet& url, Hit&& hit) const {
    // The list: the count n, a TrigramSet-sized bit set of the first slots, then the n
    // pairs in ascending order of first slot, then the n pattern indexes in that order.
    const uint32_t* list = gram_lists_.data() + (code & Candidate::kListMask);
    const uint32_t n = list[0];
    const uint32_t* firsts = list + 1;
    const uint32_t* pairs = firsts + 2 * TrigramSet::kWords;
    const uint32_t* patterns = pairs + n;
    for (size_t w = 0; w < TrigramSet::kWords; ++w) {
      uint64_t common = url.word(w) & (uint64_t(firsts[2 * w]) | uint64_t(firsts[2 * w + 1]) << 32);
      for (; common != 0; common &= common - 1) {
        const uint32_t slot = uint32_t(w * 64 + size_t(__builtin_ctzll(common)));
        size_t i = size_t(std::lower_bound(pairs, pairs + n, slot,
                                           [](uint32_t p, uint32_t s) {
                                             return (p & Candidate::kSlotMask) < s;
                                           }) - pairs);
        for (; i < n && (pairs[i] & Candidate::kSlotMask) == slot; ++i)
          if (url.has(pairs[i] >> TrigramSet::kSlotBits & Candidate::kSlotMask) &&
              !hit(patterns[i]))
            return false;
      }
    }
    return true;
  }
  static bool pair_in(uint32_t pair, const TrigramSet& url) {
    return url.has(pair & Candidate::kSlotMask) &&
           url.has(pair >> TrigramSet::kSlotBits & Candidate::kSlotMask);
  }
  // The URL trigrams a rule needs, as a trigram code (Candidate::kHasGrams); lists go to
  // gram_lists_.
  // `host_labels` are the rule's own (needed_host_labels).
  uint32_t needed_url_grams(const fb::NetworkFilter& rule, uint32_t host_labels);
  static bool single_map(const Wide& e) { return (e.maps & (e.maps - 1)) == 0; }
  // Asks for the candidates of a map from position `begin` on, and their tables' places.
  void prefetch_run(size_t map, uint32_t begin) const {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(candidates_.data() + begin);
    const MapSpan& m = maps_[map];
    __builtin_prefetch(m.values->data() + size_t(begin - m.begin) * sizeof(flatbuffers::uoffset_t));
#else
    (void)map;
    (void)begin;
#endif
  }
  size_t slot_of(uint32_t key) const { return (key * 0x9E3779B1u) >> slot_shift_; }
  static uint32_t presence_bit(uint32_t key, MapKind kind) {
    static constexpr uint32_t kSalt[kMapsPerList] = {0, 0x5BD1E995u, 0x27D4EB2Fu};
    return ((key ^ kSalt[kind]) * 0x85EBCA6Bu) >> (32 - kPresenceBits);
  }

  std::vector<const fb::NetworkFilterList*> lists_;
  std::vector<bool> all_tagged_;
  std::vector<MapSpan> maps_;
  std::vector<Candidate> candidates_;
  static constexpr unsigned kPresenceBits = 20;
  std::vector<uint64_t> presence_ = std::vector<uint64_t>((size_t(1) << kPresenceBits) / 64);
  std::vector<KeyEntry> slots_;
  std::vector<Wide> wide_;
  std::vector<Run> runs_;
  // Per block of 64 candidates: a bit per candidate with kSide and per candidate limited
  // to some pages (a few of those), and the count of each before the block; a
  // candidate's place in the side tables is found from these.
  struct Block {
    uint64_t side = 0, pages = 0;
    uint32_t side_before = 0, pages_before = 0;
  };
  std::vector<Block> blocks_;
  // For each candidate with kSide, in candidate order, its trigram code; for each
  // candidate limited to some pages, the page_domain_bit of each domain it is limited to.
  std::vector<uint32_t> side_grams_;
  std::vector<uint64_t> page_domains_;
  // Gram lists: a count, then that many pairs of slots.
  std::vector<uint32_t> gram_lists_;
  size_t slot_mask_ = 0;
  unsigned slot_shift_ = 32;
  uint32_t hashed_maps_ = 0;  // a bit per map
};

// For each kind of map, the bits of its maps, one per list.
inline constexpr uint32_t kMapsOfKind[NetworkRuleIndex::kMapsPerList] = {
    NetworkRuleIndex::maps_of_kind(NetworkRuleIndex::kOptDomains),
    NetworkRuleIndex::maps_of_kind(NetworkRuleIndex::kOptToDomains),
    NetworkRuleIndex::maps_of_kind(NetworkRuleIndex::kFilters)};

}  // namespace sievra
