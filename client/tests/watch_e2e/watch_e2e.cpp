// "navo watch" through the real program and the hub stand-in, its pauses shortened (20 ms a
// second): keyless polling with its pauses, long polls with a key file, releases staged or
// adopted as the hub offers them, refusals and failures reported, and the end of the
// application ending watch.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "app_folder.h"
#include "line_process.h"
#include "nvo_crypto.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* CHANNEL = "/v1/apps/jov/channels/beta";

const TFileList R1 = {{"jov", "#!/bin/sh\necho one\n"}, {"lib/core.dll", "core 1"}, {"res/a.txt", "a"}};
const TFileList R3 = {{"jov", "#!/bin/sh\necho three\n"}, {"lib/core.dll", "core 3"}, {"res/a.txt", "a"}};

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Polls COND every 20 ms for up to MS; its last value.
bool WaitFor(const std::function<bool()>& cond, int ms) {
  const auto t = Clock::now();
  while (!cond()) {
    if (MsSince(t) > ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string LogOf(const std::string& app) {
  std::string s;
  TryReadBytes(app + "/.navo/log.txt", s);
  return s;
}

bool LogHas(const std::string& app, const std::string& text) { return LogOf(app).find(text) != std::string::npos; }

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + part.size())) ++n;
  return n;
}

class WatchE2E : public ::testing::Test {
protected:
  static void SetUpTestSuite() { setenv("NAVO_TEST_WATCH_SECOND_MS", "20", 1); }
  void SetUp() override {
    hub = std::make_unique<ReleaseHub>();
    app = NewApp(*hub, d);
  }

  // Makes a vault on the hub and gives the app its key file.
  void GiveKey() {
    WriteKeyFile(app + "/navo.key", hub->NewVault("watch"));
  }

  std::unique_ptr<LineProcess> Watch(std::vector<std::string> args) {
    args.insert(args.begin(), {Navo(), "watch", "--dir", app});
    auto p = std::make_unique<LineProcess>(args);
    EXPECT_TRUE(p->started());
    return p;
  }

  // The paths of the channel requests logged since the last call.
  std::vector<std::string> ChannelPaths() {
    std::vector<std::string> out;
    for (const TJson& r : hub->Requests(CHANNEL)) out.push_back(JStr(r, "path"));
    return out;
  }

  // Whether the hub has received GET PATH (the log is kept: clearing it could lose a request
  // that arrives meanwhile).
  bool Received(const std::string& path) {
    TJson reqs = hub->Test("/test/log", TJson(), "GET").at("requests");
    for (int64_t i = 0; i < reqs.size(); ++i)
      if (JStr(reqs.at(i), "path") == path) return true;
    return false;
  }

  std::unique_ptr<ReleaseHub> hub;
  TestDir d;
  std::string app;
};

TEST_F(WatchE2E, OptionsAndAnAppThatDoesNotRun) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string error;  // "" for no output at all
  };
  // A pid that ran and is gone.
  pid_t gone = 0;
  {
    LineProcess p({"/bin/true"});
    gone = p.pid();
    ASSERT_EQ(p.Wait(5000), 0);
  }
  const std::string least = "--every: seconds, at least 10";
  const std::vector<Case> cases = {
      {{"--every", "9"}, 2, least},
      {{"--every", "ten"}, 2, least},
      {{"--every", "10s"}, 2, least},
      {{"--every", "-10"}, 2, least},
      // Digits only: no sign, no spaces, nothing beyond 64 bits. (With a process that is
      // gone, a value taken wrongly would end watch at once with code 0.)
      {{"--pid", std::to_string(gone), "--every", "+10"}, 2, least},
      {{"--pid", std::to_string(gone), "--every", " 10"}, 2, least},
      {{"--pid", std::to_string(gone), "--every", "10 "}, 2, least},
      {{"--pid", std::to_string(gone), "--every", "\t10"}, 2, least},
      {{"--pid", std::to_string(gone), "--every", "0x10"}, 2, least},
      {{"--pid", std::to_string(gone), "--every", ""}, 2, least},
      {{"--pid", std::to_string(gone), "--every", "99999999999999999999"}, 2, least},
      {{"--pid", std::to_string(gone), "--every", "9223372036854775808"}, 2, least},
      {{"--pid", std::to_string(gone)}, 0, ""},
      {{"--pid", std::to_string(gone), "--every", "10"}, 0, ""},
      {{"--pid", std::to_string(gone), "--every", "0010"}, 0, ""},
      {{"--pid", std::to_string(gone), "--every", "9223372036854775807"}, 0, ""},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    std::vector<std::string> args = {"watch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto t = Clock::now();
    ProgramResult r = RunNavo(app, args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_LT(MsSince(t), 5000);
    if (c.error.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(JStr(Doc(r), "error"), c.error);
    }
  }
  // The process that does not run still gets the start line, and nothing else happened.
  EXPECT_TRUE(LogHas(app, "watch: following jov/beta without a key file, asking every 10 s"));
  EXPECT_TRUE(LogHas(app, "watch: following jov/beta without a key file, asking every 9223372036854775807 s"));
  EXPECT_FALSE(LogHas(app, "the app ended"));
  EXPECT_TRUE(ChannelPaths().empty());
}

TEST_F(WatchE2E, KeylessPollsStagesAdoptsAndReports) {
  auto w = Watch({"--every", "10"});
  std::string line;
  // An empty channel (404) is silent: plain requests, one every 10 s (200 ms here).
  EXPECT_FALSE(w->ReadLine(line, 1500)) << line;
  std::vector<std::string> paths = ChannelPaths();
  EXPECT_GE(paths.size(), 4u);
  EXPECT_LE(paths.size(), 10u);
  for (const std::string& p : paths) EXPECT_EQ(p, CHANNEL);
  EXPECT_EQ(Count(LogOf(app), "watch:"), 1u) << LogOf(app);

  hub->Publish(1, R1);
  ASSERT_TRUE(w->ReadLine(line, 3000)) << w->Err();
  EXPECT_EQ(line, R"({"seq":1,"version":"1.1","files":3,"differ":3,"copied":0,"downloaded":3,"bytes":26,"alreadyStaged":false,"event":"staged"})");
  // Staged, not installed: the next pass finds nothing newer.
  EXPECT_FALSE(w->ReadLine(line, 600)) << line;

  // A refusal other than 404 is one "error" line per refusal, not offline.
  TJson refusal = TJson::object();
  refusal.set_item("error", "the channel is closed today");
  hub->ForceAnswer("/apps/jov/channels/beta", refusal, 403);
  ASSERT_TRUE(w->ReadLine(line, 3000));
  TJson ev = TJson::parse(line, true, true);
  EXPECT_EQ(JStr(ev, "event"), "error") << line;
  EXPECT_NE(JStr(ev, "error").find("the channel is closed today"), std::string::npos) << line;
  EXPECT_EQ(line.find("{\"event\":\"error\",\"error\":"), 0u) << line;
  EXPECT_FALSE(w->ReadLine(line, 600)) << line;

  // No answer: one "offline" line and one log line for the whole run of failures, then
  // "the hub answers again" once it is back.
  hub->server->Stop();
  ASSERT_TRUE(w->ReadLine(line, 3000));
  ev = TJson::parse(line, true, true);
  EXPECT_EQ(line.find("{\"event\":\"offline\",\"error\":"), 0u) << line;
  const std::string msg = JStr(ev, "error");
  EXPECT_FALSE(msg.empty());
  EXPECT_FALSE(w->ReadLine(line, 1000)) << line;  // five more failed passes, no line
  EXPECT_EQ(Count(LogOf(app), "watch: " + msg), 1u) << LogOf(app);
  hub->server->Restart();
  EXPECT_TRUE(WaitFor([&] { return LogHas(app, "watch: the hub answers again"); }, 3000)) << LogOf(app);
  EXPECT_FALSE(w->ReadLine(line, 400)) << line;

  // Release 1 installed; release 2 with the same files changes nothing and is adopted.
  ProgramResult r = RunNavo(app, {"apply"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  hub->Publish(2, R1);
  ASSERT_TRUE(w->ReadLine(line, 3000));
  EXPECT_EQ(line, R"({"seq":2,"version":"1.2","files":3,"differ":0,"copied":0,"downloaded":0,"bytes":0,"alreadyStaged":false,"event":"adopted"})");
  EXPECT_EQ(JInt(Doc(RunNavo(app, {"check"})), "installed"), 2);
  EXPECT_EQ(Count(LogOf(app), "watch: the hub answers again"), 1u);
}

TEST_F(WatchE2E, KeyedLongPollsStageAtOnceAndEndWithTheApp) {
  GiveKey();
  LineProcess sleeper({"/bin/sleep", "60"});
  auto w = Watch({"--pid", std::to_string(sleeper.pid())});
  // The long poll for anything after release 0 waits on the hub.
  ASSERT_TRUE(WaitFor([&] { return Received(std::string(CHANNEL) + "?after=0&wait=50"); }, 5000)) << w->Err();
  EXPECT_TRUE(LogHas(app, "watch: following jov/beta\r\n")) << LogOf(app);

  // A release published while the long poll waits is staged within a second.
  hub->Publish(1, R1);
  auto t = Clock::now();
  std::string line;
  ASSERT_TRUE(w->ReadLine(line, 3000)) << w->Err();
  EXPECT_LT(MsSince(t), 1000);
  EXPECT_EQ(JStr(TJson::parse(line, true, true), "event"), "staged") << line;
  EXPECT_EQ(JInt(TJson::parse(line, true, true), "seq"), 1) << line;
  // The next long poll follows at once and asks for anything after the staged release.
  EXPECT_TRUE(WaitFor([&] { return Received(std::string(CHANNEL) + "?after=1&wait=50"); }, 1000));
  hub->Publish(2, R3);
  t = Clock::now();
  ASSERT_TRUE(w->ReadLine(line, 3000)) << w->Err();
  EXPECT_LT(MsSince(t), 1000);
  EXPECT_EQ(JInt(TJson::parse(line, true, true), "seq"), 2) << line;

  // The application ends while a long poll waits: watch ends at once, exit code 0.
  ASSERT_TRUE(WaitFor([&] { return Received(std::string(CHANNEL) + "?after=2&wait=50"); }, 3000));
  t = Clock::now();
  kill(sleeper.pid(), SIGKILL);
  EXPECT_EQ(sleeper.Wait(5000), 128 + SIGKILL);
  EXPECT_EQ(w->Wait(5000), 0) << w->Err();
  EXPECT_LT(MsSince(t), 1000);
  EXPECT_FALSE(w->ReadLine(line, 100)) << line;
  EXPECT_TRUE(LogHas(app, "watch: the app ended")) << LogOf(app);
}

// When the application ends, the release loop and the parent watcher notice it at the same
// moment. Whichever ends the process, no thread may still write the log while the process
// takes itself down: a log line written then went to a file of garbage name in the working
// folder. Each round runs watch in an empty working folder, which must stay empty.
TEST_F(WatchE2E, EndsCleanlyWhenTheAppEnds) {
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TestDir cwd;
    LineProcess sleeper({"/bin/sleep", "60"});
    LineProcess w({"/bin/sh", "-c", "cd '" + cwd.path() + "' && exec '" + Navo() + "' watch --every 10 --pid " +
                                        std::to_string(sleeper.pid()) + " --dir '" + app + "'"});
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + 10 * round));
    kill(sleeper.pid(), SIGKILL);
    sleeper.Wait(5000);
    EXPECT_EQ(w.Wait(5000), 0) << w.Err();
    EXPECT_TRUE(fs::is_empty(cwd.path()));
  }
}

}  // namespace
