// The worker pool: tasks run in order with their results and exceptions; a task that waits
// for another it submitted to its own pool is not stuck behind itself; and on a system out
// of threads (a child process under RLIMIT_NPROC) a pool starts what it can, down to no
// worker at all, and the agent's work on it (sealing files and blobs, deflating a pack)
// still completes and gives the same bytes.
#include "nvo_pool.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "nvo_base.h"
#include "nvo_pack.h"
#include "nvo_sync.h"
#include "nvo_sync_seal.h"
#include "test_dir.h"

namespace {

TKeyFile Key() { return KeyFromSecret("https://hub.example", "v0123456789abcdef", std::string(32, 'q')); }

std::string TextOf(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += "entry " + std::to_string(rng() % 100000) + " of a long list\n";
  return s.substr(0, n);
}

// Runs N tasks on POOL, each giving its number (the seventh raises); the failures found.
std::string RunTasks(TWorkPool& pool, int n) {
  std::vector<std::future<int>> results;
  for (int k = 0; k < n; ++k)
    results.push_back(pool.Submit([k] {
      if (k == 7) throw std::runtime_error("task 7 fails");
      return k;
    }));
  std::string failures;
  for (int k = 0; k < n; ++k) {
    try {
      const int got = results[static_cast<size_t>(k)].get();
      if (k == 7 || got != k) failures += "task " + std::to_string(k) + " gave " + std::to_string(got) + "\n";
    } catch (const std::runtime_error& e) {
      if (k != 7) failures += "task " + std::to_string(k) + " raised " + e.what() + "\n";
    }
  }
  return failures;
}

// What the agent does on the shared pool: a blob of several pieces sealed in memory, files
// sealed by the queue (one of several pieces) and a pack deflated in pieces. The failures.
std::string AgentWork() {
  std::string failures;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
  };
  const TKeyFile key = Key();
  const std::string large = TextOf(5 * ZPIECE + 11, 1);
  std::string id;
  check(OpenBlob(key, ContentId(key, large), SealBlob(key, large, id)) == large, "a sealed blob opens to its content");

  TestDir dir;
  const std::vector<std::string> contents = {"small", TextOf(3 * ZPIECE + 5, 2), TextOf(1000, 3)};
  TTree items;
  for (size_t k = 0; k < contents.size(); ++k) {
    const std::string name = "f" + std::to_string(k);
    WriteAtomic(dir / name, contents[k]);
    items.push_back(TEntry{name, static_cast<int64_t>(contents[k].size()), StatPath(dir / name).MTime,
                           ContentId(key, contents[k])});
  }
  {
    TSealQueue queue(key, dir.path(), items, dir / "scratch");
    TPackWriter w(dir / "sealed", false);
    for (size_t k = 0; k < items.size(); ++k) queue.NextInto(w);
    w.Finish();
  }
  TPackReader sealed(dir / "sealed");
  std::string blob;
  for (size_t k = 0; k < items.size(); ++k)
    check(sealed.Next(id, blob) && id == items[k].Id && OpenBlob(key, id, blob) == contents[k],
          "the queue's blob " + std::to_string(k) + " opens to its file");

  for (bool onPool : {false, true}) {
    TPackWriter w(dir / (onPool ? "z" : "p"), onPool, onPool ? &TWorkPool::Shared() : nullptr);
    w.AddFile(std::string(64, 'b'), dir / "f1");
    w.Finish();
  }
  check(ZDecompress(ReadBytes(dir / "z")) == ReadBytes(dir / "p"), "a pack deflated in pieces inflates to the pack");
  return failures;
}

// Sets the soft limit of this user's processes and threads; the hard one stays.
bool LimitTasks(rlim_t soft) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NPROC, &lim) != 0 || (lim.rlim_max != RLIM_INFINITY && soft > lim.rlim_max)) return false;
  lim.rlim_cur = soft;
  return setrlimit(RLIMIT_NPROC, &lim) == 0;
}

// The child's part: exits 0 when everything held, else prints what did not and exits 1.
[[noreturn]] void RunOutOfThreads() {
  // The limit binds no one who may exceed it: root becomes nobody first.
  if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
    std::fprintf(stderr, "cannot leave root, whom RLIMIT_NPROC does not bind\n");
    std::_Exit(2);
  }
  std::string failures;
  if (!LimitTasks(0)) failures += "cannot set RLIMIT_NPROC\n";
  {
    TWorkPool none(4);
    if (none.Threads() != 0) failures += "a thread started against the limit\n";
    failures += RunTasks(none, 20);
    // The shared pool starts here, with no worker either.
    if (TWorkPool::Shared().Threads() != 0) failures += "the shared pool started a thread against the limit\n";
    failures += AgentWork();
  }
  // Raised step by step until one thread can start: the pool starts it and no more.
  bool some = false;
  for (rlim_t soft = 1; !some && soft < 100000 && LimitTasks(soft); ++soft) {
    TWorkPool few(6);
    if (few.Threads() == 0) continue;
    some = true;
    if (few.Threads() >= 6) failures += "every thread started against the limit\n";
    failures += RunTasks(few, 50);
  }
  if (!some) failures += "no limit let a thread start\n";
  std::fputs(failures.c_str(), stderr);
  std::_Exit(failures.empty() ? 0 : 1);
}

}  // namespace

TEST(WorkPool, TasksGiveTheirResultsAndExceptions) {
  TWorkPool pool(3);
  EXPECT_EQ(pool.Threads(), 3u);
  EXPECT_EQ(pool.Window(), 8u);
  EXPECT_EQ(RunTasks(pool, 200), "");
}

// A worker that submits to its own pool and waits would wait for itself on a pool of one.
TEST(WorkPool, ATaskThatWaitsForATaskOfItsOwnPoolIsNotStuckBehindIt) {
  TWorkPool pool(1);
  std::future<int> outer = pool.Submit([&pool] { return pool.Submit([] { return 41; }).get() + 1; });
  ASSERT_EQ(outer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(outer.get(), 42);
}

// The child starts afresh (the "threadsafe" style runs this test alone in a new process),
// so the shared pool is first made under the limit.
TEST(WorkPoolDeathTest, WithoutThreadsToStartTheWorkIsDoneOnTheThreadsThereAre) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunOutOfThreads(), ::testing::ExitedWithCode(0), "");
}
