// The cosmetic store and the per-page answer, through engines built from small lists.
#include "sievra/cosmetic_filter_utils.h"
#include "sievra/engine.h"
#include "sievra/flatbuffers/hash_index.h"
#include "sievra/utils.h"
#include "sievra/utils_base64.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace sievra {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Strings = std::vector<std::string>;

// One filter list for build: its text and the permission bits that every rule of the list carries,
// 0 unless given.
struct List {
  std::string text;
  uint8_t permission = 0;
};

// Adds the lists to one FilterSet in order, each with Standard syntax, all rule types and its own
// permission, then moves the set into the engine, so list order decides the source index of each
// rule.
Engine build(const std::vector<List>& lists) {
  FilterSet set(false);
  for (const List& l : lists)
    set.add_filter_list(l.text, {ListSyntax::Standard, RuleTypes::All, l.permission});
  return Engine::new_with_filter_set(std::move(set));
}
// Shorthand for a single list with permission 0.
Engine build(const std::string& text) { return build(std::vector<List>{{text}}); }

// TextSet iteration order is not fixed, so the texts are copied out and sorted before being
// compared with ElementsAre.
Strings sorted(const TextSet& set) {
  Strings out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

Strings texts(const flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>* v) {
  Strings out;
  if (v != nullptr)
    for (const auto* s : *v) out.push_back(s->str());
  return out;
}

// What the store files under the hash of a location name.
struct Filed {
  // Every value whose index entry equals the hash, in index order, so a selector filed twice under
  // one location appears twice.
  Strings hide, inject;
  // The entry of hostname_index for the hash, or null when the hash has none.
  const fb::HostnameSpecificRules* rules = nullptr;
};
// Scans three pairs of parallel vectors, where entry i of each *_index holds the hash and entry i
// of the matching *_values its text. The hash is taken of the location text exactly as written in
// the rule, so "example.*" is looked up as "example". The engine's root must carry
// cosmetic_filters.
Filed filed(const Engine& engine, std::string_view location) {
  const fb::CosmeticFilters& c = *engine.root().cosmetic_filters();
  const uint64_t hash = fast_hash(location);
  Filed out;
  for (uint32_t i = 0; i < c.hostname_hide_index()->size(); ++i)
    if (c.hostname_hide_index()->Get(i) == hash) out.hide.push_back(c.hostname_hide_values()->Get(i)->str());
  for (uint32_t i = 0; i < c.hostname_inject_script_index()->size(); ++i)
    if (c.hostname_inject_script_index()->Get(i) == hash)
      out.inject.push_back(c.hostname_inject_script_values()->Get(i)->str());
  // Should several entries share the hash, the last one wins.
  for (uint32_t i = 0; i < c.hostname_index()->size(); ++i)
    if (c.hostname_index()->Get(i) == hash) out.rules = c.hostname_values()->Get(i);
  return out;
}

bool in_hash_set(const flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>* keys,
                 std::string_view name) {
  // True only when hash_index_find locates the name among the keys of the string hash set.
  return hash_index_find(keys, name).has_value();
}

Strings complex_list(const flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>* index,
                     const flatbuffers::Vector<flatbuffers::Offset<fb::StringVector>>* values,
                     std::string_view name) {
  // The slot found in the key vector is the position of the selector list in the parallel values
  // vector.
  const auto slot = hash_index_find(index, name);
  // A name with no key gives an empty list.
  if (!slot) return {};
  return texts(values->Get(uint32_t(*slot))->data());
}

// Covers how located hiding rules, exceptions, negated locations and wildcard entities are filed
// under the hash of each location.
TEST(CosmeticStore, LocatedRulesAreFiledUnderTheirHashes) {
  const Engine engine = build(
      "example.com##.ad\nexample.*##.ad\na.test,a.*##.both\nexample.com#@#.gone\n"
      "example.com,~sub.example.com##.sub\n~x.test##+js(x)\n~x.test##.r:remove()\n"
      "example.com##.ad\n");
  // The first rule's ".ad", then ".sub" from the second line, then the repeated ".ad" from the
  // last line: repeats are not merged per hash.
  EXPECT_THAT(filed(engine, "example.com").hide, ElementsAre(".ad", ".sub", ".ad"));
  // "example.*" is filed under the hash of "example", with the wildcard dropped.
  EXPECT_THAT(filed(engine, "example").hide, ElementsAre(".ad"));
  EXPECT_THAT(filed(engine, "a.test").hide, ElementsAre(".both"));
  // Each location of a list is filed separately: "a.test" and the entity "a" both get ".both".
  EXPECT_THAT(filed(engine, "a").hide, ElementsAre(".both"));

  const Filed example = filed(engine, "example.com");
  ASSERT_NE(example.rules, nullptr);
  EXPECT_THAT(texts(example.rules->unhide()), ElementsAre(".gone"));
  EXPECT_EQ(example.rules->uninject_script(), nullptr);  // empty lists are left out
  EXPECT_EQ(example.rules->procedural_action(), nullptr);
  // A negated location "~sub.example.com" turns into an unhide entry under that host and adds
  // nothing to its hiding list.
  const Filed sub = filed(engine, "sub.example.com");
  ASSERT_NE(sub.rules, nullptr);
  EXPECT_THAT(texts(sub.rules->unhide()), ElementsAre(".sub"));
  EXPECT_THAT(sub.hide, IsEmpty());

  // Only excluded locations: the negation is stored, and no generic scriptlet or action.
  const Filed x = filed(engine, "x.test");
  ASSERT_NE(x.rules, nullptr);
  EXPECT_THAT(texts(x.rules->uninject_script()), ElementsAre("x"));
  // Procedural rules are stored as JSON with the selector steps and the action; ":remove()" gives
  // an action with no argument.
  EXPECT_THAT(texts(x.rules->procedural_action_exception()),
              ElementsAre(R"({"selector":[{"type":"css-selector","arg":".r"}],"action":{"type":"remove"}})"));
  EXPECT_THAT(x.inject, IsEmpty());
  EXPECT_THAT(texts(engine.root().cosmetic_filters()->misc_generic_selectors()), IsEmpty());

  // The same text is written once, whatever the number of hashes that file it.
  const fb::CosmeticFilters& c = *engine.root().cosmetic_filters();
  // Pointer identity shows storage sharing: ".ad" is filed three times (twice under example.com,
  // once under example) yet only one String object exists.
  std::set<const flatbuffers::String*> ad_copies;
  for (const flatbuffers::String* text : *c.hostname_hide_values())
    if (text->string_view() == ".ad") ad_copies.insert(text);
  // One distinct pointer means one stored copy of the text.
  EXPECT_EQ(ad_copies.size(), 1u);
  // A hash with only hiding rules has no entry in the map of the other kinds.
  EXPECT_EQ(filed(engine, "a.test").rules, nullptr);
}

// Each injected scriptlet text gets the list's permission appended as two lowercase hex digits:
// "x" from the 0x05 list gives "x05", and the empty "+js()" from the 0xa0 list gives "a0".
TEST(CosmeticStore, ScriptletsCarryTheirListsPermission) {
  const Engine engine = build(std::vector<List>{
      {"example.com##+js(x)\nexample.com#@#+js(y)\n", 0x05}, {"example.com##+js()\n", 0xa0}});
  const Filed example = filed(engine, "example.com");
  EXPECT_THAT(example.inject, ElementsAre("x05", "a0"));
  ASSERT_NE(example.rules, nullptr);
  // Scriptlet exceptions are stored without a permission suffix.
  EXPECT_THAT(texts(example.rules->uninject_script()), ElementsAre("y"));
}

// Simple ".class" and "#id" rules go into hash sets keyed by the name alone; selectors that begin
// with a class or id go into maps keyed by that name; the others land in the sorted misc list.
TEST(CosmeticStore, GenericRules) {
  const Engine engine = build(
      "##.ad\n##.ad > div\n##.ad\n###top\n###top + p\n##.\\D800 a\n##[id^=ad]\n##div.x\n"
      "##div.x\n~example.com##.neg\n~example.com##div.neg\n##.\\31 23\n");
  const fb::CosmeticFilters& c = *engine.root().cosmetic_filters();
  EXPECT_TRUE(in_hash_set(c.simple_class_rules(), "ad"));
  // "~example.com##.neg" also counts as a generic rule, so "neg" is in the set.
  EXPECT_TRUE(in_hash_set(c.simple_class_rules(), "neg"));
  EXPECT_TRUE(in_hash_set(c.simple_id_rules(), "top"));
  // Ids and classes have separate sets, so "top" is only an id key.
  EXPECT_FALSE(in_hash_set(c.simple_class_rules(), "top"));
  EXPECT_THAT(complex_list(c.complex_class_rules_index(), c.complex_class_rules_values(), "ad"),
              ElementsAre(".ad > div"));
  EXPECT_THAT(complex_list(c.complex_id_rules_index(), c.complex_id_rules_values(), "top"),
              ElementsAre("#top + p"));
  // The escape "\\31 " decodes to "1", so the key is "123" while the stored selector keeps its
  // escaped text.
  EXPECT_THAT(complex_list(c.complex_class_rules_index(), c.complex_class_rules_values(), "123"),
              ElementsAre(".\\31 23"));
  // Sorted bytewise, each once; the surrogate escape has no key and is dropped.
  EXPECT_THAT(texts(c.misc_generic_selectors()), ElementsAre("[id^=ad]", "div.neg", "div.x"));
  // ~example.com also excepts its selector there.
  const Filed example = filed(engine, "example.com");
  ASSERT_NE(example.rules, nullptr);
  // Both negated rules give unhide entries under example.com, in source order.
  EXPECT_THAT(texts(example.rules->unhide()), ElementsAre(".neg", "div.neg"));
}

// key_from_selector and key_from_selector_by_expressions must agree on every case. The key is the
// leading "." or "#" plus the name run with escapes decoded: "#\\31 23" gives "#123" because the
// escape and its space become one character. There is no key when the selector does not start with
// a class or id, when the name is empty, or when an escape names a surrogate or a code point
// beyond the Unicode range.
TEST(CosmeticStore, KeyFromSelector) {
  struct Case {
    std::string selector;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {"#ad", "#ad"},           {".ad > div", ".ad"},     {"#\\31 23", "#123"},
      {"div.ad", std::nullopt}, {".a\\.b c", ".a.b"},     {".\\D800 a", std::nullopt},
      {".\\110000 a", std::nullopt}, {".\\FFFFFFFFF a", std::nullopt},
      {".ab-c_d\xc3\xa9[x]", ".ab-c_d\xc3\xa9"}, {".\\41 x", ".Ax"}, {"#", std::nullopt},
      {".-", ".-"},
      // Escapes beyond the plain run, at the end, before a line feed, and non-ASCII after one.
      {".\\[\\&_x\\]\\:y z", ".[&_x]:y"}, {".a\\", ".a"}, {".\\", std::nullopt},
      {".\\\n", std::nullopt}, {".a\\\nb", ".a"}, {".\\41", ".41"}, {".\\4g x", ".4g"},
      {"#a\\\xc3\xa9" "b", "#a\xc3\xa9" "b"}, {".\\\\x", ".\\x"}, {"#\\31 \\32 3", "#123"},
  };
  // Each case goes through both functions; streaming the selector names the failing case.
  for (const Case& c : cases) {
    EXPECT_EQ(key_from_selector(c.selector), c.key) << c.selector;
    EXPECT_EQ(key_from_selector_by_expressions(c.selector), c.key) << c.selector;
  }
}

TEST(CosmeticStore, ScriptPermissionEncoding) {
  // The encoding is the script text followed by the permission as two lowercase hex digits, so an
  // empty text with 0 gives "00".
  EXPECT_EQ(encode_script_with_permission("x", 0x05), "x05");
  EXPECT_EQ(encode_script_with_permission("", 0), "00");
  EXPECT_EQ(encode_script_with_permission("a", 0xaf), "aaf");
  using Decoded = std::pair<std::string_view, PermissionMask>;
  // Decoding splits off the last two characters: "aaf" gives "a" and 0xaf.
  EXPECT_EQ(decode_script_with_permission("aaf"), Decoded("a", 0xaf));
  EXPECT_EQ(decode_script_with_permission("00"), Decoded("", 0));
  EXPECT_EQ(decode_script_with_permission("xAF"), Decoded("", 0));  // upper case is not ours
  // Fewer than two characters also decode to an empty text with permission 0.
  EXPECT_EQ(decode_script_with_permission("x"), Decoded("", 0));
}

TEST(CosmeticStore, PageHashes) {
  auto hashes = [](std::initializer_list<std::string_view> names) {
    PageHashes out;
    for (std::string_view n : names) out.push_back(fast_hash(n));
    return out;
  };
  auto [host, entity] = hostname_domain_hashes("www.example.co.uk", "example.co.uk");
  EXPECT_EQ(host, hashes({"example.co.uk", "www.example.co.uk"}));
  EXPECT_EQ(entity, hashes({"example", "www.example", "co.uk"}));
  std::tie(host, entity) = hostname_domain_hashes("localhost", "localhost");
  EXPECT_EQ(host, hashes({"localhost"}));
  // When the domain is the whole host and has no suffix, there are no entity hashes.
  EXPECT_THAT(entity, IsEmpty());
  std::tie(host, entity) = hostname_domain_hashes("", "");
  EXPECT_THAT(host, IsEmpty());
  EXPECT_THAT(entity, IsEmpty());
}

// ---- The per-page answer ----

UrlSpecificResources page(Engine& engine, std::string_view host) {
  // Wraps the host in an https URL with an empty path and asks the engine for that page's answer.
  return engine.url_cosmetic_resources("https://" + std::string(host) + "/");
}

// The generic "div.ad" applies everywhere, "example.com##.x" on example.com and its subdomains,
// and "example.*##.y" on example under any suffix. The simple ".never" and "#never" rules are kept
// in the class and id sets and do not show up in selectors_to_hide.
TEST(CosmeticLookup, GenericLocatedAndEntityRules) {
  Engine engine = build("##div.ad\nexample.com##.x\nexample.*##.y\n##.never\n###never\n");
  EXPECT_THAT(page(engine, "www.example.com").selectors_to_hide.sorted(),
              ElementsAre(".x", ".y", "div.ad"));
  EXPECT_THAT(page(engine, "example.de").selectors_to_hide.sorted(), ElementsAre(".y", "div.ad"));
  EXPECT_THAT(page(engine, "example.org").selectors_to_hide.sorted(), ElementsAre(".y", "div.ad"));
  EXPECT_THAT(page(engine, "other.test").selectors_to_hide.sorted(), ElementsAre("div.ad"));
  // Upper case and a trailing dot in the URL reach the same rules.
  EXPECT_THAT(engine.url_cosmetic_resources("https://WWW.Example.COM./x").selectors_to_hide.sorted(),
              ElementsAre(".x", ".y", "div.ad"));

  const UrlSpecificResources r = page(engine, "www.example.com");
  EXPECT_TRUE(r.selectors_to_hide.contains("div.ad"));
  EXPECT_TRUE(r.selectors_to_hide.contains(".x"));
  EXPECT_FALSE(r.selectors_to_hide.contains(".never"));
  // The size counts generic and located selectors together, each once.
  EXPECT_EQ(r.selectors_to_hide.size(), 3u);
  // specific() holds only the selectors that come from located rules.
  EXPECT_THAT(sorted(r.selectors_to_hide.specific()), ElementsAre(".x", ".y"));
  EXPECT_EQ(r.script_text, "");
  EXPECT_FALSE(r.generic_hide_active);
}

TEST(CosmeticLookup, UnparsableUrlGivesTheEmptyAnswer) {
  Engine engine = build("##div.ad\nexample.com##.x\n");
  // The last URL parses as a scheme with no host, which gives the same empty answer as the
  // unparsable ones.
  for (std::string_view url : {"", "not a url", "https://"}) {
    const UrlSpecificResources r = engine.url_cosmetic_resources(url);
    EXPECT_TRUE(r.selectors_to_hide.empty()) << url;
    EXPECT_EQ(r.script_text, "");
    EXPECT_THAT(r.procedural_rules, IsEmpty());
    EXPECT_THAT(r.excepted_selectors, IsEmpty());
    EXPECT_FALSE(r.generic_hide_active);
  }
}

// An exception on a parent host also holds on its subdomains: example.com#@#div.ad removes the
// generic div.ad on sub.example.com too.
TEST(CosmeticLookup, ExceptionsRemoveGenericAndLocatedSelectors) {
  Engine engine = build(
      "##div.ad\n##p.ad\nexample.com#@#div.ad\nexample.com##.x\nsub.example.com#@#.x\n"
      "~other.test##span.ad\n");
  const UrlSpecificResources r = page(engine, "sub.example.com");
  EXPECT_THAT(r.selectors_to_hide.sorted(), ElementsAre("p.ad", "span.ad"));
  // excepted_selectors lists what exceptions removed, whether the selector was generic (div.ad) or
  // located (.x).
  EXPECT_THAT(sorted(r.excepted_selectors), ElementsAre(".x", "div.ad"));
  EXPECT_FALSE(r.selectors_to_hide.contains("div.ad"));
  EXPECT_THAT(page(engine, "example.com").selectors_to_hide.sorted(),
              ElementsAre(".x", "p.ad", "span.ad"));
  EXPECT_THAT(page(engine, "www.other.test").selectors_to_hide.sorted(),
              ElementsAre("div.ad", "p.ad"));
  EXPECT_THAT(sorted(page(engine, "other.test").excepted_selectors), ElementsAre("span.ad"));
}

// A network rule "$generichide" matching the page drops every generic selector and sets
// generic_hide_active, leaving only the located ones; a host it does not match is unaffected.
TEST(CosmeticLookup, GenericHideNetworkRuleLeavesOnlyThePagesOwnRules) {
  Engine engine = build("##div.ad\nexample.com##.x\n@@||example.com^$generichide\n");
  const UrlSpecificResources r = page(engine, "www.example.com");
  EXPECT_TRUE(r.generic_hide_active);
  EXPECT_THAT(r.selectors_to_hide.sorted(), ElementsAre(".x"));
  EXPECT_FALSE(r.selectors_to_hide.contains("div.ad"));
  EXPECT_FALSE(page(engine, "example.org").generic_hide_active);
  EXPECT_THAT(page(engine, "example.org").selectors_to_hide.sorted(), ElementsAre("div.ad"));
}

TEST(CosmeticLookup, PublicSuffixEntityLocalhostAndEmptyHost) {
  Engine engine = build("com##div.x\nlocalhost##.local\n##div.generic\n");
  // A rule located at the public suffix "com" reaches a.example.com through the suffix entry among
  // the entity hashes.
  EXPECT_THAT(page(engine, "a.example.com").selectors_to_hide.sorted(),
              ElementsAre("div.generic", "div.x"));
  EXPECT_THAT(page(engine, "example.org").selectors_to_hide.sorted(), ElementsAre("div.generic"));
  EXPECT_THAT(page(engine, "localhost").selectors_to_hide.sorted(),
              ElementsAre(".local", "div.generic"));
  // An empty host has no page hashes: only the generic selectors.
  const UrlSpecificResources empty_host =
      engine.cosmetic_cache().hostname_cosmetic_resources(engine.resources(), "", false);
  EXPECT_THAT(empty_host.selectors_to_hide.sorted(), ElementsAre("div.generic"));
}

TEST(CosmeticLookup, ProceduralRulesAndTheirExceptions) {
  Engine engine = build(
      "example.com##.a:style(color: red)\nexample.com##.b:remove()\n"
      "www.example.com#@#.b:remove()\nexample.com##.c:has-text(x)\n");
  const std::string a =
      R"({"selector":[{"type":"css-selector","arg":".a"}],"action":{"type":"style","arg":"color: red"}})";
  const std::string b =
      R"({"selector":[{"type":"css-selector","arg":".b"}],"action":{"type":"remove"}})";
  EXPECT_THAT(sorted(page(engine, "example.com").procedural_rules), ElementsAre(a, b));
  const UrlSpecificResources www = page(engine, "www.example.com");
  EXPECT_THAT(sorted(www.procedural_rules), ElementsAre(a));
  EXPECT_THAT(www.selectors_to_hide.sorted(), ElementsAre(".c:has-text(x)"));
}

// A template scriptlet resource "NAME.js" that writes its argument into a global.
Resource scriptlet(std::string name, PermissionMask permission = 0) {
  Resource r;
  r.name = name + ".js";
  r.kind = ResourceType::template_kind();
  // The content is stored base64-encoded; "{{1}}" is the template slot for the first scriptlet
  // argument, so "+js(a, 1)" gives "window.a = '1';".
  r.content = base64_encode("window." + name + " = '{{1}}';");
  r.permission = permission;
  return r;
}

// "+js(secret, 2)" on example.com appears in the 0x01 list and the 0x02 list, so its bits combine
// to 0x03 and satisfy the resource's 0x03. On other.test the text comes only from the 0x01 list
// and is left out. "+js(missing)" has no resource and adds nothing.
TEST(CosmeticLookup, ScriptletsFromResourcesWithPermissions) {
  Engine engine = build(std::vector<List>{
      {"example.com##+js(a, 1)\nexample.com##+js(secret, 2)\nother.test##+js(secret, 2)\n", 0x01},
      {"example.com##+js(secret, 2)\n", 0x02},
      {"example.com##+js(missing)\n", 0x00}});
  EXPECT_EQ(page(engine, "example.com").script_text, "");  // the store starts empty
  engine.use_resource_storage(
      ResourceStorage::from_resources({scriptlet("a"), scriptlet("secret", 0x03)}));

  // The two lists' bits are OR-ed for the text they share, which then passes 0x03.
  const std::string text = page(engine, "example.com").script_text;
  EXPECT_NE(text.find("window.a = '1';"), std::string::npos) << text;
  EXPECT_NE(text.find("window.secret = '2';"), std::string::npos) << text;
  // From one list only, the bits do not cover the resource's.
  EXPECT_EQ(page(engine, "other.test").script_text, "");
}

TEST(CosmeticLookup, ScriptletExceptions) {
  Engine engine = build(
      "example.com##+js(a, 1)\nexample.com##+js(b, 2)\nsub.example.com#@#+js(a, 1)\n"
      "all.example.com#@#+js()\nexample.*##+js(a, 3)\n");
  // Scriptlets are only rendered once resources are present, so the storage is set before any page
  // is asked for.
  engine.use_resource_storage(ResourceStorage::from_resources({scriptlet("a"), scriptlet("b")}));
  const std::string whole = page(engine, "example.com").script_text;
  EXPECT_NE(whole.find("window.a = '1';"), std::string::npos);
  EXPECT_NE(whole.find("window.a = '3';"), std::string::npos);
  EXPECT_NE(whole.find("window.b = '2';"), std::string::npos);

  const std::string sub = page(engine, "sub.example.com").script_text;
  // The exception matches the exact text "a, 1", so the "a, 3" of the example.* entity still runs
  // on sub.example.com.
  EXPECT_EQ(sub.find("window.a = '1';"), std::string::npos) << sub;
  EXPECT_NE(sub.find("window.a = '3';"), std::string::npos) << sub;
  EXPECT_NE(sub.find("window.b = '2';"), std::string::npos) << sub;

  // «#@#+js()» removes every scriptlet, the entity's included.
  EXPECT_EQ(page(engine, "all.example.com").script_text, "");
  // The blanket exception holds on subdomains too.
  EXPECT_EQ(page(engine, "x.all.example.com").script_text, "");
}

TEST(CosmeticLookup, RepeatedRulesGiveOneSelector) {
  // ".x" and "div.g" are repeated within each list and across both, and "div.g" is also located at
  // example.com.
  Engine engine = build(std::vector<List>{{"example.com##.x\nexample.com##.x\n##div.g\n"},
                                          {"example.com##.x\n##div.g\nexample.com##div.g\n"}});
  const UrlSpecificResources r = page(engine, "example.com");
  EXPECT_THAT(r.selectors_to_hide.sorted(), ElementsAre(".x", "div.g"));
  EXPECT_EQ(r.selectors_to_hide.size(), 2u);
  std::vector<std::string_view> visited;
  // for_each must visit each selector once, in no fixed order.
  r.selectors_to_hide.for_each([&](std::string_view s) { visited.push_back(s); });
  EXPECT_THAT(visited, UnorderedElementsAre(".x", "div.g"));
}

// The test expects the answer to remain readable after the engine that produced it is destroyed.
TEST(CosmeticLookup, AnswerOutlivesTheEngine) {
  std::optional<Engine> engine = build("##div.ad\nexample.com##.x\n");
  UrlSpecificResources r = page(*engine, "example.com");
  engine.reset();
  EXPECT_THAT(r.selectors_to_hide.sorted(), ElementsAre(".x", "div.ad"));
}

TEST(CosmeticLookup, NetworkChecksThroughTheEngine) {
  // "$redirect=noop.txt" blocks the request and names its replacement resource.
  Engine engine = build("||ads.example^$redirect=noop.txt\n");
  auto request = Request::new_("https://ads.example/x.js", "https://site.test/", "script", "GET");
  ASSERT_TRUE(request);
  BlockerResult r = engine.check_network_request(*request);
  EXPECT_TRUE(r.should_block());
  EXPECT_EQ(r.redirect_name, "noop.txt");
  // With no resource of that name stored, only the name is set and no data URL is built.
  EXPECT_FALSE(r.redirect_data_url);  // the store starts empty
  Resource noop;
  noop.name = "noop.txt";
  noop.kind = ResourceType::mime(MimeType::TextPlain);
  noop.content = base64_encode("abc");
  engine.use_resource_storage(ResourceStorage::from_resources({noop}));
  r = engine.check_network_request(*request);
  // Once storage holds noop.txt, the data URL is its MIME type plus its content in base64, and
  // "abc" gives "YWJj".
  EXPECT_EQ(r.redirect_data_url, "data:text/plain;base64,YWJj");
}

}  // namespace
}  // namespace sievra
