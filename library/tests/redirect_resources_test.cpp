// The redirect resources of a resource directory: the map literal of the module read
// without running it, and the records made from the folder's files.
#include "sievra/resources/redirect_resources.h"
#include "sievra/utils_base64.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace sievra {
namespace {

namespace fs = std::filesystem;

// The exact first line the reader demands. The failure cases show that a trailing blank or leading
// spaces around it make the reader fail.
const std::string kDecl = "export default new Map([\n";

// Gives the message of a thrown runtime_error, or "(no failure)" when the reader returns normally.
// Exceptions of other types are not caught.
std::string failure_of(std::string_view module) {
  try {
    read_redirectable_resource_mapping(module);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no failure)";
}

// name and aliases of each kept entry, "name=a|b;" after one another.
std::string entries_of(std::string_view module) {
  std::string out;
  for (const ResourceProperties& p : read_redirectable_resource_mapping(module)) {
    out += p.name + "=";
    // Aliases are joined by "|" in their order, and an entry without aliases gives "name=;", for
    // example "a.js=p|q;" and "b.js=;".
    for (size_t i = 0; i < p.aliases.size(); ++i) out += (i ? "|" : "") + p.aliases[i];
    out += ";";
  }
  return out;
}

// Each case compares the entries kept from a module. Any entry with a params key is dropped
// whatever its value, so the params case keeps only "c.js". A thrown error counts as a failure of
// that case alone, so the remaining cases still run.
TEST(RedirectMapping, JavaScriptFormsReadAsTheirJson) {
  struct Case {
    const char* what;
    std::string module;
    std::string entries;
  } cases[] = {
      {"plain JSON", kDecl + "[\"a.js\", {\"alias\": \"x.js\"}],\n])\n", "a.js=x.js;"},
      {"single quotes, bare keys, trailing commas over several lines",
       "// header\nimport x from 'y';\n" + kDecl +
           "    [ 'a.js', {\n        alias: 'x.js',\n        data: 'text',\n    } ],\n"
           "    [ 'b.png', {\n    } ],\n]);\nexport const after = [];\n",
       "a.js=x.js;b.png=;"},
      {"CR LF line ends", "export default new Map([\r\n['a.js', {alias: 'x.js'}],\r\n]);\r\n", "a.js=x.js;"},
      {"line comments cut, also inside strings",
       kDecl + "['a.js', { // the first\nalias: 'x.js', // old: 'y.js'\n}],\n])", "a.js=x.js;"},
      {"trailing block comment dropped",
       kDecl + "['a.js', { /* no quote here */\nalias: 'x.js', /* nor here */  \n}],\n])", "a.js=x.js;"},
      {"blanks vanish, inside names too", kDecl + "['noop 0.1s.mp3', {alias: 'no op.mp3'}],\n])",
       "noop0.1s.mp3=noop.mp3;"},
      {"alias as one string or an array of one", kDecl + "['a.js', {alias: 'x'}],\n['b.js', {alias: ['x']}],\n])",
       "a.js=x;b.js=x;"},
      {"alias array in order, null alias", kDecl + "['a.js', {alias: ['p', 'q']}],\n['b.js', {alias: null}],\n])",
       "a.js=p|q;b.js=;"},
      {"params drops the entry, empty or not",
       kDecl + "['a.html', {params: []}],\n['b.html', {params: ['u']}],\n['c.js', {params: null}],\n])", "c.js=;"},
      {"unknown keys skipped", kDecl + "['a.js', {data: 'blob', fresh: [1, {deep: true}]}],\n])", "a.js=;"},
      {"map end with blanks, later lines ignored", kDecl + "['a.js', {}],\n  ]  )\n['b.js', {}],\n", "a.js=;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      EXPECT_EQ(entries_of(c.module), c.entries);
    } catch (const std::runtime_error& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// Cases are matched only by the start of their message. The fixed detail after the shared prefix
// is given only where the case pins it down, such as a field given twice or an alias of the wrong
// type.
TEST(RedirectMapping, FailuresName) {
  const std::string assertion = "assertion failed: map.starts_with(REDIRECTABLE_RESOURCES_DECLARATION)";
  const std::string unexpected = "a result expected to succeed failed: ";
  struct Case {
    const char* what;
    std::string module;
    std::string failure_start;  // the failure begins with this
  } cases[] = {
      {"declaration with a trailing blank", "export default new Map([ \n['a.js', {}],\n])", assertion},
      {"no declaration at all", "export const x = 1;\n", assertion},
      {"indented declaration", "  export default new Map([\n])", assertion},
      {"block comment holding a quote stays and breaks the JSON",
       kDecl + "['a.js', {alias: 'x'}], /* it's */\n])", unexpected},
      {"alias of another type", kDecl + "['a.js', {alias: 7}],\n])",
       unexpected + "data did not match any variant of untagged enum ResourceAliasField"},
      {"alias array holding a number", kDecl + "['a.js', {alias: ['x', 1]}],\n])",
       unexpected + "data did not match any variant of untagged enum ResourceAliasField"},
      {"entry that is not a pair", kDecl + "['a.js'],\n])", unexpected},
      {"name that is not a string", kDecl + "[1, {}],\n])", unexpected},
      {"data that is not a string", kDecl + "['a.js', {data: 1}],\n])", unexpected},
      {"a key given twice", kDecl + "['a.js', {alias: 'x', alias: 'y'}],\n])",
       unexpected + "duplicate field `alias`"},
      {"deep nesting is an error, not a crash", kDecl + std::string(100000, '[') + "\n])", unexpected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // failure_of runs a second time only to show the full message when the prefix does not match.
    EXPECT_TRUE(failure_of(c.module).starts_with(c.failure_start)) << failure_of(c.module);
  }
  // A syntax error names its position in the rewritten one-line text.
  EXPECT_EQ(failure_of(kDecl + "['a.js' {}],\n])"),
            unexpected + "Missing a comma or ']' after an array element at line 1 column 9");
}

// The type comes from the text after the last dot and is case sensitive: "a.min.js" is JavaScript,
// while "Image.PNG", "a.js.gz", "a." and a name without a dot are all Unknown.
TEST(RedirectMapping, MimeTypeFromTheExtension) {
  struct Case {
    const char* name;
    MimeType::Code code;
  } cases[] = {
      {"a.css", MimeType::TextCss},   {"a.gif", MimeType::ImageGif},
      {"a.html", MimeType::TextHtml}, {"a.js", MimeType::ApplicationJavascript},
      {"a.json", MimeType::ApplicationJson}, {"a.mp3", MimeType::AudioMp3},
      {"a.mp4", MimeType::VideoMp4}, {"a.png", MimeType::ImagePng},
      {"a.txt", MimeType::TextPlain}, {"a.xml", MimeType::TextXml},
      {"Image.PNG", MimeType::Unknown}, {"empty", MimeType::Unknown},
      {"a.min.js", MimeType::ApplicationJavascript}, {"a.js.gz", MimeType::Unknown},
      {"a.", MimeType::Unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(mime_from_extension(c.name).code(), c.code) << c.name;
}

// Each test gets a new directory under /tmp holding the "war" folder of resource files and, next
// to it, the module file. TearDown removes the whole directory.
class Assembly : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters of the buffer, so dir_ takes the path it created.
    char tmpl[] = "/tmp/sievra-war-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "war");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Paths are relative to the test directory. Binary mode keeps carriage returns and other raw
  // bytes as given.
  void write(const std::string& rel, std::string_view bytes) {
    std::ofstream(dir_ / rel, std::ios::binary) << bytes;
  }
  // Each call writes the module over the previous one, then builds records from the "war" folder.
  std::vector<Resource> assemble(std::string_view module) {
    write("redirect-resources.js", module);
    return assemble_web_accessible_resources((dir_ / "war").string(), (dir_ / "redirect-resources.js").string());
  }
  std::string failure_of(std::string_view module) {
    try {
      assemble(module);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "(no failure)";
  }
  std::string war() const { return (dir_ / "war").string(); }

  fs::path dir_;
};

// Five entries give four records in map order. "never.html" has a params key and is skipped, so
// its missing file is never looked at.
TEST_F(Assembly, RecordsInEntryOrderWithTheirContent) {
  // The length is given explicitly because the bytes hold a NUL, which would otherwise end the
  // string.
  const std::string png("\x89PNG\r\n\x1a\n\0\xff", 10);
  write("war/a.js", "one\r\ntwo\r\n");
  write("war/b.png", png);
  write("war/c.txt", "x\ry");
  write("war/Image.PNG", png);
  const auto records = assemble(kDecl +
                                "['a.js', {alias: ['a1', 'a2']}],\n['never.html', {params: []}],\n"
                                "['b.png', {}],\n['c.txt', {}],\n['Image.PNG', {}],\n])");
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].name, "a.js");
  EXPECT_EQ(records[0].aliases, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(records[0].kind, ResourceType::mime(MimeType::ApplicationJavascript));
  // Text content loses its carriage returns, both in CR LF and alone, as in "x\ry" becoming "xy".
  // Image content and content of unknown type pass through unchanged.
  EXPECT_EQ(base64_decode(records[0].content), "one\ntwo\n");  // carriage returns gone
  EXPECT_EQ(base64_decode(records[1].content), png);  // raw bytes pass unchanged
  EXPECT_EQ(records[1].kind, ResourceType::mime(MimeType::ImagePng));
  EXPECT_EQ(base64_decode(records[2].content), "xy");
  EXPECT_EQ(records[3].kind, ResourceType::mime(MimeType::Unknown));
  EXPECT_EQ(base64_decode(records[3].content), png);
  // Every assembled record has no dependencies and the default permission.
  for (const Resource& r : records) {
    EXPECT_TRUE(r.dependencies.empty());
    EXPECT_TRUE(r.permission.is_default());
  }
}

// A missing path, a directory and a FIFO all give the same "to be a file" message with the full
// path. Invalid UTF-8 fails only for text types, not for an image.
TEST_F(Assembly, FailuresName) {
  fs::create_directories(dir_ / "war" / "folder.js");
  write("war/bad.js", "ok\xff");
  write("war/bad.png", "ok\xff");
  // Mode 0600 lets the owner read and write the FIFO. The test expects it to be rejected without
  // ever being opened.
  ASSERT_EQ(mkfifo((dir_ / "war" / "fifo.js").c_str(), 0600), 0);
  const std::string unexpected = "a result expected to succeed failed: ";
  EXPECT_EQ(failure_of(kDecl + "['missing.js', {}],\n])"), "Expected \"" + war() + "/missing.js\" to be a file");
  EXPECT_EQ(failure_of(kDecl + "['folder.js', {}],\n])"), "Expected \"" + war() + "/folder.js\" to be a file");
  // A FIFO would block the load for ever if it were opened.
  EXPECT_EQ(failure_of(kDecl + "['fifo.js', {}],\n])"), "Expected \"" + war() + "/fifo.js\" to be a file");
  // Index 2 is the 0xff byte after "ok".
  EXPECT_EQ(failure_of(kDecl + "['bad.js', {}],\n])"), unexpected + "invalid utf-8 sequence from index 2");
  EXPECT_EQ(failure_of(kDecl + "['bad.png', {}],\n])"), "(no failure)");  // raw bytes need no UTF-8
  EXPECT_EQ(failure_of("no map here"), "assertion failed: map.starts_with(REDIRECTABLE_RESOURCES_DECLARATION)");

  // A missing module fails while reading it, with the operating system's error text.
  EXPECT_EQ([&] {
    try {
      assemble_web_accessible_resources(war(), (dir_ / "none.js").string());
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string();
  }(), "read aliases path: No such file or directory (os error 2)");
  // Invalid UTF-8 in the module fails while the module is read, before the declaration or the
  // entries are parsed.
  write("module.js", kDecl + "\xff])");
  EXPECT_EQ([&] {
    try {
      assemble_web_accessible_resources(war(), (dir_ / "module.js").string());
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string();
  }(), "read aliases path: stream did not contain valid UTF-8");
}

TEST_F(Assembly, UnreadableFileFailsAtItsOpen) {
  // The superuser can read files whatever their mode, so the case would not fail as expected.
  if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  write("war/locked.js", "x");
  // Removing every permission lets the path still pass the file check, so the failure shows up at
  // the open instead.
  fs::permissions(dir_ / "war" / "locked.js", fs::perms::none);
  EXPECT_EQ(failure_of(kDecl + "['locked.js', {}],\n])"),
            "open resource file for reading: Permission denied (os error 13)");
}

}  // namespace
}  // namespace sievra
