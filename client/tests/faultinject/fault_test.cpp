// Failure paths of the file operations, provoked by the fault-injection library.
#include <csignal>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fault_run.h"
#include "nvo_base.h"
#include "test_dir.h"

namespace fs = std::filesystem;

namespace {

faultinject::Result Probe(const std::string& faults, std::vector<std::string> args) {
  args.insert(args.begin(), faultinject::TestProgram("navo-fault-probe"));
  return faultinject::Run(args, faults);
}

void Put(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

bool NoTemporary(const TestDir& d) {
  for (const auto& e : fs::recursive_directory_iterator(d.path()))
    if (e.path().string().find(".navo-tmp") != std::string::npos) return false;
  return true;
}

}  // namespace

TEST(FaultInjection, CountsCallsWithoutFailing) {
  TestDir d;
  std::string p = d / "f";
  auto r = Probe("open:0,write:0,fsync:0,close:0,rename:0:EIO:" + d.path() + "/*", {"write-atomic", p, "data"});
  EXPECT_EQ(r.out, "ok");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.Fired());
  EXPECT_EQ(r.Calls("rename"), 1);
  EXPECT_GE(r.Calls("write"), 1);
  EXPECT_EQ(ReadBytes(p), "data");
  // Only the rule with a pattern is limited to the folder; the others count every call.
  EXPECT_EQ(r.Calls("fsync"), 2);  // the file, then its folder
}

TEST(FaultInjection, KillStopsTheProgramJustBeforeTheCall) {
  TestDir d;
  const std::string p = d / "f";
  Put(p, "old");
  auto r = Probe("rename:1:KILL:" + d.path() + "/*", {"write-atomic", p, "new"});
  EXPECT_EQ(r.exit_code, 128 + SIGKILL);
  EXPECT_TRUE(r.Fired());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadBytes(p), "old");
  EXPECT_FALSE(NoTemporary(d));  // written and flushed, but never renamed nor cleaned up
}

// A cut write writes half of its bytes and says so; a writer that goes on with the rest
// still ends with the whole text.
TEST(FaultInjection, ShortWriteWritesHalf) {
  TestDir d;
  const std::string p = d / "f";
  auto r = Probe("write:1:SHORT:" + d.path() + "/*", {"write-atomic", p, "0123456789"});
  EXPECT_EQ(r.out, "ok");
  EXPECT_TRUE(r.Fired());
  EXPECT_EQ(r.Calls("write"), 2);  // 5 bytes, then the other 5
  EXPECT_EQ(ReadBytes(p), "0123456789");
}

TEST(WriteAtomicFaults, EachFailureIsReportedAndTheOldFileStaysWhole) {
  TestDir d;
  const std::string p = d / "state.toml", tmp = p + ".navo-tmp";
  struct Case {
    std::string faults, message;
  };
  const Case cases[] = {
      {"open:1:EACCES:*.navo-tmp", "write " + tmp + ": Permission denied (13)"},
      {"write:1:ENOSPC:*.navo-tmp", "write " + tmp + ": No space left on device (28)"},
      {"fsync:1:EIO:*.navo-tmp", "write " + tmp + ": Input/output error (5)"},
      {"close:1:EDQUOT:*.navo-tmp", "write " + tmp + ": Disk quota exceeded (122)"},
      {"rename:1:EXDEV", "replace " + p + ": Invalid cross-device link (18)"},
  };
  for (const Case& c : cases) {
    Put(p, "old content");
    auto r = Probe(c.faults, {"write-atomic", p, "new content"});
    EXPECT_EQ(r.exit_code, 1) << c.faults;
    EXPECT_EQ(r.out, c.message);
    EXPECT_EQ(ReadBytes(p), "old content") << c.faults;
    EXPECT_TRUE(NoTemporary(d)) << c.faults;
  }
  // Interrupted calls are repeated, not failures.
  for (const char* faults : {"write:1:EINTR:*.navo-tmp", "fsync:1:EINTR:*.navo-tmp",
                             "close:1:EINTR:*.navo-tmp"}) {
    auto r = Probe(faults, {"write-atomic", p, "after interrupt"});
    EXPECT_TRUE(r.Fired()) << faults;
    EXPECT_EQ(r.out, "ok") << faults;
    EXPECT_EQ(ReadBytes(p), "after interrupt");
  }
  // A failing sync of the folder comes after the rename: the new content is in place, but
  // the caller learns that it may not survive a crash.
  auto r = Probe("fsync:1:EIO:" + d.path(), {"write-atomic", p, "renamed"});
  EXPECT_EQ(r.out, "replace " + p + ": Input/output error (5)");
  EXPECT_EQ(ReadBytes(p), "renamed");
}

// Every step of every call: fail the N-th call, N = 1, 2, ... until the write succeeds.
TEST(WriteAtomicFaults, EveryStepFailsCleanly) {
  TestDir d;
  const std::string p = d / "data.json";
  for (const char* call : {"open", "write", "fsync", "close", "rename"}) {
    for (int n = 1;; ++n) {
      ASSERT_LT(n, 50) << call;
      Put(p, "old");
      auto r = Probe(std::string(call) + ":" + std::to_string(n) + ":EIO:" + d.path() + "/data.json*",
                     {"write-atomic", p, n % 2 ? "x" : "yy"});
      EXPECT_TRUE(NoTemporary(d)) << call << n;
      if (!r.Fired()) {
        EXPECT_EQ(r.out, "ok");
        EXPECT_EQ(ReadBytes(p), n % 2 ? "x" : "yy");
        break;
      }
      EXPECT_EQ(r.exit_code, 1) << call << n;
      EXPECT_TRUE(r.out.starts_with("write ") || r.out.starts_with("replace ")) << r.out;
      // The folder's sync is the one step after which the new content already stands.
      if (!(std::string(call) == "fsync" && n == 2)) {
        EXPECT_EQ(ReadBytes(p), "old") << call << n;
      }
    }
  }
}

TEST(FileFaults, OtherOperations) {
  TestDir d;
  // The failing level is named.
  auto r = Probe("mkdir:2:EACCES", {"force-dirs", d / "a/b/c"});
  EXPECT_EQ(r.out, "create folder " + (d / "a/b") + ": Permission denied (13)");
  EXPECT_TRUE(DirExistsU(d / "a"));

  // Without RENAME_NOREPLACE support the move falls back to a link, which never overwrites.
  Put(d / "src", "S");
  Put(d / "dst", "D");
  EXPECT_EQ(Probe("rename:1:EINVAL", {"move", d / "src", d / "dst", "keep"}).out, "false");
  EXPECT_EQ(ReadBytes(d / "dst"), "D");
  EXPECT_EQ(Probe("rename:1:EINVAL", {"move", d / "src", d / "new", "keep"}).out, "ok");
  EXPECT_EQ(ReadBytes(d / "new"), "S");
  EXPECT_FALSE(FileExistsU(d / "src"));

  // A copy that cannot be completed leaves no partial file.
  EXPECT_EQ(Probe("write:1:ENOSPC:*/copy", {"copy", d / "new", d / "copy"}).out, "false");
  EXPECT_FALSE(StatPath(d / "copy").Exists);

  // What cannot be removed stays; the rest goes, and nothing is reported.
  ForceDirs(d / "tree/x");
  Put(d / "tree/x/stuck", "1");
  Put(d / "tree/x/gone", "2");
  Put(d / "tree/top", "3");
  EXPECT_EQ(Probe("unlink:1+:EBUSY:*/stuck", {"remove-tree", d / "tree"}).out, "ok");
  EXPECT_TRUE(FileExistsU(d / "tree/x/stuck"));
  EXPECT_FALSE(StatPath(d / "tree/x/gone").Exists);
  EXPECT_FALSE(StatPath(d / "tree/top").Exists);

  auto t = Probe("utime:1:EPERM", {"set-time", d / "new", "5"});
  EXPECT_EQ(t.out, "set time " + (d / "new") + ": Operation not permitted (1)");
}
