// "navo sync" between real copies of one application that share a vault: files and their
// times travel both ways, the flags choose pull and push, a failing space leaves the others
// going, the running application is refused, and the push's answers to a hub that refuses
// its commit (another copy was first, blobs were lost, the space keeps moving).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <functional>

#include "nvo_live.h"
#include "nvo_pull.h"
#include "nvo_push.h"
#include "nvo_state.h"
#include "nvo_sync_transfer.h"
#include "fault_run.h"
#include "sync_fixture.h"

namespace fs = std::filesystem;
extern char** environ;

namespace {

constexpr int64_t T0 = 1700000000000;  // a file time, ms

std::string Int(int64_t v) { return std::to_string(v); }

// The payload bytes of the packs received since the last reset: each pack's body less its
// magic and terminator (44 bytes) and each record's header (40 bytes).
int64_t PutPayload(int64_t records) {
  int64_t sum = 0;
  std::vector<int64_t> sizes = SyncVault::BodySizes("/v1/vault/put");
  for (int64_t s : sizes) sum += s - 44;
  return sum - 40 * records;
}

std::string Pushed(const std::string& space, int64_t rev, int64_t files, int64_t uploaded, int64_t bytes,
                   int64_t packs, const std::string& merged = "") {
  return R"({"space":"jov.)" + space + R"(","action":"push",)" + (merged.empty() ? "" : R"("merged":)" + merged + ",") +
         R"("status":"pushed","rev":)" + Int(rev) + R"(,"files":)" + Int(files) + R"(,"uploaded":)" + Int(uploaded) +
         R"(,"bytes":)" + Int(bytes) + R"(,"packs":)" + Int(packs) + "}";
}
std::string Current(const std::string& space, const std::string& action, int64_t rev) {
  std::string s = R"({"space":"jov.)" + space + R"(","action":")" + action + R"(",)";
  if (action == "pull") return s + R"("rev":)" + Int(rev) + R"(,"status":"current"})";
  return s + R"("status":"current","rev":)" + Int(rev) + R"(,"uploaded":0,"bytes":0,"packs":0})";
}
std::string Empty(const std::string& space) {
  return R"({"space":"jov.)" + space + R"(","action":"pull","rev":0,"status":"empty"})";
}
// A pull report of status "pulled" without conflicts.
std::string Pulled(const std::string& space, int64_t rev, const std::string& paths, int64_t written,
                   int64_t deleted, int64_t bytes) {
  return R"({"space":"jov.)" + space + R"(","action":"pull","rev":)" + Int(rev) +
         R"(,"status":"pulled","conflicts":[],"paths":)" + paths + R"(,"written":)" + Int(written) +
         R"(,"deleted":)" + Int(deleted) + R"(,"merged":0,"touched":0,"bytes":)" + Int(bytes) + "}";
}
std::string Doc(bool ok, const std::vector<std::string>& spaces) {
  std::string s = R"({"ok":)" + std::string(ok ? "true" : "false") + R"(,"spaces":[)";
  for (size_t k = 0; k < spaces.size(); ++k) s += (k ? "," : "") + spaces[k];
  return s + "]}";
}

#define EXPECT_DOC(run, text)                                                       \
  do {                                                                              \
    EXPECT_EQ((run).json.dump(-1), Expected(text).dump(-1)) << (run).out << (run).err; \
  } while (0)

class SyncE2E : public ::testing::Test {
protected:
  void SetUp() override { SyncVault::Reset(); }
  SyncVault v;
};

TEST_F(SyncE2E, FilesTravelWithTheirTimesAndChangesGoBothWays) {
  const std::string a = v.Copy("a"), b = v.Copy("b");
  PutFile(a, "notes/a.txt", "alpha", T0);
  PutFile(a, "notes/sub/b.txt", "bravo", T0 + 1000);

  NavoRun r = v.Sync(a);
  EXPECT_EQ(r.code, 0);
  EXPECT_DOC(r, Doc(true, {Empty("notes"), Empty("prefs"), Pushed("notes", 1, 2, 3, PutPayload(3), 1),
                          Current("prefs", "push", 0)}));
  EXPECT_NE(ReadBytes(a + "/.navo/log.txt")
                .find("push jov.notes rev 1: 2 files, 3 blobs sent (" + Int(PutPayload(3)) + " bytes in 1 packs)"),
            std::string::npos);

  r = v.Sync(b);
  EXPECT_EQ(r.code, 0);
  EXPECT_DOC(r, Doc(true, {Pulled("notes", 1, R"(["a.txt","sub/b.txt"])", 2, 0, 10),
                          Empty("prefs"), Current("notes", "push", 1), Current("prefs", "push", 0)}));
  EXPECT_EQ(Files(b, "notes"), Files(a, "notes"));

  // B edits one file, adds one and deletes one; A takes all three.
  PutFile(b, "notes/a.txt", "alpha 2", T0 + 5000);
  PutFile(b, "notes/c.txt", "charlie", T0 + 6000);
  fs::remove(b + "/notes/sub/b.txt");
  SyncVault::Reset();
  r = v.Sync(b, {"--push"});
  EXPECT_DOC(r, Doc(true, {Pushed("notes", 2, 2, 3, PutPayload(3), 1), Current("prefs", "push", 0)}));
  r = v.Sync(a);
  EXPECT_EQ(r.code, 0);
  EXPECT_DOC(r, Doc(true, {Pulled("notes", 2, R"(["sub/b.txt","a.txt","c.txt"])", 2, 1, 14),
                          Empty("prefs"), Current("notes", "push", 2), Current("prefs", "push", 0)}));
  EXPECT_EQ(Files(a, "notes"), Files(b, "notes"));
  EXPECT_FALSE(fs::exists(a + "/notes/sub")) << "the emptied folder goes with its last file";

  // And back: A deletes, B follows.
  fs::remove(a + "/notes/c.txt");
  PutFile(a, "prefs/p.json", R"({"x":1})", T0 + 9000);
  EXPECT_EQ(v.Sync(a).code, 0);
  EXPECT_EQ(v.Sync(b, {"--pull"}).code, 0);
  EXPECT_EQ(Files(b, "notes"), Files(a, "notes"));
  EXPECT_EQ(Files(b, "prefs"), Files(a, "prefs"));
}

// A pull killed right after it wrote a file must not leave that file under the time of the
// kill: the next push would send it as a new version, and every copy would take it.
TEST_F(SyncE2E, APullKilledAtAFilesTimeLeavesNoNewVersion) {
  const std::string a = v.Copy("a"), b = v.Copy("b");
  PutFile(a, "notes/a.txt", "alpha", T0);
  ASSERT_EQ(v.Sync(a).code, 0);

  // The first time set below B's space: on the target itself, were it set after the move.
  NavoRun r = v.Sync(b, {}, {"LD_PRELOAD=" + faultinject::Library(), "NAVO_FAULT=utime:1:KILL:" + b + "/notes/*",
                            "NAVO_FAULT_LOG="});
  ASSERT_EQ(r.code, 128 + SIGKILL) << r.out << r.err;
  ASSERT_EQ(v.Sync(b).code, 0);
  ASSERT_EQ(v.Sync(a).code, 0);
  EXPECT_EQ(Files(a, "notes"), (std::map<std::string, std::pair<std::string, int64_t>>{{"a.txt", {"alpha", T0}}}));
  EXPECT_EQ(Files(b, "notes"), Files(a, "notes"));
}

// A file replaced by a link after the scan listed it, just before it is read to be hashed:
// what the link points to (outside the space) never leaves the copy. The push fails on the
// file, and the next one leaves the link out as it lists it.
TEST_F(SyncE2E, ALinkSwappedInAfterTheListingIsNeverFollowed) {
  const std::string a = v.Copy("a"), b = v.Copy("b");
  TestDir outside;
  PutFile(outside.path(), "secret.txt", "TOP SECRET", T0);
  PutFile(a, "notes/keep.txt", "keep", T0);
  PutFile(a, "notes/plan.txt", "my plan", T0);
  const std::string plan = a + "/notes/plan.txt";
  NavoRun r = v.Sync(a, {"--push"},
                     {"LD_PRELOAD=" + faultinject::Library(), "NAVO_FAULT=open:1:LINK:" + plan,
                      "NAVO_FAULT_LINK=" + outside / "secret.txt", "NAVO_FAULT_LOG="});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  ASSERT_TRUE(fs::is_symlink(plan)) << "the link was swapped in";
  EXPECT_EQ(JStr(r.json.at("spaces").at(0), "error"), "file changed while syncing: " + plan) << r.out;
  ASSERT_EQ(v.Sync(b).code, 0);
  for (const auto& [path, file] : Files(b, "notes")) EXPECT_NE(file.first, "TOP SECRET") << path;

  r = v.Sync(a);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(ReadBytes(a + "/.navo/log.txt").find("sync skips plan.txt: not a regular file"), std::string::npos);
  ASSERT_EQ(v.Sync(b).code, 0);
  EXPECT_EQ(Files(b, "notes"), (std::map<std::string, std::pair<std::string, int64_t>>{{"keep.txt", {"keep", T0}}}));
}

// The same for the local side of a merge: a file swapped for a link between the scan and the
// merge is not read, so the merged text can never carry what the link points to.
TEST_F(SyncE2E, ALinkSwappedInBeforeAMergeIsNeverRead) {
  const std::string a = v.Copy("a"), b = v.Copy("b");
  TestDir outside;
  PutFile(outside.path(), "secret.json", R"({"secret":"TOP SECRET"})", T0);
  PutFile(a, "prefs/p.json", R"({"x":1})", T0);
  ASSERT_EQ(v.Sync(a).code, 0);
  ASSERT_EQ(v.Sync(b).code, 0);
  PutFile(a, "prefs/p.json", R"({"x":1,"y":2})", T0 + 1000);
  ASSERT_EQ(v.Sync(a).code, 0);
  PutFile(b, "prefs/p.json", R"({"x":1,"z":3})", T0 + 2000);

  // Its first open hashes B's edit; the second reads it for the merge.
  const std::string prefs = b + "/prefs/p.json";
  NavoRun r = v.Sync(b, {}, {"LD_PRELOAD=" + faultinject::Library(), "NAVO_FAULT=open:2:LINK:" + prefs,
                             "NAVO_FAULT_LINK=" + outside / "secret.json", "NAVO_FAULT_LOG="});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(fs::is_symlink(prefs)) << "the link was swapped in, and stays";
  EXPECT_NE(r.out.find("file changed while syncing: " + prefs), std::string::npos) << r.out;
  ASSERT_EQ(v.Sync(a).code, 0);
  EXPECT_EQ(ReadBytes(a + "/prefs/p.json"), R"({"x":1,"y":2})");
}

// The permission bits of every folder and file below DIR, by path relative to it.
std::map<std::string, unsigned> ModesBelow(const std::string& dir) {
  std::map<std::string, unsigned> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out[fs::relative(e.path(), dir).string()] = ModeOf(e.path().string());
  return out;
}

// The process's umask for one scope; navo inherits it.
class ScopedUmask {
public:
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }

private:
  mode_t old_;
};

// A pulled file keeps the permissions of the file it replaces, a new one (and a new folder)
// follows the umask, and the sync state folder, which holds the spaces' plain text, is open
// to its owner only, down to an interrupted pull's downloads.
TEST_F(SyncE2E, PulledFilesKeepTheirModesAndTheSyncStateIsPrivate) {
  const std::string a = v.Copy("a"), b = v.Copy("b");
  PutFile(a, "notes/mine.txt", "mine", T0);
  PutFile(a, "notes/sub/new.txt", "new", T0);
  ASSERT_EQ(v.Sync(a).code, 0);
  // A state folder that an older version left open to others is narrowed.
  fs::create_directories(b + "/.navo/sync");
  fs::permissions(b + "/.navo/sync", fs::perms(0755));
  {
    ScopedUmask strict(077);
    NavoRun r = v.Sync(b);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }
  EXPECT_EQ(ModesBelow(b + "/notes"),
            (std::map<std::string, unsigned>{{"mine.txt", 0600}, {"sub", 0700}, {"sub/new.txt", 0600}}));
  EXPECT_EQ(ModeOf(b + "/notes"), 0700u);
  EXPECT_EQ(ModeOf(b + "/.navo/sync"), 0700u);
  EXPECT_EQ(ModesBelow(b + "/.navo/sync"),
            (std::map<std::string, unsigned>{{"notes.agreed", 0600}, {"notes.tree", 0600}}));

  // Under a lax umask, an update keeps the bits the user gave each file; a new file takes
  // the umask's.
  fs::permissions(b + "/notes/mine.txt", fs::perms(0640));
  PutFile(a, "notes/mine.txt", "mine, edited", T0 + 1000);
  PutFile(a, "notes/sub/new.txt", "new, edited", T0 + 1000);
  PutFile(a, "notes/later.txt", "later", T0 + 1000);
  ASSERT_EQ(v.Sync(a).code, 0);
  {
    ScopedUmask lax(022);
    NavoRun r = v.Sync(b);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }
  EXPECT_EQ(ReadBytes(b + "/notes/mine.txt"), "mine, edited");
  EXPECT_EQ(ModesBelow(b + "/notes"), (std::map<std::string, unsigned>{
                                          {"later.txt", 0644}, {"mine.txt", 0640}, {"sub", 0700}, {"sub/new.txt", 0600}}));

  // A pull killed as it moves its first download into the space leaves the others where
  // they were fetched: private as well.
  PutFile(a, "notes/mine.txt", "mine, third", T0 + 2000);
  PutFile(a, "notes/later.txt", "later, second", T0 + 2000);
  PutFile(a, "notes/sub/new.txt", "new, third", T0 + 2000);
  ASSERT_EQ(v.Sync(a).code, 0);
  {
    ScopedUmask lax(022);
    NavoRun r = v.Sync(b, {}, {"LD_PRELOAD=" + faultinject::Library(), "NAVO_FAULT=rename:1:KILL:" + b + "/notes/*",
                               "NAVO_FAULT_LOG="});
    ASSERT_EQ(r.code, 128 + SIGKILL) << r.out << r.err;
  }
  const std::map<std::string, unsigned> state = ModesBelow(b + "/.navo/sync");
  size_t blobs = 0;
  for (const auto& [path, mode] : state) {
    const bool folder = fs::is_directory(b + "/.navo/sync/" + path);
    EXPECT_EQ(mode, folder ? 0700u : 0600u) << path;
    blobs += path.starts_with("tmp/") && !folder;
  }
  EXPECT_GE(blobs, 2u) << "the downloads not yet moved";
  ASSERT_EQ(v.Sync(b).code, 0);
  EXPECT_EQ(Files(b, "notes"), Files(a, "notes"));
}

TEST_F(SyncE2E, FlagsChooseThePullAndThePushAndAHelloIsAlwaysSent) {
  const std::string a = v.Copy("a");
  PutFile(a, "notes/n.txt", "n", T0);
  // Each expected document is made after its run: a push's bytes come from the packs the hub got.
  struct Case {
    std::vector<std::string> args;
    std::function<std::string()> doc;
  } cases[] = {
      {{"--pull"}, [] { return Doc(true, {Empty("notes"), Empty("prefs")}); }},
      {{"--pull", "--push"}, [] { return Doc(true, {}); }},
      {{"--push"}, [] { return Doc(true, {Pushed("notes", 1, 1, 2, PutPayload(2), 1), Current("prefs", "push", 0)}); }},
      {{}, [] {
         return Doc(true, {Current("notes", "pull", 1), Empty("prefs"), Current("notes", "push", 1),
                           Current("prefs", "push", 0)});
       }},
  };
  for (Case& c : cases) {
    SyncVault::Reset();
    NavoRun r = v.Sync(a, c.args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_DOC(r, c.doc());
    const std::vector<std::string> requests = SyncVault::Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0], "POST /v1/vault/hello");
  }
}

TEST_F(SyncE2E, AnUnchangedSpaceIsCurrentAndANewEmptyOneIsNeverCommitted) {
  const std::string a = v.Copy("a");
  PutFile(a, "notes/n.txt", "n", T0);
  fs::create_directories(a + "/prefs");
  ASSERT_EQ(v.Sync(a, {"--push"}).code, 0);
  SyncVault::Reset();
  NavoRun r = v.Sync(a, {"--push"});
  EXPECT_DOC(r, Doc(true, {Current("notes", "push", 1), Current("prefs", "push", 0)}));
  EXPECT_EQ(SyncVault::Requests(), std::vector<std::string>{"POST /v1/vault/hello"});
}

TEST_F(SyncE2E, AFailedSpaceLeavesTheOthersGoingAndACopyWithoutItsFolderCommitsNothing) {
  const std::string a = v.Copy("a"), b = v.Copy("b");
  PutFile(a, "notes/keep.txt", "keep me", T0);
  ASSERT_EQ(v.Sync(a).code, 0);
  ASSERT_EQ(v.Sync(b).code, 0);
  ASSERT_EQ(Files(b, "notes").size(), 1u);

  // A's folder vanishes (unmounted, moved): that is no deletion of every file.
  fs::remove_all(a + "/notes");
  PutFile(a, "prefs/p.json", "{}", T0);
  SyncVault::Reset();
  NavoRun r = v.Sync(a, {"--push"});
  EXPECT_EQ(r.code, 1);
  const std::string failed = R"({"space":"jov.notes","action":"push","status":"failed","error":"space notes: its folder )" +
                             a + R"(/notes is missing"})";
  EXPECT_DOC(r, Doc(false, {failed, Pushed("prefs", 1, 1, 2, PutPayload(2), 1)}));
  EXPECT_EQ(SyncVault::BodySizes("/v1/vault/commit").size(), 1u) << "only prefs committed";

  r = v.Sync(b);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(Files(b, "notes").size(), 1u) << "the other copy keeps its files";
  EXPECT_EQ(ReadBytes(b + "/notes/keep.txt"), "keep me");
}

TEST_F(SyncE2E, TheRunningApplicationIsRefusedBeforeTheLockUnlessForced) {
  SyncVault app(SPACES, "exe = \"bin/jovapp\"\n");
  const std::string a = app.Copy("a");
  PutFile(a, "notes/n.txt", "n", T0);
  fs::create_directories(a + "/bin");
  fs::copy_file("/bin/sleep", a + "/bin/jovapp");
  pid_t running = 0;
  const std::string exe = a + "/bin/jovapp";
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("60"), nullptr};
  ASSERT_EQ(posix_spawn(&running, argv[0], nullptr, nullptr, argv, environ), 0);

  {
    // Another navo holds the lock: the refusal still comes first, without waiting for it.
    TLockHandle held = INVALID_LOCK;
    ASSERT_TRUE(TryLock(a, 0, held));
    NavoRun r = app.Sync(a);
    EXPECT_EQ(r.code, 1);
    EXPECT_DOC(r, R"({"ok":false,"error":"bin/jovapp is running from this folder; its data is in use. Close it first (or --force)."})");
    EXPECT_TRUE(SyncVault::Requests().empty());
    ReleaseLock(held);
  }
  NavoRun r = app.Sync(a, {"--push", "--force"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(JStr(r.json.at("spaces").at(0), "status"), "pushed");
  kill(running, SIGKILL);
  waitpid(running, nullptr, 0);
}

TEST_F(SyncE2E, TheSecondOfTwoCopiesMergesTheFirstOnesRevisionAndCommitsOnTop) {
  const std::string a = v.Copy("a"), b = v.Copy("b");
  PutFile(a, "notes/from-a.txt", "from a", T0);
  PutFile(b, "notes/from-b.txt", "from b", T0 + 1);
  ASSERT_EQ(v.Sync(a, {"--push"}).code, 0);

  // B never pulled: its commit against revision 0 is refused, it pulls A's revision and
  // commits both files as revision 2.
  SyncVault::Reset();
  NavoRun r = v.Sync(b, {"--push"});
  EXPECT_EQ(r.code, 0);
  const std::string merged = Pulled("notes", 1, R"(["from-a.txt"])", 1, 0, 6);
  // First attempt: B's file and tree; second: the new tree only.
  EXPECT_DOC(r, Doc(true, {Pushed("notes", 2, 2, 3, PutPayload(3), 2, merged), Current("prefs", "push", 0)}));
  EXPECT_EQ(SyncVault::BodySizes("/v1/vault/commit").size(), 2u);

  ASSERT_EQ(v.Sync(a).code, 0);
  EXPECT_EQ(Files(a, "notes"), Files(b, "notes"));
  EXPECT_EQ(Files(a, "notes").size(), 2u);
}

TEST_F(SyncE2E, TwoCopiesPushingAtOnceEndWithBothFilesInTwoRevisions) {
  const std::string a = v.Copy("a"), b = v.Copy("b");
  PutFile(a, "notes/from-a.txt", "from a", T0);
  PutFile(b, "notes/from-b.txt", "from b", T0);
  NavoRun ra, rb;
  std::thread ta([&] { ra = v.Sync(a, {"--push"}); });
  std::thread tb([&] { rb = v.Sync(b, {"--push"}); });
  ta.join();
  tb.join();
  ASSERT_EQ(ra.code, 0) << ra.out << ra.err;
  ASSERT_EQ(rb.code, 0) << rb.out << rb.err;
  // Whichever committed second was refused, merged the first one's revision and went on top.
  TJson first = ra.json.at("spaces").at(0), second = rb.json.at("spaces").at(0);
  if (JInt(first, "rev") == 2) std::swap(first, second);
  EXPECT_EQ(JInt(first, "rev"), 1);
  EXPECT_FALSE(first.contains("merged"));
  EXPECT_EQ(JInt(second, "rev"), 2);
  EXPECT_EQ(JStr(second.at("merged"), "status"), "pulled");
  EXPECT_EQ(JInt(second, "files"), 2);

  ASSERT_EQ(v.Sync(a).code, 0);
  ASSERT_EQ(v.Sync(b).code, 0);
  EXPECT_EQ(Files(a, "notes"), Files(b, "notes"));
  EXPECT_EQ(Files(a, "notes").size(), 2u);
}

TEST_F(SyncE2E, BlobsTheHubLostBeforeTheCommitAreSentAgain) {
  const std::string a = v.Copy("a");
  PutFile(a, "notes/old.txt", "old", T0);
  ASSERT_EQ(v.Sync(a, {"--push"}).code, 0);
  PutFile(a, "notes/new.txt", "new", T0 + 1);
  const std::string oldId = ContentId(v.Key(), "old");
  TJson refusal = TJson::object();
  refusal.set_item("error", "blobs are missing");
  refusal.set_item("missing", IdArray({oldId}));
  SyncVault::Reset();
  SyncVault::ForceCommit(400, refusal, 1, {oldId});

  NavoRun r = v.Sync(a, {"--push"});
  EXPECT_EQ(r.code, 0);
  // new.txt and the tree, then old.txt again.
  EXPECT_DOC(r, Doc(true, {Pushed("notes", 2, 2, 3, PutPayload(3), 2), Current("prefs", "push", 0)}));
  TJson ids = TJson::object();
  ids.set_item("ids", IdArray({oldId}));
  EXPECT_EQ(v.VaultHub().Post("/vault/missing", ids).at("missing").size(), 0);
  EXPECT_NE(ReadBytes(a + "/.navo/log.txt").find("push jov.notes: the hub lost blobs meanwhile, sending again"),
            std::string::npos);
}

TEST_F(SyncE2E, ASpaceThatKeepsMovingFailsAfterFourAttemptsAndTheNextOneIsPushed) {
  const std::string a = v.Copy("a");
  PutFile(a, "notes/n.txt", "n", T0);
  PutFile(a, "prefs/p.json", "{}", T0);
  TJson refusal = TJson::object();
  refusal.set_item("error", "the space moved on");
  refusal.set_item("head", TJson());
  SyncVault::ForceCommit(409, refusal, 4);

  NavoRun r = v.Sync(a, {"--push"});
  EXPECT_EQ(r.code, 1);
  const std::string failed = R"({"space":"jov.notes","action":"push","merged":)" + Empty("notes") +
                             R"(,"status":"failed","error":"push jov.notes: the space kept moving; try again"})";
  // Notes sent its file and tree in the first attempt; prefs its own two in one pack.
  const std::vector<int64_t> packs = SyncVault::BodySizes("/v1/vault/put");
  ASSERT_EQ(packs.size(), 2u);
  EXPECT_DOC(r, Doc(false, {failed, Pushed("prefs", 1, 1, 2, packs[1] - 44 - 80, 1)}));
  EXPECT_EQ(SyncVault::BodySizes("/v1/vault/commit").size(), 5u);
  const std::string log = ReadBytes(a + "/.navo/log.txt");
  EXPECT_NE(log.find("push jov.notes failed: push jov.notes: the space kept moving; try again"), std::string::npos);
}

TEST_F(SyncE2E, ALiveContextReportsTheHubsHeadInsteadOfMerging) {
  const std::string a = v.Copy("a"), b = v.Copy("b");
  PutFile(a, "notes/from-a.txt", "from a", T0);
  PutFile(b, "notes/from-b.txt", "from b", T0);
  ASSERT_EQ(v.Sync(a, {"--push"}).code, 0);
  const std::string headTree = JStr(v.Head("jov.notes"), "tree");

  TSyncContext ctx = MakeSyncContext(LoadAppConfig(b), LoadKeyFile(b), LoadClientId(b));
  ctx.Live = true;
  TState st = LoadState(b);
  TJson res = NewReport(ctx, 0, "push");
  SyncVault::Reset();
  PushSpace(ctx, 0, st, res);
  EXPECT_EQ(res.dump(-1), Expected(R"({"space":"jov.notes","action":"push","status":"moved","rev":1,"tree":")" +
                                   headTree + R"("})").dump(-1));
  EXPECT_EQ(SyncVault::BodySizes("/v1/vault/get").size(), 0u) << "no pull";
  EXPECT_EQ(LoadState(b).RevOf("notes"), 0);
  EXPECT_EQ(Files(b, "notes").size(), 1u);
}

// A hub whose head goes back to an older revision, because it lost the later ones, or because
// its hello or its refusal of a commit shows an old one: the copy rolls no file back (a newer
// edit, a later file, a deletion, a change not pushed yet stay), logs both revisions, and its
// files end on the hub on top of the hub's real head.
TEST_F(SyncE2E, AHeadOlderThanTheCopysRevisionRollsNoFileBack) {
  enum TWhere { Lost, Hello, Refusal };
  struct Case {
    const char* what;
    TWhere where;  // where the old head shows
    int64_t rev;  // the hub's revision afterwards
    std::vector<std::string> files;  // A's files afterwards
  } cases[] = {
      // The old revision's file that A deleted since comes back, as from a hub that lost its history.
      {"lost", Lost, 2, {"gone.txt", "keep.txt", "later.txt", "new.txt"}},
      {"hello", Hello, 4, {"keep.txt", "later.txt", "new.txt"}},
      {"refusal", Refusal, 4, {"keep.txt", "later.txt", "new.txt"}},
  };
  for (const Case& c : cases) {
    SyncVault w;
    const std::string a = w.Copy("a"), b = w.Copy("b");
    PutFile(a, "notes/keep.txt", "keep 1", T0);
    PutFile(a, "notes/gone.txt", "gone", T0);
    ASSERT_EQ(w.Sync(a).code, 0);
    const TJson old = w.Head("jov.notes");
    ASSERT_EQ(JInt(old, "rev"), 1);
    PutFile(a, "notes/keep.txt", "keep 2", T0 + 1000);
    PutFile(a, "notes/later.txt", "later", T0 + 2000);
    fs::remove(a + "/notes/gone.txt");
    ASSERT_EQ(w.Sync(a).code, 0);
    PutFile(a, "notes/later.txt", "later 2", T0 + 3000);
    ASSERT_EQ(w.Sync(a).code, 0);
    ASSERT_EQ(LoadState(a).RevOf("notes"), 3);
    PutFile(a, "notes/new.txt", "not pushed yet", T0 + 4000);
    const auto before = Files(a, "notes");

    if (c.where == Lost) {
      w.SetHead("jov.notes", old);
    } else if (c.where == Hello) {
      TJson heads = TJson::object();
      heads.set_item("jov.notes", old);
      TJson answer = TJson::object();
      answer.set_item("heads", heads);
      SyncVault::Force("/v1/vault/hello", 200, answer);
    } else {
      TJson refusal = TJson::object();
      refusal.set_item("error", "the space moved on");
      refusal.set_item("head", old);
      SyncVault::ForceCommit(409, refusal);
    }
    NavoRun r = w.Sync(a);
    EXPECT_EQ(r.code, 0) << c.what << r.out << r.err;
    const auto after = Files(a, "notes");
    std::vector<std::string> names;
    for (const auto& [path, file] : after) names.push_back(path);
    EXPECT_EQ(names, c.files) << c.what << r.out;
    for (const auto& [path, file] : before) {
      auto it = after.find(path);
      EXPECT_TRUE(it != after.end() && it->second == file) << c.what << " " << path;
    }
    // Not even for a while: no pull wrote over or deleted a file of A (the push's merging pull
    // included), so another program reading them never saw an old version.
    const TJson spaces = r.json.at("spaces");
    for (int64_t k = 0; k < spaces.size(); ++k) {
      TJson pull = spaces.at(k);
      if (JStr(pull, "space") != "jov.notes") continue;
      if (JStr(pull, "action") == "push") {
        TJson merged;
        if (!pull.find("merged", merged)) continue;
        pull = merged;
      }
      TJson paths;
      if (!pull.find("paths", paths)) continue;
      for (int64_t p = 0; p < paths.size(); ++p)
        EXPECT_EQ(before.count(paths.at(p).get_string()), 0u) << c.what << " " << paths.at(p).get_string() << r.out;
    }
    EXPECT_NE(ReadBytes(a + "/.navo/log.txt")
                  .find("space jov.notes: the hub's head is rev 1, older than this copy's rev 3; this copy keeps its "
                        "files and will push them again"),
              std::string::npos)
        << c.what;
    EXPECT_EQ(LoadState(a).RevOf("notes"), c.rev) << c.what << r.out;
    EXPECT_EQ(JInt(w.Head("jov.notes"), "rev"), c.rev) << c.what;

    // The hub holds A's files: another copy gets them.
    ASSERT_EQ(w.Sync(b).code, 0) << c.what;
    EXPECT_EQ(Files(b, "notes"), after) << c.what;
  }
}

// A hub put back to an older revision gives the numbers after it again, to other trees. A
// copy that holds a revision of that number with another tree takes the other copy's changes
// as a pull against its base does (in a sync, in the merging pull of a push alone, or in a
// live fetch and apply), and its own change then goes out on top of them.
TEST_F(SyncE2E, ARevisionNumberTheHubGaveAgainIsPulledAsAnotherHistory) {
  enum TNext { Both, PushOnly, Live };
  const struct {
    const char* what;
    TNext next;  // what A runs once B committed its own revision 2
  } cases[] = {{"sync", Both}, {"sync --push", PushOnly}, {"live fetch, sync --live, sync", Live}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyncVault w("[[sync]]\nspace = \"notes\"\nroot = \"notes\"\ninclude = [\"**\"]\nlive = true\n");
    const std::string a = w.Copy("a"), b = w.Copy("b");
    PutFile(a, "notes/f.txt", "one", T0);
    ASSERT_EQ(w.Sync(a).code, 0);
    ASSERT_EQ(w.Sync(b).code, 0);
    const TJson old = w.Head("jov.notes");
    PutFile(a, "notes/f.txt", "two", T0 + 1000);
    ASSERT_EQ(w.Sync(a).code, 0);
    ASSERT_EQ(w.Sync(b).code, 0);
    const TJson agreed = w.Head("jov.notes");
    ASSERT_EQ(JInt(agreed, "rev"), 2);

    // The hub loses revision 2; B goes back with it, edits and commits another revision 2.
    w.SetHead("jov.notes", old);
    PutFile(b, "notes/f.txt", "two, then B", T0 + 2000);
    PutFile(b, "notes/g.txt", "from B", T0 + 3000);
    ASSERT_EQ(w.Sync(b).code, 0);
    const TJson again = w.Head("jov.notes");
    ASSERT_EQ(JInt(again, "rev"), 2);
    ASSERT_NE(JStr(again, "tree"), JStr(agreed, "tree"));

    // A, still on its own revision 2, has a change of its own.
    PutFile(a, "notes/h.txt", "from A", T0 + 4000);
    if (c.next == Live) {
      const TSyncContext ctx = MakeSyncContext(LoadAppConfig(a), LoadKeyFile(a), LoadClientId(a));
      TState st = LoadState(a);
      TJson res = TJson::ordered_object();
      LiveFetch(ctx, 0, again, st, res);
      EXPECT_EQ(JStr(res, "status"), "fetched") << res.dump(-1);
      const NavoRun r = w.Sync(a, {"--live"});
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      EXPECT_EQ(r.json.at("spaces").at(0).at("status").get_string(), "pulled") << r.out;
    }
    NavoRun r = w.Sync(a, c.next == PushOnly ? std::vector<std::string>{"--push"} : std::vector<std::string>{});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(ReadBytes(a + "/.navo/log.txt")
                  .find("space jov.notes: the hub's rev 2 holds another tree than the one this copy agreed "
                        "with; this copy keeps its files and will push them again"),
              std::string::npos);
    ASSERT_EQ(w.Sync(b).code, 0);
    const std::map<std::string, std::pair<std::string, int64_t>> want = {
        {"f.txt", {"two, then B", T0 + 2000}}, {"g.txt", {"from B", T0 + 3000}}, {"h.txt", {"from A", T0 + 4000}}};
    EXPECT_EQ(Files(a, "notes"), want);
    EXPECT_EQ(Files(b, "notes"), want);
    EXPECT_EQ(JInt(w.Head("jov.notes"), "rev"), 3);
    r = w.Sync(a);
    EXPECT_DOC(r, Doc(true, {Current("notes", "pull", 3), Current("notes", "push", 3)}));
  }
}

// A copy whose revision the hub lost and gave again holds versions that only the lost
// revision had: none of them is deleted or replaced without a copy. Its own new file is
// pushed, and its version of a file the other copy changed since is kept as a conflict.
TEST_F(SyncE2E, AVersionOnlyTheLostRevisionHeldIsKept) {
  SyncVault w;
  const std::string a = w.Copy("a"), b = w.Copy("b");
  PutFile(a, "notes/f.txt", "one", T0);
  ASSERT_EQ(w.Sync(a).code, 0);
  ASSERT_EQ(w.Sync(b).code, 0);
  const TJson old = w.Head("jov.notes");
  PutFile(a, "notes/f.txt", "two, by A", T0 + 1000);
  PutFile(a, "notes/k.txt", "k, by A", T0 + 1000);
  ASSERT_EQ(w.Sync(a).code, 0);

  // The hub loses A's revision 2 before B saw it; B commits another revision 2.
  w.SetHead("jov.notes", old);
  PutFile(b, "notes/f.txt", "two, by B", T0 + 2000);
  ASSERT_EQ(w.Sync(b).code, 0);
  ASSERT_EQ(JInt(w.Head("jov.notes"), "rev"), 2);

  NavoRun r = w.Sync(a);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const TJson conflicts = Report(r, "pull", "notes").at("conflicts");
  ASSERT_EQ(conflicts.size(), 1) << r.out;
  EXPECT_EQ(JStr(conflicts.at(0), "path"), "f.txt");
  ASSERT_EQ(w.Sync(b).code, 0);
  const std::map<std::string, std::pair<std::string, int64_t>> want = {{"f.txt", {"two, by B", T0 + 2000}},
                                                                        {"k.txt", {"k, by A", T0 + 1000}}};
  EXPECT_EQ(Files(a, "notes"), want);
  EXPECT_EQ(Files(b, "notes"), want);
  std::vector<std::string> kept;
  for (const auto& e : fs::recursive_directory_iterator(a + "/.navo/sync/conflicts"))
    if (e.is_regular_file()) kept.push_back(ReadBytes(e.path().string()));
  EXPECT_EQ(kept, std::vector<std::string>{"two, by A"});
}

TEST_F(SyncE2E, OperandsAndAFolderWithoutKeyAreRefused) {
  const std::string a = v.Copy("a");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string error;
  } cases[] = {
      // No live space here: the live form has nothing to apply and asks the hub nothing.
      {{"--live"}, 0, ""},
      {{"--live", "--push"}, 0, ""},
      {{"notes"}, 2, "sync [--pull | --push] [--force]"},
  };
  for (const Case& c : cases) {
    NavoRun r = v.Sync(a, c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(JStr(r.json, "error"), c.error);
  }
  fs::remove(a + "/navo.key");
  NavoRun r = v.Sync(a);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(JStr(r.json, "error"), a + "/navo.key is missing: no vault key in this folder");
  EXPECT_TRUE(SyncVault::Requests().empty());
}

TEST_F(SyncE2E, LargeFilesAreSealedInPiecesAndOpenToTheirContent) {
  const std::string a = v.Copy("a");
  TSyncContext ctx = MakeSyncContext(LoadAppConfig(a), LoadKeyFile(a), LoadClientId(a));
  std::string text, noise(20u << 20, '\0');
  while (text.size() < (20u << 20)) text += "line " + std::to_string(text.size()) + " of a large text file\n";
  std::mt19937_64 rng(7);
  for (size_t k = 0; k + 8 <= noise.size(); k += 8) {
    const uint64_t x = rng();
    std::memcpy(&noise[k], &x, 8);
  }
  // A text of more than 16 MiB, random bytes of 20 MiB, and a random head followed by
  // text (the whole content decides: sealed deflated).
  const std::string mixed = noise.substr(0, 1 << 20) + text;
  const std::vector<std::string> contents = {text, noise, mixed};
  TStringArray ids, paths;
  TTree scanned;
  for (size_t k = 0; k < contents.size(); ++k) {
    PutFile(a, "big/f" + std::to_string(k), contents[k], T0);
    ids.push_back(ContentId(v.Key(), contents[k]));
    paths.push_back(a + "/big/f" + std::to_string(k));
    scanned.push_back(TEntry{"big/f" + std::to_string(k), static_cast<int64_t>(contents[k].size()), T0, ids.back()});
  }
  int64_t bytes = 0;
  int32_t packs = 0;
  SyncVault::Reset();
  // One at a time, so that each pack's size is one record's.
  for (size_t k = 0; k < contents.size(); ++k) ASSERT_EQ(UploadBlobs(ctx, a, {scanned[k]}, "", "", bytes, packs), 1);
  EXPECT_EQ(packs, 3);
  const std::vector<int64_t> sizes = SyncVault::BodySizes("/v1/vault/put");
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_LT(sizes[0], static_cast<int64_t>(text.size()) / 4) << "text travels deflated";
  EXPECT_EQ(sizes[1], static_cast<int64_t>(noise.size()) + 33 + 84);
  EXPECT_LT(sizes[2], static_cast<int64_t>(mixed.size()) / 4) << "the random head does not decide";
  EXPECT_FALSE(fs::exists(a + "/.navo/sync/up.z.tmp"));

  TestDir down;
  TBlobSizes plainSizes;
  for (size_t k = 0; k < contents.size(); ++k) plainSizes[ids[k]] = static_cast<int64_t>(contents[k].size());
  TBlobFiles got = FetchBlobs(ctx, ids, plainSizes, down.path(), false, bytes);
  for (size_t k = 0; k < contents.size(); ++k) EXPECT_TRUE(ReadBytes(got.at(ids[k])) == contents[k]) << k;

  // A file whose content is not its id any more, plain or deflated: nothing is sent.
  for (size_t k = 0; k < 2; ++k) {
    SyncVault::Reset();
    std::string changed = contents[k];
    changed[changed.size() / 2] ^= 1;
    PutFile(a, "big/f" + std::to_string(k), changed, T0);
    TEntry stale = scanned[k];
    stale.Id = ContentId(v.Key(), contents[k] + "x");
    try {
      UploadBlobs(ctx, a, {stale}, "", "", bytes, packs);
      ADD_FAILURE() << "a changed file was sealed";
    } catch (const ENavo& e) {
      EXPECT_EQ(std::string(e.what()), "file changed while syncing: " + paths[k]);
    }
    EXPECT_TRUE(SyncVault::BodySizes("/v1/vault/put").empty());
  }
}

TEST_F(SyncE2E, HubAnswersThatWouldMisleadTheStateAreRefused) {
  const std::string a = v.Copy("a");
  PutFile(a, "notes/n.txt", "n", T0);
  struct Case {
    std::string path;
    std::string answer;
    std::string doc;
  } cases[] = {
      // Heads that are no object would read as a hub without spaces: every revision reset.
      {"/v1/vault/hello", R"({"heads":[]})", R"({"ok":false,"error":"hub: the hello answer's \"heads\" is not an object"})"},
      // A commit answer without a newer revision would tie the base to a revision it is not.
      {"/v1/vault/commit", R"({"space":"jov.notes"})",
       Doc(false, {R"({"space":"jov.notes","action":"push","status":"failed","error":"push jov.notes: the hub's commit answer names no new revision"})",
                   Current("prefs", "push", 0)})},
  };
  for (const Case& c : cases) {
    SyncVault::Reset();
    SyncVault::Force(c.path, 200, TJson::parse(c.answer));
    NavoRun r = v.Sync(a, {"--push"});
    EXPECT_EQ(r.code, 1);
    EXPECT_DOC(r, c.doc);
    EXPECT_EQ(LoadState(a).RevOf("notes"), 0) << c.path;
    EXPECT_FALSE(fs::exists(a + "/.navo/sync/notes.tree")) << c.path;
  }
}

}  // namespace
