// The live threads of "navo watch" between copies of one application that share a vault,
// through the real program, the hub stand-in and the fake application, with watch's timers
// shortened (20 ms a second): an edit in copy A pushed once it settled, fetched into B's live
// cache and taken in by B's "sync --live" when its sync semaphore is posted; one "incoming"
// line and one log line per revision; catching up through the hello heads; the missing sync
// event and a repeated error logged once; a restarted stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "line_process.h"
#include "nvo_config.h"
#include "sync_fixture.h"

namespace {

const std::string LIVE_NOTES = "[[sync]]\nspace = \"notes\"\nroot = \"notes\"\ninclude = [\"**\"]\nlive = true\n";

using Clock = std::chrono::steady_clock;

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
  static void SetUpTestSuite() { setenv("NAVO_TEST_WATCH_SECOND_MS", "20", 1); }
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
  ReadUntil(*pb, [](const TJson&) { return false; }, 1000, seenB);
  EXPECT_EQ(WatchLines(seenB, "incoming").size(), 1u);
  EXPECT_TRUE(WatchLines(seenB, "pushed").empty());
  EXPECT_EQ(Count(LogOf(b), "watch: jov.notes rev " + std::to_string(rev) + " is fetched for the app to take in"), 1u)
      << LogOf(b);
  EXPECT_EQ(Count(LogOf(b), "does not take live changes"), 0u) << LogOf(b);

  // Edits that never settle are pushed all the same, at most once per 10 s (200 ms here).
  const auto t = Clock::now();
  int k = 0;
  while (Clock::now() - t < std::chrono::milliseconds(2000)) {
    pa->Write("write notes/draft.txt draft " + std::to_string(++k) + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  ReadUntil(*pa, [](const TJson&) { return false; }, 300, seenA);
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

  // The blob fetch fails for a while: the same message logged once.
  SyncVault::Force("/v1/vault/get", 503, Expected(R"({"error":"the blob store rests"})"), 6);
  PutFile(a, "notes/two.txt", "two", 1700000000000);
  ASSERT_EQ(v.Sync(a, {"--push"}).code, 0);
  ev = NextIncoming(*w, 10000);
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

// A push that finds the space moved on writes no line and logs nothing; the change is
// pushed on a later pass.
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
  EXPECT_EQ(Count(LogOf(b), "watch: live sync of jov.notes"), 0u) << LogOf(b);
  EXPECT_FALSE(w->ReadLine(line, 500)) << line;
}

}  // namespace
