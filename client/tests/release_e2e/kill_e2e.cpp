// navo update --apply of a release of a few hundred files, killed with SIGKILL at random
// moments (a fixed seed): the next apply leaves the folder wholly on one release, the
// next update --apply wholly on the new one, and user data is never touched.
//
// NAVO_KILL_RUNS sets the number of kills (10 by default; `make kill-test` runs 100).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "app_folder.h"

namespace fs = std::filesystem;
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Release 1 of 300 files in 10 folders; release 2 changes 150 of them, drops 50 (and with
// them a whole folder) and adds 60 in new folders. A few files of 256 KiB make the
// download take a while.
void Releases(TFileList& r1, TFileList& r2) {
  std::mt19937 rng(14);
  auto content = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
  };
  for (int i = 0; i < 300; ++i) {
    const std::string path = "d" + std::to_string(i / 30) + "/f" + std::to_string(i) + ".dll";
    const size_t size = i % 50 == 0 ? 256 * 1024 : 100 + rng() % 4000;
    std::string data = content(size);
    r1.push_back({path, data});
    if (i >= 250) continue;  // dropped: folders d8 and d9 (in part)
    r2.push_back({path, i % 2 == 0 ? content(size) : data});
  }
  for (int i = 0; i < 60; ++i) r2.push_back({"new" + std::to_string(i / 20) + "/n" + std::to_string(i) + ".dll", content(100 + rng() % 4000)});
  r1.push_back({"jov", "#!/bin/sh\necho one\n"});
  r2.push_back({"jov", "#!/bin/sh\necho two\n"});
}

// Starts navo ARGS on DIR with its output discarded.
pid_t StartNavo(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), Navo());
  args.insert(args.end(), {"--dir", dir});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

TEST(KillE2E, KilledAtRandomMomentsOfAnUpdateTheNextRunsEndOnOneRelease) {
  // A killed process leaves the page cache as it was, so a file system in memory shows the
  // same states as a disk, many times faster (each move is flushed).
  if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  ReleaseHub hub;
  TFileList r1, r2;
  Releases(r1, r2);
  TestDir t;
  const std::string app = NewApp(hub, t);
  hub.Publish(1, r1);
  ProgramResult r = RunNavo(app, {"update", "--apply"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  hub.Publish(2, r2);
  const auto on1 = Snapshot(app);

  // The whole update once, for the folder it must end with and for how long it takes.
  TestDir ref;
  fs::copy(app, ref / "app", fs::copy_options::recursive);
  const auto t0 = Clock::now();
  r = RunNavo(ref / "app", {"update", "--apply"});
  const double whole = std::chrono::duration<double>(Clock::now() - t0).count();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  Expect(r2, ref / "app");
  const auto on2 = Snapshot(ref / "app");
  ASSERT_NE(on1, on2);
  EXPECT_EQ(on2.at("data/prefs.json"), on1.at("data/prefs.json"));
  EXPECT_EQ(on2.at("jov.log"), on1.at("jov.log"));

  const char* env = std::getenv("NAVO_KILL_RUNS");
  const int runs = env ? std::atoi(env) : 10;
  std::mt19937 rng(1414);
  std::uniform_real_distribution<double> moment(0, whole * 1.1);
  int ended1 = 0, ended2 = 0;
  for (int run = 0; run < runs; ++run) {
    const double at = moment(rng);
    SCOPED_TRACE("run " + std::to_string(run) + ", killed after " + std::to_string(at) + " s");
    TestDir w;
    const std::string dir = w / "app";
    fs::copy(app, dir, fs::copy_options::recursive);
    pid_t pid = StartNavo(dir, {"update", "--apply"});
    std::this_thread::sleep_for(std::chrono::duration<double>(at));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);

    // The next apply finishes what was staged, or finds nothing staged.
    r = RunNavo(dir, {"apply"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const auto now = Snapshot(dir);
    EXPECT_TRUE(now == on1 || now == on2) << r.out;
    (now == on1 ? ended1 : ended2) += 1;
    // And the next update installs the new release whole.
    r = RunNavo(dir, {"update", "--apply"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(Snapshot(dir), on2);
    EXPECT_EQ(JInt(Doc(RunNavo(dir, {"check"})), "installed"), 2);
    EXPECT_EQ(ReadBytes(dir + "/.navo/installed.json"), ReadBytes(ref / "app/.navo/installed.json"));
  }
  std::printf("%d kills within %.3f s: the next apply ended %d times on release 1, %d on release 2\n", runs,
              whole * 1.1, ended1, ended2);
}

}  // namespace
