#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "nvo_base.h"
#include "error_of.h"
#include "os/os_file.h"
#include "test_dir.h"

namespace fs = std::filesystem;

namespace {

void Put(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::string Get(const std::string& path) { return ReadBytes(path); }

}  // namespace

TEST(Times, FileTimesAndNow) {
  EXPECT_EQ(FileTimeToMs(UNIXEPOCHFT), 0);
  EXPECT_EQ(MsToFileTime(1), UNIXEPOCHFT + 10000);
  EXPECT_EQ(FileTimeToMs(UNIXEPOCHFT - 15000), -1);  // truncated toward zero
  EXPECT_EQ(FileTimeToMs(MsToFileTime(-1234567)), -1234567);
  EXPECT_NEAR(static_cast<double>(NowMs()), std::time(nullptr) * 1000.0, 2000);
  EXPECT_TRUE(HasShape(IsoNow(), "9999-99-99T99:99:99Z")) << IsoNow();
}

TEST(Times, TestShortenedTimers) {
  struct Case { const char* value; uint32_t want; };
  // The product's 1000 ms with a floor of 1 ms: only a whole number within both replaces it.
  for (const Case& c : {Case{nullptr, 1000}, Case{"", 1000}, Case{"20", 20}, Case{"1", 1}, Case{"1000", 1000},
                        Case{"0", 1000}, Case{"1001", 1000}, Case{"-5", 1000}, Case{"20ms", 1000},
                        Case{"99999999999999999999", 1000}}) {
    if (c.value == nullptr) {
      unsetenv("NAVO_TEST_SOME_MS");
    } else {
      setenv("NAVO_TEST_SOME_MS", c.value, 1);
    }
    EXPECT_EQ(TestShortenedMs("NAVO_TEST_SOME_MS", 1000, 1), c.want) << (c.value ? c.value : "unset");
  }
  setenv("NAVO_TEST_SOME_MS", "0", 1);
  EXPECT_EQ(TestShortenedMs("NAVO_TEST_SOME_MS", 1000), 0u);  // no floor: a lock tried once
  unsetenv("NAVO_TEST_SOME_MS");
}

TEST(Paths, JoinAndParent) {
  EXPECT_EQ(JoinPath("/app", "a/b/c.txt"), "/app/a/b/c.txt");
  EXPECT_EQ(JoinPath("/app/", "x"), "/app//x");  // DIR is not inspected
  EXPECT_EQ(ParentDir("/a/b"), "/a");
  EXPECT_EQ(ParentDir("file"), "");
  EXPECT_EQ(LowerKey("A/b/ÄZ"), "a/b/Äz");
}

TEST(Files, LastErrorNamesTheOperationPathTextAndCode) {
  TestDir d;
  std::string missing = d / "missing.txt";
  std::string data;
  EXPECT_FALSE(TryReadBytes(missing, data));
  EXPECT_EQ(ErrorOf([&] { ReadBytes(missing); }), "read " + missing + ": No such file or directory (2)");
  EXPECT_FALSE(TryReadBytes(d.path(), data));  // a folder is not a file
  Put(d / "f", "x");
  EXPECT_EQ(ErrorOf([&] { ForceDirs(d / "f/sub"); }), "create folder " + (d / "f/sub") + ": Not a directory (20)");
  EXPECT_EQ(ErrorOf([&] { SetMTime(missing, 0); }), "set time " + missing + ": No such file or directory (2)");
}

TEST(Files, ReadBytesWholeFilesAndRefusesOversized) {
  TestDir d;
  std::string big(3 << 20, 'q');
  big[12345] = '\0';
  Put(d / "big", big);
  EXPECT_EQ(Get(d / "big"), big);
  Put(d / "empty", "");
  std::string data = "junk";
  EXPECT_TRUE(TryReadBytes(d / "empty", data));
  EXPECT_EQ(data, "");
  // Sparse, so no disk space is used: one byte past the largest size accepted.
  std::string huge = d / "huge";
  Put(huge, "");
  fs::resize_file(huge, 2147483648ull);
  EXPECT_FALSE(TryReadBytes(huge, data));
  EXPECT_EQ(ErrorOf([&] { ReadBytes(huge); }), "read " + huge + ": File too large (27)");
}

TEST(Files, ForceDirs) {
  TestDir d;
  ForceDirs(d / "a/b/c");
  EXPECT_TRUE(DirExistsU(d / "a/b/c"));
  ForceDirs(d / "a/b/c");  // existing: nothing
  ForceDirs("");
  Put(d / "a/file", "x");
  ForceDirs(d / "a/file");  // a file in the folder's place raises nothing
  EXPECT_TRUE(FileExistsU(d / "a/file"));
  EXPECT_FALSE(DirExistsU(d / "a/file"));
}

TEST(Files, WriteAtomicReplacesAndLeavesNoTemporary) {
  TestDir d;
  std::string p = d / "data.json";
  WriteAtomic(p, "");
  EXPECT_TRUE(FileExistsU(p));
  EXPECT_EQ(StatPath(p).Size, 0);
  WriteAtomic(p, "new content");
  EXPECT_EQ(Get(p), "new content");
  std::string big(40 << 20, 'z');  // more than one 16 MiB piece
  big[(16 << 20) - 1] = 'a';
  big[16 << 20] = 'b';
  WriteAtomic(p, big);
  EXPECT_EQ(Get(p), big);
  for (const auto& e : fs::directory_iterator(d.path()))
    EXPECT_EQ(e.path().string().find(".navo-tmp"), std::string::npos) << e.path();
}

TEST(Files, WriteAtomicOverAFolderFailsAndRemovesTheTemporary) {
  TestDir d;
  std::string p = d / "target";
  ForceDirs(p);
  EXPECT_EQ(ErrorOf([&] { WriteAtomic(p, "x"); }), "replace " + p + ": Is a directory (21)");
  EXPECT_FALSE(StatPath(p + ".navo-tmp").Exists);
  EXPECT_TRUE(DirExistsU(p));
}

TEST(Files, WriteAtomicPermissions) {
  TestDir d;
  mode_t old = umask(077);  // a strict umask must not change what WriteAtomic decides
  for (const char* secret : {"navo.key", "admin.toml", "client.toml"}) {
    Put(d / secret, "old");
    chmod((d / secret).c_str(), 0644);
    WriteAtomic(d / secret, "s");
    EXPECT_EQ(ModeOf(d / secret), 0600u) << secret;
  }
  WriteAtomic(d / "new.txt", "n");
  EXPECT_EQ(ModeOf(d / "new.txt"), 0644u);
  Put(d / "run.sh", "#!/bin/sh\n");
  chmod((d / "run.sh").c_str(), 0755);
  WriteAtomic(d / "run.sh", "#!/bin/sh\necho\n");
  EXPECT_EQ(ModeOf(d / "run.sh"), 0755u);
  umask(old);
}

TEST(Files, StatAndSetMTimeRoundTripMilliseconds) {
  TestDir d;
  std::string p = d / "t";
  Put(p, "12345");
  for (int64_t ms : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{-1500}, int64_t{999},
                     int64_t{1700000000123}, int64_t{-946684800001}, int64_t{4102444800999}}) {
    SetMTime(p, ms);
    TFileStat st = StatPath(p);
    EXPECT_TRUE(st.Exists);
    EXPECT_FALSE(st.IsDir);
    EXPECT_EQ(st.Size, 5);
    EXPECT_EQ(st.MTime, ms);
  }
  TFileStat none = StatPath(d / "nothing");
  EXPECT_FALSE(none.Exists || none.IsDir || none.Size || none.MTime);
  EXPECT_TRUE(StatPath(d.path()).IsDir);
}

TEST(Files, MoveCopyDelete) {
  TestDir d;
  Put(d / "a", "A");
  Put(d / "b", "B");
  EXPECT_FALSE(MoveU(d / "a", d / "b", false));  // never overwrites
  EXPECT_EQ(Get(d / "a"), "A");
  EXPECT_EQ(Get(d / "b"), "B");
  EXPECT_TRUE(MoveU(d / "a", d / "b", true));
  EXPECT_EQ(Get(d / "b"), "A");
  EXPECT_FALSE(FileExistsU(d / "a"));
  EXPECT_TRUE(MoveU(d / "b", d / "c", false));
  ForceDirs(d / "dir/x");
  EXPECT_TRUE(MoveU(d / "dir", d / "dir2", false));  // folders move too
  EXPECT_TRUE(DirExistsU(d / "dir2/x"));

  SetMTime(d / "c", -123456789);
  chmod((d / "c").c_str(), 0751);
  Put(d / "copy", "longer old content");
  EXPECT_TRUE(CopyU(d / "c", d / "copy"));
  EXPECT_EQ(Get(d / "copy"), "A");
  EXPECT_EQ(StatPath(d / "copy").MTime, -123456789);
  EXPECT_EQ(ModeOf(d / "copy"), 0751u);
  EXPECT_FALSE(CopyU(d / "none", d / "copy2"));
  EXPECT_FALSE(StatPath(d / "copy2").Exists);

  chmod((d / "copy").c_str(), 0444);
  EXPECT_TRUE(DeleteFileU(d / "copy"));
  EXPECT_FALSE(DeleteFileU(d / "copy"));
  EXPECT_FALSE(DeleteFileU(d / "dir2"));  // never a folder
}

TEST(Files, RemoveDirTreeRemovesLinksNotTheirTargets) {
  TestDir d;
  ForceDirs(d / "outside/keep");
  Put(d / "outside/keep/file", "precious");
  ForceDirs(d / "tree/a/b");
  Put(d / "tree/a/b/f", "x");
  Put(d / "tree/top", "y");
  symlink((d / "outside").c_str(), (d / "tree/a/link").c_str());
  symlink((d / "outside/keep/file").c_str(), (d / "tree/filelink").c_str());
  symlink((d / "outside").c_str(), (d / "rootlink").c_str());
  RemoveDirTree(d / "tree");
  EXPECT_FALSE(StatPath(d / "tree").Exists);
  RemoveDirTree(d / "rootlink");  // the folder asked for is itself a link
  EXPECT_FALSE(fs::is_symlink(d / "rootlink"));
  EXPECT_EQ(Get(d / "outside/keep/file"), "precious");
  RemoveDirTree(d / "missing");  // reports nothing
}

TEST(Files, PruneEmptyDirsStopsAtItsLimit) {
  TestDir d;
  ForceDirs(d / "s/x/y");
  PruneEmptyDirs(d / "s/x/y", d / "s");
  EXPECT_FALSE(DirExistsU(d / "s/x"));
  EXPECT_TRUE(DirExistsU(d / "s"));

  ForceDirs(d / "s/p/q");
  Put(d / "s/p/file", "x");
  PruneEmptyDirs(d / "s/p/q", d / "S");  // the limit compares without ASCII case
  EXPECT_FALSE(DirExistsU(d / "s/p/q"));
  EXPECT_TRUE(DirExistsU(d / "s/p"));  // not empty: the climb stops

  // A sibling whose name only starts with the limit's name is not below it.
  ForceDirs(d / "s2/z");
  PruneEmptyDirs(d / "s2/z", d / "s");
  EXPECT_TRUE(DirExistsU(d / "s2/z"));
  PruneEmptyDirs(d / "s", d / "s");
  EXPECT_TRUE(DirExistsU(d / "s"));
}

// Below a guarded folder no operation goes through a link or a non-folder on the way: each
// one fails and the folder the link points to stays as it was.
TEST(Files, NothingChangesThroughALinkBelowAGuardedFolder) {
  TestDir d;
  const std::string app = d / "app", outside = d / "outside";
  fs::create_directories(app + "/real");
  fs::create_directories(outside + "/sub");
  Put(outside + "/own.txt", "theirs");
  Put(outside + "/sub/x.txt", "x");
  Put(app + "/real/mine.txt", "mine");
  Put(app + "/plain", "a file, not a folder");
  fs::create_directory_symlink(outside, app + "/lib");
  os::GuardFolder(app);
  auto listing = [&] {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(outside))
      all += e.path().string() + (e.is_regular_file() ? "=" + Get(e.path().string()) : "") + "\n";
    return all;
  };
  const std::string before = listing();
  for (const std::string& via : {app + "/lib", app + "/plain"}) {
    SCOPED_TRACE(via);
    EXPECT_EQ(ErrorOf([&] { ForceDirs(via + "/new/deeper"); }).find("create folder " + via + "/new"), 0u);
    EXPECT_NE(ErrorOf([&] { WriteAtomic(via + "/own.txt", "changed"); }), "(no error)");
    EXPECT_FALSE(MoveU(via + "/own.txt", app + "/real/taken.txt", false));
    EXPECT_FALSE(MoveU(app + "/real/mine.txt", via + "/mine.txt", true));
    EXPECT_FALSE(CopyU(app + "/real/mine.txt", via + "/copy.txt"));
    EXPECT_FALSE(DeleteFileU(via + "/own.txt"));
    EXPECT_NE(ErrorOf([&] { SetMTime(via + "/own.txt", 0); }), "(no error)");
    EXPECT_FALSE(os::ChangeMode(via + "/own.txt", 0600));
    RemoveDirTree(via + "/sub");
    PruneEmptyDirs(via + "/sub", app);
    std::string bad;
    EXPECT_FALSE(os::PlainParents(via + "/a/b.txt", bad));
    EXPECT_EQ(bad, via);
    EXPECT_EQ(listing(), before);
  }
  EXPECT_TRUE(fs::is_symlink(app + "/lib"));
  EXPECT_EQ(Get(app + "/real/mine.txt"), "mine");
  // Plain folders work as ever; a missing one is no refusal; a link itself can be removed.
  std::string bad;
  EXPECT_TRUE(os::PlainParents(app + "/real/new/x.txt", bad));
  ForceDirs(app + "/real/new");
  WriteAtomic(app + "/real/new/x.txt", "x");
  EXPECT_TRUE(MoveU(app + "/real/new/x.txt", app + "/real/y.txt", false));
  EXPECT_TRUE(DeleteFileU(app + "/lib"));
  EXPECT_EQ(listing(), before);
}

// Folders are made 0755 whatever the umask.
TEST(Files, ForceDirsModeIgnoresTheUmask) {
  TestDir d;
  mode_t old = umask(0);
  ForceDirs(d / "a/b");
  umask(077);
  ForceDirs(d / "a/c");
  umask(old);
  EXPECT_EQ(ModeOf(d / "a"), 0755u);
  EXPECT_EQ(ModeOf(d / "a/b"), 0755u);
  EXPECT_EQ(ModeOf(d / "a/c"), 0755u);
}

// A pipe where a file is read or written fails at once instead of waiting for a writer or
// a reader; a missing file is still only "false".
TEST(Files, PipesAreRefusedNotWaitedFor) {
  TestDir d;
  ASSERT_EQ(mkfifo((d / "pipe").c_str(), 0644), 0);
  std::string data;
  EXPECT_EQ(ErrorOf([&] { TryReadBytes(d / "pipe", data); }), "read " + (d / "pipe") + ": Not a regular file (1000)");
  EXPECT_FALSE(TryReadBytes(d / "missing", data));
  os::File f;
  EXPECT_FALSE(f.CreateTruncate(d / "pipe", 0644));
  EXPECT_FALSE(f.OpenAppend(d / "pipe", 0644));
  WriteAtomic(d / "x", "x");
  EXPECT_EQ(Get(d / "x"), "x");
}

// An open file knows whether its path still names it, and its lock keeps out every other
// open file of it, in this process or another, until it is closed.
TEST(Files, AnOpenFileItsPathAndItsLock) {
  TestDir d;
  Put(d / "log.txt", "one");
  os::File f;
  ASSERT_TRUE(f.OpenAppend(d / "log.txt", 0644));
  EXPECT_TRUE(f.IsAt(d / "log.txt"));
  ASSERT_TRUE(MoveU(d / "log.txt", d / "log.1.txt", true));
  EXPECT_FALSE(f.IsAt(d / "log.txt"));
  EXPECT_TRUE(f.IsAt(d / "log.1.txt"));
  Put(d / "log.txt", "two");
  EXPECT_FALSE(f.IsAt(d / "log.txt"));

  ASSERT_TRUE(f.Lock());
  os::File g;
  ASSERT_TRUE(g.OpenRead(d / "log.1.txt"));
  std::atomic<bool> locked{false};
  std::thread other([&] { locked = g.Lock(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(locked) << "locked while the first file holds the lock";
  f.Close();
  other.join();
  EXPECT_TRUE(locked);
}
