// Fetching, staging and applying releases against the hub stand-in, in process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "nvo_base.h"
#include "nvo_config.h"
#include "nvo_update.h"
#include "release_fixture.h"

namespace fs = std::filesystem;

namespace {

// Parent folders are created first, so a test can write a nested path into a fresh app folder.
void Put(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}
// "<missing>" keeps a file that cannot be read apart from one that is empty.
std::string Get(const std::string& path) {
  std::string d;
  return TryReadBytes(path, d) ? d : "<missing>";
}
// Gives the what() of any std::exception that f throws, or "" when it returns normally.
template <class F>
std::string Error(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// One ReleaseHub serves the whole suite, and release numbers on its channel only grow, so each
// test takes fresh numbers from the shared static next.
class ReleaseTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { hub = new ReleaseHub(); }
  static void TearDownTestSuite() { delete hub; }
  // A fresh app folder with the given extra configuration lines; CFG and HUB are filled.
  void App(const std::string& extra = "") {
    app = std::make_unique<TestDir>();
    Put(*app / "navo.toml", hub->Config(extra));
    cfg = LoadAppConfig(app->path());
    h = MakeHub(HubBase(cfg.Hub), "");
  }
  // Stages and applies release SEQ.
  TApplyResult Install(int64_t seq) {
    TState st = LoadState(app->path());
    StageRelease(cfg, h, st, seq);
    return ApplyStaged(cfg, st);
  }
  static ReleaseHub* hub;
  static int64_t next;  // the hub's next release number on "beta"
  std::unique_ptr<TestDir> app;
  TAppConfig cfg;
  THub h;
};
ReleaseHub* ReleaseTest::hub = nullptr;
// Starting at 1 matches HeadFetchAndRefusals, which expects an empty channel and then head 1, so
// it relies on being the first test to publish.
int64_t ReleaseTest::next = 1;

TEST_F(ReleaseTest, HeadFetchAndRefusals) {
  App();
  std::string version = "x";
  // An empty channel gives head 0 and clears version, which is preset to "x" to show the clearing.
  EXPECT_EQ(ChannelHead(cfg, h, version), 0);  // empty channel
  EXPECT_EQ(version, "");
  hub->Publish(next++, {{"a.txt", "A"}}, "one");
  EXPECT_EQ(ChannelHead(cfg, h, version), 1);
  EXPECT_EQ(version, "one");
  std::string sig;
  TManifest m = FetchRelease(cfg, h, 1, sig);
  EXPECT_TRUE(EcVerify(hub->pub, m.Text, sig));

  const std::string path = "/apps/jov/releases/beta/1";
  // Makes the hub answer the release path with the given manifest and signature, then gives the
  // error that FetchRelease raises for it.
  auto answer = [&](const std::string& text, const std::string& s) {
    TJson j = TJson::object();
    j.set_item("manifest", text);
    j.set_item("sig", s);
    hub->ForceAnswer(path, j);
    return Error([&] { FetchRelease(cfg, h, 1, sig); });
  };
  const std::string em = "\xE2\x80\x94";
  std::string changed = m.Text;
  // Changing the version after signing must break the signature check.
  changed.replace(changed.find("\"one\""), 5, "\"two\"");
  EXPECT_EQ(answer(changed, sig), "release jov #1: the signature does not verify with the key in navo.toml " + em +
                                      " not installing it");
  // Each manifest is signed correctly but differs from the request in app, in the case of the
  // channel, or in seq, so the refusal rests on those checks alone.
  for (auto [app_, channel, seq] : {std::tuple{"other", "beta", 1}, {"jov", "Beta", 1}, {"jov", "beta", 2}}) {
    TManifest o = ReleaseHub::Manifest(seq, {{"a.txt", "A"}}, "one");
    o.App = app_;
    o.Channel = channel;
    o.Text = ManifestText(o);
    EXPECT_EQ(answer(o.Text, EcSign(hub->priv, o.Text)),
              "release jov #1 names another app, channel or number " + em + " not installing it");
  }
  // A correctly signed manifest is still held to the path rules of ParseManifest.
  TManifest bad = ReleaseHub::Manifest(1, {{"a.txt", "A"}}, "one");
  bad.Files[0].Path = "../a.txt";
  bad.Text = ManifestText(bad);
  EXPECT_EQ(answer(bad.Text, EcSign(hub->priv, bad.Text)), "release path \"../a.txt\" not allowed: empty, . or .. segment");
  // Nothing was staged by any refusal.
  EXPECT_FALSE(fs::exists(UpdateDir(app->path()) + "/ready"));
}

TEST_F(ReleaseTest, StageCopiesLocalContentAndDownloadsTheRest) {
  // The config excludes logs from publishing and makes data a sync root; both are meant to survive
  // the update untouched.
  App("[publish]\nexclude = [\"**/*.log\"]\n[[sync]]\nspace = \"prefs\"\nroot = \"data\"\ninclude = [\"**\"]\n");
  const int64_t r1 = next++;
  hub->Publish(r1, {{"bin/jov", "#!/bin/sh\necho 1\n"}, {"old/moved.txt", "moving"}, {"lib/a", "same"},
                    {"drop/x", "dropped"}, {"edited", "v1"}});
  TApplyResult a = Install(r1);
  EXPECT_EQ(a.Replaced, 5);
  EXPECT_EQ(Get(*app / "bin/jov"), "#!/bin/sh\necho 1\n");
  EXPECT_EQ(ModeOf(*app / "bin/jov") & 0111, 0111u);  // a new script is executable
  EXPECT_EQ(ModeOf(*app / "lib/a"), 0644u);
  // The modes are changed here so the next apply can show that it keeps them.
  chmod((*app / "lib/a").c_str(), 0600);
  chmod((*app / "bin/jov").c_str(), 0750);
  Put(*app / "edited", "changed by the user");
  Put(*app / "data/prefs.json", "{}");
  Put(*app / "run.log", "log");

  const int64_t r2 = next++;
  hub->Publish(r2, {{"bin/jov", "#!/bin/sh\necho 2\n"}, {"new/moved.txt", "moving"}, {"lib/a", "same"},
                    {"lib/b", "dup"}, {"lib/c", "dup"}, {"lib/a2", "new a"}});
  hub->Requests("");
  TState st = LoadState(app->path());
  TStageResult s = StageRelease(cfg, h, st, r2);
  // Bytes counts each blob once: the bin/jov script, plus 3 for the "dup" blob shared by lib/b and
  // lib/c, plus 5 for "new a".
  EXPECT_EQ(s.Total, 6);
  EXPECT_EQ(s.Needed, 5);      // all but lib/a
  EXPECT_EQ(s.Copied, 1);      // moved.txt from its old place
  EXPECT_EQ(s.Downloaded, 4);  // bin/jov, lib/b and lib/c from one blob, lib/a2
  EXPECT_EQ(s.Bytes, static_cast<int64_t>(std::string("#!/bin/sh\necho 2\n").size() + 3 + 5));
  EXPECT_EQ(hub->Requests("/v1/apps/jov/releases/beta/" + std::to_string(r2) + "/blobs").size(), 1u);
  EXPECT_FALSE(s.Already);
  EXPECT_FALSE(StagedChangesNothing(cfg));
  // Staging the same number again reports Already; a state that already has r2 installed is
  // refused.
  EXPECT_TRUE(StageRelease(cfg, h, st, r2).Already);
  EXPECT_EQ(Error([&] { StageRelease(cfg, h, TState{r2, "", {}, {}}, r2); }),
            "release #" + std::to_string(r2) + " is not newer than the installed #" + std::to_string(r2));

  TApplyResult b = ApplyStaged(cfg, st);
  EXPECT_EQ(b.Seq, r2);
  EXPECT_EQ(b.Replaced, 5);
  // edited is missing from r2 but was changed by the user, so it is kept rather than removed.
  EXPECT_EQ(b.Removed, 2);  // old/moved.txt and drop/x; the edited file stays
  EXPECT_EQ(Get(*app / "bin/jov"), "#!/bin/sh\necho 2\n");
  EXPECT_EQ(ModeOf(*app / "bin/jov"), 0750u);  // the replaced file's mode stays
  EXPECT_EQ(ModeOf(*app / "lib/a"), 0600u);  // untouched
  EXPECT_EQ(Get(*app / "lib/c"), "dup");
  EXPECT_EQ(Get(*app / "edited"), "changed by the user");
  EXPECT_FALSE(fs::exists(*app / "drop"));  // emptied folder pruned
  EXPECT_FALSE(fs::exists(*app / "old"));
  EXPECT_EQ(Get(*app / "data/prefs.json"), "{}");
  EXPECT_EQ(Get(*app / "run.log"), "log");
  std::string sig;
  // installed.json holds the exact manifest text of r2, and the update folder is gone after the
  // apply.
  EXPECT_EQ(Get(NavoDir(app->path()) + "/installed.json"), FetchRelease(cfg, h, r2, sig).Text);
  EXPECT_FALSE(fs::exists(UpdateDir(app->path())));
  EXPECT_EQ(LoadState(app->path()).InstalledSeq, r2);

  // A release that changes nothing is adopted as it is.
  const int64_t r3 = next++;
  // r3 matches the folder as it now stands, so nothing is needed or replaced, yet InstalledSeq
  // still moves to r3.
  hub->Publish(r3, {{"bin/jov", "#!/bin/sh\necho 2\n"}, {"new/moved.txt", "moving"}, {"lib/a", "same"},
                    {"lib/b", "dup"}, {"lib/c", "dup"}, {"lib/a2", "new a"}, {"edited", "changed by the user"}});
  st = LoadState(app->path());
  TStageResult s3 = StageRelease(cfg, h, st, r3);
  EXPECT_EQ(s3.Needed, 0);
  EXPECT_TRUE(StagedChangesNothing(cfg));
  EXPECT_EQ(ApplyStaged(cfg, st).Replaced, 0);
  EXPECT_EQ(st.InstalledSeq, r3);
}

TEST_F(ReleaseTest, UserDataAndFoldersAreNeverReplaced) {
  // The root data/prefs lies under the release file "data", so staging refuses it.
  App("[[sync]]\nspace = \"prefs\"\nroot = \"data/prefs\"\ninclude = [\"**\"]\n");
  const int64_t r = next++;
  hub->Publish(r, {{"data", "a file where the space's folder is"}});
  TState st;
  const std::string em = "\xE2\x80\x94";
  EXPECT_EQ(Error([&] { StageRelease(cfg, h, st, r); }),
            "release #" + std::to_string(r) + " would write data, which is user data here " + em + " not installing it");

  // A release file whose place holds a folder fails before anything moves.
  const int64_t r2 = next++;
  hub->Publish(r2, {{"a.txt", "new a"}, {"plugins", "a file"}});
  Put(*app / "a.txt", "old a");
  Put(*app / "plugins/p.dll", "plugin");
  // Staging succeeds; the folder standing in the way is only found when applying, and the apply
  // refuses before a.txt is moved.
  StageRelease(cfg, h, st, r2);
  EXPECT_EQ(Error([&] { ApplyStaged(cfg, st); }),
            "cannot put plugins in place: a folder of that name is in the way (nothing was changed)");
  EXPECT_EQ(Get(*app / "a.txt"), "old a");
  EXPECT_EQ(Get(*app / "plugins/p.dll"), "plugin");
}

TEST_F(ReleaseTest, StagedCopiesAreCheckedAndDownloadsVerified) {
  App();
  const int64_t r = next++;
  hub->Publish(r, {{"a", "content a"}, {"b", "content b"}, {"x", "content a"}});
  // The cache claims that "x" holds a's content, but it does not any more.
  Put(*app / "x", "something else");
  TFileStat stx = StatPath(*app / "x");
  Put(NavoDir(app->path()) + "/hashes.tsv", std::to_string(stx.Size) + "\t" + std::to_string(stx.MTime) + "\t" +
                                                  ToHex(Sha256("content a")) + "\tx\n");
  TState st;
  TStageResult s = StageRelease(cfg, h, st, r);
  EXPECT_EQ(s.Copied, 0);
  EXPECT_EQ(s.Downloaded, 2);
  EXPECT_EQ(Get(UpdateDir(app->path()) + "/files/a"), "content a");
  // The staging folder is cleared so the fault cases below start with nothing staged.
  RemoveDirTree(UpdateDir(app->path()));

  // A bad blob, one left out and a pack cut off in the middle of a blob each fail the
  // staging and leave nothing staged.
  const std::string id = ToHex(Sha256("content b"));
  // Each fault is set on b's blob through the hub's test route; after each failure StagedSeq is 0,
  // meaning no ready marker was written.
  const std::pair<const char*, std::string> faults[] = {
      {"corrupt", "a file from the hub does not match its sha256: " + id},
      {"drop", "the hub did not send b"},
      {"cut", "hub: POST /apps/jov/releases/beta/" + std::to_string(r) + "/blobs: read: 연결이 끊김 (12030)"},
  };
  TJson fault = TJson::object();
  fault.set_item("id", id);
  for (const auto& [how, error] : faults) {
    SCOPED_TRACE(how);
    fault.set_item("fault", how);
    hub->Test("/test/blob-fault", fault);
    EXPECT_EQ(Error([&] { StageRelease(cfg, h, st, r); }), error);
    EXPECT_EQ(StagedSeq(app->path()), 0);
  }
  fault.set_item("fault", "none");
  hub->Test("/test/blob-fault", fault);

  // A staged file cut short is refused before anything moves.
  StageRelease(cfg, h, st, r);
  EXPECT_EQ(Get(UpdateDir(app->path()) + "/files/b"), "content b");
  // The staged b is replaced with shorter content, and the apply must refuse before it places a.
  Put(UpdateDir(app->path()) + "/files/b", "cut");
  EXPECT_EQ(Error([&] { ApplyStaged(cfg, st); }), "staged file is damaged: b");
  EXPECT_FALSE(fs::exists(*app / "a"));
}

TEST_F(ReleaseTest, DownloadsGoInBatches) {
  App();
  TFileList files;
  // 1001 files need two blob requests: 1000 ids, then 1.
  for (int i = 0; i < 1001; ++i) files.push_back({"f/" + std::to_string(i), "file " + std::to_string(i)});
  const int64_t r = next++;
  hub->Publish(r, files);
  hub->Requests("");
  TState st;
  TStageResult s = StageRelease(cfg, h, st, r);
  EXPECT_EQ(s.Downloaded, 1001);
  std::vector<TJson> reqs = hub->Requests("/v1/apps/jov/releases/beta/" + std::to_string(r) + "/blobs");
  ASSERT_EQ(reqs.size(), 2u);
  // {"ids":[...]}: 8 + 66 per id + commas + 2 bytes.
  for (int i = 0; i < 2; ++i) {
    int64_t n = i < 1 ? 1000 : 1;
    // Each id is 64 hex digits plus two quotes, so 66 bytes; for 1000 ids that gives 8 + 66000 +
    // 999 + 2 = 67009.
    EXPECT_EQ(JInt(reqs[i], "bodySize"), 8 + 66 * n + (n - 1) + 2);
  }
  // Sizes as the manifest gives them close a batch once it reaches 256 MiB.
  const int64_t mib = 1 << 20;
  // A batch closes after the file that takes it to 256 MiB: 200+200 gives an end of 2, while 200+1
  // from index 2 runs to the end of the list. A single 300 MiB file forms a batch alone, and 1500
  // tiny files are capped at 1000.
  EXPECT_EQ(PackBatchEnd({200 * mib, 200 * mib, 200 * mib, 1}, 0), 2u);
  EXPECT_EQ(PackBatchEnd({200 * mib, 200 * mib, 200 * mib, 1}, 2), 4u);
  EXPECT_EQ(PackBatchEnd({300 * mib, 1}, 0), 1u);
  EXPECT_EQ(PackBatchEnd(std::vector<int64_t>(1500, 1), 0), 1000u);
}

}  // namespace
