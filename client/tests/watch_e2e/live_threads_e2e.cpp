// The live threads of "navo watch" between copies of one application that share a vault,
// through the real program, the hub stand-in and the fake application, with watch's timers
// shortened (20 ms a second unless NAVO_TEST_WATCH_SECOND_MS says otherwise): an edit in copy A pushed once it settled, fetched into B's live
// cache and taken in by B's "sync --live" when its sync semaphore is posted; one "incoming"
// line and one log line per revision; catching up through the hello heads; the missing sync
// event and a repeated error logged once; a restarted stand-in; commit notices for an older
// revision, with another tree, for a topic that is no live space, or no commit at all ignored;
// a notice of a revision the hub does not have, a hub that went back to an older revision, and
// one that gave a revision number again to another tree; failed fetches tried again later and
// later, what a waiting revision logs once per revision, and the log rotating while watch runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <tuple>

#include "line_process.h"
#include "nvo_config.h"
#include "nvo_relay.h"
#include "nvo_state.h"
#include "nvo_sync.h"
#include "sync_fixture.h"

namespace {

const std::string LIVE_NOTES = "[[sync]]\nspace = \"notes\"\nroot = \"notes\"\ninclude = [\"**\"]\nlive = true\n";

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// Watch's second in ms; the tests' own pauses follow it (a sanitizer run chooses a longer one).
int64_t Sec() { return std::atoll(std::getenv("NAVO_TEST_WATCH_SECOND_MS")); }

std::string Bin(const std::string& rel) { return std::string(std::getenv("NAVO_BUILD_DIR")) + "/" + rel; }

std::string LogOf(const std::string& app) {
  std::string s;
  TryReadBytes(app + "/.navo/log.txt", s);
  return s;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + part.size())) ++n;
  return n;
}

bool WaitFor(const std::function<bool()>& cond, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Reads lines of P until one satisfies WANT (true) or MS pass (false); every line read is
// added to SEEN.
bool ReadUntil(LineProcess& p, const std::function<bool(const TJson&)>& want, int ms, std::vector<TJson>& seen) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0 || !p.ReadLine(line, static_cast<int>(left))) return false;
    const TJson j = TJson::parse(line, false, true);
    seen.push_back(j);
    if (want(j)) return true;
  }
}

// The event lines of watch among a fake application's lines.
std::vector<TJson> WatchLines(const std::vector<TJson>& seen, const std::string& event) {
  std::vector<TJson> out;
  for (const TJson& j : seen)
    if (JStr(j, "event") == "watch") {
      TJson w = TJson::parse(JStr(j, "line"), true, true);
      if (JStr(w, "event") == event) out.push_back(w);
    }
  return out;
}

bool IsWatch(const TJson& j, const std::string& event) {
  return JStr(j, "event") == "watch" && JStr(TJson::parse(JStr(j, "line"), true, true), "event") == event;
}

class LiveThreadsE2E : public ::testing::Test {
protected:
  static void SetUpTestSuite() { setenv("NAVO_TEST_WATCH_SECOND_MS", "20", 0); }
  void SetUp() override { SyncVault::Reset(); }

  // The fake application on APP with watch beside it, once its start has run.
  std::unique_ptr<LineProcess> FakeApp(const std::string& app) {
    auto p = std::make_unique<LineProcess>(
        std::vector<std::string>{Bin("tests/navo-fakeapp"), "--navo", Bin("bin/navo"), "--dir", app, "--watch"});
    std::vector<TJson> seen;
    EXPECT_TRUE(ReadUntil(*p, [](const TJson& j) { return JStr(j, "event") == "start"; }, 20000, seen)) << p->Err();
    EXPECT_EQ(JInt(seen.back(), "code"), 0) << seen.back().dump(-1);
    return p;
  }

  // The next "incoming" line of watch W (other lines, such as the release loop's "offline"
  // while the stand-in restarts, are passed over); null when none came within MS.
  static TJson NextIncoming(LineProcess& w, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    std::string line;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0 || !w.ReadLine(line, static_cast<int>(left))) return TJson();
      TJson j = TJson::parse(line, true, true);
      if (JStr(j, "event") == "incoming") return j;
    }
  }

  // The "sync --live" of fake application P on APP that takes REV in (the sync semaphore may be
  // posted again before it is taken in; such runs find nothing), every post answered, then
  // what P reads in notes/todo.txt. Lines read are added to SEEN.
  static std::string TakeIn(LineProcess& p, const std::string& app, int64_t rev, std::vector<TJson>& seen) {
    const auto tookIn = [rev](const TJson& j) {
      if (JStr(j, "event") != "synclive") return false;
      const TJson space = TJson::parse(JStr(j, "out"), false, true).at("spaces").at(0);
      return JStr(space, "status") == "pulled" && JInt(space, "rev") == rev;
    };
    EXPECT_TRUE(ReadUntil(p, tookIn, 15000, seen)) << LogOf(app);
    p.Write("idle\n");
    EXPECT_TRUE(ReadUntil(p, [](const TJson& j) { return JStr(j, "event") == "idle"; }, 15000, seen));
    p.Write("read notes/todo.txt\n");
    EXPECT_TRUE(ReadUntil(p, [](const TJson& j) { return JStr(j, "event") == "read"; }, 5000, seen));
    return JStr(seen.back(), "text");
  }

  static std::unique_ptr<LineProcess> Watch(const std::string& app) {
    return std::make_unique<LineProcess>(std::vector<std::string>{Bin("bin/navo"), "watch", "--dir", app});
  }

  SyncVault v{LIVE_NOTES};
};

TEST_F(LiveThreadsE2E, AnEditInOneCopyReachesTheOtherWhileBothRun) {
  const std::string a = v.Copy("a"), b = v.Copy("b");
  auto pa = FakeApp(a);
  auto pb = FakeApp(b);
  ASSERT_TRUE(WaitFor([&] { return LogOf(b).find("watch: live sync of the spaces marked live") != std::string::npos; },
                      10000));

  // A's edit is pushed by A's watch once two passes saw the same signature.
  pa->Write("write notes/todo.txt buy milk\n");
  std::vector<TJson> seenA, seenB;
  ASSERT_TRUE(ReadUntil(*pa, [](const TJson& j) { return IsWatch(j, "pushed"); }, 15000, seenA)) << LogOf(a);
  const TJson pushed = WatchLines(seenA, "pushed").at(0);
  EXPECT_EQ(JStr(pushed, "space"), "jov.notes");
  EXPECT_EQ(pushed.dump(-1).find("{\"space\":\"jov.notes\","), 0u) << pushed.dump(-1);
  EXPECT_EQ(JStr(pushed, "status"), "pushed") << pushed.dump(-1);
  const int64_t rev = JInt(pushed, "rev");
  ASSERT_GT(rev, 0);

  // B's watch fetches it and posts B's sync semaphore; B's sync --live takes it in.
  ASSERT_TRUE(ReadUntil(*pb, [](const TJson& j) { return JStr(j, "event") == "synclive"; }, 15000, seenB)) << LogOf(b);
  EXPECT_EQ(JInt(seenB.back(), "code"), 0) << seenB.back().dump(-1);
  std::vector<TJson> incoming = WatchLines(seenB, "incoming");
  ASSERT_EQ(incoming.size(), 1u);
  EXPECT_EQ(incoming[0].dump(-1).find("{\"space\":\"jov.notes\","), 0u) << incoming[0].dump(-1);
  EXPECT_EQ(JInt(incoming[0], "rev"), rev);
  const std::string incomingText = incoming[0].dump(-1);
  EXPECT_TRUE(incomingText.ends_with(",\"event\":\"incoming\"}")) << incomingText;
  pb->Write("read notes/todo.txt\n");
  ASSERT_TRUE(ReadUntil(*pb, [](const TJson& j) { return JStr(j, "event") == "read"; }, 5000, seenB));
  EXPECT_EQ(JStr(seenB.back(), "text"), "buy milk");

  // Nothing more for that revision: no second line, one log line, no push back from B.
  ReadUntil(*pb, [](const TJson&) { return false; }, static_cast<int>(50 * Sec()), seenB);
  EXPECT_EQ(WatchLines(seenB, "incoming").size(), 1u);
  EXPECT_TRUE(WatchLines(seenB, "pushed").empty());
  EXPECT_EQ(Count(LogOf(b), "watch: jov.notes rev " + std::to_string(rev) + " is fetched for the app to take in"), 1u)
      << LogOf(b);
  EXPECT_EQ(Count(LogOf(b), "does not take live changes"), 0u) << LogOf(b);

  // Edits that never settle are pushed all the same, at most once per 10 s, over 100 s.
  const auto t = Clock::now();
  int k = 0;
  while (Clock::now() - t < Ms(100 * Sec())) {
    pa->Write("write notes/draft.txt draft " + std::to_string(++k) + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  ReadUntil(*pa, [](const TJson&) { return false; }, static_cast<int>(15 * Sec()), seenA);
  const size_t pushes = WatchLines(seenA, "pushed").size() - 1;
  EXPECT_GE(pushes, 2u);
  EXPECT_LE(pushes, 11u);
  EXPECT_TRUE(WatchLines(seenA, "incoming").empty()) << "A's own commit is no news to A";

  // Both applications end; each watch ends with its application.
  for (LineProcess* p : {pa.get(), pb.get()}) {
    p->Write("exit\n");
    EXPECT_EQ(p->Wait(20000), 0) << p->Err();
  }
  for (const std::string& app : {a, b})
    EXPECT_TRUE(WaitFor([&] { return LogOf(app).find("watch: the app ended") != std::string::npos; }, 5000)) << LogOf(app);
}

// With no process id there is no sync event: the fetch still happens, logged once. The first
// join catches up through the hello heads; a stand-in restart is caught up the same way; the
// same error on every pass is logged once.
TEST_F(LiveThreadsE2E, WithoutTheAppCatchUpRestartAndErrors) {
  const std::string a = v.Copy("a"), b = v.Copy("b");
  PutFile(a, "notes/one.txt", "one", 1700000000000);
  ASSERT_EQ(v.Sync(a, {"--push"}).code, 0);
  auto w = Watch(b);
  TJson ev = NextIncoming(*w, 10000);
  ASSERT_TRUE(ev.is_object()) << w->Err() << LogOf(b);
  EXPECT_EQ(ev.dump(-1).find("{\"space\":\"jov.notes\","), 0u) << ev.dump(-1);
  const int64_t first = JInt(ev, "rev");
  EXPECT_GT(first, 0);

  // The blob fetch fails for a while: the same message logged once. The fetch is tried
  // again after 4, 8, 16, 32, 64 and 128 s.
  SyncVault::Force("/v1/vault/get", 503, Expected(R"({"error":"the blob store rests"})"), 6);
  PutFile(a, "notes/two.txt", "two", 1700000000000);
  ASSERT_EQ(v.Sync(a, {"--push"}).code, 0);
  ev = NextIncoming(*w, static_cast<int>(300 * Sec() + 10000));
  ASSERT_TRUE(ev.is_object()) << w->Err() << LogOf(b);
  EXPECT_EQ(JInt(ev, "rev"), first + 1);
  EXPECT_EQ(Count(LogOf(b), "the blob store rests"), 1u) << LogOf(b);

  // A restarted stand-in: the listener joins again and learns the next commit.
  SyncVault::Pub().hub->Restart();
  PutFile(a, "notes/three.txt", "three", 1700000000000);
  ASSERT_EQ(v.Sync(a, {"--push"}).code, 0);
  ev = NextIncoming(*w, 15000);
  ASSERT_TRUE(ev.is_object()) << w->Err() << LogOf(b);
  EXPECT_EQ(JInt(ev, "rev"), first + 2) << ev.dump(-1);

  const std::string log = LogOf(b);
  EXPECT_EQ(Count(log, "has a newer revision, but the app does not take live changes in (no Local\\navo-sync-<pid> "
                       "event): it comes with the next start"), 1u) << log;
  for (int64_t r = first; r <= first + 2; ++r)
    EXPECT_EQ(Count(log, "watch: jov.notes rev " + std::to_string(r) + " is fetched for the app to take in"), 1u) << log;
  EXPECT_FALSE(NextIncoming(*w, 500).is_object()) << "one line per revision";
}

// A push that finds the space moved on writes no line and logs the refusal once; the change
// is pushed on a later pass.
TEST_F(LiveThreadsE2E, APushThatFindsTheSpaceMovedWritesNoLine) {
  const std::string b = v.Copy("b");
  SyncVault::ForceCommit(409, Expected(R"({"error":"the space moved on","head":{"rev":0,"tree":""}})"));
  auto w = Watch(b);
  PutFile(b, "notes/mine.txt", "mine", 1700000000000);
  std::string line;
  ASSERT_TRUE(w->ReadLine(line, 10000)) << w->Err() << LogOf(b);
  const TJson ev = TJson::parse(line, true, true);
  EXPECT_EQ(JStr(ev, "event"), "pushed") << line;
  EXPECT_EQ(JStr(ev, "status"), "pushed") << line;
  EXPECT_EQ(JInt(ev, "rev"), 1) << line;
  size_t commits = 0;
  for (const std::string& r : SyncVault::Requests()) commits += r == "POST /v1/vault/commit";
  EXPECT_EQ(commits, 2u);
  EXPECT_EQ(Count(LogOf(b), "watch: live sync of jov.notes"), 1u) << LogOf(b);
  EXPECT_EQ(Count(LogOf(b), "watch: live sync of jov.notes: the hub refused the commit on rev 0; its head is rev 0"), 1u)
      << LogOf(b);
  EXPECT_FALSE(w->ReadLine(line, 500)) << line;
}

// The peak resident memory of the running process PID so far, in KiB (0 when unknown).
long PeakKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return 0;
}

size_t VaultGets() {
  size_t n = 0;
  for (const std::string& r : SyncVault::Requests()) n += r == "POST /v1/vault/get";
  return n;
}

// A blob the hub sends wrong (a record of 2 GiB for a 4-byte file) fails the fetch of its
// revision with one log line, and that revision is not downloaded again on the following
// passes. A newer revision is tried once; when the hub sends the blob right, the next one
// arrives. The watch's memory stays far below 256 MB.
TEST_F(LiveThreadsE2E, ABadBlobIsLoggedOnceAndNotDownloadedAgainOnEveryPass) {
  const std::string a = v.Copy("a"), b = v.Copy("b");
  PutFile(a, "notes/one.txt", "one", 1700000000000);
  ASSERT_EQ(v.Sync(a, {"--push"}).code, 0);
  auto w = Watch(b);
  TJson ev = NextIncoming(*w, 10000);
  ASSERT_TRUE(ev.is_object()) << w->Err() << LogOf(b);
  const int64_t first = JInt(ev, "rev");

  SyncVault::Reset();
  const std::string bad = ContentId(v.Key(), "two!");
  SyncVault::BlobFault(bad, "oversize");
  const std::string error =
      "watch: live sync of jov.notes: the hub sent blob " + bad + " of 2147483647 bytes; it can be at most 37";
  auto push = [&](const std::string& name) {
    PutFile(a, "notes/" + name, name == "two.txt" ? "two!" : name, 1700000000000);
    ASSERT_EQ(v.Sync(a, {"--push"}).code, 0);
  };
  push("two.txt");
  ASSERT_TRUE(WaitFor([&] { return LogOf(b).find(error) != std::string::npos; }, 10000)) << LogOf(b);
  std::this_thread::sleep_for(Ms(100 * Sec()));  // 50 passes of the worker
  EXPECT_EQ(VaultGets(), 2u) << "the tree and the bad blob, once";

  // A newer revision needs the same blob: tried once, not logged again.
  push("three.txt");
  ASSERT_TRUE(WaitFor([&] { return VaultGets() >= 4; }, 10000)) << LogOf(b);
  std::this_thread::sleep_for(Ms(100 * Sec()));
  EXPECT_EQ(VaultGets(), 4u);
  EXPECT_EQ(Count(LogOf(b), error), 1u) << LogOf(b);
  EXPECT_FALSE(NextIncoming(*w, 100).is_object());

  SyncVault::BlobFault(bad, "none");
  push("four.txt");
  ev = NextIncoming(*w, 10000);
  ASSERT_TRUE(ev.is_object()) << w->Err() << LogOf(b);
  EXPECT_EQ(JInt(ev, "rev"), first + 3);
  const long peak = PeakKib(w->pid());
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 256 * 1024);
  std::printf("watch's peak memory: %ld KiB\n", peak);
}

// The times of the blob downloads since the last reset, ms.
std::vector<int64_t> GetTimes() { return SyncVault::Times("POST /v1/vault/get"); }

// The lines of the log of APP that hold PART.
std::vector<std::string> LogLines(const std::string& app, const std::string& part) {
  std::vector<std::string> out;
  const std::string log = LogOf(app);
  for (size_t at = 0, end; (end = log.find("\r\n", at)) != std::string::npos; at = end + 2)
    if (log.substr(at, end - at).find(part) != std::string::npos) out.push_back(log.substr(at, end - at));
  return out;
}

// A fetch that fails for another cause than a bad blob (bytes after the end of the pack, a
// cut connection) is tried again later and later: the waits double from two passes on, each
// cause is logged once however often it fails, and a fetch that works brings back the normal
// pace.
TEST_F(LiveThreadsE2E, AFailingFetchIsTriedAgainLaterAndLater) {
  const std::string a = v.Copy("a"), b = v.Copy("b");
  auto push = [&](const std::string& name, const std::string& content) {
    PutFile(a, "notes/" + name, content, 1700000000000);
    ASSERT_EQ(v.Sync(a, {"--push"}).code, 0);
  };
  push("one.txt", "one");
  auto w = Watch(b);
  TJson ev = NextIncoming(*w, 10000);
  ASSERT_TRUE(ev.is_object()) << w->Err() << LogOf(b);
  const int64_t first = JInt(ev, "rev");
  const std::string failed = "watch: live sync of jov.notes: ";
  const std::string junk = failed + "the hub sent bytes after the end of the pack";

  // Each download of the next revision's new blob ends in junk: over 130 s, the tree and the
  // blob are downloaded once, then the blob again after 4, 8, 16, 32 and 64 s more.
  SyncVault::Reset();
  SyncVault::BlobFault(ContentId(v.Key(), "two!"), "junk");
  push("two.txt", "two!");
  ASSERT_TRUE(WaitFor([&] { return GetTimes().size() >= 2; }, 10000)) << LogOf(b);
  std::this_thread::sleep_for(Ms(130 * Sec()));
  std::vector<int64_t> times = GetTimes();
  EXPECT_GE(times.size(), 3u);
  EXPECT_LE(times.size(), 7u);
  for (size_t k = 2; k < std::min<size_t>(times.size(), 8); ++k)
    EXPECT_GE(times[k] - times[k - 1], (int64_t{2} << (k - 1)) * Sec() - 2) << "wait " << k - 1;
  EXPECT_EQ(LogLines(b, failed), std::vector<std::string>{LogLines(b, junk).at(0)}) << LogOf(b);

  // The hub sends the blob right again: it arrives with the next try.
  SyncVault::BlobFault(ContentId(v.Key(), "two!"), "none");
  ev = NextIncoming(*w, static_cast<int>(400 * Sec() + 10000));
  ASSERT_TRUE(ev.is_object()) << w->Err() << LogOf(b);
  EXPECT_EQ(JInt(ev, "rev"), first + 1);

  // A connection cut in the middle of a blob: tried again after 4 and 8 s, as at first, and
  // logged once.
  SyncVault::Reset();
  SyncVault::BlobFault(ContentId(v.Key(), "three!"), "cut");
  push("three.txt", "three!");
  ASSERT_TRUE(WaitFor([&] { return GetTimes().size() >= 4; }, static_cast<int>(30 * Sec() + 10000))) << LogOf(b);
  times = GetTimes();
  EXPECT_LT(times[2] - times[1], 100 * Sec()) << "the normal pace again after a fetch that worked";
  const std::vector<std::string> lines = LogLines(b, failed);
  ASSERT_EQ(lines.size(), 2u) << LogOf(b);
  EXPECT_EQ(lines[0], LogLines(b, junk).at(0));
  EXPECT_EQ(lines[1].find(junk), std::string::npos) << lines[1];

  SyncVault::BlobFault(ContentId(v.Key(), "three!"), "none");
  ev = NextIncoming(*w, static_cast<int>(40 * Sec() + 10000));
  ASSERT_TRUE(ev.is_object()) << w->Err() << LogOf(b);
  EXPECT_EQ(JInt(ev, "rev"), first + 2);
}

// A revision that waits (no application takes it in) is fetched again on every pass and the
// space scanned: what the pull and the scan log (a name too long here, a local name a Windows
// copy could not hold) comes once per revision, not once per pass.
TEST_F(LiveThreadsE2E, WhatAWaitingRevisionLogsComesOncePerRevision) {
  const std::string a = v.Copy("a"), b = v.Copy("b");
  std::filesystem::create_directories(b + "/notes");
  std::ofstream(b + "/notes/odd\xff.txt") << "odd";
  std::string korean;
  for (int k = 0; k < 100; ++k) korean += "\xED\x95\x9C";  // U+D55C
  const std::string tooLong = "docs/" + korean + ".txt";
  const TSyncContext ctx = MakeSyncContext(LoadAppConfig(a), LoadKeyFile(a), LoadClientId(a));
  ASSERT_EQ(CommitFiles(ctx, "jov.notes", 0, {{"a.txt", "a"}, {tooLong, "from another system"}}, 1700000000000), 1);

  auto w = Watch(b);
  const std::string pid = "[" + std::to_string(w->pid()) + "] ";
  const std::string skipsTooLong = pid + "pull jov.notes skips " + tooLong + ": the name is too long for this system";
  const std::string skipsOdd = pid + "sync skips odd\xEF\xBF\xBD.txt: the name is not UTF-8";
  // A pass before the listener learned of rev 1 scans as well: the odd name may come once
  // more at first.
  size_t atFirst = 0;
  auto expectLines = [&](size_t tooLongLines, size_t oddLines) {
    EXPECT_EQ(LogLines(b, skipsTooLong).size(), tooLongLines) << LogOf(b);
    EXPECT_EQ(LogLines(b, skipsOdd).size(), atFirst + oddLines) << LogOf(b);
  };
  TJson ev = NextIncoming(*w, 10000);
  ASSERT_TRUE(ev.is_object()) << w->Err() << LogOf(b);
  EXPECT_EQ(JInt(ev, "rev"), 1);
  std::this_thread::sleep_for(Ms(40 * Sec()));  // 20 passes of the worker
  atFirst = LogLines(b, skipsOdd).size() == 2;
  expectLines(1, 1);

  // The next revision: once more.
  ASSERT_EQ(CommitFiles(ctx, "jov.notes", 1, {{"a.txt", "a2"}, {tooLong, "from another system"}}, 1700000001000), 2);
  ev = NextIncoming(*w, 10000);
  ASSERT_TRUE(ev.is_object()) << w->Err() << LogOf(b);
  EXPECT_EQ(JInt(ev, "rev"), 2);
  std::this_thread::sleep_for(Ms(40 * Sec()));
  expectLines(2, 2);

  // Taken in, the revision no longer waits; the scans of the local changes log the odd name
  // once for this revision too.
  const NavoRun in = v.Sync(b, {"--live"});
  ASSERT_EQ(in.code, 0) << in.out << in.err;
  ASSERT_EQ(LoadState(b).RevOf("notes"), 2);
  std::this_thread::sleep_for(Ms(40 * Sec()));
  expectLines(2, 3);
}

// A watch that runs for days keeps its log within "log.txt" and "log.1.txt": the line that
// takes the log above 1 MiB moves it aside while watch runs, as a start would.
TEST_F(LiveThreadsE2E, TheLogRotatesWhileWatchRuns) {
  const std::string a = v.Copy("a"), b = v.Copy("b");
  const std::string log = b + "/.navo/log.txt", old = b + "/.navo/log.1.txt";
  // Lines that fill a log up to SIZE bytes, each ending in TAG.
  auto filler = [](size_t size, const std::string& tag) {
    std::string line = "2025-01-02 03:04:05 [4321] " + std::string(100, '.') + tag + "\r\n", out;
    while (out.size() + line.size() <= size) out += line;
    return out + std::string(size - out.size(), '-');
  };
  int64_t t = 1700000000000;
  auto push = [&](const std::string& name) {
    PutFile(a, "notes/" + name, name, t += 1000);
    ASSERT_EQ(v.Sync(a, {"--push"}).code, 0);
  };
  std::unique_ptr<LineProcess> w;
  auto fetched = [&](int64_t rev) {
    const TJson ev = NextIncoming(*w, 10000);
    return ev.is_object() && JInt(ev, "rev") == rev;
  };

  // The log is just below 1 MiB when watch starts: the start keeps it, and the lines watch
  // logs as it starts move it aside.
  std::filesystem::create_directories(b + "/.navo");
  std::ofstream(log, std::ios::binary) << filler(1048576 - 100, "first");
  push("one.txt");
  w = Watch(b);
  ASSERT_TRUE(fetched(1)) << w->Err() << LogOf(b);
  ASSERT_TRUE(WaitFor([&] { return FileExistsU(old); }, 5000)) << "no rotation while watch runs";
  EXPECT_TRUE(ReadBytes(old).starts_with(filler(1048576 - 100, "first")));
  push("two.txt");
  ASSERT_TRUE(fetched(2)) << LogOf(b);
  EXPECT_NE(LogOf(b).find("watch: jov.notes rev 2 is fetched for the app to take in"), std::string::npos);
  EXPECT_LT(StatPath(log).Size, 10000);

  // Filled up again behind watch's back: its next line moves it aside once more, replacing the
  // older one, and the line after starts a new log.
  std::ofstream(log, std::ios::binary | std::ios::app) << filler(1048576 - 50 - StatPath(log).Size, "second");
  push("three.txt");
  ASSERT_TRUE(fetched(3)) << LogOf(b);
  push("four.txt");
  ASSERT_TRUE(fetched(4)) << LogOf(b);
  const std::string older = ReadBytes(old);
  EXPECT_EQ(older.find("first"), std::string::npos);
  EXPECT_NE(older.find("watch: jov.notes rev 2 is fetched"), std::string::npos);
  EXPECT_NE(older.find("second"), std::string::npos);
  EXPECT_NE(LogOf(b).find("watch: jov.notes rev 4 is fetched"), std::string::npos) << LogOf(b);
  for (const std::string& f : {log, old}) EXPECT_LE(StatPath(f).Size, 1048576 + 1000) << f;
  for (const auto& entry : std::filesystem::directory_iterator(b + "/.navo"))
    EXPECT_FALSE(entry.path().filename().string().starts_with("log") && entry.path() != log && entry.path() != old)
        << entry.path();
}

// The live worker's fetch-only pull of a JSON file changed on both sides needs its base
// version, for the merge "sync --live" makes later; that blob is asked for once, so a hub
// that sends each blob once serves it.
TEST_F(LiveThreadsE2E, AFetchOnlyPullAsksForAMergeBaseOnce) {
  SyncVault j(
      "[[sync]]\nspace = \"notes\"\nroot = \"notes\"\ninclude = [\"**\"]\njson = [\"*.json\"]\nlive = true\n");
  const std::string a = j.Copy("a"), b = j.Copy("b");
  PutFile(a, "notes/p.json", "{}", 1700000000000);
  ASSERT_EQ(j.Sync(a, {"--push"}).code, 0);
  ASSERT_EQ(j.Sync(b).code, 0);
  PutFile(a, "notes/p.json", R"({"a":1})", 1700000001000);
  ASSERT_EQ(j.Sync(a, {"--push"}).code, 0);
  PutFile(b, "notes/p.json", R"({"b":1})", 1700000002000);
  SyncVault::BlobFault(ContentId(j.Key(), "{}"), "once");

  auto w = Watch(b);
  const TJson ev = NextIncoming(*w, 10000);
  ASSERT_TRUE(ev.is_object()) << w->Err() << LogOf(b);
  EXPECT_EQ(JInt(ev, "rev"), 2);
  // A push refused because the hub moved on may be logged; no fetch may fail.
  EXPECT_EQ(Count(LogOf(b), "did not send blob"), 0u) << LogOf(b);
  EXPECT_EQ(Count(LogOf(b), "watch: live sync of jov.notes") -
                Count(LogOf(b), "watch: live sync of jov.notes: the hub refused the commit"),
            0u)
      << LogOf(b);
}

// Posts MESSAGE on the vault's relay as the hub posts its own events, for the listeners of TO;
// its number.
int64_t PostOnRelay(const SyncVault& v, const TJson& message, const std::string& to) {
  TJson body = TJson::object();
  body.set_item("vault", v.Key().Vault);
  body.set_item("message", message);
  body.set_item("to", to);
  return JInt(SyncVault::TestRoutes().Post("/test/relay-post", body), "seq");
}

TJson Notice(const std::string& topic, const std::string& sys, int64_t rev, const std::string& tree) {
  TJson m = TJson::ordered_object();
  m.set_item("topic", topic);
  m.set_item("sys", sys);
  m.set_item("rev", rev);
  m.set_item("tree", tree);
  return m;
}

// The highest "after" of the relay polls of CLIENT in the stand-in's request log (-1 none): a
// listener that polls after N has received every message up to N.
int64_t PolledAfter(const std::string& client) {
  int64_t best = -1;
  for (const std::string& r : SyncVault::Requests()) {
    if (!r.starts_with("GET /v1/vault/relay/poll?") || r.find("&client=" + client + "&") == std::string::npos) continue;
    const size_t at = r.find("&after=");
    if (at != std::string::npos) best = std::max<int64_t>(best, std::stoll(r.substr(at + 7)));
  }
  return best;
}

// Commit notices that say nothing new to a copy are ignored: an older revision, the known
// revision with another tree once the hub's head shows the known tree (a hub that lost
// history could give the number to another tree), a commit of a space that is not one of its
// live spaces (handed to it by the hub all the same), and a system event that is no commit.
// No fetch, no line, no sync semaphore post; the listener goes on and a real newer commit
// arrives as usual.
TEST_F(LiveThreadsE2E, NoticesOfNothingNewAreIgnored) {
  const std::string a = v.Copy("a"), b = v.Copy("b");
  auto pa = FakeApp(a);
  auto pb = FakeApp(b);
  const std::string idB = LoadClientId(b).Id;
  TRelay watcher = MakeRelay(v.VaultHub(), "jov.notes", "c00000000000000ff");
  bool fresh = false;
  watcher.Poll(0, fresh);
  std::map<int64_t, std::string> trees;  // of the commits seen by the watcher
  auto collect = [&] {
    const TJson msgs = watcher.Poll(0, fresh);
    for (int64_t k = 0; k < msgs.size(); ++k)
      if (JStr(msgs.at(k), "sys") == "commit") {
        trees[JInt(msgs.at(k), "rev")] = JStr(msgs.at(k), "tree");
      }
  };
  std::vector<TJson> seenA, seenB;
  auto push = [&](const std::string& text) {
    const size_t before = WatchLines(seenA, "pushed").size();
    pa->Write("write notes/todo.txt " + text + "\n");
    EXPECT_TRUE(ReadUntil(*pa, [](const TJson& j) { return IsWatch(j, "pushed"); }, 15000, seenA)) << LogOf(a);
    EXPECT_EQ(WatchLines(seenA, "pushed").size(), before + 1);
    collect();
  };
  auto takeIn = [&](int64_t rev) { return TakeIn(*pb, b, rev, seenB); };
  // The revisions of B's "incoming" lines.
  auto incoming = [&] {
    std::vector<int64_t> revs;
    for (const TJson& j : WatchLines(seenB, "incoming")) revs.push_back(JInt(j, "rev"));
    return revs;
  };

  push("one");
  ASSERT_EQ(trees.size(), 1u);
  EXPECT_EQ(takeIn(1), "one");

  // While B's worker cannot take the folder lock, revisions 2 and 3 are announced, then rev 3
  // again with rev 2's tree and rev 2 again: B's listener records the newest and keeps it.
  TLockHandle lock = INVALID_LOCK;
  ASSERT_TRUE(TryLock(b, 5000, lock));
  push("two");
  std::this_thread::sleep_for(Ms(13 * Sec()));  // past the 10 s between two pushes
  push("three");
  ASSERT_EQ(trees.count(3), 1u);
  const int64_t stale = PostOnRelay(v, Notice("jov.notes", "commit", 3, trees[2]), "jov.notes");
  const int64_t older = PostOnRelay(v, Notice("jov.notes", "commit", 2, trees[2]), "jov.notes");
  EXPECT_GT(older, stale);
  ASSERT_TRUE(WaitFor([&] { return PolledAfter(idB) >= older; }, 10000)) << "B's listener did not get the notices";
  // A pass of the worker reads the newest head before it tries the lock for 200 ms: one that
  // read rev 2 before the notice of rev 3 came has given up by now.
  std::this_thread::sleep_for(Ms(200 + 20 * Sec()));
  ReleaseLock(lock);
  EXPECT_EQ(takeIn(3), "three");

  // B holds rev 3. Notices of nothing new, each received by B's listener, change nothing.
  SyncVault::Reset();
  int64_t last = 0;
  for (const auto& [topic, sys, rev] : std::vector<std::tuple<std::string, std::string, int64_t>>{
           {"jov.notes", "commit", 2},     // older
           {"jov.notes", "commit", 3},     // the known revision, another tree
           {"other.notes", "commit", 4},   // another app's space of the same name
           {"jov.prefs", "commit", 4},     // a space that is not live here
           {"jov.notes", "renamed", 4}}) { // no commit
    last = PostOnRelay(v, Notice(topic, sys, rev, trees[2]), "jov.notes");
  }
  ASSERT_TRUE(WaitFor([&] { return PolledAfter(idB) >= last; }, 10000)) << "B's listener did not get the notices";
  const size_t seenBefore = seenB.size();
  std::this_thread::sleep_for(Ms(30 * Sec()));  // 15 passes of the worker
  pb->Write("idle\n");
  EXPECT_TRUE(ReadUntil(*pb, [](const TJson& j) { return JStr(j, "event") == "idle"; }, 15000, seenB));
  for (size_t k = seenBefore; k + 1 < seenB.size(); ++k) ADD_FAILURE() << "B: " << seenB[k].dump(-1);
  // Each copy asks the hub once about the known revision with another tree.
  int hellos = 0;
  for (const std::string& r : SyncVault::Requests()) {
    if (r == "POST /v1/vault/hello") ++hellos;
    else EXPECT_TRUE(r.find(" /v1/vault/") == std::string::npos || r.starts_with("GET /v1/vault/relay/poll?")) << r;
  }
  EXPECT_EQ(hellos, 2);
  EXPECT_EQ(Count(LogOf(b), "watch: live sync of jov.notes"), 0u) << LogOf(b);
  // What is not for the listener at all is logged as dropped, once each.
  for (const char* dropped : {R"(watch: live sync: a message on "other.notes", a topic not joined, is dropped)",
                              R"(watch: live sync: a message on "jov.prefs", a topic not joined, is dropped)",
                              R"(watch: live sync: the hub event "renamed" on jov.notes is not one navo knows; dropped)"})
    EXPECT_EQ(Count(LogOf(b), dropped), 1u) << dropped << "\n" << LogOf(b);

  // The listener is alive: the next real commit arrives as usual.
  std::this_thread::sleep_for(Ms(13 * Sec()));
  push("four");
  EXPECT_EQ(takeIn(4), "four");
  const std::string log = LogOf(b);
  for (int64_t r : {1, 3, 4})
    EXPECT_EQ(Count(log, "watch: jov.notes rev " + std::to_string(r) + " is fetched for the app to take in"), 1u) << log;
  EXPECT_EQ(Count(log, "watch: jov.notes rev 2 is"), 0u) << log;
  EXPECT_EQ(incoming(), (std::vector<int64_t>{1, 3, 4}));

  for (LineProcess* p : {pa.get(), pb.get()}) {
    p->Write("exit\n");
    EXPECT_EQ(p->Wait(20000), 0) << p->Err();
  }
}

// A forged commit notice (a revision the hub does not have, with an old tree) is checked with
// the hub: nothing is fetched or rolled back, it is logged once, and the copy's edits are still
// pushed. When the hub goes back to an older revision, the copy's refused commit is logged once,
// the copy comes down to the hub's head without losing a file, and pushes its files on top.
TEST_F(LiveThreadsE2E, AForgedNoticeOrAHubThatWentBackNeverRollsTheCopyBack) {
  const std::string a = v.Copy("a"), b = v.Copy("b");
  auto pa = FakeApp(a);
  auto pb = FakeApp(b);
  const std::string idB = LoadClientId(b).Id;
  std::vector<TJson> seenA, seenB;
  // The revision of the next "pushed" line of fake application P on APP; -1 for none.
  auto pushed = [](LineProcess& p, const std::string& app, std::vector<TJson>& seen) {
    const size_t before = WatchLines(seen, "pushed").size();
    EXPECT_TRUE(ReadUntil(p, [](const TJson& j) { return IsWatch(j, "pushed"); }, 15000, seen)) << LogOf(app);
    const std::vector<TJson> lines = WatchLines(seen, "pushed");
    return lines.size() > before ? JInt(lines.back(), "rev") : int64_t{-1};
  };
  auto read = [&](const std::string& rel) {
    pb->Write("read " + rel + "\n");
    EXPECT_TRUE(ReadUntil(*pb, [](const TJson& j) { return JStr(j, "event") == "read"; }, 5000, seenB));
    return JStr(seenB.back(), "text");
  };

  pa->Write("write notes/todo.txt one\n");
  ASSERT_EQ(pushed(*pa, a, seenA), 1);
  const TJson one = v.Head("jov.notes");
  EXPECT_EQ(TakeIn(*pb, b, 1, seenB), "one");
  std::this_thread::sleep_for(Ms(11 * Sec()));  // past the 10 s between two pushes
  pa->Write("write notes/todo.txt two\n");
  ASSERT_EQ(pushed(*pa, a, seenA), 2);
  EXPECT_EQ(TakeIn(*pb, b, 2, seenB), "two");

  // Rev 1000, with rev 1's tree: the hub's head is rev 2.
  const int64_t forged = PostOnRelay(v, Notice("jov.notes", "commit", 1000, JStr(one, "tree")), "jov.notes");
  ASSERT_TRUE(WaitFor([&] { return PolledAfter(idB) >= forged; }, 10000)) << "B's listener did not get the notice";
  std::this_thread::sleep_for(Ms(20 * Sec()));  // 10 passes of the worker
  pb->Write("idle\n");
  EXPECT_TRUE(ReadUntil(*pb, [](const TJson& j) { return JStr(j, "event") == "idle"; }, 15000, seenB));
  EXPECT_EQ(WatchLines(seenB, "incoming").size(), 2u);
  EXPECT_EQ(read("notes/todo.txt"), "two");
  EXPECT_EQ(LoadState(b).RevOf("notes"), 2);
  EXPECT_EQ(Count(LogOf(b), "watch: live sync of jov.notes: rev 1000 was announced, but the hub's head is rev 2; it "
                            "is not fetched"),
            1u)
      << LogOf(b);
  // B's edits go on being pushed.
  pb->Write("write notes/b.txt from b\n");
  ASSERT_EQ(pushed(*pb, b, seenB), 3);
  // A takes rev 3 in first: a copy that learns of rev 3 only once the hub went back comes
  // down to rev 1 and pushes its files again, as B does below.
  ASSERT_TRUE(WaitFor([&] { return LoadState(a).RevOf("notes") == 3; }, 15000)) << LogOf(a);

  // The hub goes back to rev 1. B's next commit is refused; B comes down to rev 1, takes it in
  // keeping every file, and pushes on top of it.
  v.SetHead("jov.notes", one);
  std::this_thread::sleep_for(Ms(11 * Sec()));
  pb->Write("write notes/b2.txt again\n");
  ASSERT_EQ(pushed(*pb, b, seenB), 2) << LogOf(b);
  const std::vector<TJson> incoming = WatchLines(seenB, "incoming");
  ASSERT_EQ(incoming.size(), 3u);
  EXPECT_EQ(JInt(incoming.back(), "rev"), 1);
  EXPECT_EQ(read("notes/todo.txt"), "two");
  EXPECT_EQ(read("notes/b.txt"), "from b");
  EXPECT_EQ(read("notes/b2.txt"), "again");
  EXPECT_EQ(JInt(v.Head("jov.notes"), "rev"), 2);
  const std::string log = LogOf(b);
  EXPECT_EQ(Count(log, "watch: live sync of jov.notes: the hub refused the commit on rev 3; its head is rev 1"), 1u)
      << log;
  EXPECT_EQ(Count(log, "space jov.notes: the hub's head is rev 1, older than this copy's rev 3; this copy keeps its "
                       "files and will push them again"),
            1u)
      << log;

  for (LineProcess* p : {pa.get(), pb.get()}) {
    p->Write("exit\n");
    EXPECT_EQ(p->Wait(20000), 0) << p->Err();
  }
}

// A hub put back to an older revision gives the next number again to another copy's tree:
// the running copy that holds that number takes the notice of it as news and takes the other
// copy's version in.
TEST_F(LiveThreadsE2E, ARevisionNumberGivenAgainIsTakenIn) {
  const std::string a = v.Copy("a"), b = v.Copy("b");
  constexpr int64_t T0 = 1700000000000;
  PutFile(a, "notes/todo.txt", "one", T0);
  ASSERT_EQ(v.Sync(a).code, 0);
  const TJson one = v.Head("jov.notes");
  PutFile(a, "notes/todo.txt", "two", T0 + 1000);
  ASSERT_EQ(v.Sync(a).code, 0);
  auto pb = FakeApp(b);
  std::vector<TJson> seenB;
  pb->Write("read notes/todo.txt\n");
  ASSERT_TRUE(ReadUntil(*pb, [](const TJson& j) { return JStr(j, "event") == "read"; }, 5000, seenB));
  ASSERT_EQ(JStr(seenB.back(), "text"), "two");
  // B's listener has its heads from the hub (an older notice is nothing new): what follows
  // reaches it as a notice only.
  const int64_t joined = PostOnRelay(v, Notice("jov.notes", "commit", 1, JStr(one, "tree")), "jov.notes");
  ASSERT_TRUE(WaitFor([&] { return PolledAfter(LoadClientId(b).Id) >= joined; }, 10000));

  // The hub loses rev 2; A goes back with it and commits another rev 2.
  v.SetHead("jov.notes", one);
  PutFile(a, "notes/todo.txt", "three", T0 + 2000);
  ASSERT_EQ(v.Sync(a).code, 0);
  ASSERT_EQ(JInt(v.Head("jov.notes"), "rev"), 2);
  EXPECT_EQ(TakeIn(*pb, b, 2, seenB), "three");
  const std::vector<TJson> incoming = WatchLines(seenB, "incoming");
  ASSERT_EQ(incoming.size(), 1u);
  EXPECT_EQ(JInt(incoming[0], "rev"), 2);

  pb->Write("exit\n");
  EXPECT_EQ(pb->Wait(20000), 0) << pb->Err();
}

}  // namespace
