// Space sync converges: three copies of one vault (app folders set up as a publisher sets
// them up, with "navo admin vault-add") take a few hundred random steps (files created,
// edited, deleted and renamed, renamed between spellings of one name, one file edited on
// two copies, now and then with one size and one time on both, "navo sync" in random order
// and mode, now and then two at once, some killed with SIGKILL at a random file operation,
// pulls killed at a random moment of their changes with another copy then deleting files
// the killed pull wrote, pulls whose record meets a full disk, a second spelling of a file,
// a FIFO or a link where a file was, each while its copy syncs, and the hub set back to an
// older head as a restore from a backup does), then sync until a whole round finds nothing
// to do. Paths are compared as a Windows copy sees them, whatever their case. That happens a
// few times over the run; each time, afterwards:
//   - every copy holds the same files, with the same contents and times;
//   - every file holds a version that some step wrote at that path, with that step's time;
//   - a path whose writes were never concurrent holds its last write (is absent when that
//     was a delete); in the atomic space, when no two writes of the space were concurrent;
//   - outside the atomic space, a last write newer than every other version of its path
//     holds, concurrent or not (the newer side wins, a change wins over a delete);
//   - a version that no later write replaced knowingly and that the copies do not hold lost
//     a conflict: a report names its path ("*" in the atomic space), unless a killed sync
//     may have decided it unseen;
//   - the atomic space's conflict copies hold versions that were written there;
//   - no version comes back that a later one replaced knowingly (its copy held it just before
//     deleting or overwriting it): a deleted file stays deleted unless a copy wrote it again,
//     except where navo could not know (after a killed run that may have committed, or a
//     kill that left the file unsure) or where an atomic space's newer side took it all;
//   - every write the copies do not hold and that no later version replaced knowingly is in
//     some copy's conflicts folder.
// A write is concurrent with a later write of another copy unless a completed push of the
// first copy and then a completed pull of the second lie between them (with no set-back hub
// between the two), or a quiet round. A killed run counts as neither, so the checks never
// ask more than sync can give. A hub set back loses what it held since; a copy that held a
// later revision finds that out when it next meets a head older than its own revision, or
// of its revision with another tree, and then keeps its files and loses nothing. Only a copy
// that next meets a head newer than its own revision cannot tell, and may lose versions
// written before the set-back; then, and only for those, the checks excuse what the lost
// history explains. Files deleted before a set-back may come back with it, and so may what
// a copy from before it held when it met the hub behind it (that copy keeps its files, and
// cannot tell a file deleted in the new history from one the hub lost), and what such a
// copy had deleted since its last sync (it forgets its base, and with it those deletes).
//
// NAVO_SYNC_SEED (first seed, default 1805), NAVO_SYNC_SEEDS (how many, default 1) and
// NAVO_SYNC_STEPS (steps per seed, default 300). A failure names its seed; rerun it alone
// with NAVO_SYNC_SEED=N NAVO_SYNC_SEEDS=1 (NAVO_SYNC_TRACE=1 prints every step). A seed
// replays step for step, except after two syncs at once, whose order the machine decides, so
// a failing seed also leaves its steps in convergence-seed-N.log in the working folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fault_run.h"
#include "nvo_base.h"
#include "nvo_config.h"
#include "nvo_hub.h"
#include "nvo_state.h"
#include "publisher_fixture.h"
#include "run_program.h"
#include "test_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr int kCopies = 3;
// Step S writes its files with the time kT0 + S seconds (+1 ms for the second copy of a
// two-copy edit): every write has its own time, so size and time never repeat by chance,
// except in the equal-time edits, which give two or three copies one size and one time.
constexpr int64_t kT0 = 1'700'000'000'000;

struct SpaceDef {
  std::string name, root;
  bool atomic;
  std::vector<std::string> paths;  // the paths steps pick from: a small set, so they collide
};

const std::vector<SpaceDef>& Spaces() {
  static const std::vector<SpaceDef> spaces = {
      {"notes", "data/notes", false,
       {"a.txt", "b.txt", "c.md", "sub/d.txt", "sub/e.txt", "sub/deep/f.txt", "g h.txt", "x/y/z.txt", "Caps.txt",
        "\xC3\xBC.txt"}},
      {"deck", "data/deck", true, {"main.cfg", "layout/one.txt", "layout/two.txt", "theme.txt", "more/x.bin"}},
  };
  return spaces;
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

std::string Navo() { return faultinject::BuildDir() + "/bin/navo"; }

// One file as found: content and last-write time in ms.
struct FileV {
  std::string content;
  int64_t mtime = 0;
  bool operator==(const FileV&) const = default;
};
using Files = std::map<std::string, FileV>;  // by "/" path inside the space root

int64_t MTimeMs(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

void SetMTimeMs(const std::string& path, int64_t ms) {
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ms / 1000;
  ts[0].tv_nsec = ts[1].tv_nsec = (ms % 1000) * 1000000;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// The regular files below ROOT. Leftover ".navo-tmp" files of killed pulls are not the
// space's (no scan lists them); they are counted in TMPS.
Files ListFiles(const std::string& root, int* tmps = nullptr) {
  Files out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    const std::string rel = fs::relative(it->path(), root).string();
    if (rel.ends_with(".navo-tmp")) {
      if (tmps) ++*tmps;
      continue;
    }
    out[rel] = FileV{ReadBytes(it->path().string()), MTimeMs(it->path().string())};
  }
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// FILES by lowered path, as a Windows copy names them (the copies hold no two spellings of
// one name when the checks run).
Files Lowered(const Files& files) {
  Files out;
  for (const auto& [path, f] : files) out[Lower(path)] = f;
  return out;
}

// One write of a path: a content with its time, or a delete.
struct Version {
  int step = 0, copy = 0;
  bool present = false;
  FileV file;
  // A delete of a file the copy's base did not hold: the scan cannot tell it from a file
  // never made, so a pull may bring the hub's version back without a conflict.
  bool silent = false;
  // What the copy held at the path just before (none: no file): the version this one
  // replaced knowingly.
  std::optional<FileV> prev;
};

// One navo sync run and what it completed, per space.
struct SyncRun {
  int step = 0, copy = 0;
  bool killed = false;
  std::string mode;  // "", "--pull" or "--push"
  std::vector<bool> pulled, pushed;
  std::vector<std::set<std::string>> changed;  // of a killed run: the paths it left changed, per space
};

class Convergence {
public:
  Convergence(Publisher& p, int seed, int steps) : p_(p), seed_(seed), steps_(steps), rng_(seed) {}

  // Whether a check of this seed failed (the test's earlier seeds do not count).
  bool Failed() const {
    const ::testing::TestResult* r = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int k = parts_before_; k < r->total_part_count(); ++k)
      if (r->GetTestPartResult(k).failed()) return true;
    return false;
  }

  void Run() {
    MakeCopies();
    if (Failed()) return;
    // Now and then, and at the end, every copy syncs until quiet and the checks run: a path
    // written by one copy only since the last of these must then hold that write.
    int next = 10 + Pick(70);
    for (int k = 1; k <= steps_; ++k) {
      ++step_;
      RandomStep();
      if (Failed()) return;
      if (k == next || k == steps_) {
        SyncUntilQuiet();
        if (Failed()) return;
        Check();
        ++checks_;
        if (Failed()) return;
        next = k + 10 + Pick(70);
      }
    }
  }

  static int Count(const std::map<size_t, std::vector<int>>& m) {
    int n = 0;
    for (const auto& [s, v] : m) n += static_cast<int>(v.size());
    return n;
  }

  std::string Summary() const {
    char line[768];
    std::snprintf(line, sizeof line,
                  "seed %d: %d steps, %d syncs (%d killed), %d checks: %d times a path held its last write, %d "
                  "contested, %d versions lost in reported conflicts (%d found in conflict copies), %d conflict "
                  "entries, %d leftover .navo-tmp files; %d knowingly replaced versions came back (%d where navo "
                  "could not know); the hub set back %d times, %d of them met by a copy behind a newer head",
                  seed_, steps_, static_cast<int>(runs_.size()), killed_, checks_, strict_, contested_, lost_, kept_,
                  conflict_entries_, tmps_, came_back_, excused_, Count(setbacks_), Count(unsafe_));
    return line;
  }

private:
  std::string App(int c) const { return dir_ / ("app" + std::to_string(c)); }
  std::string Root(int c, size_t s) const { return App(c) + "/" + Spaces()[s].root; }

  void MakeCopies() {
    NavoRun vault = p_.Navo({"admin", "vault-add", "conv-" + std::to_string(seed_), "--out", dir_ / "navo.key"});
    ASSERT_EQ(vault.code, 0) << vault.err;
    key_ = LoadKeyFile(dir_.path());
    vault_ = MakeHub(HubBase(p_.hub->Url("")), key_.Token());
    std::string toml = "app = \"jov\"\nchannel = \"beta\"\npubkey = \"" + std::string(128, 'a') + "\"\n";
    for (const SpaceDef& s : Spaces())
      toml += "[[sync]]\nspace = \"" + s.name + "\"\nroot = \"" + s.root + "\"\ninclude = [\"**\"]\n" +
              (s.atomic ? "atomic = true\n" : "");
    for (int c = 0; c < kCopies; ++c) {
      fs::create_directories(App(c));
      std::ofstream(App(c) + "/navo.toml") << toml;
      fs::copy_file(dir_ / "navo.key", App(c) + "/navo.key");
    }
  }

  // ---- steps ----

  void RandomStep() {
    const int kind = Pick(200);
    if (kind < 60) return Sync(Pick(kCopies));
    if (kind < 66) return SyncTwo();
    if (kind < 82) return KilledPull(Pick(kCopies));
    const size_t s = Pick(static_cast<int>(Spaces().size()));
    const int c = Pick(kCopies);
    if (kind < 150) return Write(c, s, RandomPath(s), 0);
    if (kind < 162) return EditOnTwo(s);
    if (kind < 170) return EditAtOneTime(s);
    if (kind < 180) return Delete(c, s);
    if (kind < 188) return Rename(c, s);
    if (kind < 192) return RenameCase(c, s);
    if (kind < 195) return SecondSpelling(c, s);
    if (kind < 198) return OddEntry(c, s);
    SetBack(s);
  }

  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  const std::string& RandomPath(size_t s) { return Spaces()[s].paths[static_cast<size_t>(Pick(static_cast<int>(Spaces()[s].paths.size())))]; }

  // A new content for PATH; SIZE bytes exactly when given.
  std::string NewContent(int c, size_t s, const std::string& path, std::optional<size_t> size = std::nullopt) {
    std::string text = Spaces()[s].name + "/" + path + " by copy " + std::to_string(c) + " at step " +
                       std::to_string(step_) + " (" + std::to_string(++writes_) + ")\n";
    // Mostly small files; now and then one large enough that its transfer takes a while.
    const size_t n = Pick(20) == 0 ? 200000 + static_cast<size_t>(Pick(100000)) : static_cast<size_t>(Pick(3000));
    for (size_t k = 0; k < n; ++k) text += static_cast<char>(' ' + Pick(95));
    if (size) text.resize(*size, '.');
    return text;
  }

  // The file FULL as it is, or none.
  static std::optional<FileV> Held(const std::string& full) {
    std::string content;
    if (!TryReadBytes(full, content)) return std::nullopt;
    return FileV{content, MTimeMs(full)};
  }

  // Whether the base file of copy C's space S lists PATH, in any case (EXACT: as written).
  bool InBase(int c, size_t s, const std::string& path, bool exact = false) const {
    std::string text;
    if (!TryReadBytes(App(c) + "/.navo/sync/" + Spaces()[s].name + ".tree", text)) return false;
    if (exact) return text.find("\t" + path + "\n") != std::string::npos;
    const std::string tail = "\t" + Lower(path) + "\n";
    return Lower(text).find(tail) != std::string::npos;
  }

  // Versions are kept by lowered path: two spellings of one name are one file.
  void Record(size_t s, const std::string& path, int c, bool present, const FileV& f, const std::optional<FileV>& prev) {
    Trace("step " + std::to_string(step_) + ": copy " + std::to_string(c) + (present ? " writes " : " deletes ") +
          Spaces()[s].name + "/" + path + (present ? " (time " + std::to_string(f.mtime) + ")" : ""));
    history_[{s, Lower(path)}].push_back(Version{step_, c, present, f, !present && !InBase(c, s, path), prev});
  }

  // The spelling copy C holds of PATH in space S, or PATH: a user on Windows who writes a
  // name writes the file of any spelling of it.
  std::string Spelled(int c, size_t s, const std::string& path) {
    for (const auto& [p, f] : ListFiles(Root(c, s)))
      if (Lower(p) == Lower(path)) return p;
    return path;
  }

  // Creates or edits PATH on copy C; EXTRA_MS sets the time apart from another write of this step.
  void Write(int c, size_t s, const std::string& name, int extra_ms) {
    const std::string path = Spelled(c, s, name);
    const std::string full = Root(c, s) + "/" + path;
    const std::optional<FileV> prev = Held(full);
    fs::create_directories(fs::path(full).parent_path());
    FileV f{NewContent(c, s, path), kT0 + int64_t{step_} * 1000 + extra_ms};
    std::ofstream(full, std::ios::binary | std::ios::trunc) << f.content;
    SetMTimeMs(full, f.mtime);
    Record(s, path, c, true, f, prev);
  }

  void EditOnTwo(size_t s) {
    const int a = Pick(kCopies);
    const int b = (a + 1 + Pick(kCopies - 1)) % kCopies;
    const std::string path = RandomPath(s);
    Write(a, s, path, 0);
    Write(b, s, path, 1);
  }

  // Two or three copies write one path with contents of one size and one time to the
  // millisecond (a tool that restores times, an archive, a file system of 2-second times):
  // size and time then tell nothing, and every version must still be pushed or kept.
  void EditAtOneTime(size_t s) {
    const std::string path = RandomPath(s);
    const size_t size = 60 + static_cast<size_t>(Pick(2000));
    const int64_t mtime = kT0 + int64_t{step_} * 1000 + 500;
    const int n = 2 + Pick(kCopies - 1);
    const int first = Pick(kCopies);
    for (int k = 0; k < n; ++k) {
      const int c = (first + k) % kCopies;
      const std::string full = Root(c, s) + "/" + Spelled(c, s, path);
      const std::optional<FileV> prev = Held(full);
      fs::create_directories(fs::path(full).parent_path());
      FileV f{NewContent(c, s, path, size), mtime};
      std::ofstream(full, std::ios::binary | std::ios::trunc) << f.content;
      SetMTimeMs(full, f.mtime);
      Record(s, path, c, true, f, prev);
    }
  }

  // A random file that copy C holds in space S, or "" when it holds none.
  std::string PresentPath(int c, size_t s) {
    Files here = ListFiles(Root(c, s));
    if (here.empty()) return "";
    auto it = here.begin();
    std::advance(it, Pick(static_cast<int>(here.size())));
    return it->first;
  }

  // Whether copy C holds, in space S, a file at another spelling of PATH.
  bool OtherSpelling(int c, size_t s, const std::string& path) {
    for (const auto& [p, f] : ListFiles(Root(c, s)))
      if (p != path && Lower(p) == Lower(path)) return true;
    return false;
  }

  // The spelling of PATH with the case of the first letter of its file name turned.
  static std::string TurnCase(const std::string& path) {
    std::string out = path;
    const size_t at = out.rfind('/') == std::string::npos ? 0 : out.rfind('/') + 1;
    char& ch = out[at];
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    else if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
  }

  // A file renamed to another spelling of its name, as a user on Windows does.
  void RenameCase(int c, size_t s) {
    const std::string from = PresentPath(c, s);
    const std::string to = TurnCase(from);
    if (from.empty() || to == from || OtherSpelling(c, s, from)) return Write(c, s, RandomPath(s), 0);
    const std::string src = Root(c, s) + "/" + from, dst = Root(c, s) + "/" + to;
    FileV f{ReadBytes(src), MTimeMs(src)};
    ASSERT_EQ(rename(src.c_str(), dst.c_str()), 0);
    Trace("step " + std::to_string(step_) + ": copy " + std::to_string(c) + " renames " + Spaces()[s].name + "/" +
          from + " to " + to);
    Record(s, from, c, false, {}, f);
    Record(s, to, c, true, f, f);
  }

  // A second spelling of a file the copy's base knows (this system can hold both; a Windows
  // copy one): the scan hides it, and copy C syncs around it without a failure and without
  // touching it. Afterwards the user removes it; if the sync left it the only spelling (the
  // file it doubled went), it is a file of the space like any other.
  void SecondSpelling(int c, size_t s) {
    const std::string path = PresentPath(c, s);
    std::string twin = path;
    const size_t at = twin.rfind('/') == std::string::npos ? 0 : twin.rfind('/') + 1;
    for (size_t k = at; k < twin.size(); ++k)
      if (twin[k] >= 'a' && twin[k] <= 'z') twin[k] = static_cast<char>(twin[k] - 'a' + 'A');
    // Only while its base stays as it is: a pull that takes the path from the base (another
    // copy deleted or renamed it, or the hub was set back) leaves neither spelling the known
    // one, and the sync may then take either.
    if (path.empty() || twin == path || !InBase(c, s, path, true) || OtherSpelling(c, s, path) || !HoldsHead(c, s))
      return Sync(c);
    const std::string full = Root(c, s) + "/" + twin;
    const FileV f{NewContent(c, s, twin), kT0 + int64_t{step_} * 1000};
    std::ofstream(full, std::ios::binary | std::ios::trunc) << f.content;
    SetMTimeMs(full, f.mtime);
    Trace("step " + std::to_string(step_) + ": copy " + std::to_string(c) + " writes a second spelling " +
          Spaces()[s].name + "/" + twin);
    RunSync(c, "", "");
    if (Failed()) return;
    bool doubled = false;
    for (const auto& [p, held] : ListFiles(Root(c, s))) doubled = doubled || (p != twin && Lower(p) == Lower(twin));
    if (!doubled) {
      // The sync took it as the space's file (and may have pushed it already).
      Record(s, twin, c, true, f, std::nullopt);
      return;
    }
    const std::optional<FileV> now = Held(full);
    ASSERT_TRUE(now && *now == f) << "the hidden second spelling " << twin << " of copy " << c << " was changed";
    ASSERT_EQ(unlink(full.c_str()), 0);
  }

  // Whether copy C's revision of space S is the hub's head (so its next pull finds it current).
  bool HoldsHead(int c, size_t s) const {
    TJson head;
    if (!Heads().find(FullName(s), head) || !head.is_object() || head.at("rev").get_int64() != StoredRev(c, s))
      return false;
    // After a set-back the same number may stand for another tree.
    auto it = exposed_.find(s);
    return it == exposed_.end() || !it->second.count(c);
  }

  // A FIFO or a symbolic link (to a file outside the space) takes the place of a file while
  // copy C, which holds the hub's head, syncs: the push takes the path for no deletion.
  // Afterwards the user puts a new file there or leaves it deleted. (Where the hub moved on
  // meanwhile, the base takes the other copy's version of the path, which this copy never
  // held; removing the entry then deletes that version, as the user asked.)
  void OddEntry(int c, size_t s) {
    const std::string path = PresentPath(c, s);
    if (path.empty() || !InBase(c, s, path, true) || !HoldsHead(c, s)) return Sync(c);
    const std::string full = Root(c, s) + "/" + path;
    const std::optional<FileV> prev = Held(full);
    ASSERT_EQ(unlink(full.c_str()), 0);
    const bool fifo = Pick(2) == 0;
    const std::string outside = dir_ / "outside.txt";
    if (!fs::exists(outside)) std::ofstream(outside) << "a file outside every space\n";
    if (fifo) ASSERT_EQ(mkfifo(full.c_str(), 0644), 0);
    else ASSERT_EQ(symlink(outside.c_str(), full.c_str()), 0);
    Trace("step " + std::to_string(step_) + ": copy " + std::to_string(c) + " puts a " + (fifo ? "FIFO" : "link") +
          " at " + Spaces()[s].name + "/" + path);
    RunSync(c, "", "");
    if (Failed()) return;
    ASSERT_EQ(ReadBytes(outside), "a file outside every space\n");
    ++step_;
    ASSERT_EQ(unlink(full.c_str()), 0) << "the " << (fifo ? "FIFO" : "link") << " at " << path << " is gone";
    if (Pick(2) == 0) return Record(s, path, c, false, {}, prev);
    FileV f{NewContent(c, s, path), kT0 + int64_t{step_} * 1000};
    std::ofstream(full, std::ios::binary | std::ios::trunc) << f.content;
    SetMTimeMs(full, f.mtime);
    Record(s, path, c, true, f, prev);
  }

  void Delete(int c, size_t s) {
    const std::string path = PresentPath(c, s);
    if (path.empty()) return Write(c, s, RandomPath(s), 0);
    const std::optional<FileV> prev = Held(Root(c, s) + "/" + path);
    ASSERT_EQ(unlink((Root(c, s) + "/" + path).c_str()), 0);
    Record(s, path, c, false, {}, prev);
  }

  // Moves a file to a path it does not hold (the move keeps its time, as a user's does).
  void Rename(int c, size_t s) {
    const std::string from = PresentPath(c, s);
    const std::string to = RandomPath(s);
    if (from.empty() || Lower(from) == Lower(to) || Spelled(c, s, to) != to || fs::exists(Root(c, s) + "/" + to))
      return Write(c, s, to, 0);
    const std::string src = Root(c, s) + "/" + from, dst = Root(c, s) + "/" + to;
    FileV f{ReadBytes(src), MTimeMs(src)};
    fs::create_directories(fs::path(dst).parent_path());
    ASSERT_EQ(rename(src.c_str(), dst.c_str()), 0);
    Record(s, from, c, false, {}, f);
    Record(s, to, c, true, f, std::nullopt);
  }

  // A sync of copy C in a random mode, one in five killed at a random file operation inside
  // its app folder.
  void Sync(int c) {
    const int m = Pick(100);
    const std::string mode = m < 70 ? "" : m < 85 ? "--pull" : "--push";
    std::string fault;
    if (Pick(5) == 0) {
      static const char* kCalls[] = {"open", "open", "write", "rename", "rename", "utime", "unlink", "mkdir"};
      static const int kMaxN[] = {40, 40, 40, 12, 12, 12, 8, 4};
      const int k = Pick(8);
      fault = std::string(kCalls[k]) + ":" + std::to_string(1 + Pick(kMaxN[k])) + ":KILL:" + App(c) + "/*";
    }
    RunSync(c, mode, fault);
  }

  // A pull of copy C killed at a random moment of its changes to the spaces (or of its own
  // files), after which another copy deletes some of the files the killed pull left changed
  // and syncs: none of them may come back.
  void KilledPull(int c) {
    static const char* kCalls[] = {"rename", "rename", "utime", "unlink", "write", "write"};
    static const int kMaxN[] = {6, 6, 4, 3, 20, 6};
    const int k = Pick(6);
    // The last kind is a full disk under the pull's record: its marks fail to be written.
    const std::string where = App(c) + (k < 4 ? "/data/*" : k == 4 ? "/.navo/*" : "/.navo/sync/*.pull");
    RunSync(c, "--pull",
            std::string(kCalls[k]) + ":" + std::to_string(1 + Pick(kMaxN[k])) + (k == 5 ? "+:ENOSPC:" : ":KILL:") + where);
    if (Failed() || !runs_.back().killed) return;
    const SyncRun run = runs_.back();
    const int d = (c + 1 + Pick(kCopies - 1)) % kCopies;
    ++step_;
    bool deleted = false;
    for (size_t s = 0; s < Spaces().size(); ++s)
      for (const std::string& path : run.changed[s]) {
        const std::string full = Root(d, s) + "/" + path;
        const std::optional<FileV> prev = Held(full);
        if (Pick(3) == 0 || !prev) continue;
        ASSERT_EQ(unlink(full.c_str()), 0);
        Record(s, path, d, false, {}, prev);
        deleted = true;
      }
    if (!deleted) return;
    ++step_;
    RunSync(d, "", "");
  }

  static ProgramResult StartSync(const std::string& app, const std::string& mode, const std::string& fault) {
    std::vector<std::string> args = {Navo(), "sync", "--dir", app};
    if (!mode.empty()) args.push_back(mode);
    std::vector<std::string> env;
    if (!fault.empty())
      env = {"LD_PRELOAD=" + faultinject::Library(), "NAVO_FAULT=" + fault, "NAVO_FAULT_LOG="};
    return RunProgram(args, env);
  }

  void RunSync(int c, const std::string& mode, const std::string& fault) {
    MeetHeads(c);
    std::vector<Files> before;
    if (!fault.empty())
      for (size_t s = 0; s < Spaces().size(); ++s) before.push_back(ListFiles(Root(c, s)));
    Absorb(c, mode, fault, before, StartSync(App(c), mode, fault));
  }

  // Two copies sync at the same moment: the later commit is refused and merges (both runs
  // count as one step, so neither is taken to have seen the other).
  void SyncTwo() {
    const int a = Pick(kCopies);
    const int b = (a + 1 + Pick(kCopies - 1)) % kCopies;
    MeetHeads(a);
    MeetHeads(b);
    ProgramResult ra;
    std::thread other([&] { ra = StartSync(App(a), "", ""); });
    ProgramResult rb = StartSync(App(b), "", "");
    other.join();
    Absorb(a, "", "", {}, ra);
    if (!Failed()) Absorb(b, "", "", {}, rb);
  }

  // Takes in the outcome R of a sync of copy C; BEFORE holds its spaces before a run under FAULT.
  void Absorb(int c, const std::string& mode, const std::string& fault, const std::vector<Files>& before,
              const ProgramResult& r) {
    const std::string what = "step " + std::to_string(step_) + ": navo sync " + mode + " of copy " +
                             std::to_string(c) + (fault.empty() ? "" : " under " + fault);
    SyncRun run{step_, c, false, mode, std::vector<bool>(Spaces().size()), std::vector<bool>(Spaces().size()), {}};
    // A run cut short: killed, or failed on a full disk; either may have left anything half done.
    const bool full = fault.find(":ENOSPC:") != std::string::npos && r.code != 0;
    if (!fault.empty() && (r.code == 128 + SIGKILL || full)) {
      run.killed = true;
      ++killed_;
      Trace(what + (full ? ": failed on a full disk: " + r.err : ": killed"));
      for (size_t s = 0; s < Spaces().size(); ++s) {
        const Files after = ListFiles(Root(c, s));
        run.changed.emplace_back();
        for (const auto& [path, f] : after)
          if (!before[s].count(path) || !(before[s].at(path) == f)) run.changed[s].insert(path);
        for (const auto& [path, f] : before[s])
          if (!after.count(path)) run.changed[s].insert(path);
      }
      runs_.push_back(run);
      return;
    }
    last_ = TJson::parse(r.out, false, true);
    Trace(what + ": " + (last_.is_object() ? last_.dump() : r.out + r.err));
    ASSERT_EQ(r.code, 0) << what << "\n" << r.out << r.err;
    for (size_t s = 0; s < Spaces().size(); ++s) exposed_[s].erase(c);
    RememberHeads();
    ASSERT_TRUE(last_.is_object() && last_.at("ok").get_bool()) << what << "\n" << r.out << r.err;
    TJson spaces = last_.at("spaces");
    const size_t per = mode.empty() ? 2 : 1;
    ASSERT_EQ(spaces.size(), static_cast<int64_t>(per * Spaces().size())) << what << "\n" << r.out;
    for (int64_t k = 0; k < spaces.size(); ++k) {
      TJson rep = spaces.at(k);
      const std::string name = rep.at("space").get_string();
      const std::string action = rep.at("action").get_string();
      const std::string status = rep.at("status").get_string();
      size_t s = 0;
      while (s < Spaces().size() && "jov." + Spaces()[s].name != name) ++s;
      ASSERT_LT(s, Spaces().size()) << what << ": unknown space " << name;
      if (action == "pull") {
        run.pulled[s] = status == "current" || status == "pulled" || status == "empty";
        NoteConflicts(s, rep);
      } else {
        run.pushed[s] = status == "current" || status == "pushed";
        // A push refused because the space moved on pulls before it commits: that pull counts.
        TJson merged;
        if (rep.find("merged", merged)) {
          NoteConflicts(s, merged);
          const std::string ms = merged.at("status").get_string();
          run.pulled[s] = run.pulled[s] || ms == "pulled" || ms == "current";
        }
      }
      ASSERT_TRUE(action == "pull" ? run.pulled[s] : run.pushed[s]) << what << "\n" << r.out;
    }
    runs_.push_back(run);
  }

  void NoteConflicts(size_t s, const TJson& pullReport) {
    TJson list;
    if (!pullReport.find("conflicts", list)) return;
    if (Spaces()[s].atomic && list.size() > 0) atomic_conflicts_[s].push_back(step_);
    for (int64_t k = 0; k < list.size(); ++k) {
      conflicts_[s].insert(Lower(list.at(k).at("path").get_string()));
      ++conflict_entries_;
    }
  }

  // Every copy syncs in turn until one whole round reports nothing but "current" (or "empty").
  void SyncUntilQuiet() {
    for (int round = 0; round < 6; ++round) {
      bool quiet = true;
      for (int c = 0; c < kCopies; ++c) {
        ++step_;
        RunSync(c, "", "");
        if (Failed()) return;
        TJson spaces = last_.at("spaces");
        // "empty": a space that no copy has pushed yet and none has files for.
        for (int64_t k = 0; k < spaces.size(); ++k) {
          const std::string status = spaces.at(k).at("status").get_string();
          if (status != "current" && status != "empty") quiet = false;
        }
      }
      if (quiet) {
        barriers_.push_back(step_);
        return;
      }
    }
    FAIL() << "the copies still had work after six rounds of syncs:\n" << last_.dump(2);
  }

  // ---- a hub set back ----

  std::string FullName(size_t s) const { return "jov." + Spaces()[s].name; }

  // The hub's heads as a copy's hello gets them: {"jov.notes": {"rev", "tree"}, ...}.
  TJson Heads() const {
    TJson hello = TJson::object();
    hello.set_item("client", "c0000000000000001");
    hello.set_item("app", "jov");
    return vault_.Post("/vault/hello", hello).at("heads");
  }

  // Keeps every head the hub has shown after a completed sync, to set the hub back to.
  void RememberHeads() {
    TJson heads = Heads();
    for (size_t s = 0; s < Spaces().size(); ++s) {
      TJson head;
      if (!heads.find(FullName(s), head) || !head.is_object()) continue;
      std::vector<TJson>& seen = heads_[s];
      if (seen.empty() || seen.back().at("rev").get_int64() != head.at("rev").get_int64() ||
          seen.back().at("tree").get_string() != head.at("tree").get_string())
        seen.push_back(head);
    }
  }

  // The revision copy C last agreed with, as its state names the space (by its own name).
  int64_t StoredRev(int c, size_t s) const { return LoadState(App(c)).RevOf(Spaces()[s].name); }

  // The hub loses every revision of space S after an older head it had, as a restore from a
  // backup does; the copies that hold a later revision have to find that out.
  void SetBack(size_t s) {
    std::vector<TJson>& seen = heads_[s];
    if (seen.size() < 2) return Sync(Pick(kCopies));
    const size_t at = static_cast<size_t>(Pick(static_cast<int>(seen.size()) - 1));
    const TJson head = seen[at];
    // What came after it is gone from the hub: a later set-back restores from this history.
    seen.resize(at + 1);
    TJson set = TJson::object();
    set.set_item("vault", key_.Vault);
    set.set_item("space", FullName(s));
    set.set_item("head", head);
    MakeHub(p_.hub->Url(""), "").Post("/test/space-head", set);
    const int64_t rev = head.at("rev").get_int64();
    Trace("step " + std::to_string(step_) + ": the hub sets " + FullName(s) + " back to rev " + std::to_string(rev));
    setbacks_[s].push_back(step_);
    for (int c = 0; c < kCopies; ++c)
      if (StoredRev(c, s) > rev) exposed_[s].insert(c);
  }

  // Copy C is about to sync: where it holds a revision from before a set-back and the hub's
  // head has already passed that revision again, it cannot tell the new history from its own.
  void MeetHeads(int c) {
    for (size_t s = 0; s < Spaces().size(); ++s) {
      if (!exposed_[s].count(c)) continue;
      TJson heads = Heads(), head;
      if (!heads.find(FullName(s), head) || !head.is_object()) continue;
      if (head.at("rev").get_int64() <= StoredRev(c, s)) {
        // It finds the hub behind it and keeps every file it holds, those that other copies
        // deleted or replaced in the new history included: it cannot tell those from what
        // the hub lost.
        Trace("step " + std::to_string(step_) + ": copy " + std::to_string(c) + " meets the hub behind its revision of " +
              FullName(s) + " after the hub was set back");
        returns_[s].push_back({step_, c, Lowered(ListFiles(Root(c, s)))});
        continue;
      }
      Trace("step " + std::to_string(step_) + ": copy " + std::to_string(c) + " meets a head newer than its revision "
            "of " + FullName(s) + " after the hub was set back");
      unsafe_[s].push_back(setbacks_[s].back());
      exposed_[s].erase(c);
    }
  }

  // Whether the hub of space S was set back after step T (files deleted before it may come back).
  bool SetBackSince(size_t s, int t) const {
    auto it = setbacks_.find(s);
    return it != setbacks_.end() && std::any_of(it->second.begin(), it->second.end(), [&](int q) { return q > t; });
  }

  // Whether a write of space S at step T may have been lost with the hub's history: a copy
  // met a newer head after a set-back that came later than T.
  bool LostHistorySince(size_t s, int t) const {
    auto it = unsafe_.find(s);
    return it != unsafe_.end() && std::any_of(it->second.begin(), it->second.end(), [&](int q) { return q > t; });
  }

  // Whether a copy that held FILE at PATH of space S from before a set-back met the hub
  // behind it after step T, and so may have brought FILE back.
  bool ReturnedSince(size_t s, const std::string& path, int t, const FileV& file) const {
    auto it = returns_.find(s);
    if (it == returns_.end()) return false;
    for (const Return& r : it->second) {
      auto f = r.held.find(path);
      if (r.step > t && f != r.held.end() && f->second == file) return true;
    }
    return false;
  }

  // Whether copy C met the hub behind it after step T: it forgot its base, so what it had
  // deleted since its last sync reads as a file it never had, and the hub's version returns.
  bool ResetSince(size_t s, int c, int t) const {
    auto it = returns_.find(s);
    return it != returns_.end() &&
           std::any_of(it->second.begin(), it->second.end(), [&](const Return& r) { return r.copy == c && r.step > t; });
  }

  // ---- checks ----

  // A rename to another spelling writes no content of its own: the version it renamed is
  // judged in its own right, and sync may take it as no change at all.
  static bool Respelled(const Version& v) { return v.present && v.prev && *v.prev == v.file; }

  // Whether the write of copy A at step T1 reached copy B before step T2: a completed push
  // of A, then a completed pull of B, both between the two; or a quiet round between them.
  bool Reached(size_t s, int a, int t1, int b, int t2) const {
    for (int q : barriers_)
      if (q > t1 && q < t2) return true;
    for (const SyncRun& push : runs_) {
      if (push.copy != a || push.step <= t1 || push.step >= t2 || !push.pushed[s]) continue;
      for (const SyncRun& pull : runs_)
        if (pull.copy == b && pull.step > push.step && pull.step < t2 && pull.pulled[s] &&
            !SetBackBetween(s, push.step, pull.step))
          return true;
    }
    return false;
  }

  bool SetBackBetween(size_t s, int from, int to) const {
    auto it = setbacks_.find(s);
    return it != setbacks_.end() &&
           std::any_of(it->second.begin(), it->second.end(), [&](int q) { return q > from && q < to; });
  }

  // What another copy did that can compete with a write: its own writes of the path (in an
  // atomic space, of any path of the space) and its killed syncs that left the path changed
  // (a pull cut short, with some remote files written and the base not yet moved on).
  std::vector<int> Acts(size_t s, const std::string& path, int copy) const {
    std::vector<int> steps;
    for (const auto& [key, vs] : history_)
      if (key.first == s && (Spaces()[s].atomic || key.second == path))
        for (const Version& v : vs)
          if (v.copy == copy) steps.push_back(v.step);
    for (const SyncRun& r : runs_)
      if (r.killed && r.copy == copy && (Spaces()[s].atomic ? !r.changed[s].empty() : Changed(r, s, path)))
        steps.push_back(r.step);
    return steps;
  }

  // The earliest step of an act of another copy that is concurrent with LAST, the last write
  // of PATH, or -1 when LAST is ordered after (and, in an atomic space, also before) every
  // act of the other copies: then nothing can contest it and the path must end on it.
  int ContestedSince(size_t s, const std::string& path, const Version& last) const {
    int since = -1;
    auto note = [&](int step) { since = since < 0 ? step : std::min(since, step); };
    for (int a = 0; a < kCopies; ++a) {
      if (a == last.copy) continue;
      int before = -1, after = -1;
      for (int step : Acts(s, path, a)) {
        if (step <= last.step) before = std::max(before, step);
        else if (after < 0 || step < after) after = step;
      }
      if (before >= 0 && !Reached(s, a, before, last.copy, last.step)) note(before);
      if (Spaces()[s].atomic && after >= 0 && !Reached(s, last.copy, last.step, a, after)) note(last.step);
    }
    return since;
  }

  // Whether killed run R left PATH (lowered) of space S changed.
  static bool Changed(const SyncRun& r, size_t s, const std::string& path) {
    return std::any_of(r.changed[s].begin(), r.changed[s].end(), [&](const std::string& p) { return Lower(p) == path; });
  }

  bool KilledSince(int step) const {
    for (const SyncRun& r : runs_)
      if (r.killed && r.step >= step) return true;
    return false;
  }

  void Check() {
    const auto kept = ConflictCopies();
    std::vector<std::vector<Files>> held(kCopies);
    for (int c = 0; c < kCopies; ++c)
      for (size_t s = 0; s < Spaces().size(); ++s) held[c].push_back(ListFiles(Root(c, s), &tmps_));
    for (int c = 1; c < kCopies; ++c)
      for (size_t s = 0; s < Spaces().size(); ++s) {
        EXPECT_EQ(Describe(held[c][s]), Describe(held[0][s]))
            << "copy " << c << " and copy 0 differ in space " << Spaces()[s].name;
      }

    for (size_t s = 0; s < Spaces().size(); ++s) {
      const SpaceDef& sp = Spaces()[s];
      const Files final = Lowered(held[0][s]);
      for (const auto& [path, f] : final) {
        bool written = false;
        auto h = history_.find({s, path});
        if (h != history_.end())
          for (const Version& v : h->second) written = written || (v.present && v.file == f);
        EXPECT_TRUE(written) << sp.name << "/" << path << " holds a version no step wrote there (time " << f.mtime
                             << "):\n" << f.content.substr(0, 120);
      }
      for (const auto& [key, vs] : history_) {
        if (key.first != s) continue;
        const std::string& path = key.second;
        const Version& last = vs.back();
        auto got = final.find(path);
        const bool ends_last = last.present ? got != final.end() && got->second == last.file : got == final.end();
        const int since = ContestedSince(s, path, last);
        // Outside an atomic space the newer side wins every conflict, and a change wins over a
        // delete: a last write newer than every other version of its path ends on top.
        bool newest = !sp.atomic && last.present;
        for (size_t k = 0; k + 1 < vs.size(); ++k)
          newest = newest && (!vs[k].present || vs[k].file.mtime < last.file.mtime);
        // A hub set back after the last write may hand back what it replaced (a delete
        // undone, an older but newer-timed version winning against a base that is gone).
        if (last.silent || SetBackSince(s, last.step) || LostHistorySince(s, last.step) ||
            (!last.present && ResetSince(s, last.copy, last.step)) ||
            (got != final.end() && ReturnedSince(s, path, last.step, got->second))) {
          ++contested_;
          continue;
        }
        if (since < 0 || newest) {
          ++strict_;
          EXPECT_TRUE(ends_last) << sp.name << "/" << path << " did not end on its last write (step " << last.step
                                 << ", copy " << last.copy << (last.present ? "" : ", a delete")
                                 << (since < 0 ? ") though nothing contested it" : ") though it is the newest version")
                                 << "; it holds "
                                 << (got == final.end() ? "nothing" : got->second.content.substr(0, 80));
          continue;
        }
        ++contested_;
      }
      // A version that no later write replaced knowingly (its own copy's, or another's that
      // had pulled it) and that is not what the copies hold now lost a conflict: some report
      // must say so, unless a killed sync may have decided it unseen.
      for (const auto& [key, vs] : history_) {
        if (key.first != s) continue;
        const std::string& path = key.second;
        auto got = final.find(path);
        for (size_t i = 0; i < vs.size(); ++i) {
          const Version& v = vs[i];
          if (v.silent || Respelled(v)) continue;
          if (v.present ? got != final.end() && got->second == v.file : got == final.end()) continue;
          bool replaced = false;
          // Its own copy's, another's that had pulled it, or one whose copy held it (two syncs
          // at once may have brought it over though they count as one step).
          for (size_t j = i + 1; j < vs.size() && !replaced; ++j)
            replaced = vs[j].copy == v.copy || Reached(s, v.copy, v.step, vs[j].copy, vs[j].step) ||
                       (v.present && vs[j].prev && *vs[j].prev == v.file);
          if (replaced) continue;
          // A delete that a file made without knowledge of the deleted version outlives
          // never met it in any copy's plan: that copy had no such file in its base.
          if (!v.present && !sp.atomic && Unrelated(vs, got->second, v.prev)) {
            ++contested_;
            continue;
          }
          // A hub set back after a delete may hand the file back: a copy that finds the hub
          // behind it keeps what it has and takes what it lacks, with nothing to report.
          if (!v.present && (SetBackSince(s, v.step) || ResetSince(s, v.copy, v.step))) {
            ++contested_;
            continue;
          }
          ++lost_;
          const bool named = conflicts_[s].count(sp.atomic ? "*" : Lower(path)) > 0;
          EXPECT_TRUE(named || KilledSince(v.step) || LostHistorySince(s, v.step))
              << sp.name << "/" << path << ": the " << (v.present ? "write" : "delete") << " of copy " << v.copy
              << " at step " << v.step << " was lost, and no report names a conflict for it";
        }
      }
      if (sp.atomic) CheckConflictCopies(s);
      CheckNothingCameBack(s, final);
      CheckNoEditLost(s, final, kept);
    }
  }

  // Whether copy C had a killed run that may have committed (its push was not ruled out)
  // after step FROM and before step TO: the hub may then hold a version that C's base does
  // not, and C may bring it back as its own change.
  bool KilledPushBetween(int c, int from, int to) const {
    for (const SyncRun& r : runs_)
      if (r.killed && r.copy == c && r.mode != "--pull" && r.step > from && r.step < to) return true;
    return false;
  }

  // Whether copy C, at step T, held PATH as a killed run of C had left it, with no completed
  // pull since: a kill between a file's move into place and the note that it is done leaves
  // navo unable to tell that file from one never written, should C then change it.
  bool UnsureAt(int c, size_t s, const std::string& path, int t) const {
    int killed = -1;
    for (const SyncRun& r : runs_)
      if (r.copy == c && r.step < t && r.killed && Changed(r, s, path)) killed = std::max(killed, r.step);
    if (killed < 0) return false;
    for (const SyncRun& r : runs_)
      if (r.copy == c && r.step > killed && r.step < t && !r.killed && r.pulled[s]) return false;
    return true;
  }

  // Whether an atomic space had a conflict at step T or later: the winning side then takes
  // every file as it has it, undoing what the other side did since, changed or not.
  bool AtomicConflictSince(size_t s, int t) const {
    auto it = atomic_conflicts_.find(s);
    if (it == atomic_conflicts_.end()) return false;
    for (int step : it->second)
      if (step >= t) return true;
    return false;
  }

  // No version that a later one replaced knowingly (its copy held it just before) comes
  // back: a file deleted by a copy that had it stays deleted unless some copy wrote it
  // again, and an edit made on top of a version is not undone by that version. Except where
  // navo could not know (a killed run that may have committed; a file changed where a kill
  // left it unsure) and where an atomic space's newer side took the whole space.
  void CheckNothingCameBack(size_t s, const Files& final) {
    for (const auto& [key, vs] : history_) {
      if (key.first != s) continue;
      auto got = final.find(key.second);
      if (got == final.end()) continue;
      int last = -1;
      for (size_t i = 0; i < vs.size(); ++i)
        if (vs[i].present && vs[i].file == got->second) last = static_cast<int>(i);
      if (last < 0) continue;
      const Version& v = vs[static_cast<size_t>(last)];
      for (size_t j = static_cast<size_t>(last) + 1; j < vs.size(); ++j) {
        const Version& u = vs[j];
        if (!u.prev || !(*u.prev == v.file)) continue;
        if (KilledPushBetween(v.copy, v.step, u.step) || (u.copy != v.copy && UnsureAt(u.copy, s, key.second, u.step)) ||
            AtomicConflictSince(s, u.step) || SetBackSince(s, u.step) || ReturnedSince(s, key.second, u.step, v.file) ||
            (!u.present && ResetSince(s, u.copy, u.step))) {
          ++excused_;
          continue;
        }
        ++came_back_;
        ADD_FAILURE() << Spaces()[s].name << "/" << key.second << " holds again the write of copy " << v.copy
                      << " at step " << v.step << ", which copy " << u.copy << " " << (u.present ? "replaced" : "deleted")
                      << " at step " << u.step << " holding it";
        break;
      }
    }
  }

  // Every write that the copies do not hold and that no later version replaced knowingly
  // lost a conflict: some copy keeps it in its conflicts folder.
  void CheckNoEditLost(size_t s, const Files& final, const std::map<std::pair<size_t, std::string>, std::set<std::string>>& kept) {
    for (const auto& [key, vs] : history_) {
      if (key.first != s) continue;
      auto got = final.find(key.second);
      for (size_t i = 0; i < vs.size(); ++i) {
        const Version& v = vs[i];
        if (!v.present || (got != final.end() && got->second == v.file)) continue;
        if (Respelled(v)) continue;
        bool replaced = false;
        for (size_t j = i + 1; j < vs.size() && !replaced; ++j) replaced = vs[j].prev && *vs[j].prev == v.file;
        if (replaced) continue;
        auto k = kept.find(key);
        if (k != kept.end() && k->second.count(v.file.content)) {
          ++kept_;
          continue;
        }
        if (LostHistorySince(s, v.step)) {
          ++excused_;
          continue;
        }
        ADD_FAILURE() << Spaces()[s].name << "/" << key.second << ": the write of copy " << v.copy << " at step "
                      << v.step << " is gone, with no conflict copy";
      }
    }
  }

  // The contents every copy keeps in its conflicts folders, by space and path.
  std::map<std::pair<size_t, std::string>, std::set<std::string>> ConflictCopies() const {
    std::map<std::pair<size_t, std::string>, std::set<std::string>> out;
    for (int c = 0; c < kCopies; ++c) {
      const std::string dir = App(c) + "/.navo/sync/conflicts";
      if (!fs::exists(dir)) continue;
      for (const auto& folder : fs::directory_iterator(dir))
        for (size_t s = 0; s < Spaces().size(); ++s)
          if (folder.path().filename().string().starts_with(Spaces()[s].name + "-"))
            for (const auto& [path, f] : ListFiles(folder.path().string())) out[{s, Lower(path)}].insert(f.content);
    }
    return out;
  }

  // Whether the last version of VS holding HELD descends, through what each write's copy
  // held before it, from none of the versions that a delete replacing FROM replaced, nor from
  // FROM itself: the two never shared a file.
  static bool Unrelated(const std::vector<Version>& vs, const FileV& held, const std::optional<FileV>& from) {
    if (!from) return false;
    std::optional<FileV> at = held;
    // Walks back the chain of what each write replaced, newest first; a chain without end
    // (a version that reappears) stops after as many links as versions.
    for (size_t links = 0; at && links <= vs.size(); ++links) {
      if (*at == *from) return false;
      const Version* w = nullptr;
      for (const Version& x : vs)
        if (x.present && x.file == *at) w = &x;
      if (w == nullptr) return false;
      at = w->prev;
    }
    return true;
  }

  // Files the atomic space set aside on a lost conflict hold versions written there.
  void CheckConflictCopies(size_t s) {
    const SpaceDef& sp = Spaces()[s];
    for (int c = 0; c < kCopies; ++c) {
      const std::string dir = App(c) + "/.navo/sync/conflicts";
      if (!fs::exists(dir)) continue;
      for (const auto& folder : fs::directory_iterator(dir)) {
        const std::string name = folder.path().filename().string();
        if (!name.starts_with(sp.name + "-")) continue;
        for (const auto& [path, f] : ListFiles(folder.path().string())) {
          bool written = false;
          auto h = history_.find({s, Lower(path)});
          if (h != history_.end())
            for (const Version& v : h->second) written = written || (v.present && v.file.content == f.content);
          EXPECT_TRUE(written) << "conflict copy " << name << "/" << path << " of copy " << c
                               << " holds content never written there";
        }
      }
    }
  }

  // A short listing of FILES for comparisons: path, time, size and the content's first line.
  static std::string Describe(const Files& files) {
    std::string out;
    for (const auto& [path, f] : files)
      out += path + " " + std::to_string(f.mtime) + " " + std::to_string(f.content.size()) + " " +
             f.content.substr(0, f.content.find('\n')) + "\n";
    return out;
  }

  // Every step is kept, and written out when the seed fails (two syncs at once may not replay
  // alike); NAVO_SYNC_TRACE=1 prints them as they happen.
  void Trace(const std::string& line) {
    static const bool on = EnvInt("NAVO_SYNC_TRACE", 0) != 0;
    if (on) std::printf("%s\n", line.c_str());
    trace_ += line + "\n";
  }

public:
  // Writes the steps to FILE in the working folder; returns its path.
  std::string SaveTrace() const {
    const std::string file = fs::absolute("convergence-seed-" + std::to_string(seed_) + ".log").string();
    std::ofstream(file) << trace_;
    return file;
  }

private:
  std::string trace_;

  const int parts_before_ = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  Publisher& p_;
  const int seed_, steps_;
  std::mt19937_64 rng_;
  TestDir dir_;
  TKeyFile key_;
  THub vault_;  // the vault's own routes, as a copy calls them
  std::map<size_t, std::vector<TJson>> heads_;  // heads seen after completed syncs, oldest first
  std::map<size_t, std::vector<int>> setbacks_;  // steps at which the hub was set back
  std::map<size_t, std::set<int>> exposed_;  // copies holding a revision above the set-back head
  std::map<size_t, std::vector<int>> unsafe_;  // set-backs after which a copy met a newer head
  // Copies from before a set-back meeting the hub behind them: the step, and what they held.
  struct Return {
    int step, copy;
    Files held;
  };
  std::map<size_t, std::vector<Return>> returns_;
  int step_ = 0;
  int writes_ = 0;
  std::map<std::pair<size_t, std::string>, std::vector<Version>> history_;
  std::vector<SyncRun> runs_;
  std::vector<int> barriers_;  // steps that ended a quiet round: every copy held the hub's head
  std::map<size_t, std::set<std::string>> conflicts_;
  std::map<size_t, std::vector<int>> atomic_conflicts_;  // steps of runs that reported an atomic conflict
  TJson last_;
  int checks_ = 0, killed_ = 0, strict_ = 0, contested_ = 0, lost_ = 0, conflict_entries_ = 0, tmps_ = 0;
  int came_back_ = 0, excused_ = 0, kept_ = 0;
};

TEST(ConvergenceE2E, ThreeCopiesWithRandomStepsAndKilledSyncsEndEqualWithTheirConflictsReported) {
  // A killed process leaves the page cache as it was, so a file system in memory shows the
  // same states as a disk, faster.
  if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  Publisher p;
  // Until the sync command exists there is nothing to drive.
  NavoRun probe = p.Navo({"sync", "--dir", p.appdata.path()});
  if (probe.err.find("unknown command") != std::string::npos) GTEST_SKIP() << "navo has no sync command yet";

  const int first = EnvInt("NAVO_SYNC_SEED", 1805);
  const int seeds = EnvInt("NAVO_SYNC_SEEDS", 1);
  const int steps = EnvInt("NAVO_SYNC_STEPS", 300);
  // Every seed runs, so one soak names all the failing ones.
  std::vector<int> failed;
  for (int seed = first; seed < first + seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun: NAVO_SYNC_SEED=" + std::to_string(seed) +
                 " NAVO_SYNC_SEEDS=1 NAVO_SYNC_TRACE=1)");
    Convergence run(p, seed, steps);
    run.Run();
    std::printf("%s\n", run.Summary().c_str());
    if (run.Failed()) {
      failed.push_back(seed);
      std::printf("the steps of seed %d are in %s\n", seed, run.SaveTrace().c_str());
    }
    std::fflush(stdout);
  }
  for (int seed : failed) std::printf("failed: seed %d\n", seed);
}

}  // namespace
