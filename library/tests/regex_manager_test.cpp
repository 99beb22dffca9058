#include "sievra/regex_manager.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "sievra/filters/network.h"
#include "sievra/network_rule_index.h"

namespace sievra {
namespace {
namespace M = NetworkFilterMask;

struct Patterns {
  explicit Patterns(std::vector<std::string_view> t) : texts(std::move(t)) {}
  std::vector<std::string_view> texts;
  FlatPatterns view() const { return FlatPatterns(texts); }
};

TEST(RegexText, PatternsBecomeExpressions) {
  struct Case {
    std::string_view pattern;
    bool right, left, complete;
    std::string_view expected;
  } cases[] = {
      {"ad^", false, false, false, R"(ad(?:[^\w\d\._%-]|$))"},
      {"a^b", false, false, false, R"(a(?:[^\w\d\._%-])b)"},
      {"/ads/*.js", false, false, false, R"(/ads/.*\.js)"},
      {"x*y", true, true, false, "^x.*y$"},
      {"a|b?(c)[d]{e}+$", false, false, false, R"(a\|b\?\(c\)\[d\]\{e\}\+\$)"},
      {R"(/a\/b\:c/)", false, false, true, "a/b:c"},
      {R"(/a\\/b/)", false, false, true, R"(a\/b)"},  // found left to right, like a search
      {R"(/\:\/\\:/)", false, false, true, R"(:/\:)"},
      {"/", false, false, true, ""},
      {"/x\\d+/", true, true, true, "x\\d+"},  // anchors are the expression's own
  };
  for (const Case& c : cases)
    EXPECT_EQ(pattern_to_regex_text(c.pattern, c.right, c.left, c.complete), c.expected)
        << c.pattern;
}

TEST(RegexText, ExpressionsThatNeverCompileAreKnownBeforehand) {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  struct Case {
    std::string_view expression;
    bool never;     // what regex_never_compiles must answer
    bool compiles;  // what RE2 answers
  } cases[] = {
      {"a(?=b)", true, false},          {"a(?!b)", true, false},
      {"(?<=a)b", true, false},         {"(?<!a)b", true, false},
      {"[]](?=x)", true, false},        {"[^]]x(?!y)", true, false},
      {"[(?=]", false, true},           {R"(\(?=)", false, true},
      {"[[:alpha:](?=]", false, true},  {"(?i)abc(?:d)", false, true},
      {"(?P<n>a)", false, true},        {R"([\](?=])", false, true},
      {"x(?", false, false},  // not valid at all, but known as such only by RE2
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.expression));
    EXPECT_EQ(regex_never_compiles(c.expression), c.never);
    EXPECT_EQ(re2::RE2(std::string(c.expression), options).ok(), c.compiles);
  }
  EXPECT_TRUE(regex_never_compiles(std::string(251, '(')));
}

TEST(RegexText, CompiledExpressionsMatch) {
  struct Case {
    std::vector<std::string_view> patterns;
    uint32_t mask;
    std::string_view text;
    bool expected;
  } cases[] = {
      {{"/ad^"}, M::IS_REGEX, "https://x.com/ad", true},
      {{"/ad^"}, M::IS_REGEX, "https://x.com/ad?x=1", true},
      {{"/ad^"}, M::IS_REGEX, "https://x.com/ads", false},
      {{""}, M::IS_REGEX, "anything", true},
      {{}, M::IS_REGEX, "anything", true},
      {{"/one/*x", "/two/*y"}, M::IS_REGEX, "https://a/two/zy", true},
      {{"/one/*x", "/two/*y"}, M::IS_REGEX, "https://a/three/zy", false},
      // A member that does not compile leaves the others working.
      {{"/(/", "/good/"}, M::IS_COMPLETE_REGEX, "https://a/good", true},
      {{"/(/", "/[/"}, M::IS_COMPLETE_REGEX, "https://a/good", false},
      {{"/(a/"}, M::IS_COMPLETE_REGEX, "https://a/", false},
      // Latin-1 bytes: a UTF-8 pattern matches its own bytes; classes are ASCII.
      {{"/caf\xc3\xa9/"}, M::IS_COMPLETE_REGEX, "https://a/caf\xc3\xa9", true},
      {{"/^\\w+$/"}, M::IS_COMPLETE_REGEX, "caf\xc3\xa9", false},
      {{"/^\\W+$/"}, M::IS_COMPLETE_REGEX, "\xc3\xa9", true},
  };
  for (const Case& c : cases) {
    const Patterns p(c.patterns);
    EXPECT_EQ(regex_matches(make_regexp(c.mask, p.view()), c.text), c.expected)
        << (c.patterns.empty() ? "" : c.patterns[0]) << " on " << c.text;
  }
}

TEST(RegexText, DeepNestingAndHugeExpressionsFailAlone) {
  const std::string deep = "/" + std::string(300, '(') + "a" + std::string(300, ')') + "/";
  const std::string shallow = "/" + std::string(200, '(') + "a" + std::string(200, ')') + "/";
  EXPECT_TRUE(regex_nests_too_deep(std::string(251, '(')));
  EXPECT_FALSE(regex_nests_too_deep("\\(\\(\\(" + std::string(240, '(')));
  EXPECT_FALSE(regex_matches(make_regexp(M::IS_COMPLETE_REGEX, Patterns({deep}).view()), "a"));
  EXPECT_TRUE(regex_matches(make_regexp(M::IS_COMPLETE_REGEX, Patterns({shallow}).view()), "a"));

  // Far over the memory budget on its own; fused with a good member, only it is lost.
  const std::string huge = "/(?:[a-z]{100}){100}x{1000}/";
  EXPECT_TRUE(std::holds_alternative<CompileFailed>(
      make_regexp(M::IS_COMPLETE_REGEX, Patterns({huge}).view())));
  EXPECT_TRUE(regex_matches(make_regexp(M::IS_COMPLETE_REGEX, Patterns({huge, "/ok/"}).view()),
                            "is ok"));
}

// A fused rule answers what its members answer one by one, however many it has (one
// chunk per member, or chunks of many), whatever keys its members get: members with and
// without literal runs, "(?i)" members over an upper-case text, members that share
// trigrams or grams, members that do not compile, runs longer than a gram or holding a
// NUL, texts that hold a member's trigrams or gram but not its runs, and texts of any
// length in any order.
TEST(RegexSet, AnswersAsItsMembersDo) {
  std::vector<std::string> members = {
      "/ad1[0-9]+(x|y)*z/", "/banner\\d{2}\\.gif/", "/(?i)TRACK-ME/", "/[0-9]{4}q/",
      "/^https?:\\/\\/[a-z]{3,}\\.buzz\\//", "/(/", "/a(?=b)/", "/x{1001}/", "/pix|pax/",
      "/zzz\\/(left|right)\\/zzz/", "/trackingpixel\\.gif/", "/popunde/", "/ab\\x00cdef/",
      "/adserver1/", "/adserver1[0-9]z/", "/banner(left|right)skyscraper/", "/ab[0-9]c/",
  };
  for (int i = 0; i < 300; ++i)
    members.push_back("/ad" + std::to_string(i * 37) + "[0-9]+(x|y)*z/");
  std::vector<std::string> texts = {
      "", "https://a.example/ad1234z", "https://a.example/ad1z", "https://a.example/AD1234Z",
      "https://a.example/banner12.gif", "https://a.example/banner1.gif",
      "https://a.example/Track-Me", "https://a.example/12345q", "https://abcd.buzz/x",
      "https://ab.buzz/x", "https://x/pax", "https://x/zzz/left/zzz", "https://x/zzz/up/zzz",
      "https://x/ad37y", "https://x/ad3700xz", "https://x/ad370x1z", "https://x/d37ad0",
      "https://x/" + std::string(1001, 'x'), "https://x/ab",
      // Past 16 KiB, where a large set's slots of the text stop growing with it, with
      // shorter texts after them.
      "https://x/" + std::string(20000, 'b') + "ad1234z", "https://x/" + std::string(20000, 'b'),
      "https://x/trackingpix.gif", "https://x/trackingpixel.gif", "HTTPS://X/TRACKINGPIXEL.GIF",
      "https://x/popunde", "https://x/popund", std::string("https://x/ab\0cdef", 17),
      "https://x/ab cdef", "https://x/adserver19z", "https://x/adserver2", "https://x/ab7c",
      "https://x/bannerupskyscraper", "https://x/bannerrightskyscraper",
  };
  // A long host holding the literals of every member and the "z" they need, with and
  // without a match at its very end.
  std::string host;
  for (int i = 0; i < 300; ++i) host += "ad" + std::to_string(i * 37) + "9";
  texts.push_back("https://" + host + ".com/z");
  texts.push_back("https://" + host + ".com/ad110635xz");
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  for (const size_t count : {size_t(2), size_t(10), RegexSet::kSmallSet, members.size()}) {
    const std::vector<std::string> some(members.begin(), members.begin() + count);
    std::vector<std::string_view> views(some.begin(), some.end());
    const Patterns p(views);
    const CompiledRegex fused = make_regexp(M::IS_COMPLETE_REGEX, p.view());
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RegexSet>>(fused));
    for (const std::string& text : texts) {
      bool any = false;
      for (const std::string& member : some) {
        const std::string expression = pattern_to_regex_text(member, false, false, true);
        re2::RE2 one(expression, options);
        any |= !regex_never_compiles(expression) && one.ok() && re2::RE2::PartialMatch(text, one);
      }
      EXPECT_EQ(regex_matches(fused, text), any) << count << " members, " << text.substr(0, 60);
      // Given the trigrams of the lower-cased text, as a request's keys hold them, the set
      // skips literals the text cannot hold and answers the same.
      std::string lower = text;
      for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      TrigramSet grams;
      grams.add_all(lower);
      EXPECT_EQ(regex_matches(fused, text, &grams), any)
          << count << " members, with trigrams, " << text.substr(0, 60);
    }
  }
}

// The scan must answer as the compiled expression does, for every pattern it takes on.
TEST(PlainPatterns, ScanAgreesWithTheExpression) {
  const std::vector<std::string_view> patterns = {
      "ad^", "^ad", "a^b", "^", "*", "**", "a*", "*a", "a*b", "/ads/*.js", "ads^*^x",
      "a^*", "*^", "^*^", ".com^", "a.b|c", "x?y", "%2f^", "-_.%^", "\xe9^", "a**b^",
  };
  const std::vector<std::string_view> texts = {
      "", "ad", "ad/", "/ad", "xad", "adx", "a/b", "a.b", "a-b", "ab", "a", "/",
      "https://x.com/ads/a.js", "ads/x", "ads//x", "ads/x/y/x", "a.b|c", "x?y", "%2f/",
      "-_.%", "-_.%/", "\xe9", "\xe9:", "aab", "abab/", "a\xff/b",
  };
  size_t compared = 0;
  for (const uint32_t anchors : {0u, M::IS_LEFT_ANCHOR, M::IS_RIGHT_ANCHOR,
                                 M::IS_LEFT_ANCHOR | M::IS_RIGHT_ANCHOR}) {
    const uint32_t mask = M::IS_REGEX | anchors;
    for (std::string_view p : patterns) {
      const Patterns one({p});
      const CompiledRegex regex = make_regexp(mask, one.view());
      for (std::string_view t : texts) {
        const std::optional<bool> scanned = match_plain_patterns(mask, one.view(), t);
        ASSERT_TRUE(scanned) << p;
        EXPECT_EQ(*scanned, regex_matches(regex, t)) << p << " in " << t << " mask " << mask;
        ++compared;
      }
    }
  }
  EXPECT_EQ(compared, 4 * patterns.size() * texts.size());
}

// Random patterns and texts over the bytes that tell the forms apart.
TEST(PlainPatterns, ScanAgreesOnRandomPatterns) {
  std::mt19937 rng(7);
  const std::string pattern_bytes = "ab/.^*-%_|?\xe9";
  const std::string text_bytes = "ab/.-%_:?\xe9";
  auto random_text = [&](const std::string& bytes, size_t max) {
    std::string out(rng() % (max + 1), ' ');
    for (char& c : out) c = bytes[rng() % bytes.size()];
    return out;
  };
  for (int i = 0; i < 3000; ++i) {
    const std::string p = random_text(pattern_bytes, 6);
    const uint32_t mask = M::IS_REGEX | (rng() % 2 ? M::IS_LEFT_ANCHOR : 0) |
                          (rng() % 2 ? M::IS_RIGHT_ANCHOR : 0);
    const Patterns one({p});
    const CompiledRegex regex = make_regexp(mask, one.view());
    for (int j = 0; j < 10; ++j) {
      const std::string t = random_text(text_bytes, 10);
      const std::optional<bool> scanned = match_plain_patterns(mask, one.view(), t);
      if (p.find("^^") != std::string::npos) {
        EXPECT_FALSE(scanned) << p;  // left to the expression
        continue;
      }
      ASSERT_TRUE(scanned) << p;
      EXPECT_EQ(*scanned, regex_matches(regex, t)) << p << " in " << t << " mask " << mask;
    }
  }
}

TEST(PlainPatterns, OtherFormsAreLeftToTheExpression) {
  const Patterns backslash({"a\\d"}), several({"a^", "b\\"}), empty({"x", ""});
  EXPECT_FALSE(match_plain_patterns(M::IS_REGEX, backslash.view(), "a1"));
  EXPECT_FALSE(match_plain_patterns(M::IS_COMPLETE_REGEX, Patterns({"/a/"}).view(), "a"));
  EXPECT_FALSE(match_plain_patterns(M::IS_REGEX, Patterns({"a*b"}).view(), "a\nb"));
  // A set answers yes when a plain member matches, else it needs the expression.
  EXPECT_EQ(match_plain_patterns(M::IS_REGEX, several.view(), "a/"), true);
  EXPECT_FALSE(match_plain_patterns(M::IS_REGEX, several.view(), "b"));
  EXPECT_EQ(match_plain_patterns(M::IS_REGEX, empty.view(), "zzz"), true);
  EXPECT_EQ(match_plain_patterns(M::IS_REGEX, Patterns({"a", "b^"}).view(), "xb"), true);
  EXPECT_EQ(match_plain_patterns(M::IS_REGEX, Patterns({"a", "b^"}).view(), "xbc"), false);
}

struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  RegexManager::Clock clock() {
    return [this] { return now; };
  }
};

TEST(RegexManager, CachesFailuresAndCountsUses) {
  FakeClock t;
  RegexManager manager(t.clock());
  const Patterns bad({"/(/"});
  for (int i = 0; i < 3; ++i) {
    manager.update_time();
    EXPECT_FALSE(manager.matches(M::IS_COMPLETE_REGEX, bad.view(), 7, "("));
  }
  EXPECT_EQ(manager.compile_count(), 1u);
  EXPECT_EQ(manager.use_count(7), 3u);
  // Without a regex bit nothing is compiled and the answer is yes.
  EXPECT_TRUE(manager.matches(0, bad.view(), 8, "x"));
  EXPECT_EQ(manager.use_count(8), 0u);
}

TEST(RegexManager, IdleExpressionsAreDroppedBySweepAndRebuilt) {
  using std::chrono::seconds;
  FakeClock t;
  RegexManager manager(t.clock());
  const Patterns p({"a*b"});
  manager.update_time();
  EXPECT_TRUE(manager.matches(M::IS_REGEX, p.view(), 1, "axb"));
  EXPECT_TRUE(manager.matches(M::IS_REGEX, p.view(), 2, "ab"));

  t.now += seconds(100);  // sweep due, but nothing idle long enough
  manager.update_time();
  EXPECT_TRUE(manager.is_compiled(1));
  EXPECT_TRUE(manager.matches(M::IS_REGEX, p.view(), 2, "ab"));  // key 2 used at t+100

  t.now += seconds(90);  // key 1 idle 190 s, key 2 idle 90 s
  manager.update_time();
  EXPECT_FALSE(manager.is_compiled(1));
  EXPECT_TRUE(manager.is_compiled(2));

  t.now += seconds(10);  // no sweep within 30 s of the last
  manager.update_time();
  EXPECT_TRUE(manager.matches(M::IS_REGEX, p.view(), 1, "axb"));
  EXPECT_TRUE(manager.is_compiled(1));
  EXPECT_EQ(manager.use_count(1), 2u);
  EXPECT_EQ(manager.compile_count(), 3u);

  t.now -= seconds(500);  // a clock going back never counts as idle time
  manager.update_time();
  EXPECT_TRUE(manager.is_compiled(1));
}

// A check reads the clock once, when it first needs an expression, and sweeps then.
TEST(RegexManager, ChecksReadTheClockOnlyWhenAnExpressionIsNeeded) {
  using std::chrono::seconds;
  FakeClock t;
  int reads = 0;
  RegexManager manager([&] {
    ++reads;
    return t.now;
  });
  const Patterns p({"a*b"});
  manager.begin_check();
  EXPECT_TRUE(manager.matches(M::IS_REGEX, p.view(), 1, "axb"));
  reads = 0;

  t.now += seconds(200);
  manager.begin_check();
  EXPECT_TRUE(manager.matches(0, p.view(), 3, "x"));  // no expression: no clock
  EXPECT_EQ(reads, 0);
  EXPECT_TRUE(manager.is_compiled(1));
  EXPECT_TRUE(manager.matches(M::IS_REGEX, p.view(), 2, "ab"));
  EXPECT_FALSE(manager.matches(M::IS_REGEX, p.view(), 2, "ba"));
  EXPECT_EQ(reads, 1);
  EXPECT_FALSE(manager.is_compiled(1));  // idle 200 s, swept at the first need
  EXPECT_TRUE(manager.is_compiled(2));
}

}  // namespace
}  // namespace sievra
