/*
 * Builds an engine flatbuffer by hand and checks that it reads back as written, field by field.
 * build_sample fills one of eight network lists with two rules, one with every field set and one
 * with none, plus empty cosmetic tables and one source record. RoundTrip verifies the bytes before
 * reading, then checks set values, defaults for absent scalars and null for absent strings and
 * vectors. A second test checks that the builder throws rather than grow its buffer past 2 GiB.
 */
#include "sievra/flatbuffers/engine_generated.h"
#include "sievra/flatbuffers/flat_builder.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace sievra {
namespace {

// An engine table with one list holding two rules: one with every field, one bare.
std::vector<uint8_t> build_sample() {
  auto fbb = new_flat_builder();
  std::vector<flatbuffers::Offset<fb::NetworkFilter>> rules;
  {
    // Vectors and strings are made before NetworkFilterBuilder starts, since a flatbuffers builder
    // cannot create other objects while a table is open.
    auto domains = fbb.CreateVector(std::vector<uint32_t>{0, 2});
    auto patterns = fbb.CreateVectorOfStrings({"ad", "banner"});
    auto option = fbb.CreateString("noopjs:5");
    auto host = fbb.CreateString("ads.example");
    fb::NetworkFilterBuilder b(fbb);
    b.add_mask(0x200007ff);
    b.add_opt_domains(domains);
    b.add_multi_patterns(patterns);
    b.add_modifier_option(option);
    b.add_hostname(host);
    b.add_source_index(3);
    b.add_line_number(7);
    rules.push_back(b.Finish());
  }
  // With no fields added, every getter of this rule returns its schema default or null, which the
  // test checks at the end.
  rules.push_back(fb::NetworkFilterBuilder(fbb).Finish());

  std::vector<flatbuffers::Offset<fb::NetworkFilterList>> lists;
  // The eight lists match the count asserted in RoundTrip; only index 5 gets the rules, and its
  // keys 0 and 42 pair with the two values by position.
  for (int i = 0; i < 8; ++i) {
    std::vector<uint32_t> keys;
    std::vector<flatbuffers::Offset<fb::NetworkFilter>> values;
    // The comma operator lets one if assign both vectors; the other seven lists stay empty.
    if (i == 5) keys = {0, 42}, values = rules;
    auto k = fbb.CreateVector(keys);
    auto v = fbb.CreateVector(values);
    // The list's other two key and value vectors are left empty.
    auto empty_keys = fbb.CreateVector(std::vector<uint32_t>{});
    auto empty_values = fbb.CreateVector(std::vector<flatbuffers::Offset<fb::NetworkFilter>>{});
    lists.push_back(fb::CreateNetworkFilterList(fbb, k, v, empty_keys, empty_values, empty_keys,
                                                empty_values));
  }
  auto network_rules = fbb.CreateVector(lists);
  auto hashes = fbb.CreateVector(std::vector<uint64_t>{11, 22, 33});
  std::vector<flatbuffers::Offset<flatbuffers::String>> no_strings;
  std::vector<flatbuffers::Offset<fb::StringVector>> no_lists;
  std::vector<flatbuffers::Offset<fb::HostnameSpecificRules>> no_rules;
  std::vector<uint64_t> no_hashes;
  // The Direct variant takes pointers to std::vectors and serializes each one; all are empty, so
  // hostname_values reads as size 0.
  auto cosmetic = fb::CreateCosmeticFiltersDirect(
      fbb, &no_strings, &no_strings, &no_strings, &no_strings, &no_lists, &no_strings, &no_lists,
      &no_hashes, &no_strings, &no_hashes, &no_strings, &no_hashes, &no_rules);
  auto title = fbb.CreateString("T");
  fb::SourceInfoBuilder sb(fbb);
  sb.add_title(title);
  sb.add_network_filter_count(2);
  sb.add_parse_error(5);
  auto source = fbb.CreateVector(std::vector{sb.Finish()});
  // The false argument is the debug flag that RoundTrip reads back as false.
  fbb.Finish(fb::CreateEngine(fbb, network_rules, hashes, cosmetic, false, source));
  // The bytes are copied out because the builder owns its buffer and is destroyed on return.
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

TEST(RuleStore, RoundTrip) {
  const std::vector<uint8_t> bytes = build_sample();
  // Verification comes first because GetEngine follows offsets without any checks.
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  ASSERT_TRUE(fb::VerifyEngineBuffer(verifier));

  const fb::Engine* engine = fb::GetEngine(bytes.data());
  ASSERT_EQ(engine->network_rules()->size(), 8u);
  EXPECT_FALSE(engine->debug());
  EXPECT_EQ(engine->unique_domains_hashes()->Get(2), 33u);

  const fb::NetworkFilterList* list = engine->network_rules()->Get(5);
  ASSERT_EQ(list->filter_map_index()->size(), 2u);
  EXPECT_EQ(list->filter_map_index()->Get(1), 42u);
  EXPECT_EQ(engine->network_rules()->Get(0)->filter_map_values()->size(), 0u);

  const fb::NetworkFilter* full = list->filter_map_values()->Get(0);
  EXPECT_EQ(full->mask(), 0x200007ffu);
  ASSERT_NE(full->opt_domains(), nullptr);
  EXPECT_EQ(full->opt_domains()->Get(1), 2u);
  EXPECT_EQ(full->multi_patterns()->Get(1)->string_view(), "banner");
  EXPECT_EQ(full->modifier_option()->string_view(), "noopjs:5");
  EXPECT_EQ(full->hostname()->string_view(), "ads.example");
  EXPECT_EQ(full->source_index(), 3u);
  EXPECT_EQ(full->line_number(), 7u);

  // Absent values read as absent, and the mask and positions as their defaults.
  const fb::NetworkFilter* bare = list->filter_map_values()->Get(1);
  EXPECT_EQ(bare->mask(), 0x20331fffu);
  EXPECT_EQ(bare->source_index(), 0xffffffffu);
  EXPECT_EQ(bare->line_number(), 0xffffffffu);
  EXPECT_EQ(bare->opt_domains(), nullptr);
  EXPECT_EQ(bare->single_pattern(), nullptr);
  EXPECT_EQ(bare->hostname(), nullptr);
  EXPECT_EQ(bare->tag(), nullptr);

  const fb::SourceInfo* info = engine->source_info()->Get(0);
  EXPECT_EQ(info->title()->string_view(), "T");
  EXPECT_EQ(info->homepage(), nullptr);
  EXPECT_EQ(info->network_filter_count(), 2);
  EXPECT_EQ(info->cosmetic_filter_count(), 0);
  EXPECT_EQ(info->parse_error(), 5);
  EXPECT_EQ(info->invalid_lines(), nullptr);
  EXPECT_EQ(engine->cosmetic_filters()->hostname_values()->size(), 0u);
}

TEST(RuleStore, BuilderRefusesToPassTwoGigabytes) {
  auto fbb = new_flat_builder();
  uint8_t* data = nullptr;
  try {
    // 3 << 30 is 3221225472 bytes, past the 2^31 limit, so the call throws before data is set.
    fbb.CreateUninitializedVector(size_t(3) << 30, 1, &data);
    FAIL() << "a 3 GiB vector was accepted";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "cannot grow buffer beyond 2 gigabytes");
  }
}

}  // namespace
}  // namespace sievra
