/*
 * Tests how one cosmetic rule line parses into a CosmeticFilter or an error, covering location
 * lists, markers, scriptlets, actions and the JSON form of rules with an action. Each line is
 * parsed twice, with and without keeping the raw line. An accepted rule is compared field by field
 * against the expected host and entity hash lists, mask, selector and action. Further tests cover
 * the generic rule hidden in a rule with only excluded locations, and the JSON of operators other
 * than a CSS selector.
 */
#include "sievra/filters/cosmetic.h"
#include "sievra/utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace sievra {
namespace {

using Error = CosmeticFilterError;
using ActionKind = CosmeticFilterAction::Kind;
// Mask bits of the expected rules; they combine, as in kException | kScriptlet for an excepted
// scriptlet.
constexpr uint8_t kException = CosmeticFilterMask::EXCEPTION;
constexpr uint8_t kScriptlet = CosmeticFilterMask::SCRIPTLET;

// The hash list a rule should carry for these location names (already in page form).
HashList hashes(std::vector<std::string> names) {
  // No names means no constraint and compares as nullopt. Otherwise the hashes are sorted with
  // duplicates kept, so a line naming b.example twice expects three hashes.
  if (names.empty()) return std::nullopt;
  std::vector<uint64_t> out;
  for (const std::string& n : names) out.push_back(fast_hash(n));
  std::sort(out.begin(), out.end());
  return out;
}

// Expected fields of an accepted rule: included and excluded host names, then included and
// excluded entities, which are the names written before ".*". action holds the expected kind and
// argument, and json is compared only when action is set.
struct Accepted {
  std::vector<std::string> hosts, not_hosts, entities, not_entities;
  uint8_t mask = 0;
  std::string selector;
  std::optional<std::pair<ActionKind, std::string>> action = std::nullopt;
  std::string json = {};  // the stored form of a rule with an action
};

// A rule line paired with either the error it must give or the rule it must give.
struct Case {
  std::string line;
  std::variant<Error, Accepted> want;
};

// Excluded locations are refused in an exception marker. Generic exceptions, scriptlets and
// actions are refused when no location is named, and commas alone count as naming none.
TEST(CosmeticFilterParse, EdgeCases) {
  // style pairs a Style action with its text; remove has an empty argument, the same for
  // ":remove()" and "{ remove: true; }".
  const auto style = [](std::string a) { return std::make_pair(ActionKind::Style, a); };
  const auto remove = std::make_pair(ActionKind::Remove, std::string());
  // Some rows turn on small differences. A location list of only "/ads/" is refused, while "/ads/"
  // beside a host is dropped. "## +js(x)" and "##+js(" stay plain selectors, and quoted scriptlet
  // arguments must close and be followed by a comma. Spaces before ":style" stay in the selector,
  // and "{ remove: maybe }" becomes a style action with that text. A quoted or slash-delimited
  // argument to remove-attr or remove-class is refused, and of two action suffixes only the last
  // becomes the action.
  const std::vector<Case> cases = {
      {"example.com##.ad", Accepted{{"example.com"}, {}, {}, {}, 0, ".ad"}},
      {"##.ad", Accepted{{}, {}, {}, {}, 0, ".ad"}},
      {"example.com,~sub.example.com##.ad",
       Accepted{{"example.com"}, {"sub.example.com"}, {}, {}, 0, ".ad"}},
      {"example.*##.ad", Accepted{{}, {}, {"example"}, {}, 0, ".ad"}},
      {"~example.*,a.b##.ad", Accepted{{"a.b"}, {}, {}, {"example"}, 0, ".ad"}},
      {",,example.com,##.ad", Accepted{{"example.com"}, {}, {}, {}, 0, ".ad"}},
      // A list of nothing but commas names no location: the rule is generic.
      {",,##.ad", Accepted{{}, {}, {}, {}, 0, ".ad"}},
      {",#@#.ad", Error::GenericException},
      {",##+js(x)", Error::GenericScriptlet},
      {",##.ad:remove()", Error::GenericAction},
      {"b.example,a.example,b.example##x", Accepted{{"b.example", "a.example", "b.example"},
                                                    {}, {}, {}, 0, "x"}},
      // Host names are compared lower-cased, and non-ASCII ones in their IDNA form.
      {"EXAMPLE.com##.ad", Accepted{{"example.com"}, {}, {}, {}, 0, ".ad"}},
      // ASCII is only lowered, whatever it holds: an "xn--" label in any case, even one
      // that is no valid Punycode.
      {"XN--ZZ.com##.x", Accepted{{"xn--zz.com"}, {}, {}, {}, 0, ".x"}},
      {"xn--zz.com##.x", Accepted{{"xn--zz.com"}, {}, {}, {}, 0, ".x"}},
      {"~Xn--Zz.*,XN--BCHER-KVA.example##.x",
       Accepted{{"xn--bcher-kva.example"}, {}, {}, {"xn--zz"}, 0, ".x"}},
      {"b\xc3\xbc" "cher.example##.ad", Accepted{{"xn--bcher-kva.example"}, {}, {}, {}, 0, ".ad"}},
      {"B\xc3\x9c" "CHER.*##.ad", Accepted{{}, {}, {"xn--bcher-kva"}, {}, 0, ".ad"}},
      {"a\xe2\x80\x8f\xd7\x90.example##.ad", Error::LocationConversion},
      {"\xc2\xad##.ad", Error::LocationConversion},
      // Markers.
      {"#@#.ad", Error::GenericException},
      {"#@?#.ad", Error::GenericException},
      {"example.com#@#.ad", Accepted{{"example.com"}, {}, {}, {}, kException, ".ad"}},
      {"example.com#@?#.ad", Accepted{{"example.com"}, {}, {}, {}, kException, ".ad"}},
      {"example.com,~a.example.com#@#.ad", Error::ExcludedLocationInException},
      {"~a.*#@#.ad", Error::ExcludedLocationInException},
      {"example.com#$#.ad", Error::UnsupportedMarker},
      {"example.com#%#x", Error::UnsupportedMarker},
      {"example.com#@$#x", Error::UnsupportedMarker},
      {"example.com#?@#x", Error::UnsupportedMarker},
      {"example.com#x", Error::UnsupportedMarker},
      {"example.com", Error::NoSharp},
      {"example.com#?#div:has-text(x)",
       Accepted{{"example.com"}, {}, {}, {}, 0, "div:has-text(x)"}},
      // Locations that are not host names.
      {"/ads/##.ad", Error::UnsupportedMarker},
      {"example.com,/ads/##.ad", Accepted{{"example.com"}, {}, {}, {}, 0, ".ad"}},
      {"[$domain=example.com]##.ad", Error::BracketPrefix},
      {"[x]##", Error::BracketPrefix},
      // Scriptlets.
      {"example.com##+js(set-constant, a, 1)",
       Accepted{{"example.com"}, {}, {}, {}, kScriptlet, "set-constant, a, 1"}},
      {"##+js(x)", Error::GenericScriptlet},
      {"example.com##+js()", Accepted{{"example.com"}, {}, {}, {}, kScriptlet, ""}},
      {"example.com##+js(  )", Accepted{{"example.com"}, {}, {}, {}, kScriptlet, "  "}},
      {"example.com#@#+js()", Accepted{{"example.com"}, {}, {}, {}, kException | kScriptlet, ""}},
      {"example.com## +js(x)", Accepted{{"example.com"}, {}, {}, {}, 0, "+js(x)"}},
      {"example.com##+js(a, 'b c')", Accepted{{"example.com"}, {}, {}, {}, kScriptlet, "a, 'b c'"}},
      {"example.com##+js(a, 'b c)", Error::ScriptletArguments},
      {"example.com##+js('abc' x)", Error::ScriptletArguments},
      {"example.com##+js(a, 'it\\'s', x)",
       Accepted{{"example.com"}, {}, {}, {}, kScriptlet, "a, 'it\\'s', x"}},
      {"~example.com##+js(x)", Accepted{{}, {"example.com"}, {}, {}, kScriptlet, "x"}},
      {"example.com##+js(", Accepted{{"example.com"}, {}, {}, {}, 0, "+js("}},
      // Empty selectors and HTML filters.
      {"example.com##", Error::EmptySelector},
      {"example.com##   ", Error::EmptySelector},
      {"example.com##^script", Error::HtmlFilter},
      {"##^script", Error::HtmlFilter},
      // Actions.
      {"example.com##.ad:style(color: red)",
       Accepted{{"example.com"}, {}, {}, {}, 0, ".ad", style("color: red"),
                R"j({"selector":[{"type":"css-selector","arg":".ad"}],"action":{"type":"style","arg":"color: red"}})j"}},
      {"example.com##.ad :style(x)",
       Accepted{{"example.com"}, {}, {}, {}, 0, ".ad ", style("x"),
                R"j({"selector":[{"type":"css-selector","arg":".ad "}],"action":{"type":"style","arg":"x"}})j"}},
      {"example.com##.ad:style(x", Error::BraceSyntax},
      {"##.ad:style(x)", Error::GenericAction},
      {"##.ad:remove()", Error::GenericAction},
      {"example.com##.a:remove-class(b):style(c)",
       Accepted{{"example.com"}, {}, {}, {}, 0, ".a:remove-class(b)", style("c"),
                R"j({"selector":[{"type":"css-selector","arg":".a:remove-class(b)"}],"action":{"type":"style","arg":"c"}})j"}},
      {"example.com##.ad:remove-attr('x')", Error::UnsupportedMarker},
      {"example.com##.ad:remove-attr(\"x\")", Error::UnsupportedMarker},
      {"example.com##.ad:remove-class(/x/)", Error::UnsupportedMarker},
      {"example.com##.ad:remove-attr()",
       Accepted{{"example.com"}, {}, {}, {}, 0, ".ad", std::make_pair(ActionKind::RemoveAttr, ""),
                R"j({"selector":[{"type":"css-selector","arg":".ad"}],"action":{"type":"remove-attr","arg":""}})j"}},
      {"example.com##.ad:remove-class(x)",
       Accepted{{"example.com"}, {}, {}, {}, 0, ".ad", std::make_pair(ActionKind::RemoveClass, "x"),
                R"j({"selector":[{"type":"css-selector","arg":".ad"}],"action":{"type":"remove-class","arg":"x"}})j"}},
      {"example.com##.ad:remove()",
       Accepted{{"example.com"}, {}, {}, {}, 0, ".ad", remove,
                R"j({"selector":[{"type":"css-selector","arg":".ad"}],"action":{"type":"remove"}})j"}},
      {"example.com##:remove()", Accepted{{"example.com"}, {}, {}, {}, 0, "", remove,
                                          R"j({"selector":[{"type":"css-selector","arg":""}],"action":{"type":"remove"}})j"}},
      {"example.com##.ad { remove: true; }",
       Accepted{{"example.com"}, {}, {}, {}, 0, ".ad", remove,
                R"j({"selector":[{"type":"css-selector","arg":".ad"}],"action":{"type":"remove"}})j"}},
      {"example.com##.ad { remove: false }", Error::BraceSyntax},
      {"example.com##{ color: red }", Error::BraceSyntax},
      {"example.com##.ad }", Error::BraceSyntax},
      {"example.com##.ad { remove: maybe }",
       Accepted{{"example.com"}, {}, {}, {}, 0, ".ad", style("remove: maybe"),
                R"j({"selector":[{"type":"css-selector","arg":".ad"}],"action":{"type":"style","arg":"remove: maybe"}})j"}},
      {"example.com##div.ad  {  color: red;  }",
       Accepted{{"example.com"}, {}, {}, {}, 0, "div.ad", style("color: red;"),
                R"j({"selector":[{"type":"css-selector","arg":"div.ad"}],"action":{"type":"style","arg":"color: red;"}})j"}},
      {"##div { x }", Error::GenericAction},
      {"example.com#@#.ad:style(x)",
       Accepted{{"example.com"}, {}, {}, {}, kException, ".ad", style("x"),
                R"j({"selector":[{"type":"css-selector","arg":".ad"}],"action":{"type":"style","arg":"x"}})j"}},
      // JSON escaping: quotes, backslashes, the named controls, other controls, the rest as is.
      {"a.b##[title=\"q\\\\\"]:style(\x01\x08\x09\x0c\x0d\x1f\x7f \xc3\xa9)",
       Accepted{{"a.b"}, {}, {}, {}, 0, "[title=\"q\\\\\"]",
                style("\x01\x08\x09\x0c\x0d\x1f\x7f \xc3\xa9"),
                "{\"selector\":[{\"type\":\"css-selector\",\"arg\":\"[title=\\\"q\\\\\\\\\\\"]\"}],"
                "\"action\":{\"type\":\"style\",\"arg\":\"\\u0001\\b\\t\\f\\r\\u001f\x7f \xc3\xa9\"}}"}},
  };

  // Each line is parsed without and with debug, always with permission 0x05. debug only decides
  // whether raw_line keeps the line, so every other field must agree in both runs. Errors are
  // compared by name, so a mismatch prints readable text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    for (bool debug : {false, true}) {
      auto parsed = CosmeticFilter::parse(c.line, debug, 0x05);
      if (const Error* want_error = std::get_if<Error>(&c.want)) {
        ASSERT_TRUE(std::holds_alternative<Error>(parsed));
        EXPECT_EQ(cosmetic_filter_error_name(std::get<Error>(parsed)),
                  cosmetic_filter_error_name(*want_error));
        continue;
      }
      ASSERT_TRUE(std::holds_alternative<CosmeticFilter>(parsed))
          << cosmetic_filter_error_name(std::get<Error>(parsed));
      const CosmeticFilter& rule = std::get<CosmeticFilter>(parsed);
      const Accepted& want = std::get<Accepted>(c.want);
      EXPECT_EQ(rule.host_hashes, hashes(want.hosts));
      EXPECT_EQ(rule.excluded_host_hashes, hashes(want.not_hosts));
      EXPECT_EQ(rule.entity_hashes, hashes(want.entities));
      EXPECT_EQ(rule.excluded_entity_hashes, hashes(want.not_entities));
      EXPECT_EQ(rule.mask, want.mask);
      // Every accepted line yields exactly one CSS selector operator, and plain_css_selector
      // returns its text even when an action follows it.
      ASSERT_EQ(rule.selector.size(), 1u);
      EXPECT_EQ(rule.selector[0].kind, CosmeticFilterOperator::Kind::CssSelector);
      EXPECT_EQ(rule.plain_css_selector(), want.selector);
      EXPECT_EQ(rule.permission, PermissionMask(0x05));
      EXPECT_EQ(rule.raw_line, debug ? std::optional<std::string>(c.line) : std::nullopt);
      if (want.action) {
        ASSERT_TRUE(rule.action);
        EXPECT_EQ(rule.action->kind, want.action->first);
        EXPECT_EQ(rule.action->arg, want.action->second);
        // The JSON is built from the rule's own selector and action and must match byte for byte,
        // so any change in escaping or key order shows here.
        EXPECT_EQ((ProceduralOrActionFilter{rule.selector, rule.action}.to_json()), want.json);
      } else {
        EXPECT_FALSE(rule.action);
      }
    }
  }
}

// A rule with only excluded locations also yields a generic copy with no location constraint and
// the same selector, while the rule itself stays constrained. No copy is made when the rule names
// an included host or entity, has an action, is a scriptlet, or has no locations at all.
TEST(CosmeticFilterParse, HiddenGenericRule) {
  auto parse = [](std::string_view line) {
    // std::get throws std::bad_variant_access if a line were refused, so every line here must
    // parse.
    return std::get<CosmeticFilter>(CosmeticFilter::parse(line, false, 0));
  };
  const CosmeticFilter excluded = parse("~example.com,~x.*##.ad");
  const std::optional<CosmeticFilter> generic = excluded.hidden_generic_rule();
  ASSERT_TRUE(generic);
  EXPECT_FALSE(generic->has_hostname_constraint());
  EXPECT_EQ(generic->plain_css_selector(), ".ad");
  EXPECT_TRUE(excluded.has_hostname_constraint());

  for (std::string_view line : {"example.com,~a.example.com##.ad", "~example.com##.ad:remove()",
                                "~example.com##+js(x)", "example.*,~a.example.com##.ad",
                                "##.ad", "example.com##.ad"})
    EXPECT_FALSE(parse(line).hidden_generic_rule()) << line;
}

// Without an action, to_json writes only the selector array, each operator with its type name, and
// escapes the quote in the has-text argument.
TEST(CosmeticFilterParse, JsonWithoutActionAndOtherOperators) {
  const ProceduralOrActionFilter plain{{{CosmeticFilterOperator::Kind::CssSelector, "div"},
                                        {CosmeticFilterOperator::Kind::HasText, "a\"b"},
                                        {CosmeticFilterOperator::Kind::Xpath, "//p"}},
                                       std::nullopt};
  EXPECT_EQ(plain.to_json(),
            R"j({"selector":[{"type":"css-selector","arg":"div"},{"type":"has-text","arg":"a\"b"},)j"
            R"j({"type":"xpath","arg":"//p"}]})j");

  // A default rule has no operators, and plain_css_selector throws std::logic_error on it; with a
  // single upward operator it returns an empty optional instead.
  CosmeticFilter broken;
  EXPECT_THROW(broken.plain_css_selector(), std::logic_error);
  broken.selector.push_back({CosmeticFilterOperator::Kind::Upward, "2"});
  EXPECT_FALSE(broken.plain_css_selector());
}

}  // namespace
}  // namespace sievra
