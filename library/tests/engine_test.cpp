/*
 * Tests the rule store that Engine::new_with_filter_set builds: the per-list source records with
 * and without debug data, the table of unique domains and the positions rules keep into it, the
 * single stored copy of shared texts, the alignment and validity of the finished buffer, and the
 * build stopping at a buffer size limit. Each test builds an engine through build_engine and reads
 * the stored network rules back through stored_entries, both from the store_reader test tools.
 */
#include "sievra/engine.h"
#include "sievra/flatbuffers/flat_builder.h"
#include "sievra/utils.h"
#include "tests/engine_tools/store_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace sievra {
namespace {

using ::testing::ElementsAre;
using sievra::testing::build_engine;
using sievra::testing::stored_entries;

// Unlike the test helper in the cosmetic store test, it has no null check, so callers must pass a
// vector that is present.
std::vector<std::string> texts(const flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>* v) {
  std::vector<std::string> out;
  for (const auto* s : *v) out.push_back(s->str());
  return out;
}

// Whether the root table carries the field at all, not only its value.
bool has_debug_field(const fb::Engine& root) {
  // CheckField reads the vtable, so it tells an absent field from one stored with a default value.
  return reinterpret_cast<const flatbuffers::Table*>(&root)->CheckField(fb::Engine::VT_DEBUG);
}

// Seven lines: title, homepage, one network rule, one cosmetic rule, an empty line, a comment and
// an unparsable rule. The metadata lines, the empty line, the comment and the bad rule make the
// five counted as parse errors.
const std::string kSevenLines = "! Title: T\n! Homepage: H\n||a^\n##.b\n\n!c\nx$bogus\n";

TEST(Engine, ListCountsAndDebugData) {
  // Each check runs with debug data on and off, and SCOPED_TRACE labels failures with the mode.
  for (bool debug : {true, false}) {
    SCOPED_TRACE(debug);
    const Engine engine = build_engine({kSevenLines}, debug);
    const fb::Engine& root = engine.root();
    ASSERT_EQ(root.source_info()->size(), 1u);
    const fb::SourceInfo* info = root.source_info()->Get(0);
    EXPECT_EQ(info->title()->str(), "T");
    EXPECT_EQ(info->homepage()->str(), "H");
    EXPECT_EQ(info->network_filter_count(), 1);
    EXPECT_EQ(info->cosmetic_filter_count(), 1);
    EXPECT_EQ(info->parse_error(), 5);

    const auto entries = stored_entries(engine, NetworkListId::Filters);
    ASSERT_EQ(entries.size(), 1u);
    const fb::NetworkFilter* rule = entries[0].rule;
    EXPECT_EQ(engine.context()->debug(), debug);
    if (debug) {
      EXPECT_THAT(texts(info->invalid_lines()),
                  ElementsAre("! Title: T", "! Homepage: H", "", "!c", "x$bogus"));
      EXPECT_EQ(rule->source_index(), 0u);
      // Line numbers start at 0: "||a^" is the list's third line.
      EXPECT_EQ(rule->line_number(), 2u);
      EXPECT_EQ(rule->raw_line()->str(), "||a^");
      EXPECT_TRUE(has_debug_field(root));
    } else {
      EXPECT_EQ(info->invalid_lines(), nullptr);
      // Without debug data the source index and line number hold the all-ones value instead of a
      // position.
      EXPECT_EQ(rule->source_index(), 0xffffffffu);
      EXPECT_EQ(rule->line_number(), 0xffffffffu);
      EXPECT_EQ(rule->raw_line(), nullptr);
      EXPECT_FALSE(has_debug_field(root));
    }
  }
}

TEST(Engine, InvalidLinesAreKeptUntrimmed) {
  // Lines are split at CRLF; invalid lines are kept with their spaces and tab but without the
  // carriage return.
  const Engine engine = build_engine({"  !x  \r\n\t\r\n||a^\r\n"}, true);
  const fb::SourceInfo* info = engine.root().source_info()->Get(0);
  EXPECT_THAT(texts(info->invalid_lines()), ElementsAre("  !x  ", "\t"));
  EXPECT_EQ(stored_entries(engine, NetworkListId::Filters)[0].rule->line_number(), 2u);
}

TEST(Engine, EmptyFilterSet) {
  const Engine engine = Engine::new_with_filter_set(FilterSet(false));
  const fb::Engine& root = engine.root();
  // An empty set still has eight network lists, each with present but empty maps.
  ASSERT_EQ(root.network_rules()->size(), 8u);
  for (const fb::NetworkFilterList* list : *root.network_rules()) {
    EXPECT_EQ(list->filter_map_index()->size(), 0u);
    EXPECT_EQ(list->filter_map_values()->size(), 0u);
    EXPECT_EQ(list->opt_domains_map_index()->size(), 0u);
    EXPECT_EQ(list->opt_to_domains_map_index()->size(), 0u);
  }
  EXPECT_EQ(root.unique_domains_hashes()->size(), 0u);
  EXPECT_EQ(root.source_info()->size(), 0u);
  EXPECT_EQ(root.cosmetic_filters()->hostname_hide_index()->size(), 0u);
  // Hash sets and maps keep their free slots (empty keys), and hold nothing else.
  const fb::CosmeticFilters& cosmetic = *root.cosmetic_filters();
  for (const auto* keys : {cosmetic.simple_class_rules(), cosmetic.simple_id_rules(),
                           cosmetic.complex_class_rules_index(), cosmetic.complex_id_rules_index()})
    for (const flatbuffers::String* key : *keys) EXPECT_EQ(key->size(), 0u);
  EXPECT_EQ(cosmetic.misc_generic_selectors()->size(), 0u);
  EXPECT_EQ(cosmetic.hostname_inject_script_index()->size(), 0u);
  EXPECT_EQ(cosmetic.hostname_index()->size(), 0u);
  EXPECT_EQ(cosmetic.hostname_values()->size(), 0u);
}

TEST(Engine, SourceRecordsInListOrderEvenWhenEmpty) {
  // An empty list text still gets its own source record, so record i stays list i.
  const Engine engine = build_engine({"! Title: one\n||a^\n", "", "! Title: three\n"}, false);
  const auto* sources = engine.root().source_info();
  ASSERT_EQ(sources->size(), 3u);
  EXPECT_EQ(sources->Get(0)->title()->str(), "one");
  EXPECT_EQ(sources->Get(1)->title(), nullptr);
  EXPECT_EQ(sources->Get(1)->parse_error(), 0);
  EXPECT_EQ(sources->Get(2)->title()->str(), "three");
  // A list made only of a title line counts that line as one parse error.
  EXPECT_EQ(sources->Get(2)->parse_error(), 1);
}

TEST(Engine, BadfilterPairIsCountedAndStoresNothing) {
  // A rule and its $badfilter twin are both counted as network rules, yet neither reaches any of
  // the lists.
  const Engine engine = build_engine({"||a^\n||a^$badfilter\n"}, false);
  EXPECT_EQ(engine.root().source_info()->Get(0)->network_filter_count(), 2);
  for (size_t i = 0; i < kNetworkListCount; ++i)
    EXPECT_TRUE(stored_entries(engine, NetworkListId(i)).empty()) << i;
}

TEST(Engine, UniqueDomainsInOrderOfFirstUse) {
  const Engine engine = build_engine({
      "||x.test^$domain=b.test\n",
      "||y.test^$domain=a.test|b.test,to=c.test\n"
      "||z.test^$domain=~b.test\n",
  });
  const uint64_t a = fast_hash("a.test"), b = fast_hash("b.test"), c = fast_hash("c.test");
  // b first (the first rule); then the second rule's include list in its hash order.
  std::vector<uint64_t> want = {b, a, c};
  const auto* hashes = engine.root().unique_domains_hashes();
  EXPECT_EQ(std::vector<uint64_t>(hashes->begin(), hashes->end()), want);

  const auto& context = *engine.context();
  EXPECT_EQ(context.unique_domain_index(b), 0u);
  EXPECT_EQ(context.unique_domain_index(a), 1u);
  EXPECT_EQ(context.unique_domain_index(c), 2u);
  // A hash no rule names has no position.
  EXPECT_EQ(context.unique_domain_index(fast_hash("d.test")), std::nullopt);

  // Each stored list holds ascending positions.
  for (const auto& e : stored_entries(engine, NetworkListId::Filters)) {
    if (e.raw_line() == "||y.test^$domain=a.test|b.test,to=c.test") {
      // The positions are stored ascending (b at 0, a at 1), not in the a|b order of the rule
      // text.
      EXPECT_THAT(std::vector<uint32_t>(e.rule->opt_domains()->begin(), e.rule->opt_domains()->end()),
                  ElementsAre(0u, 1u));
      EXPECT_EQ(e.rule->opt_to_domains()->Get(0), 2u);
    }
    if (e.raw_line() == "||z.test^$domain=~b.test") {
      // The negated list refers to b's single entry too, not to a separate one.
      EXPECT_EQ(e.rule->opt_not_domains()->Get(0), 0u);
    }
  }
}

// Host names, patterns and options that several rules share, in one list or in several,
// are stored once; texts that only begin alike are not shared.
TEST(Engine, SharedTextsAreStoredOnce) {
  // "ads.test.evil" only begins like "ads.test" and must stay a separate text.
  const Engine engine = build_engine({
      "||ads.test^$script\n/banner/$image\n||ads.test/x^$redirect=noop.js\n",
      "||ads.test^$image\n/banner/$script\n||other.test^$redirect=noop.js\n||ads.test.evil^\n",
  }, false);
  // Each text maps to the set of String pointers found for it; one pointer means one stored copy.
  std::map<std::string, std::set<const void*>> hosts, patterns, options;
  for (size_t i = 0; i < kNetworkListCount; ++i)
    for (const auto& e : stored_entries(engine, NetworkListId(i))) {
      if (const auto* h = e.rule->hostname()) hosts[h->str()].insert(h);
      if (const auto* p = e.rule->single_pattern()) patterns[p->str()].insert(p);
      if (const auto* o = e.rule->modifier_option()) options[o->str()].insert(o);
    }
  EXPECT_THAT(hosts, ::testing::Contains(::testing::Key("ads.test")));
  EXPECT_THAT(hosts, ::testing::Contains(::testing::Key("ads.test.evil")));
  EXPECT_THAT(patterns, ::testing::Contains(::testing::Key("/banner/")));
  EXPECT_THAT(options, ::testing::Contains(::testing::Key("noop.js")));
  for (const auto* texts : {&hosts, &patterns, &options})
    for (const auto& [text, stored] : *texts) EXPECT_EQ(stored.size(), 1u) << text;
}

TEST(Engine, StoreIsAnAlignedCopyOfAValidBuffer) {
  const Engine engine = build_engine({"||a.test^$domain=b.test\n/banner/\n"});
  const VerifiedFlatbufferMemory& memory = engine.context()->memory();
  // The engine's own copy of the buffer starts at a multiple of MIN_ALIGNMENT.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(memory.data()) % MIN_ALIGNMENT, 0u);
  flatbuffers::Verifier verifier(memory.data(), memory.size());
  EXPECT_TRUE(fb::VerifyEngineBuffer(verifier));
  // The context's root is the one read from the stored memory.
  EXPECT_EQ(engine.context()->root(), memory.root());

  // A copy from raw bytes lands aligned too, whatever the source's alignment.
  std::vector<uint8_t> shifted(memory.size() + 1);
  // Copying one byte past the start makes the source deliberately misaligned.
  std::copy(memory.data(), memory.data() + memory.size(), shifted.begin() + 1);
  const auto copy = VerifiedFlatbufferMemory::from_raw_unchecked(
      std::span<const uint8_t>(shifted).subspan(1));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(copy.data()) % MIN_ALIGNMENT, 0u);
  EXPECT_TRUE(std::equal(copy.data(), copy.data() + copy.size(), memory.data()));
}

TEST(Engine, BufferLimitEndsTheBuild) {
  std::string text;
  // 5000 distinct host rules make a store larger than the 64 KiB limit given to the builder below.
  for (int i = 0; i < 5000; ++i) text += "||host" + std::to_string(i) + ".test^\n";
  FilterSet set(false);
  set.add_filter_list(text, {});
  try {
    Engine::new_with_filter_set_internal(
        std::move(set), EngineFlatBuilder(TESTING_ONLY_new_flat_builder_limited(64 * 1024)));
    FAIL() << "the build passed the buffer limit";
  } catch (const std::length_error& e) {
    // The test expects this message even though the limit here is 64 KiB.
    EXPECT_STREQ(e.what(), "cannot grow buffer beyond 2 gigabytes");
  }
}

}  // namespace
}  // namespace sievra
