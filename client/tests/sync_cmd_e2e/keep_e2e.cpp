// How real copies of one application ("navo sync" against the hub stand-in) keep the
// versions that lose a conflict: before the change that loses them, read without following
// a link, durable before their originals go, never over an older copy, and once per
// version however often a failing pull is tried again.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "fault_run.h"
#include "nvo_sync.h"
#include "sync_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t T0 = 1700000000000;  // a file time, ms

const std::string KEEP_SPACES =
    SPACES + "[[sync]]\nspace = \"deck\"\nroot = \"deck\"\ninclude = [\"**\"]\natomic = true\n";

// The environment that runs navo under the fault shim with RULES, logging to LOG (or not).
std::vector<std::string> Faults(const std::string& rules, const std::string& log = "") {
  return {"LD_PRELOAD=" + faultinject::Library(), "NAVO_FAULT=" + rules, "NAVO_FAULT_LOG=" + log};
}

std::string ConflictsOf(const std::string& app) { return app + "/.navo/sync/conflicts"; }

// The folders of SPACE's pulls in APP's conflicts folder ("SPACE-" and a time).
std::set<std::string> PullFolders(const std::string& app, const std::string& space) {
  std::set<std::string> out;
  std::error_code none;
  for (const auto& e : fs::directory_iterator(ConflictsOf(app), none)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(space + "-") && name.size() > space.size() + 1 && std::isdigit(name[space.size() + 1]))
      out.insert(e.path().string());
  }
  return out;
}

// Every copy of REL kept for SPACE in APP: its path and content.
std::map<std::string, std::string> Kept(const std::string& app, const std::string& space, const std::string& rel) {
  std::map<std::string, std::string> out;
  for (const std::string& folder : PullFolders(app, space))
    if (fs::is_regular_file(folder + "/" + rel)) out[folder + "/" + rel] = ReadBytes(folder + "/" + rel);
  return out;
}

std::string ErrorOf(const NavoRun& r, const std::string& space) {
  const TJson pull = Report(r, "pull", space);
  return pull.is_object() && pull.contains("error") ? JStr(pull, "error") : "";
}

class PullKeepE2E : public ::testing::Test {
protected:
  void SetUp() override { SyncVault::Reset(); }
};

// A merge that finds one side is not JSON learns what loses only as it runs. Its losing
// version is kept before the merge writes; when it cannot be, the error says truthfully that
// the operations before it were applied and that the merged file and the rest were not.
TEST_F(PullKeepE2E, AMergesLosingVersionThatCannotBeKeptStopsThePullWithWhatItChanged) {
  SyncVault v;
  const std::string a = v.Copy("a"), b = v.Copy("b");
  PutFile(a, "prefs/a.json", R"({"a":1})", T0);
  PutFile(a, "prefs/p.json", R"({"p":1})", T0);
  PutFile(a, "prefs/z.json", R"({"z":1})", T0);
  ASSERT_EQ(v.Sync(a).code, 0);
  ASSERT_EQ(v.Sync(b).code, 0);
  PutFile(a, "prefs/a.json", R"({"a":2})", T0 + 1000);
  PutFile(a, "prefs/p.json", R"({"p":2})", T0 + 2000);
  PutFile(a, "prefs/z.json", R"({"z":2})", T0 + 1000);
  ASSERT_EQ(v.Sync(a).code, 0);
  PutFile(b, "prefs/p.json", "not json by B", T0 + 1000);

  // Nothing can be made in the conflicts folder. a.json is written first, then p.json
  // merged, then z.json written.
  NavoRun r = v.Sync(b, {}, Faults("open:1+:EACCES:" + ConflictsOf(b) + "/*"));
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  const std::string err = ErrorOf(r, "prefs");
  EXPECT_TRUE(err.starts_with("cannot keep a copy of the local version of p.json in " + ConflictsOf(b) + "/prefs-"))
      << err;
  EXPECT_TRUE(err.ends_with("; the pull stopped after applying 1 of its 3 operations: p.json and the 1 after it were "
                            "not changed"))
      << err;
  EXPECT_EQ(ReadBytes(b + "/prefs/a.json"), R"({"a":2})") << "applied, as the error says";
  EXPECT_EQ(ReadBytes(b + "/prefs/p.json"), "not json by B");
  EXPECT_EQ(ReadBytes(b + "/prefs/z.json"), R"({"z":1})");

  r = v.Sync(b);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(ReadBytes(b + "/prefs/p.json"), R"({"p":2})");
  EXPECT_EQ(ReadBytes(b + "/prefs/z.json"), R"({"z":2})");
  const auto kept = Kept(b, "prefs", "p.json");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.begin()->second, "not json by B");
  EXPECT_EQ(StatPath(kept.begin()->first).MTime, T0 + 1000);
}

// The local version that loses is read as the scan saw it, below the space root: a link
// swapped in for it just before it is copied stops the pull, and what the link points to
// never enters the conflicts folder.
TEST_F(PullKeepE2E, ALinkSwappedInForALosingLocalFileIsNeverFollowed) {
  SyncVault v;
  const std::string a = v.Copy("a"), b = v.Copy("b");
  TestDir outside;
  PutFile(outside.path(), "secret.txt", "TOP SECRET, and longer than the file", T0);
  PutFile(a, "notes/g.txt", "g", T0);
  ASSERT_EQ(v.Sync(a).code, 0);
  ASSERT_EQ(v.Sync(b).code, 0);
  PutFile(a, "notes/g.txt", "g by A", T0 + 2000);
  ASSERT_EQ(v.Sync(a).code, 0);
  PutFile(b, "notes/g.txt", "g by B", T0 + 1000);

  // The first open of g.txt hashes B's edit; the second copies it to keep it.
  const std::string g = b + "/notes/g.txt";
  const NavoRun r =
      v.Sync(b, {}, {"LD_PRELOAD=" + faultinject::Library(), "NAVO_FAULT=open:2:LINK:" + g,
                     "NAVO_FAULT_LINK=" + outside / "secret.txt", "NAVO_FAULT_LOG="});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  ASSERT_TRUE(fs::is_symlink(g)) << "the link was swapped in";
  const std::string err = ErrorOf(r, "notes");
  EXPECT_TRUE(err.starts_with("cannot keep a copy of " + g + " in ")) << err;
  EXPECT_NE(err.find(": file changed while syncing: " + g + "; nothing was overwritten"), std::string::npos) << err;
  std::error_code none;
  for (const auto& e : fs::recursive_directory_iterator(ConflictsOf(b), none)) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(ReadBytes(e.path().string()).find("TOP SECRET"), std::string::npos) << e.path();
  }
  EXPECT_TRUE(fs::is_symlink(g)) << "nothing was written over it";
}

// Each kept copy is flushed, with every folder that gained an entry for it, before the pull
// first renames, deletes or touches anything in the space: after a row-11 conflict, a merge
// whose local side is not JSON, and an atomic space whose winning side only deletes and
// touches (so the pull writes nothing it would flush). A flush that fails stops the pull
// before anything is overwritten.
TEST_F(PullKeepE2E, KeptCopiesAreDurableBeforeTheirOriginalsGo) {
  SyncVault v(KEEP_SPACES);
  const std::string a = v.Copy("a"), b = v.Copy("b");
  PutFile(a, "notes/g.txt", "g", T0);
  PutFile(a, "prefs/p.json", R"({"p":1})", T0);
  PutFile(a, "deck/x.txt", "x", T0);
  ASSERT_EQ(v.Sync(a).code, 0);
  ASSERT_EQ(v.Sync(b).code, 0);
  PutFile(a, "notes/g.txt", "g by A", T0 + 2000);
  PutFile(a, "prefs/p.json", R"({"p":2})", T0 + 2000);
  PutFile(a, "deck/x.txt", "x2", T0 + 2000);
  ASSERT_EQ(v.Sync(a).code, 0);
  PutFile(b, "notes/g.txt", "g by B", T0 + 1000);
  PutFile(b, "prefs/p.json", "not json by B", T0 + 1000);
  PutFile(b, "deck/x.txt", "x2", T0 + 1000);  // as A has it, earlier: only touched
  PutFile(b, "deck/sub/n.txt", "n by B", T0 + 1000);  // deleted by the remote side's win

  const std::vector<std::string> spaces = {"notes", "prefs", "deck"};
  NavoRun r = v.Sync(b, {}, Faults("fsync:1+:EIO:" + ConflictsOf(b) + "/*"));
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  for (const std::string& space : spaces)
    EXPECT_TRUE(ErrorOf(r, space).ends_with("; nothing was overwritten")) << space << ": " << ErrorOf(r, space);
  EXPECT_EQ(ReadBytes(b + "/notes/g.txt"), "g by B");
  EXPECT_EQ(ReadBytes(b + "/prefs/p.json"), "not json by B");
  EXPECT_EQ(StatPath(b + "/deck/x.txt").MTime, T0 + 1000);
  EXPECT_TRUE(fs::exists(b + "/deck/sub/n.txt"));

  TestDir logDir;
  const std::string log = logDir / "calls.log";
  r = v.Sync(b, {}, Faults("fsync:0::" + b + "/.navo/sync*,rename:0::" + b + "/*,unlink:0::" + b + "/*,utime:0::" + b + "/*",
                           log));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  std::vector<std::pair<std::string, std::string>> calls;  // call, path
  std::string logged;
  TryReadBytes(log, logged);  // none when the run had nothing to do
  std::istringstream lines(logged);
  for (std::string line; std::getline(lines, line);) {
    const size_t first = line.find(' '), second = line.find(' ', first + 1), third = line.find(' ', second + 1);
    calls.emplace_back(line.substr(0, first), line.substr(third + 1));
  }
  for (const std::string& space : spaces) {
    SCOPED_TRACE(space);
    const std::string root = b + "/" + space + "/";
    size_t change = 0;
    while (change < calls.size() && (calls[change].first == "fsync" || !calls[change].second.starts_with(root)))
      ++change;
    ASSERT_LT(change, calls.size()) << "the pull changed something in " << root;
    auto flushedBefore = [&](const std::string& path) {
      for (size_t k = 0; k < change; ++k)
        if (calls[k].first == "fsync" && calls[k].second == path) return true;
      return false;
    };
    // The copies of this pull, in the one folder of the space that holds any (the failed
    // pulls left theirs empty).
    std::string folder;
    std::vector<std::string> copies;
    for (const std::string& f : PullFolders(b, space))
      for (const auto& e : fs::recursive_directory_iterator(f))
        if (e.is_regular_file()) {
          EXPECT_TRUE(folder.empty() || folder == f) << f;
          folder = f;
          copies.push_back(e.path().string());
        }
    ASSERT_EQ(copies.size(), space == "deck" ? 2u : 1u);
    int tmpFlushes = 0;
    for (size_t k = 0; k < change; ++k)
      if (calls[k].first == "fsync" && calls[k].second.starts_with(folder + "/keep-") &&
          calls[k].second.ends_with(".navo-tmp"))
        ++tmpFlushes;
    EXPECT_GE(tmpFlushes, static_cast<int>(copies.size())) << "each copy's data";
    for (const std::string& copy : copies)
      for (std::string dir = ParentDir(copy); dir.size() >= ConflictsOf(b).size(); dir = ParentDir(dir))
        EXPECT_TRUE(flushedBefore(dir)) << dir;
  }
  EXPECT_EQ(ReadBytes(b + "/notes/g.txt"), "g by A");
  EXPECT_EQ(ReadBytes(b + "/prefs/p.json"), R"({"p":2})");
  EXPECT_FALSE(fs::exists(b + "/deck/sub/n.txt"));
}

// Two pulls that name their folders with one millisecond (a clock set back, or two pulls
// within it): the second finds the first one's folder and takes a free name beside it, so
// the older copy stays.
TEST_F(PullKeepE2E, AConflictsFolderNameAlreadyTakenNeverLosesItsCopies) {
  SyncVault v;
  const std::string a = v.Copy("a"), b = v.Copy("b");
  const std::string clock = "NAVO_TEST_CONFLICTS_MS=1700000009999";
  PutFile(a, "notes/g.txt", "g", T0);
  ASSERT_EQ(v.Sync(a).code, 0);
  ASSERT_EQ(v.Sync(b).code, 0);
  for (int round = 1; round <= 3; ++round) {
    const std::string n = std::to_string(round);
    PutFile(a, "notes/g.txt", "g" + n + " by A", T0 + 2000 * round + 1000);
    ASSERT_EQ(v.Sync(a).code, 0);
    PutFile(b, "notes/g.txt", "g" + n + " by B", T0 + 2000 * round);
    const NavoRun r = v.Sync(b, {}, {clock});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(ReadBytes(b + "/notes/g.txt"), "g" + n + " by A");
  }
  const std::string stem = ConflictsOf(b) + "/notes-1700000009999";
  EXPECT_EQ(Kept(b, "notes", "g.txt"), (std::map<std::string, std::string>{{stem + "/g.txt", "g1 by B"},
                                                                           {stem + "-2/g.txt", "g2 by B"},
                                                                           {stem + "-3/g.txt", "g3 by B"}}));
}

// A pull that fails on one file each time (its rename refused, as a file held open on
// Windows is) and is tried again, by sync and by a merging push, keeps each losing version
// once: the local one that the remote version replaces and the remote one that the local
// version beats. A copy removed by hand is made again while its version still loses.
TEST_F(PullKeepE2E, AVersionKeptAlreadyIsNotKeptAgain) {
  SyncVault v;
  const std::string a = v.Copy("a"), b = v.Copy("b");
  PutFile(a, "notes/g.txt", "g", T0);
  PutFile(a, "notes/h.txt", "h", T0);
  ASSERT_EQ(v.Sync(a).code, 0);
  ASSERT_EQ(v.Sync(b).code, 0);
  PutFile(a, "notes/g.txt", "g by A", T0 + 2000);
  PutFile(a, "notes/h.txt", "h by A", T0 + 1000);
  ASSERT_EQ(v.Sync(a).code, 0);
  PutFile(b, "notes/g.txt", "g by B", T0 + 1000);
  PutFile(b, "notes/h.txt", "h by B", T0 + 2000);

  const auto refused = Faults("rename:1+:EACCES:" + b + "/notes/g.txt*");
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--push"}, {}, {"--pull"}}) {
    const NavoRun r = v.Sync(b, args, refused);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("write " + b + "/notes/g.txt: "), std::string::npos) << r.out;
    EXPECT_EQ(ReadBytes(b + "/notes/g.txt"), "g by B");
  }
  const auto g = Kept(b, "notes", "g.txt"), h = Kept(b, "notes", "h.txt");
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g.begin()->second, "g by B");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h.begin()->second, "h by A");
  EXPECT_EQ(PullFolders(b, "notes").size(), 1u);

  fs::remove(g.begin()->first);
  NavoRun r = v.Sync(b, {"--pull"}, refused);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(Kept(b, "notes", "h.txt"), h);
  const auto again = Kept(b, "notes", "g.txt");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again.begin()->second, "g by B");

  r = v.Sync(b);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(ReadBytes(b + "/notes/g.txt"), "g by A");
  EXPECT_EQ(ReadBytes(b + "/notes/h.txt"), "h by B");
  EXPECT_EQ(Kept(b, "notes", "g.txt"), again);
  EXPECT_EQ(Kept(b, "notes", "h.txt"), h);
  EXPECT_EQ(PullFolders(b, "notes").size(), 2u);
}

}  // namespace
