/*
 * Tests NetworkFilter::parse. For rules it accepts, the checks cover the exact mask, feature bits,
 * host name, pattern and modifier option; for rules it refuses, the error kind. Further tests
 * cover how domain and "to" lists become sorted hash vectors, how get_id ignores badfilter, tags
 * and domain order while feeding the other fields through FxHasher, how the byte_scan helpers
 * match plain loops, and is_valid_param. parse_ok records a failure and returns a default filter,
 * so one refused case does not stop the table loops.
 */
#include "sievra/filters/network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sievra/utils.h"

namespace sievra {
namespace {

namespace M = NetworkFilterMask;
namespace F = NetworkFilterFeaturesMask;
using E = NetworkFilterError;

// Every scheme and party bit but no type bit. A rule naming a positive type such as "x$image" gets
// kBase plus that type.
constexpr uint32_t kBase = M::FROM_ANY_SCHEME | M::FROM_ANY_PARTY;  // 0x31800
// The mask of a rule with no type option. The document type is not included.
constexpr uint32_t kAll = kBase | M::FROM_ALL_TYPES;                // 0x31fff
// Added for a bare host rule ending in "^" ("||ads.example^", "||ads.example^|"), but not for
// "||ads.example" or "||ads.example|".
constexpr uint32_t kDoc = M::FROM_DOCUMENT;

// ADD_FAILURE marks the test failed without returning. The default filter then fails the field
// comparisons of that case, and the remaining cases still run.
NetworkFilter parse_ok(std::string_view line, bool debug = false) {
  auto result = NetworkFilter::parse(line, debug);
  if (auto* error = std::get_if<NetworkFilterError>(&result)) {
    ADD_FAILURE() << "refused: " << line << " (error " << int(*error) << ")";
    return {};
  }
  return std::get<NetworkFilter>(std::move(result));
}

// Turns an optional CowStr into an optional string so EXPECT_EQ can compare and print it.
std::optional<std::string> text_of(const std::optional<CowStr>& s) {
  if (!s) return std::nullopt;
  return std::string(s->view());
}

// One accepted line with its expected parse. The mask is compared exactly, so every bit the rule
// should carry is spelled out.
struct Accepted {
  const char* line;
  uint32_t mask;
  uint8_t features;
  const char* hostname;  // nullptr: absent
  const char* pattern;   // "": no pattern
  const char* option;    // nullptr: absent
};

TEST(NetworkFilterParse, AcceptedRules) {
  // Host names end at the first "/" or "^", which then begins the pattern, and the pattern is
  // lowercased. When a type is negated, the mask is every type but the negated ones, even if
  // positive types are named too ("x$image,~script"). removeparam defaults to document,
  // subdocument and xhr. Only GET and HEAD survive method lists. Each party option clears the
  // other party's bit.
  const Accepted cases[] = {
      // Host anchors and the document type of bare host rules.
      {"||ads.example^", kAll | kDoc | M::IS_HOSTNAME_ANCHOR | M::IS_RIGHT_ANCHOR, 0, "ads.example", "", nullptr},
      {"||ads.example^$script", kBase | M::FROM_SCRIPT | M::IS_HOSTNAME_ANCHOR | M::IS_RIGHT_ANCHOR, 0, "ads.example", "", nullptr},
      {"||ads.example", kAll | M::IS_HOSTNAME_ANCHOR, 0, "ads.example", "", nullptr},
      {"||ads.example|", kAll | M::IS_HOSTNAME_ANCHOR | M::IS_RIGHT_ANCHOR, 0, "ads.example", "", nullptr},
      {"||ads.example^|", kAll | kDoc | M::IS_HOSTNAME_ANCHOR | M::IS_RIGHT_ANCHOR, 0, "ads.example", "", nullptr},
      {"||x^$~image", (kAll & ~M::FROM_IMAGE) | M::IS_HOSTNAME_ANCHOR | M::IS_RIGHT_ANCHOR, 0, "x", "", nullptr},
      {"||x^$document", kBase | kDoc | M::IS_HOSTNAME_ANCHOR | M::IS_RIGHT_ANCHOR, 0, "x", "", nullptr},
      {"||x^$all", kAll | kDoc | M::IS_HOSTNAME_ANCHOR | M::IS_RIGHT_ANCHOR, 0, "x", "", nullptr},
      {"||x^$removeparam=p", kBase | kDoc | M::FROM_SUBDOCUMENT | M::FROM_XMLHTTPREQUEST | M::IS_HOSTNAME_ANCHOR | M::IS_RIGHT_ANCHOR, F::REMOVEPARAM, "x", "", "p"},
      // Host names cut from the pattern.
      {"||ads.example/path^", kAll | M::IS_HOSTNAME_ANCHOR | M::IS_LEFT_ANCHOR | M::IS_REGEX, 0, "ads.example", "/path^", nullptr},
      {"||ads.example/path", kAll | M::IS_HOSTNAME_ANCHOR | M::IS_LEFT_ANCHOR, 0, "ads.example", "/path", nullptr},
      {"||ads.example^foo", kAll | M::IS_HOSTNAME_ANCHOR | M::IS_LEFT_ANCHOR | M::IS_REGEX, 0, "ads.example", "^foo", nullptr},
      {"||ads*.example^", kAll | M::IS_HOSTNAME_ANCHOR | M::IS_HOSTNAME_REGEX | M::IS_REGEX, 0, "ads", ".example^", nullptr},
      {"||ads.example/Banner", kAll | M::IS_HOSTNAME_ANCHOR | M::IS_LEFT_ANCHOR, 0, "ads.example", "/banner", nullptr},
      // Host names through IDNA: ASCII is only lowered, "--" in positions 3-4 is kept.
      {"||ADS.Example^$image", kBase | M::FROM_IMAGE | M::IS_HOSTNAME_ANCHOR | M::IS_RIGHT_ANCHOR, 0, "ads.example", "", nullptr},
      {"||ab--cd.example^$image", kBase | M::FROM_IMAGE | M::IS_HOSTNAME_ANCHOR | M::IS_RIGHT_ANCHOR, 0, "ab--cd.example", "", nullptr},
      {"||xn--bc-uia.example^$image", kBase | M::FROM_IMAGE | M::IS_HOSTNAME_ANCHOR | M::IS_RIGHT_ANCHOR, 0, "xn--bc-uia.example", "", nullptr},
      {"||\xc3\x84" "bc.example^$image", kBase | M::FROM_IMAGE | M::IS_HOSTNAME_ANCHOR | M::IS_RIGHT_ANCHOR, 0, "xn--bc-uia.example", "", nullptr},
      {"||ab--cd.b\xc3\xbc" "cher.example^$image", kBase | M::FROM_IMAGE | M::IS_HOSTNAME_ANCHOR | M::IS_RIGHT_ANCHOR, 0, "ab--cd.xn--bcher-kva.example", "", nullptr},
      {"||b\xc3\xbc" "cher.example/x", kAll | M::IS_HOSTNAME_ANCHOR | M::IS_LEFT_ANCHOR, 0, "xn--bcher-kva.example", "/x", nullptr},
      {"||\xf0\x9f\x98\x80.example^$image", kBase | M::FROM_IMAGE | M::IS_HOSTNAME_ANCHOR | M::IS_RIGHT_ANCHOR, 0, "xn--e28h.example", "", nullptr},
      {"||xn--e28h.example^$image", kBase | M::FROM_IMAGE | M::IS_HOSTNAME_ANCHOR | M::IS_RIGHT_ANCHOR, 0, "xn--e28h.example", "", nullptr},
      // Generic hiding and parameter removal.
      {"@@||x^$generichide", kAll | kDoc | M::IS_EXCEPTION | M::IS_HOSTNAME_ANCHOR | M::IS_RIGHT_ANCHOR, F::GENERIC_HIDE, "x", "", nullptr},
      {"x$removeparam=a", kBase | kDoc | M::FROM_SUBDOCUMENT | M::FROM_XMLHTTPREQUEST, F::REMOVEPARAM, nullptr, "x", "a"},
      {"x$removeparam=p,~image", kBase | kDoc | M::FROM_SUBDOCUMENT | M::FROM_XMLHTTPREQUEST, F::REMOVEPARAM, nullptr, "x", "p"},
      {"x$removeparam=p,script", kBase | M::FROM_SCRIPT, F::REMOVEPARAM, nullptr, "x", "p"},
      {"x$removeparam=utm_source-2", kBase | kDoc | M::FROM_SUBDOCUMENT | M::FROM_XMLHTTPREQUEST, F::REMOVEPARAM, nullptr, "x", "utm_source-2"},
      // Type sets.
      {"x$image,~script", kAll & ~M::FROM_SCRIPT, 0, nullptr, "x", nullptr},
      {"x$~image", kAll & ~M::FROM_IMAGE, 0, nullptr, "x", nullptr},
      {"x$image", kBase | M::FROM_IMAGE, 0, nullptr, "x", nullptr},
      {"x$image,~image", kAll & ~M::FROM_IMAGE, 0, nullptr, "x", nullptr},
      {"x$css,frame,xhr,beacon,object-subrequest", kBase | M::FROM_STYLESHEET | M::FROM_SUBDOCUMENT | M::FROM_XMLHTTPREQUEST | M::FROM_PING | M::FROM_OBJECT, 0, nullptr, "x", nullptr},
      {"x$media,other,websocket,font,doc", kBase | M::FROM_MEDIA | M::FROM_OTHER | M::FROM_WEBSOCKET | M::FROM_FONT | kDoc, 0, nullptr, "x", nullptr},
      {"x$image=ignored", kBase | M::FROM_IMAGE, 0, nullptr, "x", nullptr},
      // Party.
      {"x$3p", kAll & ~M::FIRST_PARTY, 0, nullptr, "x", nullptr},
      {"x$~3p", kAll & ~M::THIRD_PARTY, 0, nullptr, "x", nullptr},
      {"x$third-party", kAll & ~M::FIRST_PARTY, 0, nullptr, "x", nullptr},
      {"x$1p", kAll & ~M::THIRD_PARTY, 0, nullptr, "x", nullptr},
      {"x$~first-party", kAll & ~M::FIRST_PARTY, 0, nullptr, "x", nullptr},
      {"x$1p,3p", kAll & ~M::FROM_ANY_PARTY, 0, nullptr, "x", nullptr},
      // Methods.
      {"x$method=GET|~post", kAll | M::FROM_GET, 0, nullptr, "x", nullptr},
      {"x$method=~post", kAll | M::FROM_GET | M::FROM_HEAD, 0, nullptr, "x", nullptr},
      {"x$method=put|Head", kAll | M::FROM_HEAD, 0, nullptr, "x", nullptr},
      // Option values, features and flags.
      {"x$csp", kAll | kDoc, F::CSP, nullptr, "x", nullptr},
      {"x$csp=script-src 'none'", kAll | kDoc, F::CSP, nullptr, "x", "script-src 'none'"},
      {"x$~csp=a", kAll | kDoc, F::CSP, nullptr, "x", "a"},
      {"x$redirect=noop.js", kAll, F::REDIRECT | F::REDIRECT_BLOCKS, nullptr, "x", "noop.js"},
      {"x$rewrite=abp-resource:blank-js", kAll, F::REDIRECT | F::REDIRECT_BLOCKS, nullptr, "x", "abp-resource:blank-js"},
      {"x$redirect-rule=noop.js:5", kAll, F::REDIRECT, nullptr, "x", "noop.js:5"},
      {"x$badfilter", kAll, F::BADFILTER, nullptr, "x", nullptr},
      {"@@x$important", kAll | M::IS_EXCEPTION | M::IS_IMPORTANT, 0, nullptr, "x", nullptr},
      {"x$tag=", kAll, 0, nullptr, "x", nullptr},
      // Schemes.
      {"|http://", (kAll & ~M::FROM_HTTPS), 0, nullptr, "", nullptr},
      {"|https://", (kAll & ~M::FROM_HTTP), 0, nullptr, "", nullptr},
      {"|http*://", kAll | M::IS_REGEX, 0, nullptr, "", nullptr},
      {"|ws://", kAll & ~M::FROM_ANY_SCHEME, 0, nullptr, "", nullptr},
      {"|ws://*$script", (kBase & ~M::FROM_ANY_SCHEME) | M::FROM_SCRIPT | M::FROM_WEBSOCKET | M::IS_REGEX, 0, nullptr, "", nullptr},
      {"|http://ads", kAll | M::IS_LEFT_ANCHOR, 0, nullptr, "http://ads", nullptr},
      {"http://", kAll, 0, nullptr, "http://", nullptr},
      // Patterns: wildcards, case, anchors, regular expressions.
      {"*ad*", kAll, 0, nullptr, "ad", nullptr},
      {"|*ad", kAll, 0, nullptr, "ad", nullptr},
      {"*", kAll | M::IS_REGEX, 0, nullptr, "", nullptr},
      {"ads^", kAll | M::IS_REGEX, 0, nullptr, "ads^", nullptr},
      {"ADS", kAll, 0, nullptr, "ads", nullptr},
      {"/ad[0-9]/$match-case", kAll | M::MATCH_CASE | M::IS_COMPLETE_REGEX, 0, nullptr, "/ad[0-9]/", nullptr},
      {"/Ad[0-9]+x*/$match-case", kAll | M::MATCH_CASE | M::IS_COMPLETE_REGEX | M::IS_REGEX, 0, nullptr, "/Ad[0-9]+x*/", nullptr},
      {"/Ad/", kAll | M::IS_COMPLETE_REGEX, 0, nullptr, "/ad/", nullptr},
      {"/", kAll, 0, nullptr, "/", nullptr},
      {"|ads|", kAll | M::IS_LEFT_ANCHOR | M::IS_RIGHT_ANCHOR, 0, nullptr, "ads", nullptr},
      {"@@|ads", kAll | M::IS_EXCEPTION | M::IS_LEFT_ANCHOR, 0, nullptr, "ads", nullptr},
      {"$image", kBase | M::FROM_IMAGE, 0, nullptr, "", nullptr},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.line);
    NetworkFilter f = parse_ok(c.line);
    // Prints both masks in hex so the differing bits can be read off.
    EXPECT_EQ(f.mask, c.mask) << std::hex << f.mask << " != " << c.mask;
    EXPECT_EQ(f.features, c.features);
    EXPECT_EQ(text_of(f.hostname), c.hostname ? std::optional<std::string>(c.hostname) : std::nullopt);
    EXPECT_EQ(f.pattern.text(), c.pattern);
    // An empty pattern text must agree with is_empty().
    EXPECT_EQ(f.pattern.is_empty(), std::string_view(c.pattern).empty());
    EXPECT_EQ(text_of(f.modifier_option), c.option ? std::optional<std::string>(c.option) : std::nullopt);
    // Parsing never sets the unused mask bits.
    EXPECT_EQ(f.mask & (M::UNUSED_LOW | M::UNUSED_HIGH), 0u);
  }
}

TEST(NetworkFilterParse, RefusedRules) {
  // Option names are case-sensitive, and empty entries between or after commas are refused. In
  // "/ads$/" the text after "$" is read as options. Negation is refused for options other than
  // types, parties and domains. A method list with neither GET nor HEAD is refused, and so are
  // domain lists holding only regular expressions.
  const std::pair<const char*, NetworkFilterError> cases[] = {
      {"x$foo", E::UnrecognisedOption},
      {"x$Image", E::UnrecognisedOption},
      {"x$", E::UnrecognisedOption},
      {"x$image,,script", E::UnrecognisedOption},
      {"x$image,", E::UnrecognisedOption},
      {"x$=a", E::UnrecognisedOption},
      {"/ads$/", E::UnrecognisedOption},
      {"x$method=put", E::UnrecognisedOption},
      {"x$method=", E::UnrecognisedOption},
      {"x$~badfilter", E::NegatedOption},
      {"x$~important", E::NegatedOption},
      {"x$~match-case", E::NegatedOption},
      {"x$~tag=a", E::NegatedOption},
      {"x$~redirect=a", E::NegatedOption},
      {"x$~rewrite=a", E::NegatedOption},
      {"x$~redirect-rule=a", E::NegatedOption},
      {"x$~removeparam=a", E::NegatedOption},
      {"@@x$~generichide", E::NegatedOption},
      {"@@x$~ghide", E::NegatedOption},
      {"x$~document", E::NegatedOption},
      {"x$~doc", E::NegatedOption},
      {"x$~all", E::NegatedOption},
      {"x$~method=get", E::NegatedOption},
      {"x$redirect", E::EmptyRedirection},
      {"x$rewrite=", E::EmptyRedirection},
      {"x$redirect-rule=", E::EmptyRedirection},
      {"x$removeparam", E::InvalidRemoveparam},
      {"x$removeparam=a b", E::InvalidRemoveparam},
      {"x$removeparam=/^utm_/", E::InvalidRemoveparam},
      {"x$domain=/re/", E::NoSupportedDomains},
      {"x$to=/a/|~/b/", E::NoSupportedDomains},
      {"x$csp=a,script", E::CspWithContentType},
      {"x$~image,csp=a", E::CspWithContentType},
      {"x$all,csp", E::CspWithContentType},
      {"x$redirect=r,removeparam=p", E::MultipleModifierOptions},
      {"x$redirect=a,redirect=b", E::MultipleModifierOptions},
      {"x$csp=a,redirect-rule=b", E::MultipleModifierOptions},
      {"x$match-case", E::MatchCaseWithoutFullRegex},
      {"/ad$match-case", E::MatchCaseWithoutFullRegex},
      {"||ex\xef\xbf\xbd.example^", E::PunycodeError},
      {"||ex\xff.example^", E::PunycodeError},
      {"||xn--zz.example^", E::PunycodeError},
      {"||a.XN--ZZ^", E::PunycodeError},
      {"||x^$generichide", E::GenericHideWithoutException},
      {"@@x$ghide,method=get", E::GenericHideWithMethod},
      {"@@x$removeparam=a", E::RemoveparamWithException},
  };
  for (const auto& [line, error] : cases) {
    auto result = NetworkFilter::parse(line, false);
    auto* got = std::get_if<NetworkFilterError>(&result);
    // ASSERT stops the loop at the first accepted line so *got is never read through null.
    ASSERT_NE(got, nullptr) << line;
    EXPECT_EQ(*got, error) << line;
  }
}

// Expected list values: fast_hash of each name, sorted to match the parser's order. Callers pass
// distinct names, so no deduplication is needed here.
std::vector<uint64_t> hashes(std::vector<std::string_view> names) {
  std::vector<uint64_t> out;
  for (auto name : names) out.push_back(fast_hash(name));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(NetworkFilterParse, DomainListsAreHashedSortedAndDeduplicated) {
  // "B.Example" is lowercased and merged with "b.example", and the "/re/" entry is dropped. No
  // "to" option leaves opt_to_domains empty.
  NetworkFilter f = parse_ok("x$domain=b.example|a.example|~c.example|B.Example|/re/");
  EXPECT_EQ(f.opt_domains, hashes({"a.example", "b.example"}));
  EXPECT_EQ(f.opt_not_domains, hashes({"c.example"}));
  EXPECT_FALSE(f.opt_to_domains);

  // "~" before the option name is meaningless; "from" is "domain".
  EXPECT_EQ(parse_ok("x$~domain=a").opt_domains, parse_ok("x$domain=a").opt_domains);
  EXPECT_EQ(parse_ok("x$from=a").opt_domains, hashes({"a"}));

  // A later option replaces only the lists it has entries for.
  NetworkFilter two = parse_ok("x$domain=a.example|~c.example,domain=b.example");
  EXPECT_EQ(two.opt_domains, hashes({"b.example"}));
  EXPECT_EQ(two.opt_not_domains, hashes({"c.example"}));

  // An empty value is one empty entry.
  EXPECT_EQ(parse_ok("x$domain=").opt_domains, hashes({""}));
}

TEST(NetworkFilterParse, ToListsSplitBroadFromSpecific) {
  // Single-label entries such as "com" are broad and are kept only when no specific entry is
  // present.
  NetworkFilter broad = parse_ok("x$to=com|~a.com");
  EXPECT_EQ(broad.opt_to_domains, hashes({"com"}));
  EXPECT_EQ(broad.opt_not_to_domains, hashes({"a.com"}));
  EXPECT_TRUE(broad.broad_to_domains);
  EXPECT_EQ(broad.mask, kAll | M::HAS_TO_DOMAINS);

  // With a specific entry present, only specific entries remain ("com" and "co.uk" are dropped),
  // and broad_to_domains is false.
  NetworkFilter specific = parse_ok("x$to=com|b.com|co.uk");
  EXPECT_EQ(specific.opt_to_domains, hashes({"b.com"}));
  EXPECT_FALSE(specific.broad_to_domains);

  NetworkFilter excluded = parse_ok("x$to=~a.com");
  EXPECT_FALSE(excluded.opt_to_domains);
  EXPECT_EQ(excluded.opt_not_to_domains, hashes({"a.com"}));
  EXPECT_FALSE(excluded.broad_to_domains);
  // HAS_TO_DOMAINS is set for any "to" option, even one with only negated entries, and never by
  // domain=.
  EXPECT_TRUE(excluded.mask & M::HAS_TO_DOMAINS);

  EXPECT_FALSE(parse_ok("x$domain=a.com").mask & M::HAS_TO_DOMAINS);
}

TEST(NetworkFilterParse, TagIdAndRawLine) {
  // The last tag wins, and raw_line is kept only when debug is true.
  NetworkFilter f = parse_ok("x$tag=one,tag=two", true);
  EXPECT_EQ(text_of(f.tag), "two");
  // The id field is fast_hash of the whole line and differs from get_id().
  EXPECT_EQ(f.id, fast_hash("x$tag=one,tag=two"));
  EXPECT_EQ(text_of(f.raw_line), "x$tag=one,tag=two");
  EXPECT_FALSE(parse_ok("x").raw_line);
  EXPECT_FALSE(parse_ok("x").tag);
}

TEST(NetworkFilterId, IgnoresBadfilterAndTag) {
  const std::pair<const char*, const char*> same[] = {
      {"||ads.example^$script,domain=a.com|~b.com", "||ads.example^$script,domain=a.com|~b.com,badfilter"},
      {"/banner/*$image,redirect=1x1.gif", "/banner/*$image,redirect=1x1.gif,badfilter"},
      {"x$tag=a", "x$tag=b"},
      {"x", "x$tag=b"},
      {"x$domain=a.com|b.com", "x$domain=b.com|a.com|a.com"},
  };
  // Adding badfilter, changing or adding a tag, reordering domains or repeating a domain leaves
  // get_id unchanged.
  for (const auto& [a, b] : same) EXPECT_EQ(parse_ok(a).get_id(), parse_ok(b).get_id()) << a << " / " << b;
}

TEST(NetworkFilterId, ChangesWithEveryPartOfTheRule) {
  const char* rules[] = {
      "x",
      "y",
      "@@x",
      "x$image",
      "x$redirect=a",
      "x$redirect=b",
      "x$redirect-rule=a",
      "x$removeparam=a",
      "x$csp=a",
      "x$domain=a.com",
      "x$domain=~a.com",
      "x$to=a.com",
      "x$to=~a.com",
      "||a.com^",
      "||b.com^",
      "||a.com/x",
      "x$important",
  };
  std::vector<uint64_t> ids;
  for (const char* rule : rules) ids.push_back(parse_ok(rule).get_id());
  std::sort(ids.begin(), ids.end());
  // After sorting, std::unique returns end only if no two ids are equal.
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

TEST(NetworkFilterId, FeedsTheFieldsInOrder) {
  // mask, features without badfilter, option value, pattern, host name; each text as
  // its length and then its folded bytes.
  NetworkFilter f = parse_ok("||a.example/p$redirect=r,badfilter");
  constexpr uint64_t K = FxHasher::kMultiplier;
  uint64_t h = 0;
  // FxHasher-style step: add the word, then multiply by the constant, starting from zero.
  auto add = [&](uint64_t w) { h = (h + w) * K; };
  add(f.mask);
  add(F::REDIRECT | F::REDIRECT_BLOCKS);
  // Each text is fed as its byte count (1 for "r", 2 for "/p", 9 for "a.example") and then its
  // hash.
  add(1);
  add(fx_hash_bytes("r"));
  add(2);
  add(fx_hash_bytes("/p"));
  add(9);
  add(fx_hash_bytes("a.example"));
  // The final id is the state rotated left by 26 bits.
  EXPECT_EQ(f.get_id(), (h << 26) | (h >> 38));
}

// The word-at-a-time scans against plain byte loops: every length up to five words (two
// blocks of sixteen bytes and a tail for the scans that take sixteen at a time),
// the byte of interest at every position, alone and after others of its kind, and the
// bytes next to the ranges (a capital's neighbours, bytes that are capitals but for
// their high bit).
TEST(ByteScan, AgreesWithByteLoops) {
  // '@' and '[' sit right next to 'A' and 'Z'. 'a' is the lowercase form, and '\0' is a zero byte.
  const char kProbes[] = {'*', '^', '/', 'A', 'Z', '@', '[', 'a', char(0xC1), char(0x80),
                          char(0xFF), '\0'};
  for (size_t len = 0; len <= 40; ++len) {
    for (size_t at = 0; at <= len; ++at) {
      for (char probe : kProbes) {
        // A second byte three positions after the probe checks that an earlier match is not
        // overwritten or missed.
        for (char second : {'x', '*', 'Q', char(0xE9)}) {
          std::string text(len, 'x');
          if (at < len) text[at] = probe;
          if (at + 3 < len) text[at + 3] = second;
          SCOPED_TRACE(testing::Message() << "len " << len << " at " << at << " probe "
                                          << int(probe) << " second " << int(second));
          const std::string_view v = text;
          const size_t first = byte_scan::find_first_of<'/', '^', '*'>(v);
          // find_first_of returns the length when nothing is found, while std::string_view gives
          // npos, hence the min.
          EXPECT_EQ(first, std::min(v.find_first_of("/^*"), v.size()));
          // check_is_regex holds exactly when '*' or '^' occurs; '/' does not count.
          EXPECT_EQ(check_is_regex(v), v.find_first_of("*^") != std::string_view::npos);
          auto capital = [](char c) { return c >= 'A' && c <= 'Z'; };
          EXPECT_EQ(byte_scan::has_capital(v), std::any_of(v.begin(), v.end(), capital));
          // With the flag set, any byte of 0x80 or above counts as a capital too.
          EXPECT_EQ(byte_scan::has_capital(v, true),
                    std::any_of(v.begin(), v.end(), [&](char c) {
                      return capital(c) || static_cast<unsigned char>(c) >= 0x80;
                    }));
        }
      }
    }
  }
}

TEST(NetworkFilterOptions, ValidParam) {
  // Letters, digits, '-' and '_' are accepted. Empty text, spaces, control bytes and non-ASCII
  // bytes are refused, which matches removeparam refusing "a b" and "/^utm_/".
  EXPECT_TRUE(is_valid_param("utm_source"));
  EXPECT_TRUE(is_valid_param("a-B_9"));
  EXPECT_FALSE(is_valid_param(""));
  EXPECT_FALSE(is_valid_param("a b"));
  EXPECT_FALSE(is_valid_param("a\n"));
  EXPECT_FALSE(is_valid_param("\xc3\xa4"));
}

}  // namespace
}  // namespace sievra
