// Scriptlet injection: argument splitting, template filling, function-style scriptlets,
// dependencies and permissions, and a run of the produced script in node.
#include "sievra/resources/resource_storage.h"
#include "sievra/resources/scriptlets.h"
#include "sievra/utils_base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace sievra {
namespace {

using Args = std::vector<std::string>;
using Scripts = std::vector<std::pair<std::string, PermissionMask>>;

const ResourceType kTemplate = ResourceType::template_kind();
const ResourceType kJs = ResourceType::mime(MimeType::ApplicationJavascript);
const ResourceType kFn = ResourceType::mime(MimeType::FnJavascript);

Resource make(std::string name, ResourceType kind, std::string_view text,
              std::vector<std::string> dependencies = {}, std::vector<std::string> aliases = {},
              PermissionMask permission = 0) {
  return Resource{std::move(name), std::move(aliases), kind, base64_encode(text),
                  std::move(dependencies), permission};
}

std::string wrap(std::string_view call) { return "try {\n" + std::string(call) + "\n} catch ( e ) { }\n"; }

std::string run(const ResourceStorage& storage, std::string_view rule, PermissionMask mask = 0) {
  return storage.get_scriptlet_resources(Scripts{{std::string(rule), mask}});
}

TEST(IndexNextUnescapedSeparator, EvenBackslashesSeparate) {
  struct Case {
    std::string_view text;
    std::optional<size_t> position;
    bool skipped;
  } cases[] = {
      {"a,b", 1, false},          {"abc", std::nullopt, false},     {"", std::nullopt, false},
      {R"(a\,b,c)", 4, true},     {R"(a\\,b)", 3, false},           {R"(a\\\,b,)", 6, true},
      {R"(a\,b)", std::nullopt, true}, {R"(\,)", std::nullopt, true}, {",", 0, false},
  };
  for (const Case& c : cases) {
    const SeparatorSearch found = index_next_unescaped_separator(c.text, ',');
    EXPECT_EQ(found.position, c.position) << c.text;
    EXPECT_EQ(found.skipped_escaped, c.skipped) << c.text;
  }
  EXPECT_EQ(index_next_unescaped_separator(R"(it\'s' x)", '\'').position, 5u);
}

TEST(ParseScriptletArgs, SplitsQuotesAndEscapes) {
  struct Case {
    std::string_view text;
    std::optional<Args> args;
  } cases[] = {
      {"", Args{}},
      {"  ", Args{}},
      {"\t\u3000\u00a0", Args{}},  // Unicode white space only
      {"set-constant, foo, 'bar baz'", Args{"set-constant", "foo", "bar baz"}},
      {"a, ,b", Args{"a", "", "b"}},
      {"a,,b", Args{"a", "", "b"}},
      {"a,", Args{"a"}},
      {"a, ", Args{"a"}},
      {",a", Args{"", "a"}},
      {R"(a\,b, c)", Args{"a,b", "c"}},
      {R"('it\'s', x)", Args{R"(it\'s)", "x"}},
      {"'abc", std::nullopt},
      {"'abc' x", std::nullopt},
      {"'a'b", std::nullopt},
      {"\"a,b\", `c d`", Args{"a,b", "c d"}},
      {"'a' , 'b' ,c", Args{"a", "b", "c"}},
      {"  name  ,  x y  ", Args{"name", "x y"}},
      {"a\u00a0, b\u2003", Args{"a", "b"}},  // trailing Unicode white space trimmed
      // Backslashes are undone only where the search passed an escaped separator, and
      // then only before a comma; a lone backslash at the end goes.
      {R"(a\\,b)", Args{R"(a\\)", "b"}},
      {R"(a\)", Args{R"(a\)"}},
      {R"(a\,b\)", Args{"a,b"}},
      {R"(a\x\,y)", Args{R"(a\x,y)"}},
      {R"(a\\\,b)", Args{R"(a\\,b)"}},
      {R"(x, 'a\,b')", Args{"x", R"(a\,b)"}},
      {R"('a\'b\,c')", Args{R"(a\'b,c)"}},
      {"'', \"\"", Args{"", ""}},
      {"'a',", Args{"a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_scriptlet_args(c.text), c.args) << c.text;
}

TEST(StringifyArg, JsonEscapesByteByByte) {
  EXPECT_EQ(stringify_arg("a\"b\\c\b\t\n\f\r\x01\x1f\x7f é'`$", false),
            "a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f\x7f é'`$");
  EXPECT_EQ(stringify_arg("x", true), "\"x\"");
  EXPECT_EQ(stringify_arg("", true), "\"\"");
  EXPECT_EQ(stringify_arg(std::string_view("\0", 1), false), "\\u0000");
}

TEST(WithJsExtension, AppendsUnlessPresent) {
  EXPECT_EQ(with_js_extension("noop"), "noop.js");
  EXPECT_EQ(with_js_extension("noop.js"), "noop.js");
  EXPECT_EQ(with_js_extension("noop.JS"), "noop.JS.js");
  EXPECT_EQ(with_js_extension(""), ".js");
}

TEST(PatchTemplateScriptlet, FillsPlaceholdersInOrder) {
  struct Case {
    std::string_view tmpl;
    Args args;
    std::string out;
  } cases[] = {
      // A backslash is doubled; "$" stays one "$".
      {"var a = '{{1}}', b = '{{2}}';", {R"(x\y)", "1$2"}, R"(var a = 'x\\y', b = '1$2';)"},
      {"{{1}}{{1}}", {"ab"}, "abab"},
      {"{{1}} {{2}}", {"a"}, "a {{2}}"},      // no argument: left as it is
      {"{{1}} {{2}}", {}, "{{1}} {{2}}"},     // no arguments at all
      {"'{{1}}'", {"{{2}}", "y"}, "'y'"},     // a later argument fills an earlier one's
      {"'{{2}}'", {"x", "{{1}}"}, "'{{1}}'"},  // but not the other way round
      {"{{9}}|{{10}}", {"1", "2", "3", "4", "5", "6", "7", "8", "nine", "ten"}, "nine|{{10}}"},
      {"{{1}}|{{10}}", {"one"}, "one|{{10}}"},
      {"{{ 1 }}{1}{{1}", {"x"}, "{{ 1 }}{1}{{1}"},
      {"\"{{1}}\"", {"a\"b\nc"}, R"("a\"b\nc")"},
  };
  for (const Case& c : cases) EXPECT_EQ(patch_template_scriptlet(c.tmpl, c.args), c.out) << c.tmpl;
}

TEST(PatchTemplateScriptlet, ArgumentsCannotCloseOrInterpolateTheirString) {
  struct Case {
    std::string_view arg;
    std::string out;
  } cases[] = {
      {"'", R"(\u0027)"},
      {"`", R"(\u0060)"},
      {"${x}", R"(\u0024{x})"},
      {"$", R"(\u0024)"},       // the text after it could begin with "{"
      {"1$2", "1$2"},
      {"$$x", "$$x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(patch_template_scriptlet("{{1}}", Args{std::string(c.arg)}), c.out) << c.arg;
  }
  // Function-style calls keep them: there the argument stands in double quotes.
  EXPECT_EQ(stringify_arg("'`${", true), "\"'`${\"");
}

TEST(PatchTemplateScriptlet, LargerThanOneMebibyteIsDropped) {
  const std::string fits(kMaxTemplateSize - 2, 'a');
  EXPECT_EQ(patch_template_scriptlet("'{{1}}'", Args{fits})->size(), kMaxTemplateSize);
  EXPECT_EQ(patch_template_scriptlet("'{{1}}'", Args{fits + "a"}), std::nullopt);
  // Placeholders brought in by an argument multiply: 1000 copies of "{{2}}" each filled
  // with 2000 bytes would be 2 MB.
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "{{2}}";
  EXPECT_EQ(patch_template_scriptlet("{{1}}", Args{many, std::string(2000, 'x')}), std::nullopt);
  // With one more level, unchecked growth would not fit in memory.
  std::string more;
  for (int i = 0; i < 1000; ++i) more += "{{3}}";
  EXPECT_EQ(patch_template_scriptlet("{{1}}", Args{many, more, std::string(2000, 'x')}),
            std::nullopt);
  // A dropped template gives no call, but the page's other scriptlets stay.
  const ResourceStorage storage = ResourceStorage::from_resources(
      {make("t.js", kTemplate, "'{{1}}'"), make("u.js", kTemplate, "u()")});
  EXPECT_EQ(storage.get_scriptlet_resources(Scripts{{"t, " + fits + "a", 0}, {"u", 0}}), wrap("u()"));
}

TEST(GetScriptletResources, TemplatesNamesAndObjectArguments) {
  const ResourceStorage storage = ResourceStorage::from_resources({
      make("noop.js", kTemplate, "noop()"),
      make("set.js", kTemplate, "set('{{1}}', '{{2}}')", {}, {"set-alias.js"}),
      make("bare", kTemplate, "bare()"),
  });
  struct Case {
    std::string_view rule;
    std::string script;
  } cases[] = {
      {"noop", wrap("noop()")},
      {"noop.js", wrap("noop()")},
      {"  noop  ", wrap("noop()")},
      {"bare", ""},  // looked up as bare.js
      {"set, a, b", wrap("set('a', 'b')")},
      {"set-alias, a", wrap("set('a', '{{2}}')")},
      {"set, { }", ""},  // one object-style argument
      {"set, {a:1}", ""},
      {"set, { }, x", wrap("set('{ }', 'x')")},
      {"set, x, { }", wrap("set('x', '{ }')")},
      {"set, {", wrap("set('{', '{{2}}')")},
      {"  ", ""},
      {"", ""},
      {"'set", ""},  // does not split
      {"missing", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(run(storage, c.rule), c.script) << c.rule;
  EXPECT_EQ(storage.get_scriptlet_resources(Scripts{}), "");
}

TEST(GetScriptletResources, FunctionStyleWithDependenciesListedOnce) {
  const ResourceStorage storage = ResourceStorage::from_resources({
      make("set-constant.js", kJs, "function setConstant(a, b) { }", {"base.fn", "util.fn"}),
      make("other.js", kJs, "function other () { }", {"util.fn"}),
      make("base.fn", kFn, "function base() { }", {"util.fn", "deep.fn"}),
      make("util.fn", kFn, "function util() { }", {"deep.fn"}),
      make("deep.fn", kFn, "function deep() { }"),
  });
  // Parents before their dependencies, each once, then the scriptlet's own definition.
  EXPECT_EQ(run(storage, "set-constant, x, y"),
            "function base() { }\nfunction util() { }\nfunction deep() { }\n"
            "function setConstant(a, b) { }\n" +
                wrap(R"(setConstant("x", "y"))"));
  EXPECT_EQ(run(storage, "set-constant"),
            "function base() { }\nfunction util() { }\nfunction deep() { }\n"
            "function setConstant(a, b) { }\n" + wrap("setConstant()"));
  EXPECT_EQ(run(storage, R"(other, "a\"b", 'c\'d', e\,f)"),
            "function util() { }\nfunction deep() { }\nfunction other () { }\n" +
                wrap(R"(other("a\\\"b", "c\\'d", "e,f"))"));

  // Several rules of one page share the definitions.
  const std::string page = storage.get_scriptlet_resources(
      Scripts{{"set-constant, x, y", 0}, {"set-constant, z", 0}, {"other", 0}});
  for (std::string_view text : {"function base() { }\n", "function util() { }\n",
                                "function deep() { }\n", "function setConstant(a, b) { }\n",
                                "function other () { }\n"}) {
    const size_t first = page.find(text);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(page.find(text, first + 1), std::string::npos) << text << " listed twice";
  }
  for (std::string_view call : {R"(setConstant("x", "y"))", R"(setConstant("z"))", "other()"}) {
    EXPECT_NE(page.find(wrap(call)), std::string::npos) << call;
  }
  // Definitions come before every call.
  EXPECT_LT(page.find("function other () { }\n"), page.find("try {"));
}

TEST(GetScriptletResources, WhatMayBeInjected) {
  const ResourceStorage storage = ResourceStorage::from_resources({
      make("helper.fn", kFn, "function helper() { }"),
      make("uses-helper.js", kJs, "function usesHelper() { }", {"helper.fn"}),
      make("plain.js", ResourceType::mime(MimeType::TextPlain), "plain()"),
      make("inline.js", kJs, "inline();"),
      make("image.png", ResourceType::mime(MimeType::ImagePng), "\x89PNG"),
      make("with-image.js", kJs, "function withImage() { }", {"image.png"}),
      make("broken.js", kJs, "function broken() { }", {"helper.fn", "missing.fn"}),
  });
  // fn/javascript only as a dependency.
  EXPECT_EQ(run(storage, "helper.fn"), "");
  EXPECT_EQ(run(storage, "helper"), "");
  EXPECT_EQ(run(storage, "uses-helper"),
            "function helper() { }\nfunction usesHelper() { }\n" + wrap("usesHelper()"));
  EXPECT_EQ(run(storage, "plain"), "");
  // application/javascript that is no function: filled as a template.
  EXPECT_EQ(run(storage, "inline, x"), wrap("inline();"));
  // Raw-byte dependencies are left out of the script.
  EXPECT_EQ(run(storage, "with-image"), "function withImage() { }\n" + wrap("withImage()"));
  // A missing dependency skips the scriptlet; what was added before it stays.
  EXPECT_EQ(run(storage, "broken"), "function helper() { }\n");
}

TEST(GetScriptletResources, WhichTextsAreFunctionStyle) {
  struct Case {
    std::string_view text;
    std::string_view call;  // empty: filled as a template
  } cases[] = {
      {"function f(a) {}", "f"},
      {"function  f  (a) {}", "f"},
      {"function\u00a0f\u3000(a) {}", "f"},  // Unicode white space
      {"function\nf\n(a) {}", "f"},
      {"function $_.x\u00e9(a) {}", "$_.x\u00e9"},
      {"functionf(a) {}", ""},
      {" function f(a) {}", ""},
      {"function (a) {}", ""},
      {"function f{(a) {}", ""},
      {"async function f(a) {}", ""},
  };
  for (const Case& c : cases) {
    const ResourceStorage storage = ResourceStorage::from_resources({make("s.js", kJs, c.text)});
    const std::string expected = c.call.empty()
                                     ? wrap(c.text)
                                     : std::string(c.text) + "\n" + wrap(std::string(c.call) + "(\"x\")");
    EXPECT_EQ(run(storage, "s, x"), expected) << c.text;
  }
}

TEST(GetScriptletResources, PermissionsOfScriptletsAndDependencies) {
  const ResourceStorage storage = ResourceStorage::from_resources({
      make("trusted.js", kTemplate, "trusted()", {}, {}, 0x02),
      make("needs-trusted.js", kJs, "function needsTrusted() { }", {"trusted.fn"}),
      make("trusted.fn", kFn, "function t() { }", {}, {}, 0x04),
  });
  struct Case {
    std::string_view rule;
    uint8_t mask;
    std::string script;
  } cases[] = {
      {"trusted", 0x00, ""},
      {"trusted", 0x01, ""},
      {"trusted", 0x02, wrap("trusted()")},
      {"trusted", 0x03, wrap("trusted()")},
      {"needs-trusted", 0x00, ""},
      {"needs-trusted", 0x03, ""},
      {"needs-trusted", 0x04, "function t() { }\nfunction needsTrusted() { }\n" + wrap("needsTrusted()")},
  };
  for (const Case& c : cases) EXPECT_EQ(run(storage, c.rule, c.mask), c.script) << c.rule << " " << int(c.mask);
}

TEST(GetScriptletResources, DependencyCyclesEnd) {
  const ResourceStorage by_name = ResourceStorage::from_resources({
      make("s.js", kJs, "function s() { }", {"a.fn"}),
      make("a.fn", kFn, "function a() { }", {"b.fn"}),
      make("b.fn", kFn, "function b() { }", {"a.fn"}),
  });
  EXPECT_EQ(run(by_name, "s"), "function a() { }\nfunction b() { }\nfunction s() { }\n" + wrap("s()"));

  // Through aliases no name as written is a listed name.
  const ResourceStorage by_alias = ResourceStorage::from_resources({
      make("s.js", kJs, "function s() { }", {"a-alias.fn"}),
      make("a.fn", kFn, "function a() { }", {"b-alias.fn"}, {"a-alias.fn"}),
      make("b.fn", kFn, "function b() { }", {"a-alias.fn"}, {"b-alias.fn"}),
  });
  EXPECT_EQ(run(by_alias, "s"), "function a() { }\nfunction b() { }\nfunction s() { }\n" + wrap("s()"));

  // A resource on the current path is not listed again.
  const ResourceStorage back_edge = ResourceStorage::from_resources({
      make("s.js", kJs, "function s() { }", {"a.fn"}),
      make("a.fn", kFn, "function a() { }", {"b.fn"}, {"a-alias.fn"}),
      make("b.fn", kFn, "function b() { }", {"a-alias.fn"}),
  });
  EXPECT_EQ(run(back_edge, "s"), "function a() { }\nfunction b() { }\nfunction s() { }\n" + wrap("s()"));

  // A scriptlet that depends on itself.
  const ResourceStorage self = ResourceStorage::from_resources({
      make("self.js", kJs, "function self() { }", {"self-alias.js"}, {"self-alias.js"}),
  });
  EXPECT_EQ(run(self, "self"), "function self() { }\n" + wrap("self()"));
}

TEST(GetScriptletResources, ANameIsListedOnceButAnAliasAgain) {
  // Listed names are compared with the names as written in "dependencies": a resource
  // reached through an alias is listed under its own name, so each later request by the
  // alias lists it again, while one by its name finds it listed.
  const ResourceStorage storage = ResourceStorage::from_resources({
      make("by-name.js", kJs, "function byName() { }", {"helper.fn"}),
      make("by-alias.js", kJs, "function byAlias() { }", {"helper-alias.fn"}),
      make("twice.js", kJs, "function twice() { }", {"helper-alias.fn", "helper-alias.fn"}),
      make("helper.fn", kFn, "function helper() { }", {}, {"helper-alias.fn"}),
  });
  const std::string helper = "function helper() { }\n";
  const std::string by_name = "function byName() { }\n";
  const std::string by_alias = "function byAlias() { }\n";
  struct Case {
    const char* what;
    Scripts page;
    std::string script;
  } cases[] = {
      {"name, then alias", {{"by-name", 0}, {"by-alias", 0}},
       helper + by_name + helper + by_alias + wrap("byName()") + wrap("byAlias()")},
      {"alias, then name", {{"by-alias", 0}, {"by-name", 0}},
       helper + by_alias + by_name + wrap("byAlias()") + wrap("byName()")},
      {"alias asked by two rules", {{"by-alias, 1", 0}, {"by-alias, 2", 0}},
       helper + by_alias + helper + wrap(R"(byAlias("1"))") + wrap(R"(byAlias("2"))")},
      {"alias asked twice by one scriptlet", {{"twice", 0}},
       helper + helper + "function twice() { }\n" + wrap("twice()")},
      // The scriptlet's own definition is looked for by its own name.
      {"the same function twice", {{"by-name, 1", 0}, {"by-name.js, 2", 0}},
       helper + by_name + wrap(R"(byName("1"))") + wrap(R"(byName("2"))")},
  };
  for (const Case& c : cases) EXPECT_EQ(storage.get_scriptlet_resources(c.page), c.script) << c.what;
}

TEST(GetScriptletResources, AliasesListedDepthFirstAndBounded) {
  // Levels that each need the next under two aliases: every path is walked, parents first.
  const auto levels = [](int count) {
    std::vector<Resource> chain = {make("top.js", kJs, "function top() { }", {"r0-a", "r0-b"})};
    for (int i = 0; i < count; ++i) {
      const std::string name = "r" + std::to_string(i);
      const std::string next = "r" + std::to_string(i + 1);
      std::vector<std::string> deps;
      if (i + 1 < count) deps = {next + "-a", next + "-b"};
      chain.push_back(make(name, kFn, "/*" + name + "*/", deps, {name + "-a", name + "-b"}));
    }
    return ResourceStorage::from_resources(chain);
  };
  const std::string r1_subtree = "/*r1*/\n/*r2*/\n/*r2*/\n";
  const std::string r0_subtree = "/*r0*/\n" + r1_subtree + r1_subtree;
  EXPECT_EQ(run(levels(3), "top"), r0_subtree + r0_subtree + "function top() { }\n" + wrap("top()"));

  // Forty levels would list 2^41 - 2 entries: the page's list stops at its bound, and the
  // scriptlet that would pass it is skipped (what it listed stays).
  const std::string script = run(levels(40), "top");
  EXPECT_EQ(size_t(std::count(script.begin(), script.end(), '\n')), kMaxScriptletDependencies);
  EXPECT_TRUE(script.starts_with("/*r0*/\n/*r1*/\n")) << script.substr(0, 100);
  EXPECT_EQ(script.find("try {"), std::string::npos);
}

TEST(GetScriptletResources, AListedDependencyIsStillCheckedForEveryScriptlet) {
  // "trusted.fn" needs bit 0x01. A scriptlet without it that depends on it, directly or
  // not, never runs: also where a scriptlet with the bit listed it first, so the page's
  // order cannot lend one list's rights to another's.
  const ResourceStorage storage = ResourceStorage::from_resources({
      make("trusted-user.js", kJs, "function trustedUser() { }", {"trusted.fn"}),
      make("open.js", kJs, "function open() { }", {"middle.fn"}),
      make("middle.fn", kFn, "function middle() { }", {"trusted.fn"}),
      make("direct.js", kJs, "function direct() { }", {"trusted.fn"}),
      make("trusted.fn", kFn, "function trusted() { }", {}, {}, 0x01),
  });
  const std::pair<std::string, PermissionMask> trusted = {"trusted-user", 0x01};
  const std::pair<std::string, PermissionMask> open = {"open", 0x00};
  const std::pair<std::string, PermissionMask> direct = {"direct", 0x00};
  struct Case {
    Scripts page;
    bool open_runs, direct_runs;
  } cases[] = {
      {{trusted, open, direct}, false, false},
      {{open, direct, trusted}, false, false},
      {{direct, trusted, open}, false, false},
  };
  for (const Case& c : cases) {
    const std::string script = storage.get_scriptlet_resources(c.page);
    EXPECT_NE(script.find(wrap("trustedUser()")), std::string::npos) << script;
    EXPECT_EQ(script.find(wrap("open()")) != std::string::npos, c.open_runs) << script;
    EXPECT_EQ(script.find(wrap("direct()")) != std::string::npos, c.direct_runs) << script;
  }
}

// Runs a script in node; its standard output, or nullopt when node cannot run.
std::optional<std::string> run_node(const std::string& script) {
  if (std::system("node --version >/dev/null 2>&1") != 0) return std::nullopt;
  char path[] = "/tmp/sievra-scriptlet-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  close(fd);
  std::ofstream(path, std::ios::binary) << script;
  std::string out;
  if (FILE* pipe = popen(("node " + std::string(path) + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
  }
  std::remove(path);
  return out;
}

TEST(GetScriptletResources, HostileArgumentsStayInsideTheirStringsInNode) {
  // Templates that assign one string literal; an argument that left its literal would
  // run the statements after it.
  const ResourceStorage storage = ResourceStorage::from_resources({
      make("single.js", kTemplate, "globalThis.got = '{{1}}';"),
      make("double.js", kTemplate, "globalThis.got = \"{{1}}\";"),
      make("backtick.js", kTemplate, "globalThis.got = `{{1}}`;"),
      make("backtick2.js", kTemplate, "globalThis.got = `{{1}}{{2}}`;"),
  });
  struct Case {
    std::string rule;  // each argument in a quote of the rule syntax that it lacks
    std::string value;
  } cases[] = {
      {R"(single, "';globalThis.pwned=1;'")", "';globalThis.pwned=1;'"},
      {R"(single, "\';globalThis.pwned=2;//")", R"(\';globalThis.pwned=2;//)"},
      {"single, \"\n;globalThis.pwned=3;//\"", "\n;globalThis.pwned=3;//"},
      {"single, \"\u2028;globalThis.pwned=4;//\"", "\u2028;globalThis.pwned=4;//"},
      {R"(double, '";globalThis.pwned=5;"')", R"(";globalThis.pwned=5;")"},
      {R"(backtick, "`;globalThis.pwned=6;`")", "`;globalThis.pwned=6;`"},
      {R"(backtick, "${globalThis.pwned=7}")", "${globalThis.pwned=7}"},
      {R"(backtick2, $, {globalThis.pwned=8})", "${globalThis.pwned=8}"},
      {"backtick, \"\\`;globalThis.pwned=9;//\"", "\\`;globalThis.pwned=9;//"},
  };
  std::string harness = "const vm = require('vm');\nfor (const b of [\n";
  std::string expected;
  for (const Case& c : cases) {
    const std::string script = run(storage, c.rule);
    ASSERT_NE(script, "") << c.rule;
    harness += "  '" + base64_encode(script) + "',\n";
    expected += "clean " + base64_encode(c.value) + "\n";
  }
  harness += R"(]) {
  delete globalThis.pwned;
  delete globalThis.got;
  let status;
  try {
    vm.runInThisContext(Buffer.from(b, 'base64').toString());
    status = globalThis.pwned === undefined ? 'clean' : 'PWNED ' + globalThis.pwned;
  } catch (e) {
    status = 'ERROR ' + e.name;
  }
  console.log(status + ' ' + Buffer.from(String(globalThis.got)).toString('base64'));
}
)";
  const std::optional<std::string> out = run_node(harness);
  if (!out) GTEST_SKIP() << "node is not available";
  EXPECT_EQ(*out, expected);
}

}  // namespace
}  // namespace sievra
