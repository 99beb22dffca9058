// The real navo program against what a hostile hub or folder hands it: answers that are not
// JSON, refusal texts that carry line breaks and terminal controls, a state file lost under
// an installed release, and --dir values that name no folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "app_folder.h"

namespace fs = std::filesystem;

namespace {

class OutsideInputE2E : public ::testing::Test {
protected:
  static void SetUpTestSuite() { hub = new ReleaseHub(); }
  static void TearDownTestSuite() { delete hub; }

  // The next GET of PATH (below /v1) is answered with exactly the bytes RAW.
  static void ForceRaw(const std::string& path, const std::string& raw, int status = 200) {
    TJson f = TJson::object();
    f.set_item("method", "GET");
    f.set_item("path", "/v1" + path);
    f.set_item("status", status);
    f.set_item("raw", raw);
    hub->Test("/test/force", f);
  }
  static int64_t Head() {
    TAppConfig cfg;
    cfg.App = "jov";
    cfg.Channel = "beta";
    std::string version;
    return ChannelHead(cfg, MakeHub(HubBase(hub->Url()), ""), version);
  }
  static ReleaseHub* hub;
};
ReleaseHub* OutsideInputE2E::hub = nullptr;

const std::string CHANNEL = "/apps/jov/channels/beta";
const TFileList R1 = {{"jov", "#!/bin/sh\necho one\n"}, {"lib/core.dll", "core 1"}};
const TFileList R2 = {{"jov", "#!/bin/sh\necho two\n"}, {"lib/core.dll", "core 2"}, {"lib/new.dll", "new"}};

// Every file and folder below DIR, ".navo" included, with its content.
std::map<std::string, std::string> Everything(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string data = "<dir>";
    if (!e.is_directory()) TryReadBytes(e.path().string(), data);
    out[fs::relative(e.path(), dir).string()] = data;
  }
  return out;
}

// The reader's node blocks hold 256 nodes; a document failing right after whole blocks
// once freed a block twice.
TEST_F(OutsideInputE2E, AnswersAndStagedManifestsOfWholeNodeBlocksAreRefused) {
  TestDir d;
  const std::string app = NewApp(*hub, d);
  hub->Publish(Head() + 1, R1);
  ASSERT_EQ(RunNavo(app, {"update", "--apply"}).code, 0);
  std::string zeros = "[";
  for (int k = 0; k < 255; ++k) zeros += "0,";
  zeros += "]";
  for (const std::string& text : {std::string(256, '['), zeros, std::string(512, '[')}) {
    SCOPED_TRACE(text.substr(0, 8) + " of " + std::to_string(text.size()));
    ForceRaw(CHANNEL, text);
    ProgramResult r = RunNavo(app, {"check"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(JStr(Doc(r), "error").find("the answer is not JSON"), std::string::npos) << r.out;

    // The same bytes as a staged manifest.
    Put(app + "/.navo/update/manifest.json", text);
    Put(app + "/.navo/update/manifest.sig", std::string(128, '0'));
    Put(app + "/.navo/update/ready", "99\n");
    r = RunNavo(app, {"apply"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(JStr(Doc(r), "error"), "release manifest is not a navo 1 manifest") << r.out;
  }
  Expect(R1, app);
}

TEST_F(OutsideInputE2E, OutsideTextCannotForgeLogLinesOrDriveTheTerminal) {
  TestDir d;
  const std::string app = NewApp(*hub, d);
  const std::string forged = "busy\r\n2026-12-14 10:00:00 [1] applied jov #99 9.9: 0 replaced, 0 removed\x1b[2J\x1b]0;owned\x07\xC2\x9B" "1m";
  TJson refusal = TJson::object();
  refusal.set_item("error", forged);
  hub->ForceAnswer(CHANNEL, refusal, 503);
  ProgramResult r = RunNavo(app, {"check"});
  EXPECT_EQ(r.code, 1);
  // The document keeps the text as it came (JSON escapes it).
  const std::string error = JStr(Doc(r), "error");
  EXPECT_NE(error.find(forged), std::string::npos) << error;
  // Standard error: one line, no control byte but its end.
  ASSERT_TRUE(r.err.ends_with("\r\n")) << r.err;
  const std::string line = r.err.substr(0, r.err.size() - 2);
  EXPECT_TRUE(line.starts_with("navo: hub: GET ")) << line;
  for (char c : line) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << line;
  EXPECT_NE(line.find("busy\\r\\n2026-12-14 10:00:00 [1] applied jov #99 9.9: 0 replaced, 0 removed"
                      "\\u001b[2J\\u001b]0;owned\\u0007\\u009b1m"),
            std::string::npos)
      << line;
  // The log: every line is one entry of the agent's; the forged entry stays inside the failure's.
  const std::string log = ReadBytes(app + "/.navo/log.txt");
  ASSERT_TRUE(log.ends_with("\r\n"));
  size_t lines = 0;
  for (size_t at = 0, end; (end = log.find("\r\n", at)) != std::string::npos; at = end + 2, ++lines) {
    const std::string entry = log.substr(at, end - at);
    EXPECT_TRUE(HasShape(entry.substr(0, 21), "9999-99-99 99:99:99 [")) << entry;
    EXPECT_FALSE(entry.starts_with("2026-12-14 10:00:00 [1]")) << entry;
    for (char c : entry) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << entry;
  }
  EXPECT_EQ(lines, 2u) << log;  // the command line and its failure
  EXPECT_NE(log.find("failed: hub: GET "), std::string::npos) << log;

  // The usage text, the agent's own, keeps its lines on standard error.
  r = RunNavo(app, {"frobnicate"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.starts_with("navo: unknown command frobnicate\r\nnavo 1.2.0 ")) << r.err;
  EXPECT_EQ(JStr(Doc(r), "error").substr(0, 31), "unknown command frobnicate\nnavo");
}

// A lost or emptied state file must not let the hub put an older release over the
// installed one, whose signed manifest is still in "installed.json".
TEST_F(OutsideInputE2E, InstalledManifestIsTheFloorWhenTheStateIsLost) {
  TestDir d;
  const std::string app = NewApp(*hub, d);
  const int64_t one = Head() + 1;
  hub->Publish(one, R1, "1.0");
  hub->Publish(one + 1, R2, "2.0");
  ASSERT_EQ(RunNavo(app, {"update", "--apply"}).code, 0);
  Expect(R2, app);
  const std::string state = app + "/.navo/state.toml";
  const std::string before = ReadBytes(state);
  TJson old_head = TJson::object();
  old_head.set_item("seq", one);
  old_head.set_item("version", "1.0");
  for (const char* how : {"missing", "empty", "zero", "older"}) {
    SCOPED_TRACE(how);
    fs::remove(state);
    if (std::string(how) == "empty") Put(state, "");
    if (std::string(how) == "zero") Put(state, "installed_seq = 0\n");
    if (std::string(how) == "older") Put(state, "installed_seq = " + std::to_string(one - 1) + "\n");
    hub->ForceAnswer(CHANNEL, old_head);
    ProgramResult r = RunNavo(app, {"update", "--apply"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    TJson doc = Doc(r);
    EXPECT_EQ(JInt(doc, "installed"), one + 1) << r.out;
    EXPECT_EQ(JInt(doc, "installedNow"), one + 1) << r.out;
    EXPECT_EQ(JStr(doc, "version"), "2.0");
    EXPECT_FALSE(doc.contains("staged") || doc.contains("adopted")) << r.out;
    Expect(R2, app);
    hub->ForceAnswer(CHANNEL, old_head);
    r = RunNavo(app, {"check"});
    EXPECT_EQ(JInt(Doc(r), "installed"), one + 1) << r.out;
    EXPECT_EQ(Doc(r).at("available").dump(), "false") << r.out;
  }

  // An installed.json that does not verify sets no floor: the state's number stands.
  fs::remove(state);
  std::string text = ReadBytes(app + "/.navo/installed.json");
  const std::string seq = "\"seq\":" + std::to_string(one + 1);
  text.replace(text.find(seq), seq.size(), "\"seq\":" + std::to_string(one + 100));
  Put(app + "/.navo/installed.json", text);
  ProgramResult r = RunNavo(app, {"check"});
  EXPECT_EQ(JInt(Doc(r), "installed"), 0) << r.out;
  Put(state, before);
  r = RunNavo(app, {"check"});
  EXPECT_EQ(JInt(Doc(r), "installed"), one + 1) << r.out;
}

TEST_F(OutsideInputE2E, DirThatIsNoFolderOrNotUtf8IsRefusedAndNothingIsMade) {
  TestDir d;
  const std::string app = NewApp(*hub, d);
  // A folder whose name holds U+FFFD, which the ill-formed byte would turn into.
  const std::string twin = d / "a\xEF\xBF\xBD";
  fs::copy(app, twin, fs::copy_options::recursive);
  Put(d / "file", "a file");
  const auto before = Everything(d.path());
  struct Case {
    std::string dir, error;
  } cases[] = {
      {d / "missing", "--dir " + (d / "missing") + " is not a folder"},
      {d / "missing/deeper/still", "--dir " + (d / "missing/deeper/still") + " is not a folder"},
      {d / "file", "--dir " + (d / "file") + " is not a folder"},
      {d / "a\xFF", "--dir " + twin + " is not UTF-8 text"},
  };
  for (const Case& c : cases)
    for (const char* cmd : {"status", "check", "update", "apply", "publish"}) {
      SCOPED_TRACE(std::string(cmd) + " " + c.error);
      ProgramResult r = RunProgram({Navo(), cmd, "--dir", c.dir});
      EXPECT_EQ(r.code, 1) << r.out << r.err;
      EXPECT_EQ(JStr(Doc(r), "error"), c.error);
      EXPECT_EQ(r.err, "navo: " + c.error + "\r\n");
      EXPECT_EQ(Everything(d.path()), before);
    }
  // The folder itself, named in UTF-8, works.
  ProgramResult r = RunProgram({Navo(), "status", "--dir", twin});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
}

// The files that "send --file" reads and "admin vault-add --out" writes are refused like
// --dir when their names are not UTF-8: converted, they would name the twin with U+FFFD.
TEST_F(OutsideInputE2E, FileAndOutNamesThatAreNotUtf8AreRefusedAndNothingIsTouched) {
  TestDir d;
  const std::string app = NewApp(*hub, d);
  const std::string fffd = "\xEF\xBF\xBD";
  Put(d / ("msg" + fffd + ".txt"), "a message for another file");
  Put(d / ("k" + fffd + ".key"), "another key file");
  const auto before = Everything(d.path());
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"send", "chat", "--file", d / "msg\xFF.txt"}, "--file " + (d / ("msg" + fffd + ".txt")) + " is not UTF-8 text"},
      {{"send", "chat", "--text", "t", "--file", "msg\xFF.txt"}, "--file msg" + fffd + ".txt is not UTF-8 text"},
      {{"admin", "vault-add", "v", "--out", d / "k\xFF.key", "--force"},
       "--out " + (d / ("k" + fffd + ".key")) + " is not UTF-8 text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ProgramResult r = RunNavo(app, c.args);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(JStr(Doc(r), "error"), c.error);
    EXPECT_EQ(r.err, "navo: " + c.error + "\r\n");
    EXPECT_EQ(Everything(d.path()), before);
  }
}

}  // namespace
