#include "sievra/network_filter_list.h"
#include "sievra/utils.h"
#include "tests/engine_tools/store_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace sievra {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using sievra::testing::build_engine;
using sievra::testing::key_of;
using sievra::testing::MapKind;
using sievra::testing::stored_entries;
using sievra::testing::stored_lines;

// Rules borrow from their line, so tests keep the lines alive.
NetworkFilter parse_rule(const std::string& line) {
  auto parsed = NetworkFilter::parse(line, false);
  EXPECT_TRUE(std::holds_alternative<NetworkFilter>(parsed)) << line;
  return std::get<NetworkFilter>(std::move(parsed));
}

std::vector<uint64_t> hashes(std::vector<std::string_view> words) {
  std::vector<uint64_t> out;
  for (auto w : words) out.push_back(fast_hash(w));
  return out;
}

TEST(GetTokens, Cases) {
  struct Case {
    std::string line;
    FilterTokens kind;
    std::vector<std::string_view> words;  // hashed in this order
  };
  const Case cases[] = {
      {"-banner-", FilterTokens::Other, {"banner"}},
      {"ad*banner", FilterTokens::Empty, {}},      // each run touches a "*"
      {"/a/b/c.d", FilterTokens::Empty, {}},       // one-byte runs
      {"|ads/banner|", FilterTokens::Other, {"ads", "banner"}},
      {"|ads/banner", FilterTokens::Other, {"ads"}},
      {"/ads/banner|", FilterTokens::Other, {"ads", "banner"}},
      // A run at an unanchored end may be a piece of a longer URL word.
      {"ads/banner", FilterTokens::Empty, {}},
      {"ads|", FilterTokens::Empty, {}},
      {"ads/banner|", FilterTokens::Other, {"banner"}},
      {"||d*wsapp.icu^", FilterTokens::Other, {"icu"}},  // "wsapp" may end "dgwsapp"
      {"||dd.ex*wsapp.icu^", FilterTokens::Other, {"icu", "dd"}},
      {"||ads.a.test^$domain=b.test", FilterTokens::OptDomains, {"b.test"}},
      {"||ads.a.test^$domain=b.test|~c.b.test", FilterTokens::Other, {"ads", "test"}},
      {"||ads.cdn*/pic", FilterTokens::Other, {"ads"}},  // host cut before its last "."
      {"||adscdn*/pic", FilterTokens::Empty, {}},        // and nothing without one
      {"$removeparam=UTM_source", FilterTokens::Other, {"utm", "source"}},
      {"|https://$removeparam=utm_source", FilterTokens::Other, {"utm", "source", "https"}},
      {"|http://$removeparam=utm_source", FilterTokens::Other, {"utm", "source", "http"}},
      {"-banner-$removeparam=x", FilterTokens::Other, {"banner"}},  // value only when nothing else
      // An expression gives no tokens, so the domains are the keys.
      {"/^ads/$domain=a.test|b.test", FilterTokens::OptDomains, {"a.test", "b.test"}},
      {"*$to=a.test", FilterTokens::OptToDomains, {"a.test"}},
      {"*$domain=a.test|~b.a.test", FilterTokens::OptDomains, {"a.test"}},
  };
  TokenBuffer buffer;
  for (const Case& c : cases) {
    NetworkFilter rule = parse_rule(c.line);
    EXPECT_EQ(get_tokens(rule, buffer), c.kind) << c.line;
    std::vector<uint64_t> got(buffer.begin(), buffer.end());
    std::vector<uint64_t> want = hashes(c.words);
    if (c.kind == FilterTokens::OptDomains || c.kind == FilterTokens::OptToDomains) {
      // Domain keys come in the rule's own (hash) order.
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(got, want) << c.line;
  }
}

TEST(GetTokens, CapSharedAcrossCallsLeavesRoomForTheScheme) {
  // A scheme-only pattern is dropped, so the value tokens of removeparam fill the buffer.
  std::string value;
  for (int i = 0; i < 300; ++i) value += "a" + std::to_string(100 + i) + "_";
  value.pop_back();
  const std::string line = "|https://$removeparam=" + value;
  NetworkFilter rule = parse_rule(line);
  TokenBuffer buffer;
  ASSERT_EQ(get_tokens(rule, buffer), FilterTokens::Other);
  ASSERT_EQ(buffer.size(), 256u);
  EXPECT_EQ(buffer[0], fast_hash("a100"));
  EXPECT_EQ(buffer[254], fast_hash("a354"));
  EXPECT_EQ(buffer[255], fast_hash("https"));

  // A pattern that fills the buffer leaves no room for host-name tokens.
  std::string long_pattern = "||host.test/";
  for (int i = 0; i < 300; ++i) long_pattern += "p" + std::to_string(100 + i) + "/";
  NetworkFilter full = parse_rule(long_pattern);
  ASSERT_EQ(get_tokens(full, buffer), FilterTokens::Other);
  EXPECT_EQ(buffer.size(), 255u);
  EXPECT_EQ(std::count(buffer.begin(), buffer.end(), fast_hash("host")), 0);
}

TEST(GetTokens, ManyIncludeDomains) {
  std::string line = "*$domain=";
  for (int i = 0; i < 257; ++i) line += "d" + std::to_string(i) + ".test|";
  line.pop_back();
  NetworkFilter many = parse_rule(line);
  TokenBuffer buffer;
  EXPECT_EQ(get_tokens(many, buffer), FilterTokens::Empty);

  // At 256 they are still the keys; a "to" list is not tried once "domain" is too long.
  const std::string at_limit = line.substr(0, line.rfind('|'));
  EXPECT_EQ(get_tokens(parse_rule(at_limit), buffer), FilterTokens::OptDomains);
  EXPECT_EQ(buffer.size(), 256u);
  EXPECT_EQ(get_tokens(parse_rule(line + ",to=x.test"), buffer), FilterTokens::Empty);

  // Stored under key 0 of the token map, not pooled: it has a domain list.
  const Engine engine = build_engine({line});
  const auto entries = stored_entries(engine, NetworkListId::Filters);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].map, MapKind::Tokens);
  EXPECT_EQ(entries[0].key, 0u);
  EXPECT_EQ(entries[0].rule->opt_domains()->size(), 257u);
}

TEST(TokenSelector, SeedsTiesAndUnseenTokens) {
  TokenSelector selector;
  auto tokens = [](std::vector<std::string_view> words) {
    TokenBuffer b;
    for (auto w : words) b.push_back(fast_hash(w));
    return b;
  };
  EXPECT_EQ(selector.usage(key_of("com")), TokenSelector::kMostCommonSeed);
  EXPECT_EQ(selector.usage(key_of("googleapis")), TokenSelector::kCommonSeed);
  // A common word loses to a less common one, and an unseen token wins at once.
  EXPECT_EQ(selector.select_least_used_token(tokens({"com", "ads"})), fast_hash("ads"));
  EXPECT_EQ(selector.select_least_used_token(tokens({"com", "banner", "zz"})),
            fast_hash("banner"));

  selector.record_usage(key_of("banner"));
  selector.record_usage(key_of("promo"));
  // Equal counts: the first; an unseen token beats both.
  EXPECT_EQ(selector.select_least_used_token(tokens({"promo", "banner"})), fast_hash("promo"));
  EXPECT_EQ(selector.select_least_used_token(tokens({"promo", "banner", "new"})),
            fast_hash("new"));
  selector.record_usage(key_of("promo"));
  EXPECT_EQ(selector.select_least_used_token(tokens({"promo", "banner"})), fast_hash("banner"));

  TokenBuffer zeros;
  zeros.push_back(0);
  EXPECT_EQ(selector.select_least_used_token(zeros), 0u);
}

TEST(Filing, KeysOfStoredRules) {
  const Engine engine = build_engine({
      "||ads.a.test^$domain=b.test\n"
      "||ads.a.test^$domain=b.test|~c.b.test\n"
      "*$domain=b.test|c.test\n"
      "-banner-\n"
      "-banner-$image\n"
      "/ad/banner-$script\n"
      "*$to=a.test\n",
  });
  const auto entries = stored_entries(engine, NetworkListId::Filters);
  auto find = [&](std::string_view line) {
    std::vector<std::pair<MapKind, uint32_t>> where;
    for (const auto& e : entries)
      if (e.raw_line() == line) where.emplace_back(e.map, e.key);
    std::sort(where.begin(), where.end());
    return where;
  };
  using P = std::pair<MapKind, uint32_t>;
  EXPECT_THAT(find("||ads.a.test^$domain=b.test"), ElementsAre(P{MapKind::Domains, key_of("b.test")}));
  // "ads" is a seeded common word, "test" is not.
  EXPECT_THAT(find("||ads.a.test^$domain=b.test|~c.b.test"),
              ElementsAre(P{MapKind::Tokens, key_of("test")}));
  std::vector<P> both = {{MapKind::Domains, key_of("b.test")}, {MapKind::Domains, key_of("c.test")}};
  std::sort(both.begin(), both.end());
  EXPECT_THAT(find("*$domain=b.test|c.test"), ElementsAreArray(both));
  EXPECT_THAT(find("-banner-"), ElementsAre(P{MapKind::Tokens, key_of("banner")}));
  EXPECT_THAT(find("-banner-$image"), ElementsAre(P{MapKind::Tokens, key_of("banner")}));
  // banner has two rules now, the seeded "ad" far more.
  EXPECT_THAT(find("/ad/banner-$script"), ElementsAre(P{MapKind::Tokens, key_of("banner")}));
  EXPECT_THAT(find("*$to=a.test"), ElementsAre(P{MapKind::ToDomains, key_of("a.test")}));
}

TEST(Filing, RoutingTable) {
  struct Case {
    std::string line;
    std::set<NetworkListId> lists;
  };
  using L = NetworkListId;
  const std::vector<Case> cases = {
      {"||a.test^$csp=script-src 'none'", {L::Csp}},
      {"@@||b.test^", {L::Exceptions}},
      {"@@||b.test^$tag=t", {L::Exceptions}},
      {"||c.test^$important", {L::Importants}},
      {"||d.test^$redirect=noop.js", {L::Redirects, L::Filters}},
      {"||e.test^$redirect-rule=noop.js", {L::Redirects}},
      {"||f.test^$redirect=noop.js,important", {L::Redirects, L::Importants}},
      {"||g.test^$removeparam=gclid", {L::RemoveParam}},
      {"@@||h.test^$generichide", {L::GenericHide}},
      {"||i.test^$tag=t", {L::TaggedFiltersAll}},
      {"||j.test^$tag=t,redirect=noop.js", {L::Redirects, L::Filters}},
      {"||k.test^$tag=t,redirect-rule=noop.js", {L::Redirects}},
      {"||l.test^", {L::Filters}},
  };
  std::string text;
  for (const Case& c : cases) text += c.line + "\n";
  const Engine engine = build_engine({text});
  for (const Case& c : cases) {
    std::set<NetworkListId> found;
    for (size_t i = 0; i < kNetworkListCount; ++i) {
      const auto lines = stored_lines(engine, NetworkListId(i));
      const auto n = std::count(lines.begin(), lines.end(), c.line);
      EXPECT_LE(n, 1) << c.line;
      if (n) found.insert(NetworkListId(i));
    }
    EXPECT_EQ(found, c.lists) << c.line;
  }
}

TEST(Filing, BroadAndExcludeOnlyToRulesAreDropped) {
  const Engine engine = build_engine({
      "*$to=com\n"             // a public suffix
      "*$to=~a.test\n"         // exclusions only
      "||x.test^$to=~a.test\n" // exclusions only, but it has host tokens
      "*$to=b.test\n",
  });
  EXPECT_THAT(stored_lines(engine, NetworkListId::Filters),
              ElementsAre("||x.test^$to=~a.test", "*$to=b.test"));
  EXPECT_EQ(engine.root().source_info()->Get(0)->network_filter_count(), 4);
}

TEST(Filing, BadfilterCancelsEveryCopy) {
  const Engine engine = build_engine({
      "||a.test^$redirect=noop.js,important\n"
      "*$domain=a.test|b.test|c.test\n"
      "ad*top\n"
      "ad*side\n"
      "ad*foot\n"
      "||kept.test^\n",
      // The cancelling rules come from another list, after their targets.
      "||a.test^$redirect=noop.js,important,badfilter\n"
      "*$domain=a.test|b.test|c.test,badfilter\n"
      "ad*side$badfilter\n",
  });
  EXPECT_THAT(stored_lines(engine, NetworkListId::Importants), IsEmpty());
  EXPECT_THAT(stored_lines(engine, NetworkListId::Redirects), IsEmpty());
  const auto entries = stored_entries(engine, NetworkListId::Filters);
  ASSERT_EQ(entries.size(), 2u);
  // The pool fused what was left, under key 0.
  EXPECT_EQ(entries[0].key, 0u);
  EXPECT_EQ(entries[0].raw_line(), "ad*top <+> ad*foot");
  EXPECT_THAT(entries[0].patterns(), ElementsAre("ad*top", "ad*foot"));
  EXPECT_EQ(entries[1].raw_line(), "||kept.test^");
}

}  // namespace
}  // namespace sievra
