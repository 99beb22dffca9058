#include "sievra/regex_literals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "packaged_lists.h"
#include "sievra/filters/network.h"
#include "sievra/lists.h"
#include "sievra/regex_manager.h"
#include "sievra/utils_domain.h"

namespace sievra {
namespace {

using Runs = std::vector<std::string>;

// The expression compiled as a complete-regex rule holding it is; null when the rule
// form would change it or it does not compile.
std::optional<CompiledRegex> compile_rule_expression(const std::string& expression) {
  const std::string pattern = "/" + expression + "/";
  if (pattern_to_regex_text(pattern, false, false, true) != expression) return std::nullopt;
  const std::string_view texts[] = {pattern};
  CompiledRegex re = compile_regex(FlatPatterns(texts), false, false, true);
  if (std::holds_alternative<CompileFailed>(re)) return std::nullopt;
  return re;
}

// Every run of the expression in the lower-cased text, checked only where it matches.
// Returns whether it matched.
bool check_sound(const CompiledRegex& re, const std::string& expression, const Runs& runs,
                 const std::string& text) {
  if (!regex_matches(re, text)) return false;
  const std::string lower = ascii_lowercase(text);
  for (const std::string& run : runs)
    EXPECT_NE(lower.find(run), std::string::npos)
        << "expression " << expression << " matches " << text << " without " << run;
  return true;
}

TEST(RegexLiterals, Table) {
  struct Case {
    std::string_view expression;
    Runs expected;
  } cases[] = {
      // Quantifiers: an optional item leaves the run, a required one ends it.
      {"abc*d", {"ab", "d"}},
      {"abc?d", {"ab", "d"}},
      {"abc+d", {"abc", "d"}},
      {"abc{0,2}d", {"ab", "d"}},
      {"abc{00}d", {"ab", "d"}},
      {"abc{2}d", {"abc", "d"}},
      {"abc{1,}d", {"abc", "d"}},
      {"abc*?d", {"ab", "d"}},
      {"abc??d", {"ab", "d"}},
      {"abc+?d", {"abc", "d"}},
      {"abc{2,3}?d", {"abc", "d"}},
      {"abc+*d", {"ab", "d"}},
      // Flag settings stand outside the items: an operator after them applies before.
      {"=(?i)?", {}},
      {"abc(?i)*d", {"ab", "d"}},
      {"abc(?i)(?s)+d", {"abc", "d"}},
      {"ab(cd)(?i)?ef", {"ab", "ef"}},
      {"abc+(?i)*d", {"ab", "d"}},
      {"abc*(?i)+d", {"ab", "d"}},
      // A brace that is no count is a literal brace; the item before it is dropped.
      {"ab{,3}c", {"a", ",3}c"}},
      {"ab{x}", {"a", "x}"}},
      // Classes and the places their end hides.
      {"x[abc]yz", {"x", "yz"}},
      {"x[]a]yz", {"x", "yz"}},
      {"x[^]a]yz", {"x", "yz"}},
      {"x[a\\]b]yz", {"x", "yz"}},
      {"x[[:alpha:]]]yz", {"x", "]yz"}},
      {"x[[:a]yz", {"x", "yz"}},
      {"x[ab", {}},
      // Anchors, dots and class escapes end a run; escaped punctuation is literal.
      {"^ab.cd$", {"ab", "cd"}},
      {"ab\\dcd\\wef\\sgh\\bij\\Bkl\\Amn\\zop\\Cqr", {"ab", "cd", "ef", "gh", "ij", "kl", "mn", "op", "qr"}},
      {"a\\.b\\-c\\?d\\(e\\)f\\[g\\]h\\{i\\}j\\|k\\*l\\+m\\^n\\$o\\\\p", {"a.b-c?d(e)f[g]h{i}j|k*l+m^n$o\\p"}},
      {"a\\.*b", {"a", "b"}},
      {"a}b]c", {"a}b]c"}},
      // Byte escapes: \xHH is its byte; braced, named and octal forms end the run whole.
      {"\\x41Bc", {"abc"}},
      {"\\x41*bc", {"bc"}},
      {"a\\x{41}bc", {"a", "bc"}},
      {"a\\pLbc", {"a", "bc"}},
      {"a\\p{Greek}bc", {"a", "bc"}},
      {"a\\P{Greek}bc", {"a", "bc"}},
      {"a\\101bc", {"a", "bc"}},
      {"a\\nbc", {"a", "bc"}},
      {"a\\x4", {}},
      {"a\\x{41", {}},
      {"a\\Qb|c\\E", {}},
      {"ab\\", {}},
      // Case: runs are lower-cased; folded Latin-1 letters have two cases, so they end runs.
      {"ABc", {"abc"}},
      {"caf\xc3\xa9x", {"caf\xc3\xa9x"}},
      {"(?i)caf\xc3\xa9x", {"caf", "x"}},
      {"caf(?i:\xc3\xa9)\xc3\xa9", {"caf", "\xc3\xa9"}},
      {"\xc3\xa9(?i)\xc3\xa9", {"\xc3\xa9"}},
      {"(?i)a\\xe9b", {"a", "b"}},
      {"(?-i)a\xe9", {"a"}},
      {"(a(?i)b\xe9)\xe9", {"ab", "\xe9"}},
      {"a(?x)b", {}},
      // Groups are read through unless optional or holding a "|".
      {"ab(cd)ef", {"abcdef"}},
      {"ab(?:cd)ef", {"abcdef"}},
      {"ab(?P<n>cd)ef", {"abcdef"}},
      {"ab(?<n>cd)ef", {"abcdef"}},
      {"ab(?Pi)cd", {}},
      {"ab(?P=n)cd", {}},
      {"ab(cd)?ef", {"ab", "ef"}},
      {"ab(cd)*ef", {"ab", "ef"}},
      {"ab(c.d)?ef", {"ab", "ef"}},
      {"ab(cd)+ef", {"abcd", "ef"}},
      {"ab(cd){2}ef", {"abcd", "ef"}},
      {"ab(cd|ce)ef", {"ab", "ef"}},
      {"ab(c(d|e)f)gh", {"abc", "fgh"}},
      {"ab(c(d|e)f)?gh", {"ab", "gh"}},
      {"ab(c.d(e|f)g)h", {"abc", "d", "gh"}},
      {"ab()cd", {"abcd"}},
      {"ab(?i)cd", {"abcd"}},
      {"a(b*)c", {"a", "c"}},
      {"a|b", {}},
      {"ab(c|d)|e", {}},
      {"(ab", {}},
      {"ab)", {}},
      {"", {}},
      {".{100,}", {}},
      // Real rules (after the rule form's "\/" became "/").
      {"(https?://)104\\.154\\..{100,}", {"http", "://104.154."}},
      {"^https?://s3\\.*\\.amazonaws\\.com/[a-f0-9]{45,}/[a-f,0-9]{8,10}$",
       {"http", "://s3", ".amazonaws.com/", "/"}},
      {"^https?://(35|104)\\.(\\d){1,3}\\.(\\d){1,3}\\.(\\d){1,3}/",
       {"http", "://", ".", ".", ".", "/"}},
      {"^https?://.*\\.(club|xyz|top|casa)/", {"http", "://", ".", "/"}},
      {"^https?://[0-9a-z]{8,}\\.xyz/.*", {"http", "://", ".xyz/"}},
      {"/[0-9a-f]{32}/invoke\\.js", {"/", "/invoke.js"}},
      {"^https?://tmx\\.(td|tdbank)\\.com/[a-z0-9]{14,18}\\.js.*", {"http", "://tmx.", ".com/", ".js"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(required_literals(c.expression), c.expected) << c.expression;
  }
}

TEST(RegexLiterals, DeepGroupsYieldNothing) {
  const std::string ok = std::string(60, '(') + "abc" + std::string(60, ')');
  const std::string deep = std::string(100, '(') + "abc" + std::string(100, ')');
  EXPECT_EQ(required_literals(ok), Runs{"abc"});
  EXPECT_EQ(required_literals(deep), Runs{});
}

// Matching texts of the cases above: each must match, and hold the runs.
TEST(RegexLiterals, HoldInMatchingTexts) {
  struct Case {
    std::string expression;
    std::string text;
  } cases[] = {
      {"(https?://)104\\.154\\..{100,}", "http://104.154.1.2/" + std::string(100, 'x')},
      {"^https?://s3\\.*\\.amazonaws\\.com/[a-f0-9]{45,}/[a-f,0-9]{8,10}$",
       "https://s3...amazonaws.com/" + std::string(45, 'a') + "/0,0,0,0,"},
      {"ab{,3}c", "xab{,3}cx"},
      {"x[[:alpha:]]]yz", "xq]yz"},
      {"(?i)caf\xc3\xa9x", "CAF\xe3\xa9X"},
      {"(a(?i)b\xe9)\xe9", "aB\xc9\xe9"},
      {"ab(?i)cd", "abCD"},
      {"=(?i)?", ""},
      {"abc(?i)*d", "abd"},
      {"abc*(?i)+d", "abd"},
      {"ab(cd)(?i)?ef", "abef"},
      {"a\\101bc", "aAbc"},
  };
  for (const Case& c : cases) {
    const std::optional<CompiledRegex> re = compile_rule_expression(c.expression);
    ASSERT_TRUE(re.has_value()) << c.expression;
    EXPECT_TRUE(check_sound(*re, c.expression, required_literals(c.expression), c.text))
        << c.expression << " should match " << c.text;
  }
}

// Random expressions with texts made to match them: wherever the expression matches,
// the text holds every run.
class ExpressionMaker {
 public:
  explicit ExpressionMaker(uint32_t seed) : rng_(seed) {}

  // An expression and a text it is meant to match (not always: anchors, folding and
  // brace literals are sampled loosely, and the check looks at real matches only).
  void make(std::string& expression, std::string& sample) {
    expression.clear();
    sample.clear();
    if (pick(8) == 0) {
      alternation(expression, sample, 0);
    } else {
      sequence(expression, sample, 0);
    }
  }

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  std::mt19937& rng() { return rng_; }

 private:
  void alternation(std::string& e, std::string& s, int depth) {
    const size_t branches = 2 + pick(2);
    const size_t chosen = pick(branches);
    for (size_t b = 0; b < branches; ++b) {
      if (b) e += '|';
      std::string branch;
      sequence(e, branch, depth);
      if (b == chosen) s += branch;
    }
  }

  void sequence(std::string& e, std::string& s, int depth) {
    const size_t items = 1 + pick(6);
    for (size_t k = 0; k < items; ++k) item(e, s, depth);
  }

  void item(std::string& e, std::string& s, int depth) {
    std::string atom_e, atom_s;
    const size_t kind = pick(depth < 3 ? 10 : 8);
    if (kind < 4) {
      literal(atom_e, atom_s);
    } else if (kind == 4) {
      cls(atom_e, atom_s);
    } else if (kind == 5) {
      assertion(atom_e, atom_s);
    } else if (kind == 6) {
      e += flag_setting();
      return;  // an operator after it applies to the item before: see quantify()
    } else if (kind == 7) {
      literal(atom_e, atom_s);
    } else {
      group(atom_e, atom_s, depth + 1);
    }
    quantify(e, s, atom_e, atom_s);
  }

  void literal(std::string& e, std::string& s) {
    struct Lit {
      std::string_view e, s;
    };
    static const Lit lits[] = {
        {"a", "a"},     {"b", "b"},     {"c", "c"},       {"A", "A"},         {"B", "B"},
        {"1", "1"},     {"/", "/"},     {":", ":"},       {"-", "-"},         {"=", "="},
        {"}", "}"},     {"]", "]"},     {"\\.", "."},     {"\\?", "?"},       {"\\(", "("},
        {"\\[", "["},   {"\\{", "{"},   {"\\|", "|"},     {"\\*", "*"},       {"\\\\", "\\"},
        {"\\]", "]"},   {"\\-", "-"},   {"\\x41", "A"},   {"\\x62", "b"},     {"\\xe9", "\xe9"},
        {"\\xC9", "\xc9"}, {"\xe9", "\xe9"}, {"\xc9", "\xc9"}, {"\\x{41}", "A"}, {"\\101", "A"},
        {"\\0", std::string_view("\0", 1)}, {"{,2}", "{,2}"}, {"{x", "{x"},
        {"\\Q\\x41\\E", "\\x41"}, {"\\Qa(\\E", "a("},
    };
    const Lit& l = lits[pick(std::size(lits))];
    e += l.e;
    s += l.s;
  }

  void cls(std::string& e, std::string& s) {
    struct Cls {
      const char* e;
      const char* s;
    };
    static const Cls classes[] = {
        {"[abc]", "b"},   {"[^a]", "c"},  {"[]a]", "]"},       {"[^]a]", "b"},
        {"[a\\]]", "]"},  {"[A-C]", "B"}, {"[[:alpha:]]", "q"}, {"[[:a]", ":"},
        {".", "x"},       {"\\d", "7"},   {"\\w", "_"},        {"\\s", " "},
        {"\\pL", "a"},    {"\\p{Latin}", "a"}, {"\\PN", "a"}, {"\\C", "z"},
    };
    const Cls& c = classes[pick(std::size(classes))];
    e += c.e;
    s += c.s;
  }

  const char* flag_setting() {
    static const char* const flags[] = {"(?i)", "(?-i)", "(?s)", "(?i-s)", "(?U)"};
    return flags[pick(std::size(flags))];
  }

  void assertion(std::string& e, std::string& s) {
    static const char* const kinds[] = {"^", "$", "\\b", "\\B", "\\A", "\\z"};
    e += kinds[pick(std::size(kinds))];
    (void)s;
  }

  void group(std::string& e, std::string& s, int depth) {
    static const char* const opens[] = {"(", "(?:", "(?i:", "(?P<g>", "(?s:"};
    e += opens[pick(std::size(opens))];
    if (pick(3) == 0) {
      alternation(e, s, depth);
    } else {
      sequence(e, s, depth);
    }
    e += ')';
  }

  void quantify(std::string& e, std::string& s, const std::string& atom_e,
                const std::string& atom_s) {
    struct Q {
      const char* text;
      int min, max;
    };
    static const Q qs[] = {
        {"*", 0, 2},   {"+", 1, 3},     {"?", 0, 1},      {"{2}", 2, 2},   {"{0}", 0, 0},
        {"{1,}", 1, 2}, {"{0,2}", 0, 2}, {"{2,3}", 2, 3}, {"*?", 0, 2},     {"+?", 1, 2},
        {"??", 0, 1},  {"{1,2}?", 1, 2}, {"+*", 0, 2},    {"*(?i)+", 0, 2}, {"?(?s){2}", 0, 2},    {"{,2}", 1, 1},  {"{x}", 1, 1},
    };
    e += atom_e;
    if (pick(3) != 0) {
      s += atom_s;
      return;
    }
    const Q& q = qs[pick(std::size(qs))];
    if (pick(4) == 0) e += flag_setting();
    e += q.text;
    const int times = q.min + int(pick(size_t(q.max - q.min + 1)));
    for (int t = 0; t < times; ++t) s += atom_s;
  }

  std::mt19937 rng_;
};

// Flips the case of some letters, ASCII and Latin-1.
std::string flip_cases(std::string text, ExpressionMaker& maker) {
  for (char& ch : text) {
    const unsigned char c = ch;
    if (maker.pick(2) == 0) continue;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c >= 0xc0 && c <= 0xfe && c != 0xd7 && c != 0xf7))
      ch = char(c ^ 0x20);
  }
  return text;
}

TEST(RegexLiterals, SoundOnRandomExpressions) {
  ExpressionMaker maker(20261214);
  static const char kNoise[] = "abcAB1/:.-_=?{}[]()|\\*+ \xe9\xc9";
  auto noise = [&](size_t n) {
    std::string out;
    for (size_t k = 0; k < n; ++k) out += kNoise[maker.pick(sizeof kNoise - 1)];
    return out;
  };
  size_t matched_with_runs = 0;
  std::string expression, sample;
  for (int round = 0; round < 20000; ++round) {
    maker.make(expression, sample);
    const std::optional<CompiledRegex> re = compile_rule_expression(expression);
    const Runs runs = required_literals(expression);
    if (!re) continue;
    std::vector<std::string> texts = {sample, noise(3) + sample + noise(3),
                                      flip_cases(sample, maker)};
    if (!sample.empty()) {
      std::string cut = sample;
      cut.erase(maker.pick(cut.size()), 1);
      texts.push_back(cut);
    }
    for (const std::string& text : texts) {
      if (check_sound(*re, expression, runs, text) && !runs.empty()) ++matched_with_runs;
      if (::testing::Test::HasFailure()) return;  // one counterexample is enough to read
    }
  }
  // The check above only bites on matches that have runs; make sure there were plenty.
  EXPECT_GT(matched_with_runs, 5000u);
}

// Every complete-regex rule of the packaged lists is read without fault, and most of
// them get a run long enough to look up.
TEST(RegexLiterals, PackagedListRules) {
  const std::string lists[] = {
      kAssets + "thirdparties/easylist/easylist.txt",
      kAssets + "thirdparties/easylist/easyprivacy.txt",
      kAssets + "ublock/filters.min.txt",
      kAssets + "ublock/badware.min.txt",
      kAssets + "ublock/privacy.min.txt",
      kAssets + "ublock/unbreak.min.txt",
      kAssets + "ublock/quick-fixes.min.txt",
  };
  size_t rules = 0, with_run = 0;
  for (const std::string& path : lists) {
    const std::string text = read_file(path);
    ListLines lines(text);
    while (auto line = lines.next()) {
      ParseFilterResult result = parse_filter(*line, false, {});
      const auto* rule = std::get_if<NetworkFilter>(&result);
      if (rule == nullptr || !rule->is_complete_regex()) continue;
      const std::string_view pattern = rule->pattern.text();
      if (pattern.size() < 2) continue;
      ++rules;
      const std::string expression =
          pattern_to_regex_text(pattern, rule->is_right_anchor(), rule->is_left_anchor(), true);
      const std::vector<std::string> runs = required_literals(expression);
      if (std::any_of(runs.begin(), runs.end(), [](const auto& r) { return r.size() >= 3; }))
        ++with_run;
    }
  }
  EXPECT_GT(rules, 100u);
  EXPECT_GT(with_run, rules / 2);
}

}  // namespace
}  // namespace sievra
