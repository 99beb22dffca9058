// The live space cache between copies of one application that share a vault: the loud
// tree and its signature, the head files of a fetch-only pull, and "navo sync --live"
// applying a fetched revision without a blob request to the hub, its document, its short
// wait for the folder lock and when it removes the cache; a stale head never rolls a space
// back, and a blob missing from the cache keeps the head and names the blob.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "error_of.h"
#include "nvo_live.h"
#include "nvo_push.h"
#include "nvo_state.h"
#include "sync_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t T0 = 1700000000000;  // a file time, ms

// "notes" and "board" are live ("notes" has quiet files below "cache"); "prefs" is not.
const std::string LIVE_SPACES =
    "[[sync]]\nspace = \"notes\"\nroot = \"notes\"\ninclude = [\"**\"]\nlive = true\n"
    "live_quiet = [\"cache/**\", \"*.tmp\"]\n"
    "[[sync]]\nspace = \"prefs\"\nroot = \"prefs\"\ninclude = [\"**\"]\njson = [\"*.json\"]\n"
    "[[sync]]\nspace = \"board\"\nroot = \"board\"\ninclude = [\"**\"]\nlive = true\n";
constexpr int32_t NOTES = 0, PREFS = 1, BOARD = 2;

TSyncContext ContextOf(const std::string& app) {
  return MakeSyncContext(LoadAppConfig(app), LoadKeyFile(app), LoadClientId(app));
}

#define EXPECT_DOC(run, text)                                                          \
  do {                                                                                 \
    EXPECT_EQ((run).json.dump(-1), Expected(text).dump(-1)) << (run).out << (run).err; \
  } while (0)

class LiveE2E : public ::testing::Test {
protected:
  void SetUp() override { SyncVault::Reset(); }

  // What the watch's live worker does for APP: a hello, then a fetch-only pull of every
  // live space into the cache. Returns the fetch reports by space name.
  std::map<std::string, TJson> Fetch(const std::string& app) {
    const TSyncContext ctx = ContextOf(app);
    TLockGuard lock(app, 5000);
    TState st = LoadState(app);
    const TJson heads = SyncHello(ctx, st);
    std::map<std::string, TJson> out;
    for (int32_t i = 0; i < static_cast<int32_t>(ctx.Cfg.Spaces.size()); ++i) {
      if (!ctx.Cfg.Spaces[static_cast<size_t>(i)].Live) continue;
      TJson head;
      heads.find(ctx.Cfg.SpaceFullName(i), head);
      TJson res = TJson::ordered_object();
      LiveFetch(ctx, i, head, st, res);
      out[ctx.Cfg.Spaces[static_cast<size_t>(i)].Name] = res;
    }
    return out;
  }
  NavoRun Live(const std::string& app) const { return v.Sync(app, {"--live"}); }

  SyncVault v{LIVE_SPACES};
};

// The files of a fresh copy of "notes" agreed with its base, so that only what a case
// changes afterwards is a local change.
struct Notes {
  explicit Notes(SyncVault& v) : app(v.Copy("n" + std::to_string(++copies))), ctx(ContextOf(app)) {
    PutFile(app, "notes/a.txt", "alpha", T0);
    PutFile(app, "notes/b.txt", "bravo", T0 + 1);
    PutFile(app, "notes/cache/c.bin", "cached", T0 + 2);
    PutFile(app, "notes/draft.tmp", "draft", T0 + 3);
    SaveBase(ctx, NOTES, Scan(ctx, NOTES, TTree()));
  }
  static inline int copies = 0;
  std::string app;
  TSyncContext ctx;
};

TEST_F(LiveE2E, QuietPathsNeverCountAndEveryLoudChangeMovesTheSignature) {
  // CHANGED: what LiveChanged answers afterwards; MOVES: whether the signature changes.
  struct Case {
    const char* name;
    bool changed, moves;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"quiet file edited", false, false, [](const std::string& a) { PutFile(a, "notes/cache/c.bin", "other!", T0 + 9); }},
      {"quiet file added", false, false, [](const std::string& a) { PutFile(a, "notes/cache/d/e.bin", "new", T0 + 9); }},
      {"quiet file deleted", false, false, [](const std::string& a) { fs::remove(a + "/notes/cache/c.bin"); }},
      {"quiet pattern anywhere", false, false, [](const std::string& a) { PutFile(a, "notes/draft.tmp", "x", T0 + 9); }},
      {"size", true, true, [](const std::string& a) { PutFile(a, "notes/a.txt", "alphas", T0); }},
      {"time only", true, true, [](const std::string& a) { PutFile(a, "notes/a.txt", "alpha", T0 + 1000); }},
      {"file added", true, true, [](const std::string& a) { PutFile(a, "notes/new.txt", "new", T0); }},
      {"file deleted", true, true, [](const std::string& a) { fs::remove(a + "/notes/b.txt"); }},
      {"renamed", true, true, [](const std::string& a) { fs::rename(a + "/notes/b.txt", a + "/notes/b2.txt"); }},
      {"quiet name leaves the quiet folder", true, true,
       [](const std::string& a) { fs::rename(a + "/notes/cache/c.bin", a + "/notes/c.bin"); }},
      // Without a base every id comes from the content: the same files sign the same...
      {"base forgotten", true, false, [](const std::string& a) { fs::remove(a + "/.navo/sync/notes.tree"); }},
      // ...and other bytes of the same size and time sign differently: the id counts.
      {"content under the same size and time", true, true,
       [](const std::string& a) {
         fs::remove(a + "/.navo/sync/notes.tree");
         PutFile(a, "notes/a.txt", "ALPHA", T0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Notes n(v);
    std::string before, again, after;
    EXPECT_FALSE(LiveChanged(n.ctx, NOTES, before)) << "agreed with its base";
    EXPECT_FALSE(LiveChanged(n.ctx, NOTES, again));
    EXPECT_EQ(again, before) << "two scans of an unchanged space";
    EXPECT_EQ(before.size(), 64u);
    c.change(n.app);
    EXPECT_EQ(LiveChanged(n.ctx, NOTES, after), c.changed);
    EXPECT_EQ(after != before, c.moves);
  }
}

TEST_F(LiveE2E, LoudLeavesTheQuietEntriesOutInOrder) {
  TSpaceConfig sp;
  sp.LiveQuiet = {"cache/**", "*.tmp"};
  const TTree t = {{"a.tmp", 1, 1, "i1"}, {"b/x.txt", 2, 2, "i2"}, {"cache/y", 3, 3, "i3"}, {"z.txt", 4, 4, "i4"}};
  const TTree loud = Loud(sp, t);
  ASSERT_EQ(loud.size(), 2u);
  EXPECT_EQ(loud[0].Path, "b/x.txt");
  EXPECT_EQ(loud[1].Path, "z.txt");
  sp.LiveQuiet.clear();
  EXPECT_TRUE(TreesEqual(Loud(sp, t), t));
}

TEST_F(LiveE2E, ApplyWithoutAReadableHead) {
  const std::string b = v.Copy("b");
  const TSyncContext ctx = ContextOf(b);
  TState st = LoadState(b);
  TJson res = TJson::ordered_object();
  LiveApply(ctx, NOTES, st, res);
  EXPECT_EQ(res.dump(-1), R"({"status":"none"})");

  ForceDirs(LiveDir(ctx));
  for (const char* text : {"", "{\"rev\":", "[1,2]", "\"x\""}) {
    SCOPED_TRACE(text);
    WriteAtomic(LiveHeadFile(ctx, NOTES), text);
    EXPECT_EQ(ErrorOf([&] { LiveApply(ctx, NOTES, st, res); }), "the fetched head of jov.notes is not readable");
    EXPECT_TRUE(FileExistsU(LiveHeadFile(ctx, NOTES))) << "the head stays";
  }
  EXPECT_TRUE(SyncVault::Requests().empty());
}

TEST_F(LiveE2E, CleanupKeepsTheCacheWhileAnySpaceHasAHead) {
  const std::string b = v.Copy("b");
  const TSyncContext ctx = ContextOf(b);
  EXPECT_EQ(LiveDir(ctx), b + "/.navo/sync/live");
  EXPECT_EQ(LiveHeadFile(ctx, BOARD), b + "/.navo/sync/live/board.head");
  LiveCleanup(ctx);  // no folder: nothing to do
  EXPECT_FALSE(fs::exists(LiveDir(ctx)));

  PutFile(b, ".navo/sync/live/0123", "blob", T0);
  for (int32_t i : {NOTES, PREFS, BOARD}) {
    SCOPED_TRACE(i);
    WriteAtomic(LiveHeadFile(ctx, i), R"({"rev":1,"tree":"x"})");
    LiveCleanup(ctx);
    EXPECT_TRUE(FileExistsU(b + "/.navo/sync/live/0123")) << "a head of any space, live or not, keeps it";
    DeleteFileU(LiveHeadFile(ctx, i));
  }
  LiveCleanup(ctx);
  EXPECT_FALSE(fs::exists(LiveDir(ctx)));
}

TEST_F(LiveE2E, AFetchedRevisionIsAppliedWithoutAskingTheHub) {
  const std::string a = v.Copy("a"), b = v.Copy("b");
  PutFile(a, "notes/a.txt", "alpha", T0);
  PutFile(a, "notes/sub/b.txt", "bravo", T0 + 1000);
  PutFile(a, "board/plan.txt", "plan", T0 + 2000);
  ASSERT_EQ(v.Sync(a, {"--push"}).code, 0);

  std::map<std::string, TJson> fetched = Fetch(b);
  EXPECT_EQ(JStr(fetched["notes"], "status"), "fetched");
  EXPECT_EQ(JStr(fetched["board"], "status"), "fetched");
  const TSyncContext ctx = ContextOf(b);
  const TJson aheads = SyncHello(ContextOf(a), LoadState(a));
  for (int32_t i : {NOTES, BOARD})
    EXPECT_EQ(ReadBytes(LiveHeadFile(ctx, i)),
              R"({"rev":1,"tree":")" + JStr(aheads.at(ctx.Cfg.SpaceFullName(i)), "tree") + R"("})");
  EXPECT_FALSE(FileExistsU(LiveHeadFile(ctx, PREFS)));
  EXPECT_TRUE(Files(b, "notes").empty()) << "a fetch leaves the space alone";
  EXPECT_EQ(LoadState(b).RevOf("notes"), 0);
  EXPECT_FALSE(FileExistsU(TreeFile(ctx, NOTES)));
  // The cache holds the spaces' plain text: for its owner alone.
  EXPECT_EQ(ModeOf(SyncDir(ctx)), 0700u);
  EXPECT_EQ(ModeOf(LiveDir(ctx)), 0700u);
  size_t cached = 0;
  for (const auto& e : fs::recursive_directory_iterator(LiveDir(ctx))) {
    EXPECT_EQ(ModeOf(e.path().string()), e.is_directory() ? 0700u : 0600u) << e.path();
    ++cached;
  }
  EXPECT_EQ(cached, 7u) << "three blobs, two trees, two heads";

  SyncVault::Reset();
  NavoRun r = Live(b);
  EXPECT_EQ(r.code, 0);
  EXPECT_DOC(r, R"({"ok":true,"spaces":[)"
                R"({"space":"jov.notes","action":"live","root":"notes","rev":1,"status":"pulled","conflicts":[],)"
                R"("paths":["a.txt","sub/b.txt"],"written":2,"deleted":0,"merged":0,"touched":0,"bytes":0},)"
                R"({"space":"jov.board","action":"live","root":"board","rev":1,"status":"pulled","conflicts":[],)"
                R"("paths":["plan.txt"],"written":1,"deleted":0,"merged":0,"touched":0,"bytes":0}]})");
  EXPECT_TRUE(SyncVault::Requests().empty()) << "no request at all, no blob above all";
  EXPECT_EQ(Files(b, "notes"), Files(a, "notes"));
  EXPECT_EQ(Files(b, "board"), Files(a, "board"));
  // Blobs moved out of the cache take a new file's mode, the one the umask leaves.
  const mode_t mask = umask(022);
  umask(mask);
  for (const std::string file : {"notes/a.txt", "notes/sub/b.txt", "board/plan.txt"})
    EXPECT_EQ(ModeOf(b + "/" + file), (0666u & ~mask) | 0600u) << file;
  EXPECT_EQ(LoadState(b).RevOf("notes"), 1);
  EXPECT_EQ(LoadState(b).RevOf("board"), 1);
  EXPECT_FALSE(fs::exists(LiveDir(ctx))) << "every space succeeded: the cache goes";

  // Nothing new: the fetch finds the spaces current and writes no head.
  fetched = Fetch(b);
  EXPECT_EQ(JStr(fetched["notes"], "status"), "current");
  EXPECT_FALSE(FileExistsU(LiveHeadFile(ctx, NOTES)));
  EXPECT_FALSE(FileExistsU(LiveHeadFile(ctx, BOARD)));
  r = Live(b);
  EXPECT_DOC(r, R"({"ok":true,"spaces":[{"space":"jov.notes","action":"live","root":"notes","status":"none"},)"
                R"({"space":"jov.board","action":"live","root":"board","status":"none"}]})");
  EXPECT_FALSE(fs::exists(LiveDir(ctx)));
}

TEST_F(LiveE2E, SpacesWaitingTogetherShareTheirCachedBlobs) {
  // One content in two live spaces is one blob in the cache: the first space applied must
  // leave it for the second.
  const std::string a = v.Copy("a"), b = v.Copy("b");
  PutFile(a, "notes/a.txt", "shared", T0);
  PutFile(a, "board/plan.txt", "shared", T0 + 1);
  PutFile(a, "board/own.txt", "own", T0 + 2);
  ASSERT_EQ(v.Sync(a, {"--push"}).code, 0);
  Fetch(b);
  NavoRun r = Live(b);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(Files(b, "notes"), Files(a, "notes"));
  EXPECT_EQ(Files(b, "board"), Files(a, "board"));
  EXPECT_FALSE(fs::exists(LiveDir(ContextOf(b))));
}

TEST_F(LiveE2E, WithoutLiveSpacesALeftoverCacheIsRemoved) {
  SyncVault plain;  // "notes" and "prefs", neither live
  const std::string b = plain.Copy("b");
  PutFile(b, ".navo/sync/live/0123", "blob", T0);
  NavoRun r = plain.Sync(b, {"--live"});
  EXPECT_EQ(r.code, 0);
  EXPECT_DOC(r, R"({"ok":true,"spaces":[]})");
  EXPECT_FALSE(fs::exists(b + "/.navo/sync/live"));
  EXPECT_TRUE(SyncVault::Requests().empty());
}

TEST_F(LiveE2E, AHeadOlderThanTheSpaceIsDroppedNotApplied) {
  const std::string a = v.Copy("a"), b = v.Copy("b");
  PutFile(a, "notes/a.txt", "one", T0);
  ASSERT_EQ(v.Sync(a, {"--push"}).code, 0);
  Fetch(b);  // revision 1 waits in B's cache
  PutFile(a, "notes/a.txt", "two", T0 + 1000);
  ASSERT_EQ(v.Sync(a, {"--push"}).code, 0);
  ASSERT_EQ(v.Sync(b, {"--pull"}).code, 0);  // B takes revision 2 the ordinary way
  const TSyncContext ctx = ContextOf(b);
  ASSERT_TRUE(FileExistsU(LiveHeadFile(ctx, NOTES)));

  NavoRun r = Live(b);
  EXPECT_EQ(r.code, 0);
  EXPECT_DOC(r, R"({"ok":true,"spaces":[{"space":"jov.notes","action":"live","root":"notes","status":"none"},)"
                R"({"space":"jov.board","action":"live","root":"board","status":"none"}]})");
  EXPECT_EQ(ReadBytes(b + "/notes/a.txt"), "two") << "never rolled back";
  EXPECT_EQ(LoadState(b).RevOf("notes"), 2);
  EXPECT_FALSE(fs::exists(LiveDir(ctx)));
}

TEST_F(LiveE2E, ABlobMissingFromTheCacheKeepsTheHeadAndTheCache) {
  const std::string a = v.Copy("a"), b = v.Copy("b");
  PutFile(a, "notes/a.txt", "alpha", T0);
  PutFile(a, "board/plan.txt", "plan", T0);
  ASSERT_EQ(v.Sync(a, {"--push"}).code, 0);
  Fetch(b);
  const TSyncContext ctx = ContextOf(b);
  const std::string id = ContentId(ctx.Key, "alpha");
  ASSERT_TRUE(DeleteFileU(LiveDir(ctx) + "/" + id));

  SyncVault::Reset();
  NavoRun r = Live(b);
  EXPECT_EQ(r.code, 1);
  const std::string error = "a blob of the new revision is not fetched yet: " + id;
  EXPECT_DOC(r, R"({"ok":false,"spaces":[)"
                R"({"space":"jov.notes","action":"live","root":"notes","status":"failed","error":")" + error + R"("},)"
                R"({"space":"jov.board","action":"live","root":"board","rev":1,"status":"pulled","conflicts":[],)"
                R"("paths":["plan.txt"],"written":1,"deleted":0,"merged":0,"touched":0,"bytes":0}]})");
  EXPECT_TRUE(SyncVault::Requests().empty());
  EXPECT_TRUE(FileExistsU(LiveHeadFile(ctx, NOTES))) << "a later sync --live tries again";
  EXPECT_FALSE(FileExistsU(LiveHeadFile(ctx, BOARD)));
  EXPECT_TRUE(fs::exists(LiveDir(ctx))) << "a failed space keeps the cache";
  EXPECT_TRUE(Files(b, "notes").empty());
  EXPECT_EQ(LoadState(b).RevOf("notes"), 0);
  EXPECT_NE(ReadBytes(b + "/.navo/log.txt").find("live pull jov.notes failed: " + error), std::string::npos);

  // The blob arrives after all: the next sync --live applies it and clears the cache.
  Fetch(b);
  r = Live(b);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(Files(b, "notes"), Files(a, "notes"));
  EXPECT_FALSE(fs::exists(LiveDir(ctx)));
}

TEST_F(LiveE2E, ABusyLockIsAwaitedForOnlyABriefMoment) {
  const std::string a = v.Copy("a"), b = v.Copy("b");
  PutFile(a, "notes/a.txt", "alpha", T0);
  ASSERT_EQ(v.Sync(a, {"--push"}).code, 0);
  Fetch(b);
  const TSyncContext ctx = ContextOf(b);

  {
    TLockGuard held(b, 1000);
    NavoRun r = Live(b);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.json.dump(-1), R"({"ok":false,"error":"another navo is working in this folder; watch asks again"})") << r.out;
    EXPECT_TRUE(Files(b, "notes").empty());
    EXPECT_TRUE(FileExistsU(LiveHeadFile(ctx, NOTES)));
  }

  // A lock given up within the limit is taken.
  TLockHandle h = INVALID_LOCK;
  ASSERT_TRUE(TryLock(b, 1000, h));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ReleaseLock(h);
  });
  NavoRun r = Live(b);
  release.join();
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(Files(b, "notes"), Files(a, "notes"));
  EXPECT_FALSE(fs::exists(LiveDir(ctx)));
}

}  // namespace
