/*
 * Builds small FlatBuffers with the library's sorted-container and hash-index builders, then reads
 * them back through the view types to check order, lookups and stored layout. Each test fills a
 * builder and finishes it into a FlatBufferBuilder. write_list and write_cosmetic place the result
 * inside an otherwise empty NetworkFilterList or CosmeticFilters table. finish_root copies the
 * bytes into a caller-owned vector, so the returned table pointer does not depend on the builder.
 * Multimaps are checked for key order with insertion order inside a key, maps for exact-key lookup
 * and a bounds failure, the set for byte order and deduplication, and the hash index for growth
 * and probing layout.
 */
#include "sievra/flatbuffers/engine_generated.h"
#include "sievra/flatbuffers/flat_builder.h"
#include "sievra/flatbuffers/flat_map.h"
#include "sievra/flatbuffers/flat_multimap.h"
#include "sievra/flatbuffers/flat_set.h"
#include "sievra/flatbuffers/hash_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace sievra {
namespace {

using flatbuffers::Offset;
using flatbuffers::String;

// The returned pointer points into storage, so storage must stay alive and unassigned for as long
// as the table is read.
template <typename T>
const T* finish_root(flatbuffers::FlatBufferBuilder& fbb, Offset<T> root,
                     std::vector<uint8_t>& storage) {
  fbb.Finish(root);
  storage.assign(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  return flatbuffers::GetRoot<T>(storage.data());
}

// Accepts any range yielding String pointers, such as a flatbuffers vector or a view lookup
// result; each text is copied out, so the result does not depend on the buffer.
template <typename Range>
std::vector<std::string> texts(const Range& range) {
  std::vector<std::string> out;
  for (const String* s : range) out.emplace_back(s->string_view());
  return out;
}

// Overload for the vector pointers that generated accessors return, so callers need not
// dereference them.
std::vector<std::string> texts(const flatbuffers::Vector<Offset<String>>* v) {
  return texts(*v);
}

// A network rule list whose token map is the given multimap; the others are empty.
const fb::NetworkFilterList* write_list(flatbuffers::FlatBufferBuilder& fbb,
                                        FlatMultiMapBuilder<uint32_t, NetworkFilterFlatEntry>& map,
                                        std::vector<uint8_t>& storage) {
  // The given map becomes the token map. One separately finished empty multimap supplies both the
  // domains and the to-domains maps, since one offset may be referenced by several fields.
  auto [keys, values] = map.finish(fbb);
  FlatMultiMapBuilder<uint32_t, NetworkFilterFlatEntry> empty;
  auto [no_keys, no_values] = empty.finish(fbb);
  return finish_root(fbb, fb::CreateNetworkFilterList(fbb, keys, values, no_keys, no_values,
                                                      no_keys, no_values),
                     storage);
}

// Every rule gets the same fixed mask and only a text, which patterns() reads back as the single
// pattern to tell which rule a lookup returned.
Offset<fb::NetworkFilter> rule(flatbuffers::FlatBufferBuilder& fbb, const char* pattern) {
  return fb::CreateNetworkFilterDirect(fbb, 0x20331fff, nullptr, nullptr, nullptr, nullptr,
                                       pattern);
}

using RuleMapView = FlatMultiMapView<uint32_t, Offset<fb::NetworkFilter>>;

// Relies on each returned rule carrying a single pattern, as those made by rule() do.
std::vector<std::string> patterns(const RuleMapView& view, uint32_t key) {
  std::vector<std::string> out;
  for (const fb::NetworkFilter* f : view.get(key)) out.emplace_back(f->single_pattern()->str());
  return out;
}

TEST(FlatMultiMap, SortsByKeyAndKeepsInsertionOrderWithinAKey) {
  auto fbb = new_flat_builder();
  auto map = FlatMultiMapBuilder<uint32_t, NetworkFilterFlatEntry>::with_capacity(4);
  map.insert(5, {1, rule(fbb, "a")});
  map.insert(3, {2, rule(fbb, "b")});
  map.insert(5, {3, rule(fbb, "c")});
  map.insert(0xffffffff, {4, rule(fbb, "top")});  // keys compare unsigned
  std::vector<uint8_t> storage;
  const fb::NetworkFilterList* list = write_list(fbb, map, storage);

  const auto* keys = list->filter_map_index();
  // Equal keys sit next to each other, and 0xffffffff comes last; read as signed it would be -1
  // and sort first.
  EXPECT_EQ(std::vector<uint32_t>(keys->begin(), keys->end()),
            (std::vector<uint32_t>{3, 5, 5, 0xffffffff}));
  RuleMapView view(keys, list->filter_map_values());
  EXPECT_EQ(patterns(view, 5), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(patterns(view, 3), std::vector<std::string>{"b"});
  EXPECT_EQ(patterns(view, 0xffffffff), std::vector<std::string>{"top"});
  // Absent keys between stored ones (4) and below all of them (0) give an empty range, not a
  // neighbour's entries.
  EXPECT_TRUE(view.get(4).empty());
  EXPECT_TRUE(view.get(0).empty());
  // The domains map was written from an empty builder, so its view exists but finds nothing.
  EXPECT_TRUE(RuleMapView(list->opt_domains_map_index(), list->opt_domains_map_values())
                  .get(5)
                  .empty());
  // A view over null vectors, as a table lacking the field would give, also answers with an empty
  // range.
  EXPECT_TRUE(RuleMapView(nullptr, nullptr).get(5).empty());
}

// Large maps take another sort: keys spread over all 32 bits, runs of equal keys, and
// maps whose keys differ only in some bits must still come out by key, then insertion.
TEST(FlatMultiMap, LargeMapsSortByKeyThenInsertion) {
  struct Case {
    const char* name;
    uint32_t (*key)(uint32_t i);
  };
  // The first key multiplies by an odd constant with 32-bit wraparound, giving 3001 distinct keys
  // with three or four entries each. The second uses only low bits. The third sets only bits 29 to
  // 31, five keys from 0 to 0x80000000. The last puts all 10000 entries under one key, so only
  // insertion order decides.
  const Case cases[] = {
      {"hashes", [](uint32_t i) { return (i % 3001) * 2654435761u; }},
      {"low bits only", [](uint32_t i) { return i % 97; }},
      {"high bits only", [](uint32_t i) { return (i % 5) << 29; }},
      {"one key", [](uint32_t) { return 7u; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fbb = new_flat_builder();
    FlatMultiMapBuilder<uint32_t, Offset<String>> map;
    std::vector<std::pair<uint32_t, uint32_t>> expected;  // key, insertion number
    for (uint32_t i = 0; i < 10000; ++i) {
      map.insert(c.key(i), fbb.CreateString(std::to_string(i)));
      expected.emplace_back(c.key(i), i);
    }
    // stable_sort keeps equal keys in insertion-number order, which the builder must reproduce.
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    auto [keys, values] = map.finish(fbb);
    // GetTemporaryPointer reads the vectors straight out of the unfinished builder, so no root
    // table is needed.
    const auto* stored_keys = flatbuffers::GetTemporaryPointer(fbb, keys);
    const auto* stored_values = flatbuffers::GetTemporaryPointer(fbb, values);
    ASSERT_EQ(stored_keys->size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      // Each value text is the insertion number, so one comparison checks both key order and order
      // within a key.
      ASSERT_EQ(stored_keys->Get(flatbuffers::uoffset_t(i)), expected[i].first) << i;
      ASSERT_EQ(stored_values->Get(flatbuffers::uoffset_t(i))->str(),
                std::to_string(expected[i].second))
          << i;
    }
  }
}

TEST(FlatMultiMap, RetainByValueDropsEveryEntryOfACancelledRule) {
  auto fbb = new_flat_builder();
  FlatMultiMapBuilder<uint32_t, NetworkFilterFlatEntry> map;
  auto cancelled = rule(fbb, "x");
  map.insert(7, {99, cancelled});
  map.insert(7, {1, rule(fbb, "kept1")});
  map.insert(8, {99, cancelled});
  map.insert(7, {2, rule(fbb, "kept2")});
  // The predicate sees only the value, so id 99 is dropped under both key 7 and key 8, which
  // leaves key 8 with nothing.
  map.retain_by_value([](const NetworkFilterFlatEntry& e) { return e.id != 99; });
  std::vector<uint8_t> storage;
  const fb::NetworkFilterList* list = write_list(fbb, map, storage);
  RuleMapView view(list->filter_map_index(), list->filter_map_values());
  EXPECT_EQ(patterns(view, 7), (std::vector<std::string>{"kept1", "kept2"}));
  EXPECT_TRUE(view.get(8).empty());
}

// The cosmetic table, filled from the given containers; the rest empty.
struct CosmeticParts {
  // Each field feeds one column of the cosmetic table in write_cosmetic; untouched fields are
  // finished empty.
  FlatMultiMapBuilder<uint64_t, Offset<String>> hide;
  FlatMapBuilder<uint64_t, std::vector<std::string>> hostname_rules;
  FlatSetBuilder misc;
  HashSetBuilder simple_class;
  HashMapBuilder complex_class;
};

const fb::CosmeticFilters* write_cosmetic(flatbuffers::FlatBufferBuilder& fbb, CosmeticParts& p,
                                          std::vector<uint8_t>& storage) {
  auto [hide_keys, hide_values] = p.hide.finish(fbb);
  // Each value, a list of texts, becomes a HostnameSpecificRules table whose unhide list holds
  // those texts.
  auto [host_keys, host_values] =
      p.hostname_rules.finish(fbb, [](flatbuffers::FlatBufferBuilder& b, const auto& unhide) {
        return fb::CreateHostnameSpecificRules(b, serialize_vec(b, unhide));
      });
  auto misc = p.misc.finish(fbb);
  auto simple_class = p.simple_class.finish(fbb);
  auto [complex_keys, complex_values] = p.complex_class.finish(fbb);
  // Fields the tests never read get empty vectors; the empty string list is shared by several
  // fields.
  auto none = serialize_vec(fbb, std::vector<std::string>{});
  auto no_lists = fbb.CreateVector(std::vector<Offset<fb::StringVector>>{});
  auto no_hashes = fbb.CreateVector(std::vector<uint64_t>{});
  return finish_root(
      fbb,
      fb::CreateCosmeticFilters(fbb, simple_class, none, misc, complex_keys, complex_values, none,
                                no_lists, hide_keys, hide_values, no_hashes, none, host_keys,
                                host_values),
      storage);
}

TEST(FlatMultiMap, SixtyFourBitKeysWithTexts) {
  auto fbb = new_flat_builder();
  CosmeticParts parts;
  auto ad = fbb.CreateString(".ad");
  // A key with only the top bit set shows 64-bit keys are stored and found whole; its two texts
  // come back in insertion order.
  parts.hide.insert(0x8000000000000000ULL, ad);
  parts.hide.insert(1, fbb.CreateString("#banner"));
  parts.hide.insert(0x8000000000000000ULL, fbb.CreateString("div.x"));
  std::vector<uint8_t> storage;
  const fb::CosmeticFilters* c = write_cosmetic(fbb, parts, storage);
  FlatMultiMapView<uint64_t, Offset<String>> view(c->hostname_hide_index(),
                                                  c->hostname_hide_values());
  EXPECT_EQ(texts(view.get(0x8000000000000000ULL)), (std::vector<std::string>{".ad", "div.x"}));
  EXPECT_EQ(texts(view.get(1)), std::vector<std::string>{"#banner"});
  EXPECT_TRUE(view.get(2).empty());
}

TEST(FlatMap, FindsEachKeyAndNothingElse) {
  auto fbb = new_flat_builder();
  CosmeticParts parts;
  // get_or_insert stores an empty list for 30 and returns a reference to it, so the push lands in
  // the stored value.
  parts.hostname_rules.get_or_insert(30, {}).push_back(".c");
  parts.hostname_rules.get_or_insert(10, {}).push_back(".a");
  // For an existing key the default is ignored: 30 keeps its list, which gains ".c2" after ".c",
  // and "dropped" is never stored.
  parts.hostname_rules.get_or_insert(30, {"dropped"}).push_back(".c2");
  parts.hostname_rules.insert(20, {".b"});
  std::vector<uint8_t> storage;
  const fb::CosmeticFilters* c = write_cosmetic(fbb, parts, storage);

  const auto* keys = c->hostname_index();
  EXPECT_EQ(std::vector<uint64_t>(keys->begin(), keys->end()), (std::vector<uint64_t>{10, 20, 30}));
  FlatMapView<uint64_t, Offset<fb::HostnameSpecificRules>> view(keys, c->hostname_values());
  auto found = view.get(30);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(texts((*found)->unhide()), (std::vector<std::string>{".c", ".c2"}));
  EXPECT_EQ(texts((*view.get(10))->unhide()), std::vector<std::string>{".a"});
  // 15 lies between stored keys, 31 above the largest and 0 below the smallest; each must report
  // absent.
  EXPECT_FALSE(view.get(15).has_value());
  EXPECT_FALSE(view.get(31).has_value());
  EXPECT_FALSE(view.get(0).has_value());
}

TEST(FlatMap, EmptyMapAndBrokenBuffer) {
  auto fbb = new_flat_builder();
  CosmeticParts parts;
  std::vector<uint8_t> storage;
  const fb::CosmeticFilters* c = write_cosmetic(fbb, parts, storage);
  // A map finished with no entries still writes its vectors, so views get empty, non-null inputs.
  FlatMapView<uint64_t, Offset<fb::HostnameSpecificRules>> empty(c->hostname_index(),
                                                                 c->hostname_values());
  EXPECT_FALSE(empty.get(1).has_value());
  EXPECT_EQ(c->hostname_hide_index()->size(), 0u);
  EXPECT_EQ(c->hostname_hide_values()->size(), 0u);

  // Two keys but one value: a lookup that lands past the values fails loudly.
  auto fbb2 = new_flat_builder();
  // Keys and values are written by hand with unequal lengths, which the map builder does not
  // produce.
  auto keys = fbb2.CreateVector(std::vector<uint64_t>{1, 2});
  auto values = fbb2.CreateVector(std::vector{fb::CreateHostnameSpecificRules(fbb2)});
  fb::CosmeticFiltersBuilder b(fbb2);
  b.add_hostname_index(keys);
  b.add_hostname_values(values);
  std::vector<uint8_t> storage2;
  const fb::CosmeticFilters* broken = finish_root(fbb2, b.Finish(), storage2);
  FlatMapView<uint64_t, Offset<fb::HostnameSpecificRules>> view(broken->hostname_index(),
                                                                broken->hostname_values());
  EXPECT_TRUE(view.get(1).has_value());
  // Key 2 sits at index 1, past the single value, so the lookup throws std::out_of_range instead
  // of reading beyond the vector.
  EXPECT_THROW(view.get(2), std::out_of_range);
}

TEST(FlatSet, SortedByBytesWithoutDuplicates) {
  auto fbb = new_flat_builder();
  CosmeticParts parts;
  for (const char* s : {"div.b", "\xc3\xa9t\xc3\xa9", "div.a", "[id^=ad]", "div.b", "Z"})
    parts.misc.insert(s);
  std::vector<uint8_t> storage;
  const fb::CosmeticFilters* c = write_cosmetic(fbb, parts, storage);
  // Order is by unsigned bytes: "Z" (0x5a) before "[" (0x5b) before "d", and the UTF-8 lead byte
  // 0xc3 after all ASCII; the second "div.b" is gone.
  EXPECT_EQ(texts(c->misc_generic_selectors()),
            (std::vector<std::string>{"Z", "[id^=ad]", "div.a", "div.b", "\xc3\xa9t\xc3\xa9"}));
}

TEST(HashIndex, SetStoresOnceAndGrowsPastHalfFull) {
  HashSetBuilder set;
  EXPECT_EQ(set.capacity(), 4u);
  set.insert("ad");
  set.insert("ad");
  set.insert("banner");
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set.capacity(), 4u);
  // Three keys in four slots is more than half full, so the table doubles to 8.
  set.insert("popup");
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(set.capacity(), 8u);
  set.insert("");  // free slots are empty texts, so empty keys are never stored
  EXPECT_EQ(set.size(), 3u);

  auto fbb = new_flat_builder();
  CosmeticParts parts;
  for (const char* k : {"ad", "banner", "popup"}) parts.simple_class.insert(k);
  std::vector<uint8_t> storage;
  const fb::CosmeticFilters* c = write_cosmetic(fbb, parts, storage);
  const auto* written = c->simple_class_rules();
  // The written vector is the whole slot array, 3 keys plus 5 empty strings as free slots, so
  // lookups probe it directly.
  ASSERT_EQ(written->size(), 8u);
  size_t free_slots = 0;
  for (const String* s : *written) free_slots += s->size() == 0;
  EXPECT_EQ(free_slots, 5u);
  for (const char* k : {"ad", "banner", "popup"}) {
    // hash_index_find returns a slot index into the written vector, and the text at that slot must
    // be the key looked up.
    auto slot = hash_index_find(written, k);
    ASSERT_TRUE(slot.has_value()) << k;
    EXPECT_EQ(written->Get(flatbuffers::uoffset_t(*slot))->string_view(), k);
  }
  EXPECT_FALSE(hash_index_find(written, "absent").has_value());
  EXPECT_FALSE(hash_index_find(written, "").has_value());
}

TEST(HashIndex, ManyKeysStayFindableAndHalfFree) {
  HashIndexBuilder<int> index = HashIndexBuilder<int>::new_with_capacity(4);
  for (int i = 0; i < 1000; ++i) index.get_or_insert("key" + std::to_string(i), i);
  EXPECT_EQ(index.size(), 1000u);
  // Doubling from 4 keeps at most half the slots full: 1000 keys exceed 512 of 1024, so the table
  // reaches 2048.
  EXPECT_EQ(index.capacity(), 2048u);
  // A repeated get_or_insert returns the stored value and ignores the -1 default.
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(index.get_or_insert("key" + std::to_string(i), -1), i);
  // The slot layout follows the hash and the probing rule.
  const auto key_at = [&](size_t i) { return index.key_at(i); };
  for (size_t slot = 0; slot < index.capacity(); ++slot) {
    if (key_at(slot).empty()) continue;
    // Probing for each occupied key over the final layout must land on the slot it is in, so every
    // key is reachable after all the regrowth.
    ASSERT_EQ(hash_index::find_slot(index.capacity(), key_at(slot), key_at), slot);
    // Values moved with their keys on each growth: the number after "key" must still be the stored
    // value.
    EXPECT_EQ(index.value_at(slot), std::stoi(std::string(key_at(slot).substr(3))));
  }
}

TEST(HashIndex, MapKeepsExistingValuesAndWritesEveryList) {
  HashMapBuilder map;
  map.get_or_insert("ad", {}).push_back(".ad > div");
  // The existing list for "ad" is returned, so "dropped" is ignored and ".ad span" follows ".ad >
  // div".
  map.get_or_insert("ad", {"dropped"}).push_back(".ad span");
  map.get_or_insert("nav", {".nav a"});
  map.get_or_insert("top", {}).push_back(".top");  // third key: the table grows
  EXPECT_EQ(map.capacity(), 8u);

  auto fbb = new_flat_builder();
  CosmeticParts parts;
  parts.complex_class = std::move(map);
  std::vector<uint8_t> storage;
  const fb::CosmeticFilters* c = write_cosmetic(fbb, parts, storage);
  const auto* keys = c->complex_class_rules_index();
  const auto* values = c->complex_class_rules_values();
  // Keys and values are written as two parallel vectors of full capacity, so a slot found among
  // the keys indexes the values.
  ASSERT_EQ(keys->size(), 8u);
  ASSERT_EQ(values->size(), 8u);
  auto lists_of = [&](const char* key) {
    auto slot = hash_index_find(keys, key);
    return slot ? texts(values->Get(flatbuffers::uoffset_t(*slot))->data())
                : std::vector<std::string>{"<absent>"};
  };
  EXPECT_EQ(lists_of("ad"), (std::vector<std::string>{".ad > div", ".ad span"}));
  EXPECT_EQ(lists_of("nav"), std::vector<std::string>{".nav a"});
  EXPECT_EQ(lists_of("top"), std::vector<std::string>{".top"});
  EXPECT_EQ(lists_of("other"), std::vector<std::string>{"<absent>"});
  // Free slots, marked by an empty key, carry an empty list in the values vector.
  for (flatbuffers::uoffset_t i = 0; i < keys->size(); ++i)
    if (keys->Get(i)->size() == 0) {
      EXPECT_EQ(values->Get(i)->data()->size(), 0u);
    }
}

// The finished bytes keep their value when they move to the front of the builder's block:
// a block much larger than the bytes, one the builder outgrew several times, and the limited
// builder of the tests.
TEST(FlatBuilder, ReleasedBufferHoldsTheFinishedBytes) {
  struct Case {
    const char* name;
    flatbuffers::FlatBufferBuilder (*make)();
  };
  // A 4 MiB start leaves the bytes far from the block's front, a 64-byte start forces several
  // reallocations, and the limited test builder gets 1 MiB.
  const Case cases[] = {
      {"large block", [] { return new_flat_builder(size_t(4) << 20); }},
      {"grown block", [] { return new_flat_builder(64); }},
      {"limited", [] { return TESTING_ONLY_new_flat_builder_limited(size_t(1) << 20); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flatbuffers::FlatBufferBuilder fbb = c.make();
    std::vector<Offset<String>> strings;
    for (int i = 0; i < 3000; ++i) strings.push_back(fbb.CreateString("rule-" + std::to_string(i)));
    fbb.Finish(fbb.CreateVector(strings));
    const std::vector<uint8_t> expected(fbb.GetBufferPointer(),
                                        fbb.GetBufferPointer() + fbb.GetSize());

    size_t size = 0;
    // release_finished_buffer consumes the builder and reports the length of the finished bytes
    // through size.
    MallocBlock block = release_finished_buffer(std::move(fbb), size);
    ASSERT_EQ(size, expected.size());
    // FlatBuffers reads scalars and offsets relative to an aligned base, so the block must start
    // on an 8-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block.get()) % 8, 0u);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), block.get()));
    // Reading the last string through GetRoot shows the bytes still work as a buffer, not just
    // that they compare equal.
    const auto* read = flatbuffers::GetRoot<flatbuffers::Vector<Offset<String>>>(block.get());
    EXPECT_EQ(read->Get(2999)->str(), "rule-2999");
  }
}

}  // namespace
}  // namespace sievra
