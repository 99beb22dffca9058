/*
 * Tests the blocker's network check on tiny rule sets, with one fresh engine per case: blocking,
 * important rules and exceptions, the choice among redirect rules, and the query rewriting of
 * removeparam. The run helper checks each request through both check and check_with and needs the
 * same answer from each. Separate tests cover the parsing of redirect values, apply_removeparam
 * called on its own, and a check started again from inside its own resource lookup.
 */
#include "sievra/blocker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sievra/utils.h"
#include "tests/engine_tools/store_reader.h"

namespace sievra {
namespace {

using sievra::testing::build_engine;

struct Outcome {
  bool block, important, exception;
  std::optional<std::string> redirect;
  std::optional<LargeString> stripped;
};

Outcome run(std::string_view rules, std::string_view url, std::string_view type = "xmlhttprequest") {
  Engine engine = build_engine({std::string(rules)});
  Blocker& blocker = engine.blocker();
  auto request = Request::new_(url, "https://page.org/", type, "GET");
  EXPECT_TRUE(request) << url;
  const RedirectLookup resources = [](std::string_view name) {
    return std::optional<std::string>("data:" + std::string(name));
  };
  const BlockerResult r = blocker.check(*request, resources);
  EXPECT_EQ(r.redirect_data_url.has_value(), r.redirect_name.has_value());
  // A lookup lent for the call answers alike.
  const BlockerResult lent = blocker.check_with(*request, resources);
  EXPECT_EQ(lent.should_block(), r.should_block()) << url;
  EXPECT_EQ(lent.redirect_data_url, r.redirect_data_url) << url;
  EXPECT_EQ(lent.stripped_url, r.stripped_url) << url;
  return {r.should_block(), r.is_important, r.exception_rule.has_value(), r.redirect_name,
          r.stripped_url};
}

// An important block stands over a matching exception and reports no exception rule; an ordinary
// block gives way to it.
TEST(BlockerCheck, BlockImportantAndException) {
  struct Case {
    std::string_view rules, url;
    bool block, important, exception;
  } cases[] = {
      {"||ads.com^", "https://ads.com/a.js", true, false, false},
      {"||ads.com^\n@@||ads.com/a.js", "https://ads.com/a.js", false, false, true},
      {"||ads.com^$important\n@@||ads.com/a.js", "https://ads.com/a.js", true, true, false},
      // No block: no exception is looked for.
      {"@@||ads.com/a.js", "https://ads.com/a.js", false, false, false},
      // Tagged rules need an enabled tag, and the library enables none.
      {"||ads.com^$tag=t", "https://ads.com/a.js", false, false, false},
      {"||ads.com^", "ftp://ads.com/a.js", false, false, false},
  };
  for (const Case& c : cases) {
    const Outcome o = run(c.rules, c.url);
    EXPECT_EQ(o.block, c.block) << c.rules;
    EXPECT_EQ(o.important, c.important) << c.rules;
    EXPECT_EQ(o.exception, c.exception) << c.rules;
  }
}

TEST(BlockerCheck, RedirectChoice) {
  struct Case {
    std::string_view rules;
    std::optional<std::string> redirect;
  } cases[] = {
      {"/x$redirect-rule=a:5\n/x$redirect-rule=b:7", "b"},
      {"/x$redirect-rule=b:7\n/x$redirect-rule=a:5", "b"},
      {"/x$redirect-rule=a:5\n/x$redirect-rule=b:5", "a"},
      {"/x$redirect-rule=a:-1\n/x$redirect-rule=b", "b"},
      {"/x$redirect-rule=a:b:3\n/x$redirect-rule=c:2", "a:b"},
      {"/x$redirect-rule=a:\n/x$redirect-rule=c:-1", "a:"},
      {"/x$redirect-rule=a:+\n", "a:+"},
      {"/x$redirect-rule=a:99999999999\n/x$redirect-rule=c:-5", "a:99999999999"},
      {"/x$redirect-rule=a\n@@/x$redirect-rule=a", std::nullopt},
      {"/x$redirect-rule=a:5\n@@/x$redirect-rule=a", "a"},
      {"/x$redirect-rule=a:5\n/x$redirect-rule=b\n@@/x$redirect-rule=a:5", "b"},
      // Also with an important block and without any block.
      {"/x$important\n/x$redirect-rule=a", "a"},
  };
  // Priority is the integer after the last colon, and the highest wins whatever the order, with a
  // tie kept by the earlier rule. A tail that is no integer in range leaves the whole value as the
  // name with priority 0, so "a:" beats "c:-1". An exception cancels only the same full value:
  // "@@...=a" leaves "a:5" in force.
  for (const Case& c : cases) EXPECT_EQ(run(c.rules, "https://a.com/x").redirect, c.redirect) << c.rules;

  // A sign "+" or "-0" parses, and 2147483647 is the top value. 2147483648, "1x" and "+-1" fall
  // back to the whole text with priority 0.
  const auto expected = std::vector<std::pair<std::string_view, RedirectChoice>>{
      {"n:+12", {"n", 12}}, {"n:-0", {"n", 0}}, {"n:2147483647", {"n", 2147483647}},
      {"n:2147483648", {"n:2147483648", 0}}, {"n:1x", {"n:1x", 0}}, {"n:+-1", {"n:+-1", 0}}};
  for (const auto& [value, choice] : expected) {
    EXPECT_EQ(parse_redirect_value(value).name, choice.name) << value;
    EXPECT_EQ(parse_redirect_value(value).priority, choice.priority) << value;
  }
}

// The second field of a CheckResult is the parameter name. An empty optional means nothing
// changed, so a bare "b" or "b=" stays. Removed pieces take their "&" with them and empty pieces
// remain; a query that joins to nothing drops its "?", while "?&&b=1" becomes "?&".
TEST(BlockerCheck, RemoveparamJoins) {
  const std::vector<CheckResult> remove_b{{0, "b", std::nullopt}};
  const std::vector<CheckResult> remove_ab{{0, "a", std::nullopt}, {0, "b", std::nullopt}};
  struct Case {
    std::string_view url;
    const std::vector<CheckResult>* removals;
    std::optional<LargeString> expected;
  } cases[] = {
      {"https://x.com/p?a=1&b=2&c#f", &remove_b, "https://x.com/p?a=1&c#f"},
      {"https://x.com/p?a=1&b=2&c#f", &remove_ab, "https://x.com/p?c#f"},
      {"https://x.com/p?a=1&b=2#f", &remove_ab, "https://x.com/p#f"},
      {"https://x.com/p?b&b=&c", &remove_b, std::nullopt},
      {"https://x.com/p?b=1&&b=2&B=3", &remove_b, "https://x.com/p?&B=3"},
      {"https://x.com/p?a=1&b=x=y", &remove_b, "https://x.com/p?a=1"},
      {"https://x.com/p", &remove_b, std::nullopt},
      // A "?" in the fragment starts no query.
      {"https://x.com/p#f?b=1", &remove_b, std::nullopt},
      {"https://x.com/p?a=1#f?b=1", &remove_b, std::nullopt},
      // Only empty pieces left: no query at all, or one of "&" alone.
      {"https://x.com/p?&b=1#f", &remove_b, "https://x.com/p#f"},
      {"https://x.com/p?&&b=1", &remove_b, "https://x.com/p?&"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Blocker::apply_removeparam(c.url, *c.removals), c.expected) << c.url;
  // A URL of megabytes, in each part.
  const std::string host(size_t(2) << 20, 'h'), value(size_t(2) << 20, 'v');
  EXPECT_EQ(Blocker::apply_removeparam("https://" + host + "/p?a=1&b=2#f", remove_b),
            LargeString("https://" + host + "/p?a=1#f"));
  EXPECT_EQ(Blocker::apply_removeparam("https://x.com/p?a=" + value + "&b=2#" + value, remove_b),
            LargeString("https://x.com/p?a=" + value + "#" + value));
}

TEST(BlockerCheck, RemoveparamInTheCheck) {
  const std::string rules = "$removeparam=utm\n";
  EXPECT_EQ(run(rules, "https://a.com/x?utm=1&k=2").stripped, "https://a.com/x?k=2");
  // Only when no important rule blocked.
  EXPECT_EQ(run(rules + "/x$important", "https://a.com/x?utm=1").stripped, std::nullopt);
  // A block undone by an exception still lets the rewrite run, and removing the only parameter
  // drops the "?".
  EXPECT_EQ(run(rules + "/x\n@@/x", "https://a.com/x?utm=1").stripped, "https://a.com/x");
}

// The inner check, run from the lookup, answers with no block while the outer one still blocks. A
// later check blocks again.
TEST(BlockerCheck, OverlappingCheckIsRefused) {
  Engine engine = build_engine({"/x$redirect=r\n"});
  Blocker& blocker = engine.blocker();
  const Request request = *Request::new_("https://a.com/x", "", "script", "GET");
  // A check re-entered from the resource lookup finds the cache held.
  std::optional<BlockerResult> inner;
  const RedirectLookup reenter = [&](std::string_view) {
    inner = blocker.check(request);
    return std::optional<std::string>();
  };
  EXPECT_TRUE(blocker.check(request, reenter).should_block());
  ASSERT_TRUE(inner);
  EXPECT_FALSE(inner->should_block());
  EXPECT_TRUE(blocker.check(request).should_block());
}

}  // namespace
}  // namespace sievra
