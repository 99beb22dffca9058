// The release commands of the real navo program against the hub stand-in: installing,
// checking, staging, applying and adopting releases, and applying under injected faults.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "app_folder.h"

namespace fs = std::filesystem;

namespace {

// Every test of the suite shares one hub made once for the suite, so releases published by one
// test stay published for the next; the refusal test reads the current head rather than assuming a
// sequence number.
class ReleaseE2E : public ::testing::Test {
protected:
  static void SetUpTestSuite() { hub = new ReleaseHub(); }
  static void TearDownTestSuite() { delete hub; }

  static ProgramResult Run(const std::string& dir, std::vector<std::string> args) { return RunNavo(dir, args); }
  // Shadows the global NewApp to bind the suite's hub; the leading :: reaches the global one.
  static std::string NewApp(TestDir& d) { return ::NewApp(*hub, d); }
  static ReleaseHub* hub;
};
ReleaseHub* ReleaseE2E::hub = nullptr;

const TFileList R1 = {{"jov", "#!/bin/sh\necho one\n"}, {"lib/core.dll", "core 1"}, {"lib/old.dll", "old"},
                      {"res/a.txt", "a"}, {"res/b.txt", "b"}};
// Against R1, jov and core.dll change, new.dll and c.txt are new and old.dll is dropped. That is
// four files to download (19 + 6 + 3 + 1 = 29 bytes), four to replace and one to remove.
const TFileList R2 = {{"jov", "#!/bin/sh\necho two\n"}, {"lib/core.dll", "core 2"}, {"lib/new.dll", "new"},
                      {"res/a.txt", "a"}, {"res/b.txt", "b"}, {"res/c.txt", "c"}};
// Three changed files, two new ones and one dropped: eight moves in the swap.
const TFileList R4 = {{"jov", "#!/bin/sh\necho four\n"}, {"lib/core.dll", "core 4"}, {"lib/new.dll", "new 4"},
                      {"res/a.txt", "a"}, {"res/c.txt", "c"}, {"res/d/e.txt", "e"}, {"plug/p.dll", "p"}};

TEST_F(ReleaseE2E, InstallUpdateApplyAdoptAndFaults) {
  TestDir d;
  const std::string app = NewApp(d);
  hub->Publish(1, R1);
  ProgramResult r = Run(app, {"update", "--apply"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  TJson doc = Doc(r);
  EXPECT_EQ(JInt(doc.at("applied"), "seq"), 1);
  EXPECT_EQ(JInt(doc, "installedNow"), 1);
  Expect(R1, app);
  // The release's launcher must end up executable by owner, group and others.
  EXPECT_EQ(ModeOf(app + "/jov") & 0111, 0111u);

  hub->Publish(2, R2, "2.0");
  r = Run(app, {"check"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Doc(r).dump(-1), R"({"app":"jov","channel":"beta","installed":1,"staged":0,"head":2,"headVersion":"2.0","available":true})");
  r = Run(app, {"update"});
  ASSERT_EQ(r.code, 0) << r.err;
  doc = Doc(r);
  EXPECT_EQ(doc.at("staged").dump(-1),
            R"({"seq":2,"version":"2.0","files":6,"differ":4,"copied":0,"downloaded":4,"bytes":29,"alreadyStaged":false})");
  EXPECT_EQ(JInt(doc, "installedNow"), 1);
  r = Run(app, {"apply"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Doc(r).dump(-1), R"({"seq":2,"version":"2.0","replaced":4,"removed":1})");
  Expect(R2, app);
  EXPECT_FALSE(fs::exists(app + "/lib/old.dll"));
  r = Run(app, {"status"});
  ASSERT_EQ(r.code, 0) << r.err;
  doc = Doc(r);
  EXPECT_EQ(doc.at("state").dump(-1), R"({"installed":2,"version":"2.0","staged":0,"spaces":{}})");
  EXPECT_EQ(doc.at("hub").dump(-1), R"({"hub":")" + hub->Url() + R"(","head":2,"headVersion":"2.0","updateAvailable":false})");
  // With nothing staged, apply succeeds and reports sequence 0 with zero counts.
  r = Run(app, {"apply"});
  EXPECT_EQ(Doc(r).dump(-1), R"({"seq":0,"version":"","replaced":0,"removed":0})");

  // A release with the same files is adopted at once.
  hub->Publish(3, R2, "3.0");
  // Release 3 has R2's files, so update adopts it without staging or moving anything, and the
  // installed number jumps to 3.
  r = Run(app, {"update"});
  ASSERT_EQ(r.code, 0) << r.err;
  doc = Doc(r);
  EXPECT_EQ(doc.at("adopted").dump(-1), R"({"seq":3,"version":"3.0","replaced":0,"removed":0})");
  EXPECT_EQ(JInt(doc, "installedNow"), 3);

  // Release 4 staged in a template folder; each fault run works on a copy of it.
  hub->Publish(4, R4);
  r = Run(app, {"update"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto before = Snapshot(app);
  // k runs over the eight moves of the 3 to 4 swap. With all false only move k fails; with all
  // true move k and every later rename fail, including the renames the undo would make.
  for (int k = 1; k <= 8; ++k) {
    for (bool all : {false, true}) {
      SCOPED_TRACE("move " + std::to_string(k) + (all ? " and every later one" : ""));
      TestDir w;
      fs::copy(app, w / "app", fs::copy_options::recursive);
      const std::string dir = w / "app";
      auto f = faultinject::Run({Navo(), "apply", "--dir", dir},
                                "rename:" + std::to_string(k) + (all ? "+" : "") + ":EIO:" + dir + "/*");
      ASSERT_TRUE(f.Fired());
      EXPECT_EQ(f.exit_code, 1);
      std::string err = JStr(TJson::parse(f.out, false), "error");
      bool named = false;
      for (const auto& [path, data] : R4) named = named || err.find(path) != std::string::npos;
      EXPECT_TRUE(named) << err;
      // With all true and k equal to 1, the first move fails before anything moved, so there is
      // nothing to undo and the folder is still unchanged.
      if (!all || k == 1) {
        // Every move was undone.
        EXPECT_NE(err.find("(nothing was changed)"), std::string::npos) << err;
        EXPECT_EQ(Snapshot(dir), before);
      } else {
        // The undo could not run: never reported as nothing changed, and the old files' place named.
        EXPECT_EQ(err.find("nothing was changed"), std::string::npos) << err;
        EXPECT_NE(err.find("undoing the update failed too"), std::string::npos) << err;
        EXPECT_NE(err.find(dir + "/.navo/trash/"), std::string::npos) << err;
      }
      // Stopping at any move (like a killed process) and running again ends wholly on release 4.
      ProgramResult again = all ? Run(dir, {"apply"}) : Run(dir, {"update", "--apply"});
      ASSERT_EQ(again.code, 0) << again.out << again.err;
      Expect(R4, dir);
      auto after = Snapshot(dir);
      // res/b.txt is in R1 and R2 but not R4, so it must be gone. The user's prefs and log are
      // checked only by their leading bytes.
      EXPECT_FALSE(after.count("res/b.txt"));
      EXPECT_EQ(after["data/prefs.json"].substr(0, 16), "{\"theme\":\"dark\"}");
      EXPECT_EQ(after["jov.log"].substr(0, 8), "user log");
      EXPECT_EQ(JInt(TJson::parse(Run(dir, {"check"}).out, false), "installed"), 4);
    }
  }
}

TEST_F(ReleaseE2E, RefusedReleasesAreNotInstalled) {
  TestDir d;
  const std::string app = NewApp(d);
  // The hub's copy of the newest release was changed after signing.
  std::string sig;
  // The test fetches the head release itself with the hub's key, to get the genuine manifest text
  // and its signature.
  TAppConfig cfg;
  cfg.App = "jov";
  cfg.Channel = "beta";
  cfg.PubKey = hub->pub;
  THub h = MakeHub(HubBase(hub->Url()), "");
  std::string version;
  int64_t head = ChannelHead(cfg, h, version);
  TManifest m = FetchRelease(cfg, h, head, sig);
  std::string changed = m.Text;
  // Changing the first "core" alters the manifest while keeping the old signature, so verification
  // must fail.
  changed.replace(changed.find("core"), 4, "CORE");
  TJson answer = TJson::object();
  answer.set_item("manifest", changed);
  answer.set_item("sig", sig);
  // The hub now serves the altered manifest with the genuine signature at that release's path.
  hub->ForceAnswer("/apps/jov/releases/beta/" + std::to_string(head), answer);
  ProgramResult r = Run(app, {"update", "--apply"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(JStr(Doc(r), "error"), "release jov #" + std::to_string(head) +
                                       ": the signature does not verify with the key in navo.toml \xE2\x80\x94 not installing it");
  // No launcher in the folder means no file of the refused release was installed.
  EXPECT_FALSE(fs::exists(app + "/jov"));

  // A signed release that would write user data.
  hub->Publish(head + 1, {{"jov", "x"}, {"data/prefs.json", "{}"}});
  r = Run(app, {"update", "--apply"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(JStr(Doc(r), "error"), "release #" + std::to_string(head + 1) +
                                       " would write data/prefs.json, which is user data here \xE2\x80\x94 not installing it");
  EXPECT_FALSE(fs::exists(app + "/jov"));
  // The user's prefs file keeps its original contents after the refusal.
  EXPECT_EQ(Snapshot(app).at("data/prefs.json").substr(0, 16), "{\"theme\":\"dark\"}");
}

}  // namespace
