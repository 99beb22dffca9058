// What pulls leave behind between real copies of one application ("navo sync" against the
// hub stand-in): a pull killed midway whose files another copy then deletes, versions that
// lose a conflict, names that differ only in case, and names this system cannot hold.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <set>

#include "fault_run.h"
#include "nvo_pull.h"
#include "nvo_sync_transfer.h"
#include "sync_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t T0 = 1700000000000;  // a file time, ms

using TFiles = std::map<std::string, std::pair<std::string, int64_t>>;

// Whether a sync document reports nothing done: every space "current" (or "empty", never
// pushed).
bool Quiet(const NavoRun& r) {
  if (!r.json.is_object()) return false;
  const TJson spaces = r.json.at("spaces");
  for (int64_t k = 0; k < spaces.size(); ++k)
    if (JStr(spaces.at(k), "status") != "current" && JStr(spaces.at(k), "status") != "empty") return false;
  return true;
}

// navo sync of APP killed by SIGKILL as its pull moves anything to the file REL of APP or
// beside it: the files before REL in plan order are in place, REL and those after are not.
NavoRun SyncKilledBefore(const SyncVault& v, const std::string& app, const std::string& rel) {
  return v.Sync(app, {}, {"LD_PRELOAD=" + faultinject::Library(), "NAVO_FAULT=rename:1:KILL:" + app + "/" + rel + "*",
                          "NAVO_FAULT_LOG="});
}

std::set<std::string> Names(const TFiles& files) {
  std::set<std::string> out;
  for (const auto& [path, f] : files) out.insert(path);
  return out;
}

class PullOutcomesE2E : public ::testing::Test {
protected:
  void SetUp() override { SyncVault::Reset(); }
};

// A pull killed after it wrote some files leaves a record of what it was applying; the next
// pull, whether a sync's or a push's merging one, and after any number of kills, takes those
// files as agreed, so that a deletion by another copy holds instead of being pushed back.
TEST_F(PullOutcomesE2E, FilesOfAKilledPullStayDeletedWhenAnotherCopyDeletesThem) {
  struct TCase {
    const char* Name;
    const char* KilledAt;        // B's first pull is killed before this file: those before it landed
    const char* KilledAgainAt;   // when set, A then edits b.txt and B's next pull is killed before this
    bool PushBetween;            // B's next run is "sync --push" (refused, it merges) instead of "sync"
    std::set<std::string> Held;  // what B holds then; all deleted
    bool BDeletes;               // B itself deletes them, else A
  };
  const std::vector<TCase> cases = {
      {"one kill", "b.txt", nullptr, false, {"a.txt"}, false},
      {"a push in between", "b.txt", nullptr, true, {"a.txt"}, false},
      // The second pull's record holds what the first one's had done: b.txt as the first
      // pull left it, though the second meant to change it.
      {"two kills, the second before it changed a file of the first", "c.txt", "b.txt", false, {"a.txt", "b.txt"},
       false},
      // The record says the file was written: its absence is B's deletion.
      {"B deletes what its killed pull wrote", "b.txt", nullptr, false, {"a.txt"}, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    SyncVault v;
    const std::string a = v.Copy("a"), b = v.Copy("b");
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) PutFile(a, std::string("notes/") + name, name, T0);
    ASSERT_EQ(v.Sync(a).code, 0);

    NavoRun r = SyncKilledBefore(v, b, std::string("notes/") + c.KilledAt);
    ASSERT_EQ(r.code, 128 + SIGKILL) << r.out << r.err;
    if (c.KilledAgainAt) {
      PutFile(a, "notes/b.txt", "b, edited", T0 + 1000);
      ASSERT_EQ(v.Sync(a).code, 0);
      r = SyncKilledBefore(v, b, std::string("notes/") + c.KilledAgainAt);
      ASSERT_EQ(r.code, 128 + SIGKILL) << r.out << r.err;
    }
    ASSERT_EQ(Names(Files(b, "notes")), c.Held) << "B holds what its killed pulls wrote";

    // A (or B) deletes what B's killed pulls wrote; B syncs, then A.
    for (const std::string& name : c.Held) fs::remove((c.BDeletes ? b : a) + "/notes/" + name);
    ASSERT_EQ(v.Sync(a).code, 0);
    r = v.Sync(b, c.PushBetween ? std::vector<std::string>{"--push"} : std::vector<std::string>{});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_EQ(v.Sync(b).code, 0);
    ASSERT_EQ(v.Sync(a).code, 0);

    EXPECT_EQ(Files(a, "notes"), Files(b, "notes"));
    for (const std::string& name : c.Held) {
      EXPECT_FALSE(fs::exists(a + "/notes/" + name)) << name << " came back";
      EXPECT_FALSE(fs::exists(b + "/notes/" + name)) << name << " came back";
    }
    EXPECT_EQ(Files(a, "notes").size(), 3u - c.Held.size());
    EXPECT_FALSE(fs::exists(b + "/.navo/sync/notes.pull")) << "the record goes with the completed pull";
  }
}

// Wherever a pull lets one of two changed versions win, the other one is kept in the
// conflicts folder of the copy that decided, with its time, before anything is overwritten,
// and the log says where; a copy is there whole or not at all. The conflicts folder is no
// part of any space.
TEST_F(PullOutcomesE2E, TheVersionThatLosesAConflictIsKept) {
  SyncVault v(SPACES + "[[sync]]\nspace = \"deck\"\nroot = \"deck\"\ninclude = [\"**\"]\natomic = true\n");
  const std::string a = v.Copy("a"), b = v.Copy("b");
  struct TCase {
    const char* Path;     // in the app folder; the space is its first component
    const char* OnA;      // A's edit, at T0 + 1000 * ATime
    int ATime;
    const char* OnB;      // B's edit, at T0 + 1000 * BTime; synced after A's
    int BTime;
    const char* Resolution;  // of B's pull
    bool BWins;
  };
  const std::vector<TCase> cases = {
      {"notes/x.txt", "x by A", 1, "x by B", 2, "local (newer)", true},
      {"notes/sub/y.txt", "y by A", 2, "y by B", 1, "remote (newer)", false},
      {"prefs/p.json", R"({"a":1})", 1, "not json by B", 2, "not JSON, newer kept", true},
      {"prefs/q.json", "not json by A", 2, R"({"b":1})", 1, "not JSON, newer kept", false},
      // The atomic space: A changed one file, B another, later: B's side wins whole.
      {"deck/d.txt", "d by A", 1, nullptr, 0, "local", true},
      {"deck/e.txt", nullptr, 0, "e by B", 2, "local", true},
  };
  for (const TCase& c : cases) PutFile(a, c.Path, "agreed", T0);
  ASSERT_EQ(v.Sync(a).code, 0);
  ASSERT_EQ(v.Sync(b).code, 0);
  for (const TCase& c : cases) {
    if (c.OnA) PutFile(a, c.Path, c.OnA, T0 + 1000 * c.ATime);
    if (c.OnB) PutFile(b, c.Path, c.OnB, T0 + 1000 * c.BTime);
  }
  ASSERT_EQ(v.Sync(a).code, 0);
  // A pull killed while it keeps a version leaves no copy cut short.
  const NavoRun killed = v.Sync(b, {}, {"LD_PRELOAD=" + faultinject::Library(),
                                        "NAVO_FAULT=write:1:KILL:" + b + "/.navo/sync/conflicts/*", "NAVO_FAULT_LOG="});
  ASSERT_EQ(killed.code, 128 + SIGKILL) << killed.out << killed.err;
  for (const auto& e : fs::recursive_directory_iterator(b + "/.navo/sync/conflicts"))
    EXPECT_TRUE(!e.is_regular_file() || e.path().string().ends_with(".navo-tmp")) << e.path();
  fs::remove_all(b + "/.navo/sync/conflicts");
  const NavoRun rb = v.Sync(b);
  ASSERT_EQ(rb.code, 0) << rb.out << rb.err;
  ASSERT_EQ(v.Sync(a).code, 0);

  const std::string log = ReadBytes(b + "/.navo/log.txt");
  std::map<std::string, std::string> folders;  // space to the one folder of B's pull
  std::error_code none;
  for (const auto& e : fs::directory_iterator(b + "/.navo/sync/conflicts", none)) {
    const std::string name = e.path().filename().string();
    folders[name.substr(0, name.find('-'))] = e.path().string();
    EXPECT_TRUE(name.find('-') != std::string::npos && std::stoll(name.substr(name.find('-') + 1)) > T0) << name;
  }
  EXPECT_EQ(folders.size(), 3u);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Path);
    const std::string space = std::string(c.Path).substr(0, std::string(c.Path).find('/'));
    const std::string rel = std::string(c.Path).substr(space.size() + 1);
    std::string resolution;
    const TJson conflicts = Report(rb, "pull", space).at("conflicts");
    for (int64_t k = 0; k < conflicts.size(); ++k)
      if (JStr(conflicts.at(k), "path") == rel || JStr(conflicts.at(k), "path") == "*")
        resolution = JStr(conflicts.at(k), "resolution");
    EXPECT_EQ(resolution, c.Resolution);

    // The winner on both copies; the loser in B's folder of the space.
    const char* winner = c.BWins ? (c.OnB ? c.OnB : "agreed") : c.OnA;
    const char* loser = c.BWins ? c.OnA : c.OnB;
    const TFiles onA = Files(a, space), onB = Files(b, space);
    EXPECT_EQ(onA.at(rel).first, winner);
    EXPECT_EQ(onB.at(rel).first, winner);
    const std::string copy = folders[space] + "/" + rel;
    if (!loser) {
      EXPECT_FALSE(fs::exists(copy));
      continue;
    }
    ASSERT_TRUE(fs::exists(copy));
    EXPECT_EQ(ReadBytes(copy), loser);
    EXPECT_EQ(StatPath(copy).MTime, T0 + 1000 * (c.BWins ? c.ATime : c.BTime));
    const std::string side = c.BWins ? "remote" : "local";
    EXPECT_NE(log.find("pull jov." + space + ": the " + side + " version of " + rel + " lost a conflict; kept as " +
                       copy + "\r\n"),
              std::string::npos);
  }
  // B's push sent its space files only.
  for (const char* space : {"notes", "prefs", "deck"})
    EXPECT_EQ(JInt(Report(rb, "push", space), "files"), static_cast<int64_t>(Files(b, space).size())) << space;
  for (const char* space : {"notes", "prefs", "deck"}) EXPECT_EQ(Files(a, space), Files(b, space)) << space;
}

// A name changed only in case on one copy reaches the other in one round, after which both
// stay quiet; the same for a folder's name and in an atomic space, whichever copy renames.
TEST_F(PullOutcomesE2E, ACaseOnlyRenameSettlesInOneRound) {
  SyncVault v(SPACES + "[[sync]]\nspace = \"deck\"\nroot = \"deck\"\ninclude = [\"**\"]\natomic = true\n");
  const std::string a = v.Copy("a"), b = v.Copy("b");
  PutFile(a, "notes/Readme.txt", "read me", T0);
  PutFile(a, "notes/Dir/a.txt", "a", T0);
  PutFile(a, "deck/Theme.txt", "theme", T0);
  ASSERT_EQ(v.Sync(a).code, 0);
  ASSERT_EQ(v.Sync(b).code, 0);

  struct TStep {
    const char* Name;
    std::string Copy;  // the copy that renames
    std::vector<std::pair<std::string, std::string>> Moves;
    std::vector<std::string> Want;  // the paths both copies end with, notes then deck
  };
  const std::vector<TStep> steps = {
      {"A renames", a,
       {{"notes/Readme.txt", "notes/README.txt"}, {"notes/Dir", "notes/dir"}, {"deck/Theme.txt", "deck/THEME.txt"}},
       {"README.txt", "dir/a.txt", "THEME.txt"}},
      {"B renames back", b, {{"notes/README.txt", "notes/ReadMe.txt"}, {"deck/THEME.txt", "deck/theme.txt"}},
       {"ReadMe.txt", "dir/a.txt", "theme.txt"}},
  };
  for (const TStep& s : steps) {
    SCOPED_TRACE(s.Name);
    const std::string other = s.Copy == a ? b : a;
    for (const auto& [from, to] : s.Moves) fs::rename(s.Copy + "/" + from, s.Copy + "/" + to);
    ASSERT_EQ(v.Sync(s.Copy).code, 0);
    NavoRun r = v.Sync(other);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(JStr(Report(r, "push", "notes"), "status"), "current") << r.out;
    EXPECT_EQ(JStr(Report(r, "push", "deck"), "status"), "current") << r.out;
    for (int round = 0; round < 2; ++round)
      for (const std::string& app : {s.Copy, other}) {
        r = v.Sync(app);
        EXPECT_TRUE(Quiet(r)) << r.out;
      }
    std::set<std::string> want(s.Want.begin(), s.Want.end());
    std::set<std::string> got = Names(Files(other, "notes"));
    for (const std::string& p : Names(Files(other, "deck"))) got.insert(p);
    EXPECT_EQ(got, want);
    EXPECT_EQ(Files(a, "notes"), Files(b, "notes"));
    EXPECT_EQ(Files(a, "deck"), Files(b, "deck"));
  }
  EXPECT_EQ(Files(b, "notes")["ReadMe.txt"], std::make_pair(std::string("read me"), T0));
}

// A remote name longer than this file system takes (100 Korean characters: 300 bytes) is
// skipped with a log line while the rest of the space arrives; the push that follows keeps
// it in the tree, so the other copies keep the file. A name that fits only without the
// temporary suffix is written.
TEST_F(PullOutcomesE2E, ANameThisSystemCannotHoldIsSkippedAndKept) {
  SyncVault v;
  const std::string a = v.Copy("a"), b = v.Copy("b");
  PutFile(a, "notes/a.txt", "a", T0);
  ASSERT_EQ(v.Sync(a).code, 0);

  std::string korean;
  for (int k = 0; k < 100; ++k) korean += "\xED\x95\x9C";  // U+D55C
  const std::string tooLong = "docs/" + korean + ".txt";
  const std::string longOne = std::string(250, 'n');
  // Another system's copy commits revision 2 with the two names.
  TSyncContext ctx = MakeSyncContext(LoadAppConfig(a), LoadKeyFile(a), LoadClientId(a));
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "a"}, {tooLong, "written on another system"}, {longOne, "long"}};
  TTree tree;
  TStringArray ids, paths;
  TestDir scratch;
  for (const auto& [path, content] : files) {
    ids.push_back(ContentId(v.Key(), content));
    paths.push_back(scratch / ids.back());
    PutFile(scratch.path(), ids.back(), content, T0);
    tree.push_back(TEntry{path, static_cast<int64_t>(content.size()), T0, ids.back()});
  }
  SortTree(tree);
  std::string treeId;
  const std::string sealed = SealBlob(v.Key(), TreeText(tree), treeId);
  int64_t bytes = 0;
  int32_t packs = 0;
  TTree scratchFiles;  // the contents, as a scan of the scratch folder sees them
  for (size_t k = 0; k < ids.size(); ++k)
    scratchFiles.push_back(TEntry{ids[k], static_cast<int64_t>(files[k].second.size()), T0, ids[k]});
  SortTree(scratchFiles);
  UploadBlobs(ctx, scratch.path(), scratchFiles, treeId, sealed, bytes, packs);
  TJson body = TJson::ordered_object();
  body.set_item("space", "jov.notes");
  body.set_item("base", 1);
  body.set_item("tree", treeId);
  body.set_item("refs", IdArray(ids));
  body.set_item("client", "c0123456789abcdef");
  ASSERT_EQ(v.VaultHub().Post("/vault/commit", body).at("rev").get_int64(), 2);

  for (const std::string& app : {b, a}) {
    SCOPED_TRACE(app);
    const NavoRun r = v.Sync(app);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(JInt(Report(r, "pull", "notes"), "rev"), 2);
    EXPECT_EQ(JStr(Report(r, "push", "notes"), "status"), "current") << "the skipped name is no deletion";
    EXPECT_EQ(Names(Files(app, "notes")), (std::set<std::string>{"a.txt", longOne}));
    EXPECT_EQ(ReadBytes(app + "/notes/" + longOne), "long");
    EXPECT_NE(ReadBytes(app + "/.navo/log.txt")
                  .find("pull jov.notes skips " + tooLong + ": the name is too long for this system\r\n"),
              std::string::npos);
  }

  // A change here goes out with the skipped file still in the tree.
  PutFile(b, "notes/a.txt", "a2", T0 + 1000);
  const NavoRun r = v.Sync(b);
  ASSERT_EQ(JStr(Report(r, "push", "notes"), "status"), "pushed") << r.out;
  EXPECT_EQ(JInt(Report(r, "push", "notes"), "files"), 3);
  TJson hello = TJson::object();
  hello.set_item("client", "c0123456789abcdef");
  hello.set_item("app", "jov");
  const std::string head = JStr(v.VaultHub().Post("/vault/hello", hello).at("heads").at("jov.notes"), "tree");
  TestDir down;
  const TTree pushed = ParseTree(ReadBytes(FetchBlobs(ctx, {head}, {{head, MAXTREEBYTES}}, down.path(), false, bytes).at(head)));
  ASSERT_EQ(pushed.size(), 3u);
  EXPECT_EQ(pushed[1].Path, tooLong);
  EXPECT_EQ(pushed[1].Id, ids[1]);
}

}  // namespace
