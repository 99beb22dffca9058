// Resource records, their reading from JSON, the store's namespace, permissions and the
// redirect data URLs.
#include "sievra/resources/resource.h"
#include "sievra/resources/resource_reader.h"
#include "sievra/resources/resource_storage.h"
#include "sievra/utils_base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sievra {
namespace {

Resource make(std::string name, ResourceType kind, std::string_view content,
              std::vector<std::string> aliases = {}, std::vector<std::string> dependencies = {},
              PermissionMask permission = 0) {
  // Aliases come before the kind here, and the content is stored base64-encoded, so tests pass
  // plain bytes and always get well-formed base64. To get malformed content, a test must overwrite
  // the content field afterwards.
  return Resource{std::move(name), std::move(aliases), kind, base64_encode(content),
                  std::move(dependencies), permission};
}

// Any text that is not one of the twelve exact MIME strings gives the Unknown type (code 11), so
// mime("IMAGE/PNG") is a valid kind with that code.
ResourceType mime(std::string_view type) { return ResourceType::mime(MimeType::from_str(type)); }

// Each of the twelve known MIME texts maps to its own code from 0 to 11, and as_str gives the same
// text back. In the table, only the two JavaScript types support dependencies, only
// application/javascript supports scriptlet injection, and fn/javascript alone refuses redirects.
TEST(MimeType, CodesTextsAndProperties) {
  // One row for each MIME text: its expected code, and whether it counts as text, takes
  // dependencies, can be injected as a scriptlet and can serve a redirect.
  struct Case {
    std::string_view text;
    uint8_t code;
    bool textual, dependencies, scriptlet, redirect;
  } cases[] = {
      {"text/css", 0, true, false, false, true},
      {"image/gif", 1, false, false, false, true},
      {"text/html", 2, true, false, false, true},
      {"application/javascript", 3, true, true, true, true},
      {"application/json", 4, true, false, false, true},
      {"audio/mp3", 5, false, false, false, true},
      {"video/mp4", 6, false, false, false, true},
      {"image/png", 7, false, false, false, true},
      {"text/plain", 8, true, false, false, true},
      {"text/xml", 9, true, false, false, true},
      {"fn/javascript", 10, true, true, false, false},
      {"application/octet-stream", 11, false, false, false, true},
  };
  for (const Case& c : cases) {
    const MimeType type = MimeType::from_str(c.text);
    EXPECT_EQ(type.code(), c.code) << c.text;
    EXPECT_EQ(type.as_str(), c.text);
    EXPECT_EQ(type.is_textual(), c.textual) << c.text;
    EXPECT_EQ(type.supports_dependencies(), c.dependencies) << c.text;
    // Wrapping a MimeType in a ResourceType keeps its code, so kind codes 0 to 11 match MIME
    // codes.
    const ResourceType kind = ResourceType::mime(type);
    EXPECT_EQ(kind.code(), c.code);
    EXPECT_EQ(kind.supports_scriptlet_injection(), c.scriptlet) << c.text;
    EXPECT_EQ(kind.supports_redirect(), c.redirect) << c.text;
  }
  // Exact, case-sensitive comparison; everything else is code 11.
  for (std::string_view other : {"IMAGE/PNG", "text/plain ", "", "text/javascript", "image/jpeg"}) {
    // For unknown texts the round trip is lost: upper case, a trailing space, the empty string and
    // the unlisted text/javascript all print as application/octet-stream.
    EXPECT_EQ(MimeType::from_str(other).code(), MimeType::Unknown) << other;
    EXPECT_EQ(MimeType::from_str(other).as_str(), "application/octet-stream");
  }
  // The template kind uses code 255, outside the MIME range 0 to 11. It can be injected as a
  // scriptlet but never serves a redirect.
  const ResourceType tmpl = ResourceType::template_kind();
  EXPECT_EQ(tmpl.code(), 255);
  EXPECT_TRUE(tmpl.is_template());
  EXPECT_TRUE(tmpl.supports_scriptlet_injection());
  EXPECT_FALSE(tmpl.supports_redirect());
}

// A resource is injectable when every bit set in its mask is also set in the list's mask. For
// example, 0x0c by 0x04 lacks bit 0x08, so it is refused, while 0x0c by 0x0e holds both bits. A
// resource mask of 0 passes under any list, even 0.
TEST(PermissionMask, ResourceBitsMustAllBeInTheListBits) {
  struct Case {
    uint8_t resource, list;
    bool injectable;
  } cases[] = {{0, 0, true},    {0, 0xff, true},  {1, 0, false},    {1, 1, true},
               {3, 1, false},   {1, 3, true},     {0x80, 0xff, true}, {0xff, 0x7f, false},
               {0x0c, 0x04, false}, {0x0c, 0x0e, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(PermissionMask(c.resource).is_injectable_by(c.list), c.injectable)
        << int(c.resource) << " by " << int(c.list);
  }
  // A default-built mask is the default one. Any set bit, such as 0x40, makes it non-default.
  EXPECT_TRUE(PermissionMask().is_default());
  EXPECT_FALSE(PermissionMask(0x40).is_default());
  // The |= operator merges the bits of several lists: 0x01 | 0x02 gives 0x03.
  PermissionMask lists = 0x01;
  lists |= 0x02;
  EXPECT_EQ(lists, PermissionMask(0x03));
}

// Raw decoding needs strict, canonical base64: the closing padding must be there, unused bits must
// be zero, and there must be no whitespace or inner "=". Text decoding also needs the bytes to be
// valid UTF-8, so an overlong form or a lone surrogate is refused as text but kept as bytes.
TEST(ResourceContent, StrictBase64AndUtf8) {
  struct Case {
    std::string_view base64;
    bool text_ok, raw_ok;
  } cases[] = {
      {"YWJj", true, true},      // abc
      {"YWI=", true, true},      // ab
      {"YQ==", true, true},      // a
      {"", true, true},          // empty content
      {"YWI", false, false},     // closing "=" missing
      {"YQ", false, false},
      {"YWJ=", false, false},    // non-zero unused bits
      {"YR==", false, false},
      {"YW\nJj", false, false},  // line break inside
      {"YWJj\n", false, false},
      {"YQ=A", false, false},    // padding inside
      {"YWJj=", false, false},
      {"/w==", false, true},     // 0xFF: bytes, never text
      {"wK8=", false, true},     // overlong "/"
      {"7aCA", false, true},     // a surrogate
      {"77+9", true, true},      // a real U+FFFD
      {"8J+YgA==", true, true},  // an emoji
  };
  // Strict decoding accepts only canonical input, so encoding the decoded bytes again must give
  // back the exact base64 text.
  for (const Case& c : cases) {
    const auto text = ResourceContent::text_from_base64(c.base64);
    const auto raw = ResourceContent::raw_from_base64(c.base64);
    EXPECT_EQ(text.has_value(), c.text_ok) << c.base64;
    EXPECT_EQ(raw.has_value(), c.raw_ok) << c.base64;
    if (text) {
      EXPECT_TRUE(text->is_text());
    }
    if (raw) {
      EXPECT_FALSE(raw->is_text());
      EXPECT_EQ(base64_encode(raw->bytes()), c.base64);
    }
  }
}

// All cases go into one store in order, so later clashes depend on earlier successes. The "a.png"
// from case 0 blocks case 9, "s.js" from case 6 blocks case 10, and "self-alias" from case 8
// blocks cases 11 and 12.
TEST(InMemoryResourceStorage, HowRecordsAreStoredOrRefused) {
  const std::string not_utf8 = "\x89PNG\r\n\x1a\n\xff";
  struct Case {
    const char* what;
    Resource record;
    std::optional<AddResourceError> result;
  } cases[] = {
      {"png bytes that are no UTF-8", make("a.png", mime("image/png"), not_utf8), std::nullopt},
      {"the same bytes as text", make("a.txt", mime("text/plain"), not_utf8),
       AddResourceError::InvalidUtf8},
      {"a template that is no UTF-8", make("t.js", ResourceType::template_kind(), not_utf8),
       AddResourceError::InvalidUtf8},
      {"css with dependencies", make("a.css", mime("text/css"), "x", {}, {"dep.fn"}),
       AddResourceError::DependenciesNotSupported},
      {"png with dependencies", make("b.png", mime("image/png"), "x", {}, {"dep.fn"}),
       AddResourceError::DependenciesNotSupported},
      {"fn/javascript with dependencies", make("f.fn", mime("fn/javascript"), "f", {}, {"dep.fn"}),
       std::nullopt},
      {"javascript with dependencies", make("s.js", mime("application/javascript"), "s", {},
                                            {"f.fn"}),
       std::nullopt},
      {"javascript with dependencies that are no UTF-8",
       make("u.js", mime("application/javascript"), not_utf8, {}, {"f.fn"}),
       AddResourceError::InvalidUtf8},
      {"an alias equal to its own name", make("self.js", mime("application/javascript"), "1",
                                              {"self.js", "self-alias"}),
       std::nullopt},
      {"a name taken before", make("a.png", mime("text/plain"), "2", {"fresh-alias"}),
       AddResourceError::NameAlreadyUsed},
      {"an alias equal to an earlier name", make("new.txt", mime("text/plain"), "3", {"s.js"}),
       AddResourceError::NameAlreadyUsed},
      {"a name equal to an earlier alias", make("self-alias", mime("text/plain"), "4"),
       AddResourceError::NameAlreadyUsed},
      {"an alias equal to an earlier alias", make("n.txt", mime("text/plain"), "5", {"self-alias"}),
       AddResourceError::NameAlreadyUsed},
      {"content without its closing padding", make("p.txt", mime("text/plain"), "ab"),
       std::nullopt},  // replaced below
      {"content with a line break", make("q.txt", mime("text/plain"), "abc"), std::nullopt},
  };
  // make always produces valid base64, so cases 13 and 14 get their malformed content here. These
  // indices must follow the order of the array above.
  cases[13].record.content = "YWI";
  cases[13].result = AddResourceError::InvalidBase64;
  cases[14].record.content = "YW\nJj";
  cases[14].result = AddResourceError::InvalidBase64;

  InMemoryResourceStorage store;
  // add_resource gives nullopt when it stores the record, or the reason it refused it.
  for (Case& c : cases) EXPECT_EQ(store.add_resource(c.record), c.result) << c.what;

  // PNG bytes stay stored as raw bytes rather than text, and they read back exactly as they went
  // in.
  const ResourceImpl* png = store.get_resource("a.png");
  ASSERT_NE(png, nullptr);
  EXPECT_FALSE(png->content.is_text());
  EXPECT_EQ(png->content.bytes(), not_utf8);
  EXPECT_EQ(png->kind.code(), MimeType::ImagePng);
  // The refused second "a.png" left nothing behind, its alias neither.
  EXPECT_EQ(store.get_resource("fresh-alias"), nullptr);
  // Each refused record is absent: a.txt for its invalid UTF-8, new.txt for its clashing alias,
  // and p.txt for its bad base64.
  EXPECT_EQ(store.get_resource("a.txt"), nullptr);
  EXPECT_EQ(store.get_resource("new.txt"), nullptr);
  EXPECT_EQ(store.get_resource("p.txt"), nullptr);

  // An alias equal to the record's own name is not counted as a clash with itself, so case 8 was
  // stored.
  const ResourceImpl* self = store.get_resource("self.js");
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->content.bytes(), "1");
  // A lookup by alias gives the resource under its own name.
  const ResourceImpl* by_alias = store.get_resource("self-alias");
  // An alias gives the same pointer as the name does, so both refer to one stored record.
  ASSERT_EQ(by_alias, self);
  EXPECT_EQ(by_alias->name, "self.js");

  // A stored fn/javascript resource counts as text and keeps its dependency list.
  const ResourceImpl* fn = store.get_resource("f.fn");
  ASSERT_NE(fn, nullptr);
  EXPECT_TRUE(fn->content.is_text());
  EXPECT_EQ(fn->dependencies, std::vector<std::string>{"dep.fn"});
  EXPECT_EQ(store.get_resource("missing"), nullptr);
}

// The function name comes from a leading "function NAME(" in application/javascript and template
// content, and a space before the parenthesis is allowed. An immediately invoked function gives no
// name, and so does fn/javascript.
TEST(InMemoryResourceStorage, FunctionNameOfInjectableScripts) {
  const auto store = InMemoryResourceStorage::from_resources({
      make("f.js", mime("application/javascript"), "function setConstant(a) {}"),
      make("t.js", ResourceType::template_kind(), "function fromTemplate (a) {}"),
      make("i.js", mime("application/javascript"), "(function () {})();"),
      make("g.fn", mime("fn/javascript"), "function helper() {}"),
  });
  EXPECT_EQ(store.get_resource("f.js")->function_name, "setConstant");
  EXPECT_EQ(store.get_resource("t.js")->function_name, "fromTemplate");
  EXPECT_EQ(store.get_resource("i.js")->function_name, std::nullopt);
  EXPECT_EQ(store.get_resource("g.fn")->function_name, std::nullopt);  // only ever a dependency
}

// from_resources does not report conflicts; it drops any record whose name or alias is already
// taken. The second "one" goes, and its alias "eins" with it. "two" goes because "uno" is taken,
// so "zwei" is not kept either, while "three" is stored.
TEST(InMemoryResourceStorage, FromResourcesFirstClaimWins) {
  const auto store = InMemoryResourceStorage::from_resources({
      make("one", mime("text/plain"), "first", {"uno"}),
      make("one", mime("text/plain"), "second", {"eins"}),
      make("two", mime("text/plain"), "third", {"uno", "zwei"}),
      make("three", mime("text/plain"), "fourth", {"drei"}),
  });
  ASSERT_NE(store.get_resource("one"), nullptr);
  EXPECT_EQ(store.get_resource("one")->content.bytes(), "first");
  EXPECT_EQ(store.get_resource("uno")->content.bytes(), "first");
  for (const char* gone : {"eins", "two", "zwei"}) EXPECT_EQ(store.get_resource(gone), nullptr) << gone;
  ASSERT_NE(store.get_resource("drei"), nullptr);
  EXPECT_EQ(store.get_resource("drei")->name, "three");
}

// get_permissioned_resource applies the injectability rule to the stored mask. trusted.js has 0x06
// and needs both 0x02 and 0x04 in the list, while open.js, with mask 0, passes under any list.
// Names and aliases behave alike.
TEST(ResourceStorage, PermissionedLookup) {
  const ResourceStorage storage = ResourceStorage::from_resources({
      make("open.js", mime("application/javascript"), "o", {"open-alias.js"}),
      make("trusted.js", mime("application/javascript"), "t", {"trusted-alias.js"}, {}, 0x06),
  });
  struct Case {
    std::string_view name;
    uint8_t list;
    std::optional<ResourceError> error;
  } cases[] = {
      {"open.js", 0, std::nullopt},         {"open-alias.js", 0x80, std::nullopt},
      {"trusted.js", 0, ResourceError::InsufficientPermission},
      {"trusted.js", 0x02, ResourceError::InsufficientPermission},
      {"trusted.js", 0x06, std::nullopt},   {"trusted-alias.js", 0x0f, std::nullopt},
      {"trusted-alias.js", 0x04, ResourceError::InsufficientPermission},
      {"nothing.js", 0xff, ResourceError::NoSuchResource},
  };
  // On success the pointer must equal the plain lookup's pointer. That lookup also resolves
  // aliases, so alias rows compare against the same record.
  for (const Case& c : cases) {
    const auto result = storage.get_permissioned_resource(c.name, c.list);
    if (c.error) {
      ASSERT_TRUE(std::holds_alternative<ResourceError>(result)) << c.name << " " << int(c.list);
      EXPECT_EQ(std::get<ResourceError>(result), *c.error) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<const ResourceImpl*>(result)) << c.name << " " << int(c.list);
      EXPECT_EQ(std::get<const ResourceImpl*>(result), storage.get_resource(c.name));
    }
  }
}

// A redirect gives "data:", the kind's MIME text, ";base64," and the stored base64 content. None
// is given for a missing name, a non-zero permission, the template kind or fn/javascript.
TEST(ResourceStorage, RedirectDataUrls) {
  // The explicit length keeps the NUL byte inside the string instead of ending it there.
  const std::string png_bytes("\x89PNG\r\n\x1a\n\x00\x01\xff", 11);
  // The upper-case text is Unknown, so this redirect is labelled application/octet-stream.
  Resource odd_kind = make("odd", mime("IMAGE/PNG"), png_bytes);
  const ResourceStorage storage = ResourceStorage::from_resources({
      make("abc.txt", mime("text/plain"), "abc", {"abc"}),
      make("1x1.png", mime("image/png"), png_bytes),
      odd_kind,
      make("noop.js", mime("application/javascript"), "(function(){})();\n"),
      make("locked.txt", mime("text/plain"), "abc", {}, {}, 0x01),
      make("tmpl.js", ResourceType::template_kind(), "x('{{1}}')"),
      make("helper.fn", mime("fn/javascript"), "function helper() {}"),
      make("empty.css", mime("text/css"), ""),
  });
  struct Case {
    std::string_view name;
    std::optional<std::string> url;
  } cases[] = {
      {"abc.txt", "data:text/plain;base64,YWJj"},
      {"abc", "data:text/plain;base64,YWJj"},  // by alias
      {"1x1.png", "data:image/png;base64," + base64_encode(png_bytes)},
      {"odd", "data:application/octet-stream;base64," + base64_encode(png_bytes)},
      {"noop.js", "data:application/javascript;base64,KGZ1bmN0aW9uKCl7fSkoKTsK"},
      {"empty.css", "data:text/css;base64,"},
      {"locked.txt", std::nullopt},  // permission not 0
      {"tmpl.js", std::nullopt},     // template kind
      {"helper.fn", std::nullopt},   // fn/javascript
      {"missing.txt", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(storage.get_redirect_resource(c.name), c.url) << c.name;
}

// A default-built storage holds nothing. Redirect lookups give nullopt, and asking for scriptlets
// by an unknown name gives an empty string.
TEST(ResourceStorage, EmptyStoreFindsNothing) {
  const ResourceStorage storage;
  EXPECT_EQ(storage.get_resource("noop.js"), nullptr);
  EXPECT_EQ(storage.get_redirect_resource("noop.js"), std::nullopt);
  const std::vector<std::pair<std::string, PermissionMask>> scripts = {{"noop", 0}};
  EXPECT_EQ(storage.get_scriptlet_resources(scripts), "");
}

// --- Reading files of records ---------------------------------------------------------

std::vector<Resource> read_ok(std::string_view json) {
  // parse_resources gives either an error message or the records. On error this helper records a
  // failure and returns an empty vector, so a later size check also stops the test.
  auto result = parse_resources(json);
  if (auto* error = std::get_if<std::string>(&result)) {
    ADD_FAILURE() << json << ": " << *error;
    return {};
  }
  return std::get<std::vector<Resource>>(std::move(result));
}

// A record is either an object with named members, where unknown ones such as "extra" are ignored,
// or an array of name, aliases, kind, content, dependencies and permission. In the array form the
// last two may be left out. A kind is the string "template", {"mime": text} or {"template": null}.
TEST(ParseResources, BothRecordFormsAndDefaults) {
  const auto records = read_ok(R"([
    {"name": "a.js", "aliases": ["a"], "kind": {"mime": "application/javascript"},
     "content": "YWJj", "dependencies": ["d.fn"], "permission": 3, "extra": {"x": [1, {}]}},
    {"content": "", "kind": "template", "name": "t.js"},
    ["b.png", [], {"mime": "image/png"}, "AAEC"],
    ["c.fn", ["c"], {"template": null}, "", ["x", "y"]],
    ["d.txt", [], {"mime": "IMAGE/PNG"}, "", [], 255]
  ])");
  // Records that leave out members get empty aliases and dependencies and the default permission.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].name, "a.js");
  EXPECT_EQ(records[0].aliases, std::vector<std::string>{"a"});
  EXPECT_EQ(records[0].kind.code(), MimeType::ApplicationJavascript);
  EXPECT_EQ(records[0].content, "YWJj");
  EXPECT_EQ(records[0].dependencies, std::vector<std::string>{"d.fn"});
  EXPECT_EQ(records[0].permission, PermissionMask(3));
  EXPECT_TRUE(records[1].kind.is_template());
  EXPECT_TRUE(records[1].aliases.empty());
  EXPECT_TRUE(records[1].dependencies.empty());
  EXPECT_TRUE(records[1].permission.is_default());
  EXPECT_EQ(records[2].kind.code(), MimeType::ImagePng);
  EXPECT_EQ(records[2].content, "AAEC");
  EXPECT_TRUE(records[3].kind.is_template());
  EXPECT_EQ(records[3].dependencies, (std::vector<std::string>{"x", "y"}));
  // A mime text of "IMAGE/PNG" is read without error but gives Unknown. The permission 255, the
  // top of the range, is accepted.
  EXPECT_EQ(records[4].kind.code(), MimeType::Unknown);
  EXPECT_EQ(records[4].permission, PermissionMask(255));
  // An empty array, with or without surrounding whitespace, gives no records.
  EXPECT_TRUE(read_ok("[]").empty());
  EXPECT_TRUE(read_ok(" [ ] \n").empty());
}

TEST(ParseResources, UnknownMembersAreSkippedWhateverTheirValue) {
  // 126 levels below the record: 128 in all.
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  // The "y" member is also unknown, so the wrongly typed "name", "kind" and "content" inside it
  // are skipped rather than checked.
  const auto records = read_ok(R"([{"name": "a", "kind": "template", "content": "", "x": )" +
                               deep + R"(, "y": {"name": 1, "kind": [], "content": null}}])");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "a");
  // The reader recurses per level, so it refuses deeper documents.
  const std::string deeper = std::string(100000, '[') + std::string(100000, ']');
  // One hundred thousand levels must end in an error message rather than in recursion that runs
  // that deep.
  const auto refused = parse_resources(R"([{"name": "a", "x": )" + deeper + "}]");
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  // The prefix holds 20 bytes and two levels; the 127th bracket after it is the 129th level.
  EXPECT_EQ(std::get<std::string>(refused), "Nesting deeper than 128 levels at line 1 column 147");
}

TEST(ParseResources, OneBadRecordFailsTheFileWithThePosition) {
  // The position is the offending value's first character, or the closing bracket of a
  // record that lacks something: the first occurrence of `at` in the text.
  struct Case {
    // The reader reports each error as the message followed by " at line L column C".
    std::string json;
    std::string message;
    // This text must first appear at the reported spot. For example, "2}" finds the second
    // "permission" value, and "999" finds the first digit of a number too large for a 64-bit
    // integer, which is read as floating-point.
    std::string_view at;
  } cases[] = {
      // Record shape.
      {R"([{"kind": "template", "content": ""}])", "missing member \"name\"", "}]"},
      {R"([{"name": "a", "content": ""}])", "missing member \"kind\"", "}]"},
      {R"([{"name": "a", "kind": "template"}])", "missing member \"content\"", "}]"},
      {R"([{"name": "a", "name": "b", "kind": "template", "content": ""}])",
       "duplicate member \"name\"", R"("b")"},
      {R"([{"name": "a", "kind": "template", "content": "", "permission": 1, "permission": 2}])",
       "duplicate member \"permission\"", "2}"},
      {R"([["a", [], "template"]])",
       "array ends at position 3, expected a resource record of 6 elements", "]]"},
      {R"([["a"]])", "array ends at position 1, expected a resource record of 6 elements", "]]"},
      {R"([["a", [], "template", "", [], 0, 1]])",
       "array has 7 elements, expected a resource record of 6 elements", R"(["a")"},
      {R"(["a"])", "invalid type: found the string \"a\", expected a resource record", R"("a")"},
      {"{}", "invalid type: found an object, expected an array of resource records", "{"},
      {"null", "invalid type: found null, expected an array of resource records", "null"},
      // Member types.
      {R"([{"name": 5, "kind": "template", "content": ""}])",
       "invalid type: found the integer 5, expected a string", "5"},
      {R"([{"name": "a", "aliases": "b", "kind": "template", "content": ""}])",
       "invalid type: found the string \"b\", expected an array of strings", R"("b")"},
      {R"([{"name": "a", "aliases": ["b", null], "kind": "template", "content": ""}])",
       "invalid type: found null, expected a string", "null"},
      {R"([{"name": "a", "kind": "template", "content": "", "dependencies": [["x"]]}])",
       "invalid type: found an array, expected a string", R"(["x"])"},
      {R"([{"name": "a", "kind": "template", "content": true}])",
       "invalid type: found a boolean, expected a string", "true"},
      {R"([{"name": "a", "kind": "template", "content": "", "permission": 256}])",
       "permission 256 out of range, expected an integer from 0 to 255", "256"},
      {R"([{"name": "a", "kind": "template", "content": "", "permission": -1}])",
       "permission -1 out of range, expected an integer from 0 to 255", "-1"},
      {R"([{"name": "a", "kind": "template", "content": "", "permission": 1.0}])",
       "invalid type: found a floating-point number, expected an integer from 0 to 255", "1.0"},
      {R"([{"name": "a", "kind": "template", "content": "", "permission": 99999999999999999999}])",
       "invalid type: found a floating-point number, expected an integer from 0 to 255", "999"},
      // Kind forms.
      {R"([{"name": "a", "kind": "mime", "content": ""}])", "kind \"mime\" without its value",
       R"("mime")"},
      {R"([{"name": "a", "kind": "script", "content": ""}])",
       "unknown kind \"script\", expected \"mime\" or \"template\"", R"("script")"},
      {R"([{"name": "a", "kind": "Template", "content": ""}])",
       "unknown kind \"Template\", expected \"mime\" or \"template\"", R"("Template")"},
      {R"([{"name": "a", "kind": {"other": "x"}, "content": ""}])",
       "unknown kind \"other\", expected \"mime\" or \"template\"", R"({"other")"},
      {R"([{"name": "a", "kind": {"mime": "text/plain", "template": null}, "content": ""}])",
       "a kind object must have exactly one member, \"mime\" or \"template\"", R"({"mime")"},
      {R"([{"name": "a", "kind": {}, "content": ""}])",
       "a kind object must have exactly one member, \"mime\" or \"template\"", "{}"},
      {R"([{"name": "a", "kind": {"template": 1}, "content": ""}])",
       "invalid type: found the integer 1, expected null", "1}"},
      {R"([{"name": "a", "kind": {"mime": 7}, "content": ""}])",
       "invalid type: found the integer 7, expected a string", "7}"},
      {R"([{"name": "a", "kind": 3, "content": ""}])",
       "invalid type: found the integer 3, expected a kind: \"template\" or an object with \"mime\" "
       "or \"template\"",
       "3,"},
  };
  for (const Case& c : cases) {
    const auto result = parse_resources(c.json);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.json;
    // find gives a 0-based offset, and adding 1 turns it into the 1-based column the reader
    // reports.
    const size_t at = c.json.find(c.at);
    ASSERT_NE(at, std::string::npos) << c.at;
    EXPECT_EQ(std::get<std::string>(result), c.message + " at line 1 column " + std::to_string(at + 1))
        << c.json;
  }
  // Long texts are cut in messages, at a character boundary.
  std::string kind = "a";
  // "a" followed by forty two-byte "é" makes 81 bytes. The message keeps 63 bytes, "a" and
  // thirty-one "é", ending on a character boundary, and then adds "...". Column 24 is the opening
  // quote of the kind value.
  for (int i = 0; i < 40; ++i) kind += "\u00e9";
  const auto cut = parse_resources(R"([{"name": "a", "kind": ")" + kind + R"(", "content": ""}])");
  ASSERT_TRUE(std::holds_alternative<std::string>(cut));
  EXPECT_EQ(std::get<std::string>(cut), "unknown kind \"" + kind.substr(0, 63) +
                                            "\"..., expected \"mime\" or \"template\" at line 1 column 24");
  // One bad record among good ones, on a later line.
  const std::string good = R"({"name": "a", "kind": "template", "content": ""})";
  const auto result = parse_resources("[\n" + good + ",\n" + good + ",\n  {\"name\": \"b\"}\n]");
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result), "missing member \"kind\" at line 4 column 15");
}

// Malformed JSON gives the reader's own message and position. Inputs built with an explicit length
// keep a NUL byte: after "[]" it counts as trailing content, and inside a string it ends the
// string without a closing quote.
TEST(ParseResources, SyntaxErrorsCarryTheReadersMessageAndPosition) {
  struct Case {
    std::string json;
    std::string message;
  } cases[] = {
      {"", "The document is empty at line 1 column 1"},
      // A byte order mark is no value.
      {"\xEF\xBB\xBF[]", "Invalid value at line 1 column 1"},
      {"[\n  {\"name\" \"a\"}\n]", "Missing a colon after a name of object member at line 2 column 11"},
      {"[1,]", "Invalid value at line 1 column 4"},
      {"[] x", "The document root must not be followed by other values at line 1 column 4"},
      {"[\"\xff\"]", "Invalid encoding in string at line 1 column 3"},
      {"[\"a\nb\"]", "Control character in string at line 1 column 4"},
      {"[\"\\ud800\"]", "The surrogate pair in string is invalid at line 1 column 3"},
      {"[{\"name\": \"a\"", "Missing a comma or '}' after an object member at line 1 column 14"},
      {"[[\"a\", [\"a\", [1], {\"\xe4", "Invalid encoding in string at line 1 column 21"},
      {"[\"\xf0", "Invalid encoding in string at line 1 column 3"},
      {"[\"\\u00", "Incorrect hex digit after \\u escape in string at line 1 column 3"},
      {std::string("[]\0[]", 5), "The document root must not be followed by other values at line 1 column 3"},
      {std::string("[\"a\0\"]", 5), "Missing a closing quotation mark in string at line 1 column 4"},
  };
  for (const Case& c : cases) {
    const auto result = parse_resources(c.json);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.json;
    EXPECT_EQ(std::get<std::string>(result), c.message) << c.json;
  }
}

// The second "abc" clashes with the first record's alias and is dropped, so the redirect carries
// "YWJj", not "eHl6". bad.txt lacks its closing padding, so it is refused.
TEST(ParseResources, RecordsFeedTheStore) {
  const auto records = read_ok(R"([
    {"name": "abc.txt", "aliases": ["abc"], "kind": {"mime": "text/plain"}, "content": "YWJj"},
    {"name": "abc", "kind": {"mime": "text/plain"}, "content": "eHl6"},
    {"name": "bad.txt", "kind": {"mime": "text/plain"}, "content": "YWJ"}
  ])");
  const ResourceStorage storage = ResourceStorage::from_resources(records);
  EXPECT_EQ(storage.get_redirect_resource("abc"), "data:text/plain;base64,YWJj");
  EXPECT_EQ(storage.get_resource("bad.txt"), nullptr);
}

}  // namespace
}  // namespace sievra
