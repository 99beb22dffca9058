// What pulls leave behind between real copies of one application ("navo sync" against the
// hub stand-in): a pull killed midway whose files another copy then deletes, versions that
// lose a conflict, names that differ only in case, names this system cannot hold, entries
// that are not regular files, and records of cut-off pulls that a full disk damaged.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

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

// How many lines of APP's log say TEXT.
size_t LogCount(const std::string& app, const std::string& text) {
  const std::string log = ReadBytes(app + "/.navo/log.txt"), line = "] " + text + "\r\n";
  size_t n = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
  return n;
}

// navo sync of APP with the fault rules FAULTS (see the fault shim's README).
NavoRun SyncWithFaults(const SyncVault& v, const std::string& app, const std::string& faults) {
  return v.Sync(app, {}, {"LD_PRELOAD=" + faultinject::Library(), "NAVO_FAULT=" + faults, "NAVO_FAULT_LOG="});
}

// navo sync of APP killed by SIGKILL as its pull moves anything to the file REL of APP or
// beside it: the files before REL in plan order are in place, REL and those after are not.
NavoRun SyncKilledBefore(const SyncVault& v, const std::string& app, const std::string& rel) {
  return SyncWithFaults(v, app, "rename:1:KILL:" + app + "/" + rel + "*");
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

// A file a killed pull wrote whose remote version has the size and time of the version it
// replaced (two copies that wrote one name at one time) is still known for what it is: the
// next pull hashes it rather than take the old version's id from its size and time, so a
// deletion by another copy holds, with no conflict, and nothing is pushed back.
TEST_F(PullOutcomesE2E, AFileAKilledPullWroteIsKnownByItsContentAtEqualSizeAndTime) {
  SyncVault v;
  const std::string a = v.Copy("a"), b = v.Copy("b");
  PutFile(a, "notes/g.txt", "g", T0);
  ASSERT_EQ(v.Sync(a).code, 0);
  ASSERT_EQ(v.Sync(b).code, 0);
  // One name, one size, one time, two contents: B's wins its pull ("local (newer)") and is pushed.
  PutFile(a, "notes/f.txt", "f by A", T0 + 1000);
  PutFile(b, "notes/f.txt", "f by B", T0 + 1000);
  PutFile(b, "notes/g.txt", "g by B", T0 + 2000);
  ASSERT_EQ(v.Sync(a).code, 0);
  ASSERT_EQ(v.Sync(b).code, 0);

  // A's pull of B's versions is killed once f.txt is in place, before g.txt.
  NavoRun r = SyncKilledBefore(v, a, "notes/g.txt");
  ASSERT_EQ(r.code, 128 + SIGKILL) << r.out << r.err;
  ASSERT_EQ(Files(a, "notes").at("f.txt"), std::make_pair(std::string("f by B"), T0 + 1000));

  fs::remove(b + "/notes/f.txt");
  ASSERT_EQ(v.Sync(b).code, 0);
  r = v.Sync(a);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(Report(r, "pull", "notes").at("conflicts").size(), 0) << r.out;
  ASSERT_EQ(v.Sync(b).code, 0);
  for (const std::string& app : {a, b}) {
    EXPECT_FALSE(fs::exists(app + "/notes/f.txt")) << app << ": f.txt came back";
    EXPECT_EQ(Files(app, "notes").at("g.txt"), std::make_pair(std::string("g by B"), T0 + 2000)) << app;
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

// A local version a pull keeps in place of the remote one (the newer side at equal times, a
// local change against a remote change of time alone, an atomic space's local win) is the
// one the next push sends, also where it has the remote version's size and time to the
// millisecond, and the record of such versions goes with that push.
TEST_F(PullOutcomesE2E, AKeptLocalVersionWithTheRemoteSizeAndTimeIsPushed) {
  SyncVault v(SPACES + "[[sync]]\nspace = \"deck\"\nroot = \"deck\"\ninclude = [\"**\"]\natomic = true\n");
  const std::string a = v.Copy("a"), b = v.Copy("b");
  struct TCase {
    const char* Path;
    const char* OnA;  // A's version, synced first; nullptr: A leaves the file alone
    const char* OnB;  // B's version, of the same size, at the same time
    int64_t MTime;
  };
  const std::vector<TCase> cases = {
      // Changed on both sides to the same time: B keeps its own ("local (newer)").
      {"notes/x.txt", "x by A", "x by B", T0 + 1000},
      // A only sets the time: the remote content is the base's, B's change waits for its push.
      {"notes/y.txt", "agreed", "y by B", T0 + 2000},
      // B changed the atomic space later (e.txt): its side wins whole.
      {"deck/d.txt", "d by A", "d by B", T0 + 3000},
      {"deck/e.txt", nullptr, "e by B", T0 + 4000},
  };
  for (const TCase& c : cases) PutFile(a, c.Path, "agreed", T0);
  ASSERT_EQ(v.Sync(a).code, 0);
  ASSERT_EQ(v.Sync(b).code, 0);
  for (const TCase& c : cases) {
    if (c.OnA) PutFile(a, c.Path, c.OnA, c.MTime);
    PutFile(b, c.Path, c.OnB, c.MTime);
  }
  ASSERT_EQ(v.Sync(a).code, 0);
  NavoRun r = v.Sync(b);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  for (const char* space : {"notes", "deck"}) {
    EXPECT_EQ(JStr(Report(r, "push", space), "status"), "pushed") << space << r.out;
    EXPECT_FALSE(fs::exists(b + "/.navo/sync/" + space + ".local")) << space;
  }
  r = v.Sync(a);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  r = v.Sync(b);
  EXPECT_TRUE(Quiet(r)) << r.out;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Path);
    const std::string space = std::string(c.Path).substr(0, std::string(c.Path).find('/'));
    const std::string rel = std::string(c.Path).substr(space.size() + 1);
    EXPECT_EQ(Files(a, space).at(rel), std::make_pair(std::string(c.OnB), c.MTime));
    EXPECT_EQ(Files(b, space).at(rel), std::make_pair(std::string(c.OnB), c.MTime));
  }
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
  const TSyncContext ctx = MakeSyncContext(LoadAppConfig(a), LoadKeyFile(a), LoadClientId(a));
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "a"}, {tooLong, "written on another system"}, {longOne, "long"}};
  ASSERT_EQ(CommitFiles(ctx, "jov.notes", 1, files, T0), 2);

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
  int64_t bytes = 0;
  const TTree pushed = ParseTree(ReadBytes(FetchBlobs(ctx, {head}, {{head, MAXTREEBYTES}}, down.path(), false, bytes).at(head)));
  ASSERT_EQ(pushed.size(), 3u);
  EXPECT_EQ(pushed[1].Path, tooLong);
  EXPECT_EQ(pushed[1].Id, ContentId(v.Key(), files[1].second));
}

// A pull that gives a file the remote spelling of its name writes that spelling, then deletes
// the old one. Killed in between, it leaves both, of which the scan reads one; a user's own
// second spelling does the same without a kill. Neither blocks the space: a twin at the
// remote spelling that holds the remote version is the write done, and any other twin is left
// alone, with a log line per pull, while the file beside it goes on syncing.
TEST_F(PullOutcomesE2E, ASecondSpellingNeverBlocksTheSpace) {
  SyncVault v;
  const std::string a = v.Copy("a"), b = v.Copy("b");
  PutFile(a, "notes/Readme.txt", "read me", T0);
  PutFile(a, "notes/Plan.txt", "plan", T0);
  ASSERT_EQ(v.Sync(a).code, 0);
  ASSERT_EQ(v.Sync(b).code, 0);
  // A renames notes/FROM to TO and writes CONTENT at TIME; B's pull of that is killed
  // between writing TO and deleting FROM.
  auto RespellKilled = [&](const std::string& from, const std::string& to, const std::string& content, int64_t time) {
    fs::rename(a + "/notes/" + from, a + "/notes/" + to);
    PutFile(a, "notes/" + to, content, time);
    ASSERT_EQ(v.Sync(a).code, 0);
    const NavoRun r = SyncWithFaults(v, b, "unlink:1:KILL:" + b + "/notes/" + from);
    ASSERT_EQ(r.code, 128 + SIGKILL) << r.out << r.err;
  };

  {
    SCOPED_TRACE("killed between the two spellings");
    RespellKilled("Readme.txt", "README.txt", "read me, A", T0 + 1000);
    ASSERT_EQ(Names(Files(b, "notes")), (std::set<std::string>{"Plan.txt", "README.txt", "Readme.txt"}));
    NavoRun r = v.Sync(b);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(JStr(Report(r, "push", "notes"), "status"), "current") << r.out;
    EXPECT_EQ(Files(b, "notes"), Files(a, "notes"));
    EXPECT_TRUE(Quiet(v.Sync(b)));
  }

  const std::string left = "pull jov.notes leaves PLAN.txt alone: two names differ only in case";
  {
    SCOPED_TRACE("a user's own second spelling");
    PutFile(b, "notes/PLAN.txt", "B's own plan", T0 + 500);
    EXPECT_TRUE(Quiet(v.Sync(b))) << "the twin is no change of the space";
    fs::rename(a + "/notes/Plan.txt", a + "/notes/PLAN.txt");
    PutFile(a, "notes/PLAN.txt", "plan, A", T0 + 2000);
    ASSERT_EQ(v.Sync(a).code, 0);
    for (int round = 1; round <= 2; ++round) {
      NavoRun r = v.Sync(b);
      ASSERT_EQ(r.code, 0) << r.out << r.err;
      EXPECT_EQ(JStr(Report(r, "pull", "notes"), "status"), "pulled") << r.out;
      EXPECT_EQ(JStr(Report(r, "push", "notes"), "status"), "current") << r.out;
      const std::string want = round == 1 ? "plan, A" : "plan, A again";
      EXPECT_EQ(Files(b, "notes")["Plan.txt"].first, want);
      EXPECT_EQ(Files(b, "notes")["PLAN.txt"].first, "B's own plan") << "the twin is left alone";
      EXPECT_EQ(LogCount(b, left), static_cast<size_t>(round));
      EXPECT_TRUE(Quiet(v.Sync(b)));
      ASSERT_EQ(v.Sync(a).code, 0);
      EXPECT_EQ(Files(a, "notes")["PLAN.txt"].first, want) << "the twin never leaves B";
      PutFile(a, "notes/PLAN.txt", "plan, A again", T0 + 3000);
      ASSERT_EQ(v.Sync(a).code, 0);
    }
    // Once the user's twin is gone, the next revision brings the remote spelling.
    fs::remove(b + "/notes/PLAN.txt");
    ASSERT_EQ(v.Sync(b).code, 0);
    PutFile(a, "notes/README.txt", "read me, A again", T0 + 4000);
    ASSERT_EQ(v.Sync(a).code, 0);
    ASSERT_EQ(v.Sync(b).code, 0);
    EXPECT_EQ(Files(b, "notes"), Files(a, "notes"));
    EXPECT_EQ(Names(Files(b, "notes")), (std::set<std::string>{"PLAN.txt", "README.txt"}));
  }

  {
    SCOPED_TRACE("killed between the two spellings, and the remote moved on before the next pull");
    RespellKilled("README.txt", "ReadMe.txt", "read me, A's third", T0 + 5000);
    ASSERT_EQ(Names(Files(b, "notes")), (std::set<std::string>{"PLAN.txt", "README.txt", "ReadMe.txt"}));
    PutFile(a, "notes/ReadMe.txt", "read me, A's fourth", T0 + 6000);
    ASSERT_EQ(v.Sync(a).code, 0);
    NavoRun r = v.Sync(b);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(Files(b, "notes"), Files(a, "notes"));
    EXPECT_EQ(LogCount(b, "pull jov.notes removes README.txt: a cut-off pull had replaced it"), 1u);
    EXPECT_TRUE(Quiet(v.Sync(b)));
  }
}

// A mark of a pull's record that a full disk cut short, and a record an earlier version left
// damaged (it wrote on after such a mark), never stop the space: what is whole is used, the
// files the cut-off pull wrote count as agreed, and their deletion by another copy holds.
TEST_F(PullOutcomesE2E, ADamagedPullRecordNeverStopsTheSpace) {
  struct TCase {
    const char* Name;
    bool EarlierVersion;  // else the disk fills up as B's pull marks x.txt done
  };
  for (const TCase& c : {TCase{"a mark cut by a full disk", false}, TCase{"damage an earlier version left", true}}) {
    SCOPED_TRACE(c.Name);
    SyncVault v;
    const std::string a = v.Copy("a"), b = v.Copy("b");
    const std::string record = b + "/.navo/sync/notes.pull";
    // Short names: a mark is cut inside its "done".
    for (const char* name : {"x", "y", "z"}) PutFile(a, std::string("notes/") + name, name, T0);
    ASSERT_EQ(v.Sync(a).code, 0);
    if (c.EarlierVersion) {
      // B's pull wrote x and y, then the marks went on after one cut short.
      TTree to;
      for (const char* name : {"x", "y", "z"}) {
        PutFile(b, std::string("notes/") + name, name, T0);
        to.push_back(TEntry{name, 1, T0, ContentId(v.Key(), name)});
      }
      fs::remove(b + "/notes/z");
      fs::create_directories(b + "/.navo/sync");
      std::ofstream(record, std::ios::binary) << "navo-pull 1\t0\t1\n" << TreeText({}) << TreeText(to)
                                              << "todo\tx\ntodo\ty\ntodo\tz\ndondone\ty\n";
    } else {
      const NavoRun r = SyncWithFaults(v, b, "write:1:SHORT:" + record + ",rename:1:KILL:" + b + "/notes/z*");
      ASSERT_EQ(r.code, 128 + SIGKILL) << r.out << r.err;
      EXPECT_NE(ReadBytes(b + "/.navo/log.txt").find("; no further marks are written\r\n"), std::string::npos);
    }
    ASSERT_EQ(Names(Files(b, "notes")), (std::set<std::string>{"x", "y"}));

    fs::remove(a + "/notes/x");
    fs::remove(a + "/notes/y");
    ASSERT_EQ(v.Sync(a).code, 0);
    const NavoRun r = v.Sync(b);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(Names(Files(b, "notes")), std::set<std::string>{"z"}) << "the deletions hold";
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(LogCount(b, "pull jov.notes: " + record +
                              " is damaged (a line is neither a tree's nor a mark); the rest of it is used"),
              c.EarlierVersion ? 1u : 0u);
    EXPECT_TRUE(Quiet(v.Sync(b)));
    ASSERT_EQ(v.Sync(a).code, 0);
    EXPECT_EQ(Files(a, "notes"), Files(b, "notes"));
  }
}

// A FIFO, or a link, where the remote has a file is left alone with a log line per pull, and
// the report names its path as skipped; the rest of the space arrives. The skipped file is
// no deletion to the push: the other copies keep it, also where a link replaced a file this
// copy had.
TEST_F(PullOutcomesE2E, AnEntryThatIsNoFileIsLeftAloneAndKept) {
  SyncVault v;
  const std::string a = v.Copy("a"), b = v.Copy("b");
  PutFile(a, "notes/a.txt", "a", T0);
  PutFile(a, "notes/link.txt", "link", T0);
  ASSERT_EQ(v.Sync(a).code, 0);
  ASSERT_EQ(v.Sync(b).code, 0);

  TestDir outside;
  PutFile(outside.path(), "target", "outside the space", T0);
  ASSERT_EQ(mkfifo((b + "/notes/fifo.txt").c_str(), 0644), 0);
  fs::remove(b + "/notes/link.txt");
  fs::create_symlink(outside / "target", b + "/notes/link.txt");
  NavoRun r = v.Sync(b);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(JStr(Report(r, "push", "notes"), "status"), "current") << "the link is no deletion";

  PutFile(a, "notes/fifo.txt", "fifo, A", T0 + 1000);
  PutFile(a, "notes/link.txt", "link, A", T0 + 1000);
  PutFile(a, "notes/b.txt", "b", T0 + 1000);
  ASSERT_EQ(v.Sync(a).code, 0);
  TFiles onA = Files(a, "notes");
  for (int round = 1; round <= 2; ++round) {
    r = v.Sync(b);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const TJson pull = Report(r, "pull", "notes");
    EXPECT_EQ(JStr(pull, "status"), "pulled") << r.out;
    EXPECT_EQ(pull.at("skipped").dump(), R"(["fifo.txt","link.txt"])") << r.out;
    EXPECT_EQ(JStr(Report(r, "push", "notes"), "status"), "current") << r.out;
    EXPECT_EQ(Files(b, "notes")["b.txt"], onA["b.txt"]);
    EXPECT_TRUE(fs::is_fifo(b + "/notes/fifo.txt"));
    EXPECT_TRUE(fs::is_symlink(b + "/notes/link.txt"));
    EXPECT_EQ(ReadBytes(outside / "target"), "outside the space");
    for (const char* path : {"fifo.txt", "link.txt"})
      EXPECT_EQ(LogCount(b, std::string("pull jov.notes skips ") + path + ": not a regular file"),
                static_cast<size_t>(round));
    ASSERT_EQ(v.Sync(a).code, 0);
    EXPECT_EQ(Files(a, "notes"), onA) << "A keeps every file";
    // Another revision of both files: skipped again.
    PutFile(a, "notes/b.txt", "b" + std::to_string(round), T0 + 2000 + round);
    for (const char* path : {"notes/fifo.txt", "notes/link.txt"}) PutFile(a, path, "again", T0 + 2000 + round);
    ASSERT_EQ(v.Sync(a).code, 0);
    onA = Files(a, "notes");
  }

  // The user removes them: the space goes on syncing.
  fs::remove(b + "/notes/fifo.txt");
  fs::remove(b + "/notes/link.txt");
  ASSERT_EQ(v.Sync(b).code, 0);
  ASSERT_EQ(v.Sync(a).code, 0);
  ASSERT_EQ(v.Sync(b).code, 0);
  EXPECT_EQ(Files(a, "notes"), Files(b, "notes"));
}

// The record a pull keeps while it applies its plan grows with the plan, not with the space:
// with one file of 2,000 changed (NAVO_RECORD_FILES: another number), it stays under 64 KiB.
TEST_F(PullOutcomesE2E, ThePullRecordFollowsThePlan) {
  SyncVault v;
  const std::string a = v.Copy("a"), b = v.Copy("b");
  const int files = std::getenv("NAVO_RECORD_FILES") ? std::atoi(std::getenv("NAVO_RECORD_FILES")) : 2000;
  for (int k = 0; k < files; ++k)
    PutFile(a, "notes/d" + std::to_string(k % 100) + "/file-" + std::to_string(k) + ".txt", std::to_string(k), T0);
  ASSERT_EQ(v.Sync(a).code, 0);
  ASSERT_EQ(v.Sync(b).code, 0);
  PutFile(a, "notes/d7/file-7.txt", "seven", T0 + 1000);
  ASSERT_EQ(v.Sync(a).code, 0);
  NavoRun r = SyncKilledBefore(v, b, "notes/d7/file-7.txt");
  ASSERT_EQ(r.code, 128 + SIGKILL) << r.out << r.err;
  const std::string record = b + "/.navo/sync/notes.pull";
  const auto size = fs::file_size(record);
  std::printf("the record of a one-file pull of %d files: %ju bytes\n", files, static_cast<uintmax_t>(size));
  EXPECT_LT(size, 64u << 10);
  r = v.Sync(b);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(Files(b, "notes")["d7/file-7.txt"].first, "seven");
  EXPECT_FALSE(fs::exists(record));
}

}  // namespace
