// Loading a resource directory through sv_create: every failure text, the build
// summary and what reaches the resource store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>

#include "jov_sievra.h"
#include "resource_dir_fixture.h"

namespace {

// A handle from sv_create, NULL when the load failed, kept with a copy of its message so the
// library's text can be freed at once.
struct Created {
  Handle* handle;
  std::string message;
};

// The caller owns the returned handle and must sv_destroy it. A NULL message becomes "(no
// message)", so text comparisons still have something to show.
Created create(const std::string& dir) {
  char* msg = nullptr;
  Handle* handle = sv_create(dir.c_str(), &msg);
  Created c{handle, msg != nullptr ? msg : "(no message)"};
  sv_free(msg);
  return c;
}

// The message of a load that must fail.
std::string failure(const ResourceDirFixture& d) {
  // A load that should fail but succeeds is destroyed here, not leaked. Its summary comes back
  // prefixed "(loaded) ", so the mismatch shows what loaded.
  Created c = create(d.path());
  if (c.handle != nullptr) {
    sv_destroy(c.handle);
    return "(loaded) " + c.message;
  }
  return c.message;
}

// Failures while the redirect module is assembled carry this prefix before their own text. Read
// failures instead begin with the path that was read.
const std::string kPanic = "sievrakern panicked while loading: ";

TEST(Load, FailureTexts) {
  struct Case {
    const char* what;
    std::function<void(ResourceDirFixture&)> change;
    std::function<std::string(const ResourceDirFixture&)> expected;
  };
  // Failures found inside the index are prefixed with its path and ": ".
  const auto index = [](const ResourceDirFixture& d) { return d.path("filters/index.json") + ": "; };
  // A map whose second entry, x.js, names a file the fixture lacks, as the case that uses it
  // expects.
  const std::string module = "export default new Map([\n  [ 'noop.js', { } ],\n  [ 'x.js', { } ],\n]);\n";
  const Case cases[] = {
      {"missing index", [](auto& d) { d.remove("filters/index.json"); },
       [&](auto& d) { return index(d) + "No such file or directory (os error 2)"; }},
      {"index is a folder", [](auto& d) { d.remove("filters/index.json"); d.write("filters/index.json/x", ""); },
       [&](auto& d) { return index(d) + "Is a directory (os error 21)"; }},
      {"no lists", [](auto& d) { d.write("filters/index.json", " [ ] "); },
       [&](auto& d) { return index(d) + "no lists"; }},
      {"not JSON", [](auto& d) { d.write("filters/index.json", "[\n  {\"title\": }]"); },
       [&](auto& d) { return index(d) + "Invalid value at line 2 column 13"; }},
      {"byte order mark", [](auto& d) { d.write("filters/index.json", "\xEF\xBB\xBF[]"); },
       [&](auto& d) { return index(d) + "Invalid value at line 1 column 1"; }},
      {"array entry of two", [](auto& d) { d.write("filters/index.json", R"([["A", "a.txt"]])"); },
       [&](auto& d) { return index(d) + "array ends at position 2, expected a list entry of 3 elements at line 1 column 15"; }},
      {"permission 256", [](auto& d) { d.write("filters/index.json", R"([["A", "a.txt", 256]])"); },
       [&](auto& d) { return index(d) + "permission 256 out of range, expected an integer from 0 to 255 at line 1 column 17"; }},
      {"title missing", [](auto& d) { d.write("filters/index.json", R"([{"file": "a.txt", "permission": 0}])"); },
       [&](auto& d) { return index(d) + "missing member \"title\" at line 1 column 35"; }},
      {"file given twice", [](auto& d) { d.write("filters/index.json", R"([{"title": "A", "file": "a.txt", "file": "b", "permission": 0}])"); },
       [&](auto& d) { return index(d) + "duplicate member \"file\" at line 1 column 42"; }},
      {"entry of another type", [](auto& d) { d.write("filters/index.json", R"(["a.txt"])"); },
       [&](auto& d) { return index(d) + "invalid type: found the string \"a.txt\", expected a list entry at line 1 column 2"; }},
      {"one bad entry fails the index", [](auto& d) { d.write("filters/index.json", R"([["A", "a.txt", 0], ["B", "a.txt", "1"]])"); },
       [&](auto& d) { return index(d) + "invalid type: found the string \"1\", expected an integer from 0 to 255 at line 1 column 36"; }},
      {"missing list file", [](auto& d) { d.remove("filters/a.txt"); },
       [](auto& d) { return d.path("filters/a.txt") + ": No such file or directory (os error 2)"; }},
      {"list file a FIFO: refused, never waited on", [](auto& d) {
         // The list file becomes a FIFO. The load must refuse it as "not a regular file" rather
         // than block while opening it for reading.
         d.remove("filters/a.txt");
         // ASSERT_EQ inside the lambda returns only from the lambda. If mkfifo fails the loop
         // still goes on, and the comparison then fails on the missing-file text.
         ASSERT_EQ(mkfifo(d.path("filters/a.txt").c_str(), 0600), 0);
       },
       [](auto& d) { return d.path("filters/a.txt") + ": not a regular file"; }},
      {"list not UTF-8", [](auto& d) { d.write("filters/a.txt", "||a.example^\n||\xC3(.example^\n"); },
       [](auto& d) { return d.path("filters/a.txt") + ": stream did not contain valid UTF-8"; }},
      {"absolute list file", [](auto& d) { d.write("filters/index.json", R"([["A", "/etc/hostname", 0]])"); },
       [&](auto& d) { return index(d) + "list file \"/etc/hostname\" is not a name inside \"filters\""; }},
      {"list file above the folder", [](auto& d) { d.write("filters/index.json", R"([["A", "sub/../../vordo-resources.json", 0]])"); },
       [&](auto& d) { return index(d) + "list file \"sub/../../vordo-resources.json\" is not a name inside \"filters\""; }},
      // (The returned message loses the NUL byte, as every returned text does.)
      {"list file with a NUL byte", [](auto& d) { d.write("filters/index.json", R"([["A", "a.txt\u0000.bak", 0]])"); },
       [&](auto& d) { return index(d) + "list file \"a.txt.bak\" is not a name inside \"filters\""; }},
      {"folder and module missing: the folder is named", [](auto& d) { d.remove("ubo"); },
       [](auto& d) { return d.path("ubo/src/web_accessible_resources") + ": missing (run tools/sievra-update.mjs)"; }},
      {"module missing", [](auto& d) { d.remove("ubo/src/js"); },
       [](auto& d) { return d.path("ubo/src/js/redirect-resources.js") + ": missing (run tools/sievra-update.mjs)"; }},
      {"no declaration line", [](auto& d) { d.write("ubo/src/js/redirect-resources.js", "export default new Map([ \n]);\n"); },
       [](auto&) { return kPanic + "assertion failed: map.starts_with(REDIRECTABLE_RESOURCES_DECLARATION)"; }},
      {"entry without its file", [&](auto& d) { d.write("ubo/src/js/redirect-resources.js", module); },
       [](auto& d) { return kPanic + "Expected \"" + d.path("ubo/src/web_accessible_resources/x.js") + "\" to be a file"; }},
      {"redirect resource above the folder", [](auto& d) {
         // A name that climbs out of web_accessible_resources with ".." is refused during
         // assembly, so it fails with the panic prefix and not a path prefix.
         d.write("ubo/src/js/redirect-resources.js", "export default new Map([\n  [ '../../../vordo-resources.json', {} ],\n]);\n");
       },
       [](auto&) { return kPanic + "resource file \"../../../vordo-resources.json\" is not a name inside \"web_accessible_resources\""; }},
      {"absolute redirect resource", [](auto& d) {
         // An absolute name is refused the same way, even though it names an existing file outside
         // the folder.
         d.write("ubo/src/js/redirect-resources.js", "export default new Map([\n  [ '/etc/hostname', {} ],\n]);\n");
       },
       [](auto&) { return kPanic + "resource file \"/etc/hostname\" is not a name inside \"web_accessible_resources\""; }},
      {"map that is not JSON", [](auto& d) { d.write("ubo/src/js/redirect-resources.js", "export default new Map([\n [ 'noop.js' {} ],\n]);\n"); },
       [](auto&) { return kPanic + "a result expected to succeed failed: Missing a comma or ']' after an array element at line 1 column 12"; }},
      {"resource file missing", [](auto& d) { d.remove("vordo-resources.json"); },
       [](auto& d) { return d.path("vordo-resources.json") + ": No such file or directory (os error 2)"; }},
      {"resource record without content", [](auto& d) { d.write("ubo-scriptlets.json", R"([{"name": "a.js", "kind": "template"}])"); },
       [](auto& d) { return d.path("ubo-scriptlets.json") + ": missing member \"content\" at line 1 column 37"; }},
      {"resource kind mime alone", [](auto& d) { d.write("vordo-resources.json", R"([["a.js", [], "mime", ""]])"); },
       [](auto& d) { return d.path("vordo-resources.json") + ": kind \"mime\" without its value at line 1 column 15"; }},
  };
  // A new fixture for each case keeps one case's change from reaching the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResourceDirFixture d;
    c.change(d);
    // The expected text is built from the same fixture, since it holds that fixture's own path.
    EXPECT_EQ(failure(d), c.expected(d));
  }
}

// A NULL directory and a path holding the byte 0xFF give the same not-UTF-8 text.
TEST(Load, MissingArgumentAndDirectory) {
  char* msg = nullptr;
  EXPECT_EQ(sv_create(nullptr, &msg), nullptr);
  ASSERT_NE(msg, nullptr);
  EXPECT_STREQ(msg, "sv_create: directory is not UTF-8");
  sv_free(msg);
  // msg is reset so that the next check judges only the next call's message.
  msg = nullptr;
  EXPECT_EQ(sv_create("/tmp/\xFF", &msg), nullptr);
  EXPECT_STREQ(msg, "sv_create: directory is not UTF-8");
  sv_free(msg);
  // With no place for a message, the call still answers NULL.
  EXPECT_EQ(sv_create(nullptr, nullptr), nullptr);
  // The first file read is filters/index.json. It is joined to a directory ending in "/" without
  // doubling the separator: "/nonexistent/dir/" gives "/nonexistent/dir/filters/index.json".
  EXPECT_EQ(create("/nonexistent/dir/").message,
            "/nonexistent/dir/filters/index.json: No such file or directory (os error 2)");
}


TEST(Load, SummaryCountsAndTitles) {
  ResourceDirFixture d;
  // The index mixes an object entry with a three-element array entry. The object's extra
  // "homepage" member does not fail the load.
  d.write("filters/index.json",
          R"([{"title": "A", "file": "a.txt", "permission": 0, "homepage": {"x": [1]}}, ["B", "b.txt", 3]])");
  d.write("filters/a.txt", "##.ad-banner\n##div[data-ad]\nexample.com##.local\n#@#.exception\n");
  d.write("filters/b.txt", "##.ad-banner\n###promo\n||x.example^\n");
  // Refused by the store but still counted: a duplicate name, bad base64.
  d.write("vordo-resources.json",
          R"([{"name": "noop.js", "kind": {"mime": "text/plain"}, "content": "YWJj"},
              {"name": "bad.txt", "kind": {"mime": "text/plain"}, "content": "YWJ"}])");
  // The count of 4 includes both records the store refuses, so the summary counts what was read,
  // not what was kept.
  d.write("ubo-scriptlets.json", R"([["s.js", [], "template", "YWJj", [], 1]])");
  const Created c = create(d.path());
  ASSERT_NE(c.handle, nullptr) << c.message;
  sv_destroy(c.handle);
  // Generic hiding reaches pages only through selectors that begin with neither "." nor
  // "#": "div[data-ad]" alone here.
  const std::string head = "lists=2 [A | B] resources=4 generic_selectors=1 parse_ms=";
  // Only the prefix is compared, because the timings differ from run to run.
  EXPECT_EQ(c.message.substr(0, head.size()), head);
  EXPECT_TRUE(c.message.find(" total_ms=") != std::string::npos) << c.message;
  int parse_ms = -1, total_ms = -1;
  // Both timings must parse as integers, and parsing may take no longer than the whole load.
  ASSERT_EQ(sscanf(c.message.c_str() + head.size(), "%d total_ms=%d", &parse_ms, &total_ms), 2) << c.message;
  EXPECT_LE(parse_ms, total_ms);

  // With no cosmetic rules left, generic_selectors drops to 0 while the list and resource counts
  // stay unchanged.
  d.write("filters/a.txt", "||a.example^\n");
  d.write("filters/b.txt", "");
  const Created none = create(d.path());
  sv_destroy(none.handle);
  EXPECT_TRUE(none.message.starts_with("lists=2 [A | B] resources=4 generic_selectors=0 ")) << none.message;
}

// Titles are joined with " | " and an empty title still takes its place, so three titles where two
// are empty give "[ |  | C]", and one empty title gives "[]".
TEST(Load, SummaryJoinsEveryTitle) {
  struct Case {
    const char* index;
    const char* lists;  // the summary's list count and titles
  } cases[] = {
      {R"([["A", "a.txt", 0], ["B", "a.txt", 0]])", "lists=2 [A | B]"},
      {R"([["", "a.txt", 0], ["B", "a.txt", 0]])", "lists=2 [ | B]"},
      {R"([["A", "a.txt", 0], ["", "a.txt", 0]])", "lists=2 [A | ]"},
      {R"([["", "a.txt", 0], ["", "a.txt", 0], ["C", "a.txt", 0]])", "lists=3 [ |  | C]"},
      {R"([["", "a.txt", 0]])", "lists=1 []"},
      {R"([["A", "a.txt", 0]])", "lists=1 [A]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    ResourceDirFixture d;
    d.write("filters/index.json", c.index);
    const Created created = create(d.path());
    sv_destroy(created.handle);
    EXPECT_TRUE(created.message.starts_with(std::string(c.lists) + " resources=")) << created.message;
  }
}

// The redirect data URL a blocked request gets, or "" when none.
std::string redirect_of(const std::string& dir, const char* url) {
  // Each call loads the directory afresh, so it sees the fixture's latest writes. A failed load
  // returns its message, so the comparison shows why.
  Created c = create(dir);
  if (c.handle == nullptr) return "(load failed) " + c.message;
  CheckOutput out{};
  std::string redirect;
  // Only a check that ran (result 1) and set a redirect counts. The page and the script type are
  // fixed for every call.
  if (sv_check(c.handle, url, "https://page.example/", "script", "GET", &out) == 1 && out.redirect != nullptr) {
    redirect = out.redirect;
  }
  sv_free(out.redirect);
  sv_free(out.rewritten);
  sv_destroy(c.handle);
  return redirect;
}

// Rules in filters/a.txt ask for three redirects. Only some of them find a record in the store,
// depending on where that record came from.
TEST(Load, WhatReachesTheStore) {
  ResourceDirFixture d;
  d.write("filters/a.txt",
          "||ima.example^$script,redirect=google-ima-dai.js\n||noop.example^$script,redirect=noopjs\n"
          "||never.example^$script,redirect=never.html\n");
  d.write("ubo/src/web_accessible_resources/google-ima-dai.js", "ima();");
  // An entry with "params" is skipped without its file being looked at.
  d.write("ubo/src/js/redirect-resources.js",
          "export default new Map([\n [ 'noop.js', { alias: ['noopjs'] } ],\n [ 'google-ima-dai.js', {} ],\n"
          " [ 'never.html', { params: [] } ],\n]);\n");
  // "noopjs" reaches the module's noop.js entry through its alias, and the blocked request gets
  // that record as a data URL.
  EXPECT_EQ(redirect_of(d.path(), "https://noop.example/a.js"), "data:application/javascript;base64,KGZ1bmN0aW9uKCkge30pKCk7Cg==");
  // The assembled record of that name never reaches the store...
  EXPECT_EQ(redirect_of(d.path(), "https://ima.example/a.js"), "");
  // never.html's entry has "params", so no redirect is made for it, though its file was never
  // written.
  EXPECT_EQ(redirect_of(d.path(), "https://never.example/a.js"), "");
  // ...while a record of the same name in a resource file does.
  d.write("ubo-scriptlets.json", R"([{"name": "google-ima-dai.js", "kind": {"mime": "text/plain"}, "content": "YWJj"}])");
  // The name that gave no redirect above now gets one, built from the resource file's mime and
  // content.
  EXPECT_EQ(redirect_of(d.path(), "https://ima.example/a.js"), "data:text/plain;base64,YWJj");
  // The directory text may end in a separator.
  EXPECT_EQ(redirect_of(d.path() + "/", "https://ima.example/a.js"), "data:text/plain;base64,YWJj");
}

}  // namespace
