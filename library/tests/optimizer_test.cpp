/*
 * Tests the rule optimizer, both called directly and through an engine's stored lists. The direct
 * tests parse lines into rules with `parse_rules`, pass them to `optimizer::optimize`, and then
 * check four things: which rules were fused, the joined raw line with its " <+> " separator, the
 * member patterns and tag, and the output order by id. The store tests build a whole engine and
 * read back the entries filed under key 0. They check that pooled output comes after the directly
 * filed entries and that removeparam rules are left unfused.
 */
#include "sievra/optimizer.h"
#include "sievra/utils.h"
#include "tests/engine_tools/store_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace sievra {
namespace {

using ::testing::ElementsAre;
using sievra::testing::build_engine;
using sievra::testing::stored_entries;
using sievra::testing::StoredEntry;

// The rules borrow from `lines`, which must outlive them.
std::vector<NetworkFilter> parse_rules(const std::vector<std::string>& lines) {
  std::vector<NetworkFilter> out;
  for (const std::string& line : lines) {
    auto parsed = NetworkFilter::parse(line, true);
    // Streaming `line` names the rule that failed to parse. If parsing fails, the `std::get` below
    // throws `std::bad_variant_access` and ends the test.
    EXPECT_TRUE(std::holds_alternative<NetworkFilter>(parsed)) << line;
    out.push_back(std::get<NetworkFilter>(std::move(parsed)));
  }
  return out;
}

// A Simple pattern gives one text, and AnyOf gives each member text in its stored order. Any other
// kind gives an empty vector.
std::vector<std::string> patterns_of(const NetworkFilter& rule) {
  std::vector<std::string> out;
  if (rule.pattern.kind() == FilterPart::Kind::Simple) out.emplace_back(rule.pattern.text());
  if (rule.pattern.kind() == FilterPart::Kind::AnyOf)
    for (const CowStr& t : rule.pattern.texts()) out.emplace_back(t.view());
  return out;
}

// Six rules become four. The two rules tagged `t` fuse with each other, and the two untagged ones
// fuse with each other. The `$1p` rule and the rule tagged `u` stay alone because their options or
// tag differ.
TEST(Optimizer, FusesOnlyWithinOneMaskAndOneTag) {
  const std::vector<std::string> lines = {
      "@@ad*top$tag=t", "@@ad*side", "@@ad*foot$tag=t", "@@ad*mid",
      "@@ad*first$1p",  // other options: alone
      "@@ad*x$tag=u",   // other tag: alone
  };
  std::vector<NetworkFilter> out = optimizer::optimize(parse_rules(lines));
  ASSERT_EQ(out.size(), 4u);
  std::vector<std::string> raw;
  for (const NetworkFilter& rule : out) raw.emplace_back(rule.raw_line->view());
  std::vector<std::string> want = {"@@ad*top$tag=t <+> @@ad*foot$tag=t",
                                   "@@ad*side <+> @@ad*mid", "@@ad*first$1p", "@@ad*x$tag=u"};
  // Output is ordered by id, not by input, so both sides are sorted before comparing.
  std::sort(raw.begin(), raw.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(raw, want);
  for (const NetworkFilter& rule : out) {
    const std::string_view line = rule.raw_line->view();
    if (line.starts_with("@@ad*top")) {
      EXPECT_THAT(patterns_of(rule), ElementsAre("ad*top", "ad*foot"));
      EXPECT_EQ(rule.tag->view(), "t");
      EXPECT_EQ(rule.id, fast_hash("@@ad*top$tag=t"));  // the first member's
    }
    if (line.starts_with("@@ad*side")) {
      EXPECT_FALSE(rule.tag);
    }
  }
  // Sorted by id.
  EXPECT_TRUE(std::is_sorted(out.begin(), out.end(),
                             [](const auto& a, const auto& b) { return a.id < b.id; }));
}

// `*$image` has an empty pattern, so the fused rule's pattern is empty as well, although it has
// three members.
TEST(Optimizer, EmptyMemberEmptiesTheFusedPattern) {
  const std::vector<std::string> lines = {"ad*top$image", "*$image", "ad*side$image"};
  std::vector<NetworkFilter> rules = parse_rules(lines);
  // Equal masks are a precondition here; without them the rules would never be grouped together.
  ASSERT_EQ(rules[0].mask, rules[1].mask);
  ASSERT_EQ(rules[0].mask, rules[2].mask);
  std::vector<NetworkFilter> out = optimizer::optimize(std::move(rules));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].pattern.is_empty());
  EXPECT_EQ(out[0].raw_line->view(), "ad*top$image <+> *$image <+> ad*side$image");
}

// Host-anchored rules and rules restricted by domain never come out with an AnyOf pattern.
TEST(Optimizer, RulesOutsideTheTestStayAsTheyAre) {
  const std::vector<std::string> lines = {"||a.test^", "||b.test^", "ad*x$domain=c.test",
                                          "ad*y$domain=c.test"};
  std::vector<NetworkFilter> out = optimizer::optimize(parse_rules(lines));
  ASSERT_EQ(out.size(), 4u);
  for (const NetworkFilter& rule : out) EXPECT_NE(rule.pattern.kind(), FilterPart::Kind::AnyOf);
}

TEST(OptimizerInStore, PoolOutputFollowsDirectEntriesSortedById) {
  const std::vector<std::string> pooled = {"ad*x$image", "ad*y$script", "ad*z$font",
                                           "ad*w$media"};
  std::string text = "||a^\n";  // token-less but host-anchored: filed directly under 0
  for (const auto& line : pooled) text += line + "\n";
  text += "ad*v$media\n";  // fuses with ad*w$media
  const Engine engine = build_engine({text});
  std::vector<StoredEntry> zero;
  for (const StoredEntry& e : stored_entries(engine, NetworkListId::Filters))
    if (e.key == 0) zero.push_back(e);
  ASSERT_EQ(zero.size(), 5u);
  EXPECT_EQ(zero[0].raw_line(), "||a^");
  EXPECT_EQ(zero[0].rule->source_index(), 0u);
  EXPECT_EQ(zero[0].rule->line_number(), 0u);

  std::vector<std::pair<uint64_t, std::string>> want = {
      {fast_hash("ad*x$image"), "ad*x$image"},
      {fast_hash("ad*y$script"), "ad*y$script"},
      {fast_hash("ad*z$font"), "ad*z$font"},
      {fast_hash("ad*w$media"), "ad*w$media <+> ad*v$media"}};
  // Sorting the pairs by their hash gives the expected order of the pooled entries after the
  // direct one.
  std::sort(want.begin(), want.end());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(zero[i + 1].raw_line(), want[i].second);
    // Pooled rules lose their place in the lists, even in debug builds.
    EXPECT_EQ(zero[i + 1].rule->source_index(), 0xffffffffu);
    EXPECT_EQ(zero[i + 1].rule->line_number(), 0xffffffffu);
  }
}

// Both removeparam rules are stored separately under key 0 with no multi-patterns. They keep the
// input order, `a` before `b`.
TEST(OptimizerInStore, RemoveparamListIsNeverFused) {
  const Engine engine = build_engine({"*$removeparam=a\n*$removeparam=b\n"});
  const auto entries = stored_entries(engine, NetworkListId::RemoveParam);
  ASSERT_EQ(entries.size(), 2u);
  for (const StoredEntry& e : entries) {
    EXPECT_EQ(e.key, 0u);
    EXPECT_EQ(e.rule->multi_patterns(), nullptr);
  }
  EXPECT_EQ(entries[0].rule->modifier_option()->str(), "a");
  EXPECT_EQ(entries[1].rule->modifier_option()->str(), "b");
}

}  // namespace
}  // namespace sievra
