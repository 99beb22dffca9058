#include "sievra/page_scripts.h"

#include "sievra/engine.h"
#include "sievra/utils_base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace sievra {
namespace {

constexpr std::string_view kRule = "{display:none!important}\n";
constexpr std::string_view kAdd =
    ");document.adoptedStyleSheets=[...document.adoptedStyleSheets,s];}catch(e){}\n";
constexpr std::string_view kReplace = ");document.adoptedStyleSheets=[s];}catch(e){}\n";
constexpr std::string_view kSheet = "try{const s=new CSSStyleSheet();s.replaceSync(";

std::string rules(std::vector<std::string> sorted_selectors) {
  std::string out;
  for (const std::string& s : sorted_selectors) out += s + std::string(kRule);
  return out;
}

// A host script by hand: the guard around BODY, where BODY is already written out.
std::string guarded(std::string_view quoted_host, std::string_view body) {
  return "(()=>{if(location.hostname!==" + std::string(quoted_host) + ")return;\n" +
         std::string(body) + "\n})();";
}
std::string add_sheet(std::string_view literal) {
  return std::string(kSheet) + std::string(literal) + std::string(kAdd);
}
std::string replace_sheets(std::string_view literal) {
  return std::string(kSheet) + std::string(literal) + std::string(kReplace);
}

TEST(CssRules, ByteOrderAndShape) {
  struct Case {
    std::vector<std::string_view> in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"div.ad"}, "div.ad{display:none!important}\n"},
      {{"b", "a"}, rules({"a", "b"})},
      // A prefix first; upper case before lower case; bytes above 0x7f after ASCII.
      {{"ab", "a", "\xc3\xa9", "z", "Z"}, rules({"Z", "a", "ab", "z", "\xc3\xa9"})},
      // Never escaped as CSS: braces, quotes and line feeds go through as they are.
      {{"a[title=\"}\"]", "x\ny"}, rules({"a[title=\"}\"]", "x\ny"})},
  };
  for (const Case& c : cases) EXPECT_EQ(css_rules(c.in), c.want);
}

// Around the size where the sort changes method the order is the same byte order.
TEST(CssRules, SameOrderAtEverySize) {
  std::mt19937 random(7);
  for (const size_t n : {2, 19, 20, 21, 22, 40, 41, 300}) {
    std::vector<std::string> names;
    for (size_t i = 0; i < n; ++i) {
      std::string s;
      const size_t len = 1 + random() % 4;
      // Few distinct bytes, so that shared prefixes and prefix pairs are common.
      for (size_t k = 0; k < len; ++k) s += "a\x80Z\xff"[random() % 4];
      if (std::find(names.begin(), names.end(), s) == names.end()) names.push_back(s);
    }
    std::vector<std::string> want = names;
    std::sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) {
      return std::lexicographical_compare(
          a.begin(), a.end(), b.begin(), b.end(),
          [](char x, char y) { return uint8_t(x) < uint8_t(y); });
    });
    std::shuffle(names.begin(), names.end(), random);
    EXPECT_EQ(css_rules(std::vector<std::string_view>(names.begin(), names.end())), rules(want))
        << n;
  }
}

TEST(JsString, Escapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x0b\x1f", R"("\u0001\u000b\u001f")"},
      // DEL, '/', '<' and the bytes of non-ASCII characters are copied, even ill-formed ones.
      {"\x7f/</script>\xc3\xa9\xff", "\"\x7f/</script>\xc3\xa9\xff\""},
      {"\u2028", "\"\u2028\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(js_string(in), want) << in;

  // Long texts are scanned in blocks: a byte to escape is found at any place of a block.
  const std::pair<char, std::string> specials[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\x1f', "\\u001f"}, {'\n', "\\n"},
      {' ', " "}, {'\x7f', "\x7f"}, {'\x80', "\x80"}};
  for (size_t at = 0; at < 50; ++at) {
    for (const auto& [byte, escaped] : specials) {
      std::string text(50, 'x');
      text[at] = byte;
      const std::string want = "\"" + text.substr(0, at) + escaped + text.substr(at + 1) + "\"";
      EXPECT_EQ(js_string(text), want) << at << " " << int(byte);
    }
  }
}

TEST(GenericScript, ExactText) {
  EXPECT_EQ(generic_script({"div.ad", "a[href*=x]"}),
            "(()=>{try{const s=new CSSStyleSheet();s.replaceSync("
            R"("a[href*=x]{display:none!important}\ndiv.ad{display:none!important}\n")"
            ");document.adoptedStyleSheets=[...document.adoptedStyleSheets,s];}catch(e){}})();");
  EXPECT_EQ(generic_script({}), "");
}

// ---- Scripts of one host, from an engine over small lists ----

// A template scriptlet "NAME.js" setting a global to its argument.
Resource scriptlet(std::string name, std::vector<std::string> dependencies = {},
                   std::string content = {}) {
  Resource r;
  r.name = name + ".js";
  r.kind = ResourceType::template_kind();
  r.content = base64_encode(content.empty() ? "window." + name + " = '{{1}}';" : content);
  r.dependencies = std::move(dependencies);
  return r;
}

Engine build(const std::string& list) {
  FilterSet set(false);
  set.add_filter_list(list, {});
  Engine engine = Engine::new_with_filter_set(std::move(set));
  engine.use_resource_storage(ResourceStorage::from_resources({
      scriptlet("a"),
      // Its call never forms (a dependency is missing), but the blank one it lists stays.
      scriptlet("blank", {"space.js", "missing.js"}),
      scriptlet("space", {}, " \n\t\u3000"),
  }));
  return engine;
}

// The generic selectors as a loaded library computes them: what a page that no rule
// names hides.
GenericSelectors generic_of(Engine& engine) {
  const UrlSpecificResources r = engine.url_cosmetic_resources("https://placeholder.invalid/");
  GenericSelectors out;
  r.selectors_to_hide.for_each([&](std::string_view s) { out.emplace(s); });
  return out;
}

const std::string kList =
    "##div.ad\n"
    "##a[href*=x]\n"
    "example.com##.own\n"
    "example.com##div.ad\n"  // a generic one named again is not an extra
    "quote.test##a[title=\"q\"]\n"
    "except.test#@#div.ad\n"
    "except.test##.mine\n"
    "@@||ghide.test^$generichide\n"
    "ghide.test##.mine\n"
    "@@||bare.test^$generichide\n"
    "script.test##+js(a, 1)\n"
    "blank.test##+js(blank)\n"
    "both.test##.own\n"
    "both.test##+js(a, 2)\n"
    "mixed.test##div.ad\n"
    "mixed.test#@#a[href*=x]\n"
    "all.test##div.ad\n"
    "all.test##a[href*=x]\n";

TEST(HostScript, Texts) {
  Engine engine = build(kList);
  const GenericSelectors generic = generic_of(engine);
  ASSERT_EQ(generic, GenericSelectors({"div.ad", "a[href*=x]"}));
  const std::string own = add_sheet(R"(".own{display:none!important}\n")");

  struct Case {
    std::string host;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Generic hiding on, nothing excepted, nothing of its own.
      {"plain.test", ""},
      {"example.com", guarded(R"("example.com")", own)},
      {"www.example.com", guarded(R"("www.example.com")", own)},
      // Upper case finds the rules, but the guard keeps the host as given.
      {"EXAMPLE.COM", guarded(R"("EXAMPLE.COM")", own)},
      {"quote.test", guarded(R"("quote.test")",
                             add_sheet(R"("a[title=\"q\"]{display:none!important}\n")"))},
      // An excepted generic selector: one sheet of exactly what the page hides.
      {"except.test",
       guarded(R"("except.test")", replace_sheets(R"(".mine{display:none!important}\na[href*=x]{display:none!important}\n")"))},
      {"ghide.test", guarded(R"("ghide.test")", replace_sheets(R"(".mine{display:none!important}\n")"))},
      {"bare.test", guarded(R"("bare.test")", replace_sheets(R"("")"))},
      // Hosts a page cannot have still read as URLs, and nothing applies to them.
      {"a b", ""},
      {"a\"b\\c", ""},
      // Its own rule names a generic selector while another one is excepted.
      {"mixed.test", guarded(R"("mixed.test")", replace_sheets(R"("div.ad{display:none!important}\n")"))},
      // Its own rules name every generic selector: nothing beyond the generic sheet.
      {"all.test", ""},
      // A host that forms no URL: the empty answer, where every generic selector is missing.
      {"", guarded(R"("")", replace_sheets(R"("")"))},
      {"?\"\\", guarded(R"("?\"\\")", replace_sheets(R"("")"))},
      // Scriptlets only: the body is the page's script, whatever it holds.
      {"script.test",
       guarded(R"("script.test")", engine.url_cosmetic_resources("https://script.test/").script_text)},
      {"both.test", guarded(R"("both.test")",
                            own + engine.url_cosmetic_resources("https://both.test/").script_text)},
      // A script of nothing but white space is no script.
      {"blank.test", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(std::string_view(host_script(engine, generic, c.host)), c.want) << c.host;

  // The scriptlet's call is in the page's script (the cases above take it from there).
  EXPECT_NE(host_script(engine, generic, "script.test").find("window.a = '1';"), std::string::npos);
  EXPECT_NE(engine.url_cosmetic_resources("https://blank.test/").script_text, "");
}

TEST(HostScript, WithoutGenericSelectors) {
  Engine engine = build("example.com##.own\n@@||ghide.test^$generichide\n");
  const GenericSelectors generic = generic_of(engine);
  ASSERT_TRUE(generic.empty());
  EXPECT_EQ(generic_script(generic), "");
  EXPECT_EQ(host_script(engine, generic, "a b"), "");
  EXPECT_EQ(host_script(engine, generic, "plain.test"), "");
  EXPECT_EQ(std::string_view(host_script(engine, generic, "ghide.test")),
            guarded(R"("ghide.test")", replace_sheets(R"("")")));
  EXPECT_EQ(std::string_view(host_script(engine, generic, "example.com")),
            guarded(R"("example.com")", add_sheet(R"(".own{display:none!important}\n")")));
}

}  // namespace
}  // namespace sievra
