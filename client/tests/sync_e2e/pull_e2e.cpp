// Pull of one space against the hub stand-in: the decision table row by row, merges,
// atomic spaces with their conflict copies, a space gone from the hub, a head already
// pulled, fetch-only pulls, and the hub input and local changes a pull must refuse.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "error_of.h"
#include "nvo_base.h"
#include "nvo_config.h"
#include "nvo_pack.h"
#include "nvo_pull.h"
#include "nvo_state.h"
#include "nvo_sync.h"
#include "nvo_sync_transfer.h"
#include "os/os_file.h"
#include "publisher_fixture.h"
#include "test_dir.h"

namespace {

// Times are in milliseconds, and only their order matters. A local edit at T1 loses to a remote
// one at T2, and a local edit at T3 beats it. T2 on both sides is the tie the tables check.
constexpr int64_t T0 = 1700000000000;  // base times
constexpr int64_t T1 = T0 + 1000;      // local edits
constexpr int64_t T2 = T0 + 2000;      // remote edits
constexpr int64_t T3 = T0 + 3000;
// The client ID of the sync context and of every commit these tests post.
constexpr const char* CLIENT = "c0123456789abcdef";

// One version of a file: its bytes and last-write time. Same compares both, so a touch (same
// content, new time) shows as a difference.
struct TVer {
  std::string Content;
  int64_t MTime;
};
using TSide = std::optional<TVer>;

// One file of a tree to commit.
struct TFile {
  std::string Path;
  TVer Ver;
};

// The publisher and vault key live for the whole suite, since starting them is slow. Each test
// gets a fresh app folder, scratch folder, state and a space with a new name, so hub revisions of
// one test never meet another's.
class PullE2E : public ::testing::Test {
protected:
  // ASSERT_EQ in this void function only returns from it; key then stays null and the tests that
  // dereference it fail.
  static void SetUpTestSuite() {
    p = std::make_unique<Publisher>();
    keydir = std::make_unique<TestDir>();
    NavoRun vault = p->Navo({"admin", "vault-add", "pull", "--out", *keydir / "navo.key"});
    ASSERT_EQ(vault.code, 0) << vault.err;
    key = std::make_unique<TKeyFile>(LoadKeyFile(keydir->path()));
  }
  // Released in reverse order of creation.
  static void TearDownTestSuite() {
    key.reset();
    keydir.reset();
    p.reset();
  }

  void SetUp() override {
    TestRoutes().Post("/test/reset", TJson::object());
    // Each test has a space of its own at the hub.
    static int serial = 0;
    TSpaceConfig sp;
    sp.Name = "s" + std::to_string(++serial);
    sp.Root = "docs";
    sp.Include = {"**"};
    // These patterns choose the files merged as JSON or by lines; any other file with edits on
    // both sides falls to the newer-side rule that DecisionTable shows.
    sp.JsonFiles = {"**/*.json"};
    sp.LineFiles = {"**/*.lines"};
    TAppConfig cfg;
    cfg.Dir = app.path();
    cfg.App = "jov";
    cfg.Spaces = {sp};
    TClientId client;
    client.Id = CLIENT;
    ctx = MakeSyncContext(cfg, *key, client);
    ctx.Hub = MakeHub(HubBase(p->hub->Url("")), key->Token());
    // root is the space folder ("docs" under the app folder); it is made here so a scan of an
    // empty space finds a folder.
    root = RootOf(ctx, 0);
    ForceDirs(root);
  }

  static THub TestRoutes() { return MakeHub(p->hub->Url(""), ""); }
  // The space this fixture configured; tests change its flags before pulling.
  TSpaceConfig& Space() { return ctx.Cfg.Spaces[0]; }

  // The size is the content's length and the ID is keyed by the vault key, so equal contents give
  // equal IDs in every file that holds them.
  TEntry EntryOf(const TFile& f) const {
    return TEntry{f.Path, static_cast<int64_t>(f.Ver.Content.size()), f.Ver.MTime, ContentId(*key, f.Ver.Content)};
  }
  // Sorted, so input order does not matter when a tree is compared with TreesEqual or turned into
  // tree text.
  TTree TreeOf(const std::vector<TFile>& files) const {
    TTree t;
    for (const TFile& f : files) t.push_back(EntryOf(f));
    SortTree(t);
    return t;
  }

  // Uploads the contents of FILES and the tree text TEXT, commits that tree on top of BASE
  // and returns the new head.
  TJson CommitText(const std::string& text, const std::vector<TFile>& files, int64_t base) {
    // Each content is listed under its own ID as the path, so UploadBlobs reads it from
    // scratch/ID.
    TTree contents;
    for (const TFile& f : files) {
      const std::string id = ContentId(*key, f.Ver.Content);
      // Written once, as a content shared by several files must keep the time it is sent with.
      if (!FileExistsU(scratch / id)) std::ofstream(scratch / id, std::ios::binary) << f.Ver.Content;
      // The time comes from the scratch file, not from the version, as the upload reads it from
      // there.
      contents.push_back(TEntry{id, static_cast<int64_t>(f.Ver.Content.size()), StatPath(scratch / id).MTime, id});
    }
    std::string treeId;
    // SealBlob seals the tree text and returns its ID in treeId; the commit names the tree by that
    // ID.
    const std::string sealed = SealBlob(*key, text, treeId);
    int64_t bytes = 0;
    // Byte and pack counts are filled in by UploadBlobs and not used here.
    int32_t packs = 0;
    UploadBlobs(ctx, scratch.path(), contents, treeId, sealed, bytes, packs);
    return CommitId(treeId, base);
  }
  // Posts a commit of treeId on top of revision BASE and builds the head {rev, tree} that Pull
  // takes. It is ordered, so its dump keeps that field order.
  TJson CommitId(const std::string& treeId, int64_t base) {
    TJson body = TJson::ordered_object();
    body.set_item("space", ctx.Cfg.SpaceFullName(0));
    body.set_item("base", base);
    body.set_item("tree", treeId);
    body.set_item("refs", TJson::array());
    body.set_item("client", CLIENT);
    const int64_t rev = ctx.Hub.Post("/vault/commit", body).at("rev").get_int64();
    TJson head = TJson::ordered_object();
    head.set_item("rev", rev);
    head.set_item("tree", treeId);
    return head;
  }
  // The tree text is made from the sorted entries, so its ID matches ContentId of
  // TreeText(TreeOf(files)), which the tests rely on.
  TJson Commit(const std::vector<TFile>& files, int64_t base) {
    return CommitText(TreeText(TreeOf(files)), files, base);
  }

  // Makes FILES the agreed state at revision REV: saved as the base, stored, and with
  // ATHUB committed as that revision.
  void Agree(const std::vector<TFile>& files, int64_t rev, bool atHub = true) {
    // On a fresh space, committing on base rev-1 must give exactly REV. For example, Agree(files,
    // 1) commits on base 0 and expects revision 1.
    if (atHub) {
      ASSERT_EQ(Commit(files, rev - 1).at("rev").get_int64(), rev);
    }
    // The base, the in-memory state and the state file all get REV, since Pull uses st and the
    // tests later read the file.
    SaveBase(ctx, 0, TreeOf(files));
    st.SetRev(Space().Name, rev);
    SaveState(app.path(), st);
  }

  // The time is set after the write, as writing the file changes it.
  void Put(const std::string& rel, const TVer& v) const {
    const std::string path = JoinPath(root, rel);
    ForceDirs(ParentDir(path));
    WriteAtomic(path, v.Content);
    SetMTime(path, v.MTime);
  }
  // The local file REL, or none.
  TSide Local(const std::string& rel) const {
    const std::string path = JoinPath(root, rel);
    std::string data;
    if (!TryReadBytes(path, data)) return std::nullopt;
    return TVer{data, StatPath(path).MTime};
  }

  // NewReport starts the report that PullSpace fills in; st is passed in so the pull's new
  // revision lands in this fixture's state.
  TJson Pull(const TJson& head, bool fetchOnly = false) {
    TJson res = NewReport(ctx, 0, "pull");
    PullSpace(ctx, 0, head, st, res, fetchOnly);
    return res;
  }

  // The requests the hub received since the last reset to PATH.
  static int32_t Requests(const std::string& path) {
    int32_t n = 0;
    TJson log = TestRoutes().Get("/test/log", 10000).at("requests");
    for (int64_t k = 0; k < log.size(); ++k) n += log.at(k).at("path").get_string() == path;
    return n;
  }

  // Static, so the suite set-up and every test share one publisher and key.
  static std::unique_ptr<Publisher> p;
  static std::unique_ptr<TestDir> keydir;
  static std::unique_ptr<TKeyFile> key;
  TestDir app, scratch;
  TSyncContext ctx;
  TState st;
  // The space folder; recomputed by a test that changes the space's Root.
  std::string root;
};
std::unique_ptr<Publisher> PullE2E::p;
std::unique_ptr<TestDir> PullE2E::keydir;
std::unique_ptr<TKeyFile> PullE2E::key;

// True when both sides are absent, or both are present with equal content and equal time.
bool Same(const TSide& a, const TSide& b) {
  return a.has_value() == b.has_value() && (!a || (a->Content == b->Content && a->MTime == b->MTime));
}

// The names in the folder DIR (none when it is missing).
void ListDirNames(const std::string& dir, std::vector<std::string>& out) {
  // The error_code overload turns a missing folder into no names instead of an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
}

// Times are shown relative to T0: "b" at T2 prints as "b"@2000.
std::string Show(const TSide& s) {
  return s ? "\"" + s->Content + "\"@" + std::to_string(s->MTime - T0) : "(absent)";
}

// Each row is one file with its base, local and remote versions. The bases become hub revision 1,
// the remotes revision 2, and the locals are written to disk, so a single pull must apply every
// row.
TEST_F(PullE2E, DecisionTable) {
  const TVer a{"a", T0};
  struct TRow {
    const char* Path;
    TSide Base, Local, Remote;
    const char* Op;  // none, touch, write, delete, merge
    const char* Resolution;
  };
  // For example, "same-content-untouched-here" has local "a"@T0 and remote "a"@T2. Only the time
  // differs, so the file is touched: it keeps its content and takes T2. In
  // "both-changed-same-time" both edits are at T2, so local wins.
  const std::vector<TRow> rows = {
      {"gone-everywhere.txt", a, {}, {}, "none", ""},
      {"same-both.txt", a, TVer{"b", T1}, TVer{"b", T1}, "none", ""},
      {"same-content-untouched-here.txt", a, a, TVer{"a", T2}, "touch", ""},
      {"same-content-touched-here.txt", a, TVer{"a", T1}, TVer{"a", T2}, "none", ""},
      {"same-content-changed-both.txt", a, TVer{"b", T1}, TVer{"b", T2}, "none", ""},
      {"same-content-no-base.txt", {}, TVer{"b", T1}, TVer{"b", T2}, "none", ""},
      {"changed-there.txt", a, a, TVer{"b", T2}, "write", ""},
      {"created-there.txt", {}, {}, TVer{"b", T2}, "write", ""},
      {"deleted-there.txt", a, a, {}, "delete", ""},
      {"changed-here.txt", a, TVer{"b", T1}, a, "none", ""},
      {"created-here.txt", {}, TVer{"b", T1}, {}, "none", ""},
      {"deleted-here.txt", a, {}, a, "none", ""},
      {"deleted-here-changed-there.txt", a, {}, TVer{"b", T2}, "write", "remote (deleted here, changed there)"},
      {"changed-here-deleted-there.txt", a, TVer{"b", T1}, {}, "none", "local (changed here, deleted there)"},
      {"both-changed.json", TVer{R"({"x":1,"y":1})", T0}, TVer{R"({"x":2,"y":1})", T1},
       TVer{R"({"x":1,"y":3})", T2}, "merge", "merged (json)"},
      {"both-changed-remote-newer.txt", a, TVer{"b", T1}, TVer{"c", T2}, "write", "remote (newer)"},
      {"both-created-remote-newer.txt", {}, TVer{"b", T1}, TVer{"c", T2}, "write", "remote (newer)"},
      {"both-changed-same-time.txt", a, TVer{"b", T2}, TVer{"c", T2}, "none", "local (newer)"},
      {"both-changed-local-newer.txt", a, TVer{"b", T3}, TVer{"c", T2}, "none", "local (newer)"},
  };
  // A side that is absent in a row is simply left out of that tree, or not written to disk.
  std::vector<TFile> base, remote;
  for (const TRow& r : rows) {
    if (r.Base) base.push_back({r.Path, *r.Base});
    if (r.Remote) remote.push_back({r.Path, *r.Remote});
    if (r.Local) Put(r.Path, *r.Local);
  }
  Agree(base, 1);
  const TJson head = Commit(remote, 1);
  // Opened before the pull so the summary line it writes can be found in the log.
  LogOpen(NavoDir(app.path()));
  // A merged file must get a time no earlier than this.
  const int64_t started = NowMs();
  const TJson res = Pull(head);

  // ASSERT, as every check below reads fields of a pulled report.
  ASSERT_EQ(res.at("status").get_string(), "pulled") << res.dump();
  EXPECT_EQ(res.at("rev").get_int64(), 2);
  std::map<std::string, int64_t> counts;
  int64_t conflictRows = 0;
  const TJson paths = res.at("paths"), conflicts = res.at("conflicts");
  for (const TRow& r : rows) {
    SCOPED_TRACE(r.Path);
    counts[r.Op] += 1;
    const std::string op = r.Op;
    const TSide now = Local(r.Path);
    // write wants the remote version, none the local one unchanged, delete an absent file; touch
    // keeps local content with the remote time.
    TSide want = op == "none" ? r.Local : op == "write" ? r.Remote : std::nullopt;
    if (op == "touch") want = TVer{r.Local->Content, r.Remote->MTime};
    if (op != "merge") {
      EXPECT_TRUE(Same(now, want)) << Show(now) << " instead of " << Show(want);
    } else {
      ASSERT_TRUE(now.has_value());
      EXPECT_EQ(TJson::parse(now->Content), TJson::parse(R"({"x":2,"y":3})")) << now->Content;
      EXPECT_GE(now->MTime, started);  // the merged file goes out with the next push
    }
    // Only rows that change the folder's content appear in paths; a touch is not listed.
    bool listed = false;
    for (int64_t k = 0; k < paths.size(); ++k) listed = listed || paths.at(k).get_string() == r.Path;
    EXPECT_EQ(listed, op == "write" || op == "delete" || op == "merge");
    // Entries for one path are joined, so a duplicate entry would show as doubled text and fail.
    std::string resolution;
    for (int64_t k = 0; k < conflicts.size(); ++k)
      if (conflicts.at(k).at("path").get_string() == r.Path)
        resolution += conflicts.at(k).at("resolution").get_string();
    EXPECT_EQ(resolution, r.Resolution);
    // Counts the rows that expect a conflict entry, to check that no other entries exist.
    conflictRows += *r.Resolution != '\0';
  }
  EXPECT_EQ(conflicts.size(), conflictRows);
  EXPECT_EQ(paths.size(), counts["write"] + counts["delete"] + counts["merge"]);
  EXPECT_EQ(res.at("written").get_int64(), counts["write"]);
  EXPECT_EQ(res.at("deleted").get_int64(), counts["delete"]);
  EXPECT_EQ(res.at("merged").get_int64(), counts["merge"]);
  EXPECT_EQ(res.at("touched").get_int64(), counts["touch"]);
  // With these rows this reads "pull jov.sN rev 2: 5 written, 1 deleted, 1 merged, 7 conflicts"
  // ending in CRLF. The 5 writes are changed-there, created-there, deleted-here-changed-there and
  // the two remote-newer rows.
  const std::string summary = "pull jov." + Space().Name + " rev 2: " + std::to_string(counts["write"]) +
                              " written, " + std::to_string(counts["delete"]) + " deleted, " +
                              std::to_string(counts["merge"]) + " merged, " + std::to_string(conflictRows) +
                              " conflicts\r\n";
  EXPECT_NE(ReadBytes(LogPath()).find(summary), std::string::npos) << summary;
  // The plain bytes of each distinct content written ("b", "c") and of the merge's two
  // versions; not those of the tree.
  EXPECT_EQ(res.at("bytes").get_int64(), 2 + 13 + 13);

  // The remote tree is the new base, even where this copy kept its own version.
  EXPECT_TRUE(TreesEqual(LoadBase(ctx, 0), TreeOf(remote)));
  // The state file on disk, not only the in-memory st, records revision 2.
  EXPECT_EQ(LoadState(app.path()).RevOf(Space().Name), 2);
  // The pull leaves no temporary folder under the sync folder.
  EXPECT_FALSE(DirExistsU(JoinPath(SyncDir(ctx), "tmp")));
  // Nothing is left to pull: the same head is current.
  EXPECT_EQ(Pull(head).at("status").get_string(), "current");
}

TEST_F(PullE2E, MergesJsonAndLinesAndKeepsTheNewerSideOfWhatIsNotJson) {
  // Lines sorting is cleared. notes.lines then merges base a,b, local a,b,c (adds c) and remote
  // b,d (drops a, adds d) into b,c,d.
  Space().LinesSort = "";
  struct TRow {
    const char* Path;
    TVer Base, Local, Remote;
    std::string Want;  // the file after the pull ("" for the parsed JSON in Json)
    const char* Json;
    const char* Resolution;
  };
  // The non-JSON rows keep the newer side. Broken local text at T1 loses to the remote at T2, but
  // at T3 it stays. A broken remote at T2 beats a valid local at T1.
  const std::vector<TRow> rows = {
      {"cfg/settings.json", {R"({"a":1,"list":[{"id":"x","v":1}]})", T0},
       {R"({"a":2,"list":[{"id":"x","v":1},{"id":"l","v":0}]})", T1},
       {R"({"a":1,"list":[{"id":"x","v":5}],"b":true})", T2}, "",
       R"({"a":2,"list":[{"id":"x","v":5},{"id":"l","v":0}],"b":true})", "merged (json)"},
      {"broken-here-remote-newer.json", {"{}", T0}, {"{not json", T1}, {R"({"r":1})", T2}, R"({"r":1})", "",
       "not JSON, newer kept"},
      {"broken-here-local-newer.json", {"{}", T0}, {"{not json", T3}, {R"({"r":1})", T2}, "{not json", "",
       "not JSON, newer kept"},
      {"broken-there.json", {"{}", T0}, {R"({"l":1})", T1}, {"[1,", T2}, "[1,", "", "not JSON, newer kept"},
      {"notes.lines", {"a\nb\n", T0}, {"a\nb\nc\n", T1}, {"b\nd\n", T2}, "b\nc\nd\n", "", "merged (lines)"},
  };
  // Every row has all three versions, so each file is edited on both sides.
  std::vector<TFile> base, remote;
  for (const TRow& r : rows) {
    base.push_back({r.Path, r.Base});
    remote.push_back({r.Path, r.Remote});
    Put(r.Path, r.Local);
  }
  // A new file with the content a later merge reads: written first, it must not take the
  // download away from the merge.
  remote.push_back({"a-copy.txt", {R"({"r":1})", T2}});
  Agree(base, 1);
  const TJson res = Pull(Commit(remote, 1));
  ASSERT_EQ(res.at("status").get_string(), "pulled") << res.dump();
  // Each row counts as merged, including those resolved by the newer side; a-copy.txt is the only
  // plain write.
  EXPECT_EQ(res.at("merged").get_int64(), static_cast<int64_t>(rows.size()));
  EXPECT_EQ(res.at("written").get_int64(), 1);
  EXPECT_TRUE(Same(Local("a-copy.txt"), remote.back().Ver));
  const TJson conflicts = res.at("conflicts");
  // One conflict per row, each matched to its row by path, since the entries' order is not
  // assumed.
  ASSERT_EQ(conflicts.size(), static_cast<int64_t>(rows.size()));
  for (int64_t k = 0; k < conflicts.size(); ++k) {
    const std::string path = conflicts.at(k).at("path").get_string();
    const TRow* r = nullptr;
    for (const TRow& row : rows)
      if (row.Path == path) r = &row;
    ASSERT_NE(r, nullptr) << path;
    SCOPED_TRACE(path);
    EXPECT_EQ(conflicts.at(k).at("resolution").get_string(), r->Resolution);
    const std::string now = Local(path)->Content;
    // Compared parsed, so key order and spacing in the written file do not matter.
    if (*r->Json) {
      EXPECT_EQ(TJson::parse(now, false, true), TJson::parse(r->Json, false, true)) << now;
    } else {
      EXPECT_EQ(now, r->Want);
    }
  }
}

TEST_F(PullE2E, AtomicSpacesTakeTheNewerSideWholeAndKeepTheLosingFiles) {
  Space().Atomic = true;
  const std::vector<TFile> base = {{"a.txt", {"a", T0}}, {"b.txt", {"b", T0}}, {"c.txt", {"c", T0}}};
  // The hub: a.txt changed, b.txt deleted, d.txt new, c.txt as agreed.
  const std::vector<TFile> remote = {{"a.txt", {"A", T2}}, {"c.txt", {"c", T0}}, {"sub/d.txt", {"D", T2}}};
  // Each case uses two revisions: Agree commits base at ++rev, and the remote commit gets the next
  // one. The first case uses 1 and 2, the second 3 and 4.
  struct TCase {
    const char* Name;
    int64_t LocalTime;     // of this copy's edits: b.txt changed, e.txt new
    bool CopiesBlocked;    // a file stands where the conflicts folder goes
    const char* Side;      // the conflict entry, or "" when the pull fails
  };
  const std::vector<TCase> cases = {
      {"remote newer", T1, false, "remote"},
      {"a tie goes to the remote side", T2, false, "remote"},
      {"local newer", T3, false, "local"},
      {"losing files cannot be kept", T1, true, ""},
  };
  int64_t rev = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The conflicts path is removed both as a folder and as a file, since the last case leaves a
    // file there.
    RemoveDirTree(root);
    RemoveDirTree(JoinPath(SyncDir(ctx), "conflicts"));
    DeleteFileU(JoinPath(SyncDir(ctx), "conflicts"));
    for (const TFile& f : base) Put(f.Path, f.Ver);
    // This copy's edits: b.txt changed (the hub deleted it) and e.txt new, both at the case's
    // time.
    Put("b.txt", {"b here", c.LocalTime});
    Put("e.txt", {"e here", c.LocalTime});
    Agree(base, ++rev);
    const TJson head = Commit(remote, rev);
    ++rev;
    if (c.CopiesBlocked) WriteAtomic(JoinPath(SyncDir(ctx), "conflicts"), "in the way");

    // A failed pull must leave the local files, the base and the agreed revision (rev-1) as they
    // were.
    if (!*c.Side) {
      const std::string err = ErrorOf([&] { Pull(head); });
      EXPECT_NE(err.find("cannot keep a copy of " + JoinPath(root, "b.txt")), std::string::npos) << err;
      EXPECT_NE(err.find("; nothing was overwritten"), std::string::npos) << err;
      EXPECT_EQ(Local("b.txt")->Content, "b here");
      EXPECT_EQ(Local("a.txt")->Content, "a");
      EXPECT_FALSE(Local("sub/d.txt"));
      EXPECT_TRUE(TreesEqual(LoadBase(ctx, 0), TreeOf(base)));
      EXPECT_EQ(LoadState(app.path()).RevOf(Space().Name), rev - 1);
      continue;
    }
    const TJson res = Pull(head);
    ASSERT_EQ(res.at("status").get_string(), "pulled") << res.dump();
    // An atomic space reports a single conflict for the whole space, with path "*".
    EXPECT_EQ(res.at("conflicts").dump(), std::string(R"([{"path":"*","resolution":")") + c.Side + "\"}]");
    std::vector<std::string> kept;
    ListDirNames(JoinPath(SyncDir(ctx), "conflicts"), kept);
    // Local wins: the folder is untouched, and the hub files that differ from the base are copied
    // to the conflicts folder; the unchanged c.txt is not.
    if (std::string(c.Side) == "local") {
      EXPECT_EQ(res.at("paths").dump(), "[]");
      EXPECT_EQ(Local("b.txt")->Content, "b here");
      EXPECT_EQ(Local("a.txt")->Content, "a");
      // The hub's changed files lost: they are kept, with their times.
      ASSERT_EQ(kept.size(), 1u);
      const std::string copies = JoinPath(JoinPath(SyncDir(ctx), "conflicts"), kept[0]);
      EXPECT_TRUE(Same(TVer{ReadBytes(JoinPath(copies, "a.txt")), StatPath(JoinPath(copies, "a.txt")).MTime},
                       remote[0].Ver));
      EXPECT_EQ(ReadBytes(JoinPath(copies, "sub/d.txt")), "D");
      EXPECT_FALSE(FileExistsU(JoinPath(copies, "c.txt")));
    } else {
      // Remote wins, a tie at T2 included: b.txt and e.txt are deleted, a.txt and sub/d.txt are
      // written.
      EXPECT_EQ(res.at("paths").dump(), R"(["b.txt","e.txt","a.txt","sub/d.txt"])");
      EXPECT_EQ(res.at("written").get_int64(), 2);
      EXPECT_EQ(res.at("deleted").get_int64(), 2);
      for (const TFile& f : remote) EXPECT_TRUE(Same(Local(f.Path), f.Ver)) << f.Path;
      EXPECT_FALSE(Local("b.txt"));
      EXPECT_FALSE(Local("e.txt"));
      // One folder named by the space and the time, with the local files that lost.
      ASSERT_EQ(kept.size(), 1u);
      // The copies folder name starts with the space name and a dash.
      EXPECT_EQ(kept[0].rfind(Space().Name + "-", 0), 0u) << kept[0];
      const std::string copies = JoinPath(JoinPath(SyncDir(ctx), "conflicts"), kept[0]);
      EXPECT_EQ(ReadBytes(JoinPath(copies, "b.txt")), "b here");
      EXPECT_EQ(ReadBytes(JoinPath(copies, "e.txt")), "e here");
      EXPECT_FALSE(FileExistsU(JoinPath(copies, "c.txt")));
    }
    // Either way the hub's tree becomes the base and the head's revision is recorded.
    EXPECT_TRUE(TreesEqual(LoadBase(ctx, 0), TreeOf(remote)));
    EXPECT_EQ(LoadState(app.path()).RevOf(Space().Name), rev);
  }
}

// Local files match the base, so the hub's tree is applied as is. a.txt only changes time (one
// touch), b.txt is deleted and c.txt created, with no conflict copies.
TEST_F(PullE2E, AnAtomicSpaceChangedOnlyRemotelyIsReplacedWithoutConflict) {
  Space().Atomic = true;
  const std::vector<TFile> base = {{"a.txt", {"a", T0}}, {"b.txt", {"b", T0}}};
  for (const TFile& f : base) Put(f.Path, f.Ver);
  Agree(base, 1);
  const TJson res = Pull(Commit({{"a.txt", {"a", T2}}, {"c.txt", {"c", T2}}}, 1));
  EXPECT_EQ(res.at("conflicts").dump(), "[]");
  EXPECT_EQ(res.at("paths").dump(), R"(["b.txt","c.txt"])");
  EXPECT_EQ(res.at("touched").get_int64(), 1);
  EXPECT_TRUE(Same(Local("a.txt"), TVer{"a", T2}));
  EXPECT_FALSE(DirExistsU(JoinPath(SyncDir(ctx), "conflicts")));
}

// With atHub false the hub never saw this space, so its head is null.
TEST_F(PullE2E, ASpaceGoneFromTheHubIsEmptyAndWillBePushedWhole) {
  Put("a.txt", {"a", T0});
  Agree({{"a.txt", {"a", T0}}}, 3, false);
  TestDir cache;
  ctx.Cache = cache.path();
  // The fetch-only pull reports empty and leaves the stored tree file in place.
  EXPECT_EQ(Pull(TJson(), true).dump(), R"({"space":"jov.)" + Space().Name + R"(","action":"pull","status":"empty"})");
  EXPECT_TRUE(FileExistsU(TreeFile(ctx, 0)));

  LogOpen(NavoDir(app.path()));
  // The regular pull reports revision 0, removes the tree file and resets the revision. Local
  // files stay, so the next push sends the whole space again.
  EXPECT_EQ(Pull(TJson()).dump(), R"({"space":"jov.)" + Space().Name + R"(","action":"pull","rev":0,"status":"empty"})");
  EXPECT_NE(ReadBytes(LogPath()).find("space jov." + Space().Name + " is gone from the hub; this copy will push it again\r\n"),
            std::string::npos);
  EXPECT_FALSE(FileExistsU(TreeFile(ctx, 0)));
  EXPECT_EQ(st.RevOf(Space().Name), 0);
  EXPECT_EQ(LoadState(app.path()).RevOf(Space().Name), 0);
  EXPECT_EQ(Local("a.txt")->Content, "a");
}

// The base is saved at revision 5 without a hub commit, and the head names revision 5 with the
// base tree's ID.
TEST_F(PullE2E, AHeadAlreadyPulledIsCurrentWithoutScanningOrDownloading) {
  const std::vector<TFile> files = {{"a.txt", {"a", T0}}};
  Agree(files, 5, false);
  // A missing folder with a non-empty base would fail the scan.
  RemoveDirTree(root);
  TJson head = TJson::ordered_object();
  head.set_item("rev", 5);
  head.set_item("tree", ContentId(*key, TreeText(TreeOf(files))));
  TestRoutes().Call("DELETE", "/test/log", TJson(), 10000);
  EXPECT_EQ(Pull(head).dump(), R"({"space":"jov.)" + Space().Name + R"(","action":"pull","rev":5,"status":"current"})");
  EXPECT_EQ(Requests("/v1/vault/get"), 0);
  // The same revision with another tree is another history, pulled as a change.
  head.set_item("tree", "not a tree id");
  EXPECT_EQ(ErrorOf([&] { Pull(head); }), "hub head has no tree");
}

// The remote changes a.txt and s.json, deletes gone.txt and adds n.txt.
TEST_F(PullE2E, FetchOnlyDownloadsIntoTheCacheAndChangesNothing) {
  TestDir cache;
  Space().Live = true;
  const std::vector<TFile> base = {{"a.txt", {"a", T0}}, {"s.json", {R"({"v":0})", T0}}, {"gone.txt", {"g", T0}}};
  for (const TFile& f : base) Put(f.Path, f.Ver);
  Agree(base, 1);
  const std::vector<TFile> remote = {{"a.txt", {"a2", T2}}, {"s.json", {R"({"v":2})", T2}}, {"n.txt", {"n", T2}}};
  const TJson head = Commit(remote, 1);

  // Only a live space with a cache folder.
  Space().Atomic = true;
  ctx.Cache = cache.path();
  EXPECT_EQ(ErrorOf([&] { Pull(head, true); }), "fetch-only pull: a live space and a cache folder are needed");
  Space().Atomic = false;
  ctx.Cache.clear();
  EXPECT_EQ(ErrorOf([&] { Pull(head, true); }), "fetch-only pull: a live space and a cache folder are needed");

  ctx.Cache = cache.path();
  const TJson res = Pull(head, true);
  EXPECT_EQ(res.at("status").get_string(), "fetched");
  EXPECT_EQ(res.at("rev").get_int64(), 2);
  EXPECT_EQ(res.at("ops").get_int64(), 4);  // two writes, one new file, one delete
  // The bytes are "a2" (2), {"v":2} (7), "n" (1) and the JSON base {"v":0} (7).
  EXPECT_EQ(res.at("bytes").get_int64(), 2 + 7 + 1 + 7);
  // The tree, the three remote contents, and the base version of the JSON file for a later merge.
  for (const std::string& content : {std::string("a2"), std::string(R"({"v":2})"), std::string("n"),
                                     std::string(R"({"v":0})"), TreeText(TreeOf(remote))})
    EXPECT_EQ(ReadBytes(JoinPath(cache.path(), ContentId(*key, content))), content);
  // Local files, base and revision all stay at revision 1.
  for (const TFile& f : base) EXPECT_TRUE(Same(Local(f.Path), f.Ver)) << f.Path;
  EXPECT_FALSE(Local("n.txt"));
  EXPECT_TRUE(TreesEqual(LoadBase(ctx, 0), TreeOf(base)));
  EXPECT_EQ(LoadState(app.path()).RevOf(Space().Name), 1);

  // The pull that follows takes everything from the cache.
  TestRoutes().Call("DELETE", "/test/log", TJson(), 10000);
  EXPECT_EQ(Pull(head).at("status").get_string(), "pulled");
  EXPECT_EQ(Requests("/v1/vault/get"), 0);
  for (const TFile& f : remote) EXPECT_TRUE(Same(Local(f.Path), f.Ver)) << f.Path;
}

// Each row's head must fail the pull while the folder, base and revision stay at revision 1 with
// keep.txt.
TEST_F(PullE2E, BadHubInputFailsTheSpaceAndWritesNothing) {
  Put("keep.txt", {"k", T0});
  Agree({{"keep.txt", {"k", T0}}}, 1);
  const std::string x = ContentId(*key, "x");
  // A tree line: ID, size 1, time T2 and PATH, separated by tabs. For example, line("../x") names
  // a path leaving the root.
  auto line = [&](const std::string& path) { return x + "\t1\t" + std::to_string(T2) + "\t" + path + "\n"; };
  // A null TREE leaves the field out, for the "no tree" row.
  auto head = [](const TJson& rev, const char* tree) {
    TJson h = TJson::ordered_object();
    h.set_item("rev", rev);
    if (tree) h.set_item("tree", tree);
    return h;
  };
  // The hub's latest revision; rows that commit at the hub must build on it.
  int64_t rev = 1;
  // A tree blob that is no blob, or that another key sealed (so it does not open).
  auto stored = [&](const std::string& blob) {
    const std::string id = ContentId(*key, "tree " + std::to_string(rev));
    int64_t bytes = 0;
    int32_t packs = 0;
    UploadBlobs(ctx, "", {}, id, blob, bytes, packs);
    return id;
  };
  // The same key with another encryption key, so its sealed tree does not open with the vault key.
  TKeyFile other = *key;
  other.EncKey = std::string(32, 'k');
  std::string unused;
  const std::string foreign = SealBlob(other, "navo-tree 1\n", unused);

  struct TRow {
    const char* Name;
    std::function<TJson()> Head;
    std::string Error;  // "" where the message is checked by its start only
  };
  // Names are compared ignoring case: Doc.txt and doc.txt count as one file. Any path that also
  // serves as a folder (d/x against D) is refused.
  const std::vector<TRow> rows = {
      {"tree id not hex", [&] { return head(rev + 1, "xyz"); }, "hub head has no tree"},
      {"tree id in upper case", [&] { return head(rev + 1, std::string(64, 'A').c_str()); }, "hub head has no tree"},
      {"no tree", [&] { return head(rev + 1, nullptr); }, "hub head has no tree"},
      {"not a blob", [&] { return CommitId(stored("garbage"), rev); }, "is not a navo blob"},
      {"sealed by another key", [&] { return CommitId(stored(foreign), rev); }, "does not decrypt: another vault key, or damaged"},
      {"leaves the root", [&] { return CommitText("navo-tree 1\n" + line("../x"), {{"x", {"x", T2}}}, rev); },
       "tree line 1 is malformed"},
      {"absolute", [&] { return CommitText("navo-tree 1\n" + line("/x"), {}, rev); }, "tree line 1 is malformed"},
      {"drive", [&] { return CommitText("navo-tree 1\n" + line("C:/x"), {}, rev); }, "tree line 1 is malformed"},
      {"control character", [&] { return CommitText("navo-tree 1\n" + line("a\x01" "b"), {}, rev); },
       "tree line 1 is malformed"},
      {"one file twice in different case",
       [&] { return CommitText("navo-tree 1\n" + line("Doc.txt") + line("doc.txt"), {{"x", {"x", T2}}}, rev); },
       "the hub's tree names one file twice: Doc.txt and doc.txt"},
      {"one file twice",
       [&] { return CommitText("navo-tree 1\n" + line("doc.txt") + line("doc.txt"), {{"x", {"x", T2}}}, rev); },
       "the hub's tree names one file twice: doc.txt and doc.txt"},
      {"a file and a folder",
       [&] { return CommitText("navo-tree 1\n" + line("d/x") + line("D"), {{"x", {"x", T2}}}, rev); },
       "the hub's tree names D both as a file and as a folder"},
      {"navo's temporary name",
       [&] { return CommitText("navo-tree 1\n" + line("a.navo-tmp"), {{"x", {"x", T2}}}, rev); },
       "the hub's tree names a.navo-tmp, a name navo keeps for its own files"},
  };
  for (const TRow& r : rows) {
    SCOPED_TRACE(r.Name);
    const TJson h = r.Head();
    const std::string err = ErrorOf([&] { Pull(h); });
    EXPECT_NE(err.find(r.Error), std::string::npos) << err;
    // Only heads with a 64-hex tree came from a real hub commit, so only they advance rev. The
    // first three rows leave it at 1, and "not a blob" makes it 2.
    if (h.contains("tree") && IsHex(h.at("tree").get_string(), 64)) rev = h.at("rev").get_int64();
    // After each failure, the space folder holds only keep.txt and the app folder only .navo and
    // docs.
    std::vector<std::string> inRoot, inApp;
    ListDirNames(root, inRoot);
    ListDirNames(app.path(), inApp);
    std::sort(inApp.begin(), inApp.end());
    EXPECT_EQ(inRoot, std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(inApp, (std::vector<std::string>{".navo", "docs"}));
    EXPECT_TRUE(TreesEqual(LoadBase(ctx, 0), TreeOf({{"keep.txt", {"k", T0}}})));
    EXPECT_EQ(LoadState(app.path()).RevOf(Space().Name), 1);
  }
}

TEST_F(PullE2E, NothingIsWrittenThroughALinkInsideTheSpaceButTheRootMayBeOne) {
  // As the command does: nothing in the app folder is changed through a link.
  os::GuardFolder(app.path());
  const std::string outside = app / "outside";
  ForceDirs(outside);
  // sub inside the space is a link to a folder outside it.
  ASSERT_EQ(symlink(outside.c_str(), JoinPath(root, "sub").c_str()), 0);
  Agree({}, 1);
  const TJson head = Commit({{"plain.txt", {"p", T2}}, {"sub/x.txt", {"x", T2}}}, 1);
  // The whole pull is refused, so even plain.txt, outside the link, is not written.
  EXPECT_EQ(ErrorOf([&] { Pull(head); }), "cannot change " + JoinPath(root, "sub/x.txt") + ": " +
                                              JoinPath(root, "sub") +
                                              " is a symbolic link or not a folder (nothing was changed)");
  EXPECT_FALSE(FileExistsU(JoinPath(outside, "x.txt")));
  EXPECT_FALSE(Local("plain.txt"));
  EXPECT_EQ(LoadState(app.path()).RevOf(Space().Name), 1);

  // The space folder itself may be a link the user set up.
  TestDir elsewhere;
  // The space's Root is now a link; root is recomputed, and the same head writes both files
  // through it.
  Space().Root = "linked";
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (app / "linked").c_str()), 0);
  root = RootOf(ctx, 0);
  EXPECT_EQ(Pull(head).at("written").get_int64(), 2);
  EXPECT_EQ(ReadBytes(elsewhere / "sub/x.txt"), "x");
}

TEST_F(PullE2E, AFileChangedAfterTheScanStopsThePullBeforeItIsTouched) {
  // A cache folder lets the tree be read locally, so the pull's first request is for blobs.
  TestDir cache;
  ctx.Cache = cache.path();
  const std::vector<TFile> base = {{"f.txt", {"f", T0}}, {"g.txt", {"g", T0}}, {"d/f.txt", {"df", T0}}};
  // A new file in every remote tree, so each pull has something to write that shows whether it
  // went ahead.
  const TFile trigger{"trigger.txt", {"t", T2}};
  struct TCase {
    const char* Name;
    std::vector<TFile> Remote;         // besides the trigger
    std::function<void()> During;      // once the pull has scanned and asks for blobs
    std::string Path, Kept;            // the file the user changed (in the app folder), its content after
    std::string Error;
  };
  const std::string outside = app / "outside";
  // Each During changes the folder after the scan: an edit, a time change, a new file, an edit to
  // a file the hub deleted, a deletion, or a folder swapped for a link.
  const std::vector<TCase> cases = {
      {"edited", {{"f.txt", {"F", T2}}, base[1], base[2]}, [&] { Put("f.txt", {"mine", T3}); }, "docs/f.txt", "mine",
       JoinPath(root, "f.txt") + " changed during the pull; sync again"},
      {"time only", {{"f.txt", {"F", T2}}, base[1], base[2]}, [&] { SetMTime(JoinPath(root, "f.txt"), T3); },
       "docs/f.txt", "f", JoinPath(root, "f.txt") + " changed during the pull; sync again"},
      {"created", {base[0], base[1], base[2], {"n.txt", {"N", T2}}}, [&] { Put("n.txt", {"mine", T3}); }, "docs/n.txt", "mine",
       JoinPath(root, "n.txt") + " changed during the pull; sync again"},
      {"edited, deleted there", {base[0], base[2]}, [&] { Put("g.txt", {"mine", T3}); }, "docs/g.txt", "mine",
       JoinPath(root, "g.txt") + " changed during the pull; sync again"},
      // Gone already is as good as deleted: the pull goes on.
      {"deleted here too", {base[0], base[2]}, [&] { DeleteFileU(JoinPath(root, "g.txt")); }, "", "", ""},
      {"folder replaced by a link", {base[0], base[1]},
       [&] {
         // d is moved outside the space and replaced by a link to it, so its file now lies
         // outside.
         ASSERT_EQ(rename(JoinPath(root, "d").c_str(), outside.c_str()), 0);
         ASSERT_EQ(symlink(outside.c_str(), JoinPath(root, "d").c_str()), 0);
       },
       "outside/f.txt", "df", "cannot change " + JoinPath(root, "d/f.txt") + ": " + JoinPath(root, "d") + " is a symbolic link"},
  };
  // Each case commits the base at ++rev and the remote at the next revision, which the head names.
  int64_t rev = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    RemoveDirTree(root);
    RemoveDirTree(outside);
    for (const TFile& f : base) Put(f.Path, f.Ver);
    Agree(base, ++rev);
    std::vector<TFile> remote = c.Remote;
    remote.push_back(trigger);
    // rev++ after the call: the commit builds on the agreed revision, and rev then equals the
    // head's.
    const std::string text = TreeText(TreeOf(remote));
    const TJson head = CommitText(text, remote, rev++);
    // The tree comes from the cache, so the first download is that of the blobs, after the scan.
    WriteAtomic(JoinPath(cache.path(), head.at("tree").get_string()), text);

    // The hub sends the blobs the plan needs one byte every 5 ms.
    const std::string pack = scratch / "drip.pack";
    {
      TPackWriter w(pack, false);
      for (const TFile& f : remote) {
        std::string id;
        const std::string sealed = SealBlob(*key, f.Ver.Content, id);
        const std::optional<TFile> was = [&]() -> std::optional<TFile> {
          for (const TFile& b : base)
            if (b.Path == f.Path) return b;
          return std::nullopt;
        }();
        if (!was || was->Ver.Content != f.Ver.Content) w.AddBytes(id, sealed);
      }
      w.Finish();
    }
    TJson drip = TJson::object();
    drip.set_item("method", "POST");
    drip.set_item("path", "/v1/vault/get");
    drip.set_item("kind", "drip");
    drip.set_item("every", 5);
    drip.set_item("hex", ToHex(ReadBytes(pack)));
    TestRoutes().Post("/test/hostile", drip);
    // Cleared so the wait below sees this pull's first get request.
    TestRoutes().Call("DELETE", "/test/log", TJson(), 10000);

    std::string err;
    std::thread pull([&] { err = ErrorOf([&] { Pull(head); }); });
    // Waits up to 1000 × 10 ms for the get request, which comes after the scan.
    for (int k = 0; k < 1000 && Requests("/v1/vault/get") == 0; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c.During();
    pull.join();

    // Deleting a file the hub also deleted does not stop the pull: the trigger is written and the
    // revision advances.
    if (c.Error.empty()) {
      EXPECT_EQ(err, "(no error)");
      EXPECT_TRUE(Same(Local("trigger.txt"), trigger.Ver));
      EXPECT_FALSE(Local("g.txt"));
      EXPECT_EQ(LoadState(app.path()).RevOf(Space().Name), rev);
      continue;
    }
    // Only the start is compared, as the message may go on.
    EXPECT_EQ(err.substr(0, c.Error.size()), c.Error) << err;
    // The user's change survives, no file is written, and the base and revision stay as agreed.
    EXPECT_EQ(ReadBytes(app / c.Path), c.Kept);
    EXPECT_FALSE(Local("trigger.txt"));
    EXPECT_TRUE(TreesEqual(LoadBase(ctx, 0), TreeOf(base)));
    EXPECT_EQ(LoadState(app.path()).RevOf(Space().Name), rev - 1);
  }
}

TEST_F(PullE2E, AFolderAndAFileOfOneNameTradePlaces) {
  // Atomic or not, the file that takes a folder's name (and the folder that takes a file's)
  // comes in on the first pull.
  for (const bool atomic : {false, true}) {
    SCOPED_TRACE(atomic ? "atomic" : "per file");
    // The atomic pass uses a new space name, so Agree's commit on base 0 again gives revision 1.
    Space().Name = atomic ? Space().Name + "-atomic" : Space().Name;
    Space().Atomic = atomic;
    // Clears the first pass's files before the base is written again.
    RemoveDirTree(root);
    const std::vector<TFile> base = {{"d/x.txt", {"x", T0}}, {"e", {"e", T0}}};
    for (const TFile& f : base) Put(f.Path, f.Ver);
    Agree(base, 1);
    const std::vector<TFile> remote = {{"d", {"d", T2}}, {"e/y.txt", {"y", T2}}};
    const TJson res = Pull(Commit(remote, 1));
    EXPECT_EQ(res.at("status").get_string(), "pulled") << res.dump();
    for (const TFile& f : remote) EXPECT_TRUE(Same(Local(f.Path), f.Ver)) << f.Path;
    // A scan of the folder against the new base finds exactly the hub's tree.
    EXPECT_TRUE(TreesEqual(Scan(ctx, 0, LoadBase(ctx, 0)), TreeOf(remote)));
  }
}

}  // namespace
