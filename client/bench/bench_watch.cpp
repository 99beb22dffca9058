// bench-agent-watch: "navo watch" while the application runs, with the product's timers.
//
// Idle: one "navo watch" with a key file and no live space, the stand-in answering each of
// its long polls after about a second (the answer dripped byte by byte), for
// NAVO_BENCH_WATCH_SECONDS (60 unless set). Measured from /proc: CPU time of the watch
// process as a share of one core, and its resident memory after 10 s and at the end.
// Goals: under 1% of a core, no growth of resident memory (under 1 MiB allowed for noise).
//
// Live sync: two fake applications A and B on one vault, each with watch beside it and one
// live space. An edit saved in A is in B's space through B's "sync --live": the time from
// the save to A's "pushed" line, to B's "incoming" line, to B's sync --live ending, and to the
// file read back in B; NAVO_BENCH_LIVE_ROUNDS rounds (3 unless set). Goal: under 25 s each.
// The exit code is 1 when a goal is missed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "line_process.h"
#include "nvo_config.h"
#include "nvo_crypto.h"
#include "release_fixture.h"
#include "sync_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// CPU seconds (user and system) of process PID so far.
double CpuOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream in(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident memory of process PID in KiB.
long RssKib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

bool Idle() {
  const int seconds = std::max(EnvInt("NAVO_BENCH_WATCH_SECONDS", 60), 15);
  ReleaseHub hub;
  TestDir dirs;
  const std::string app = dirs / "app";
  const TKeyFile key = hub.NewVault("bench");
  std::filesystem::create_directories(app);
  std::ofstream(app + "/navo.toml") << hub.Config();
  WriteKeyFile(app + "/navo.key", key);
  // Every long poll is answered after about a second: {"seq":0}, one byte every 110 ms.
  TJson drip = TJson::object();
  drip.set_item("path", "/v1/apps/jov/channels/beta");
  drip.set_item("kind", "drip");
  drip.set_item("hex", ToHex(std::string("{\"seq\":0}")));
  drip.set_item("every", 110);
  drip.set_item("times", 1000000);
  hub.Test("/test/hostile", drip);

  LineProcess w({std::string(NAVO_BUILD_DIR) + "/bin/navo", "watch", "--dir", app});
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const double cpu0 = CpuOf(w.pid());
  const long rss0 = RssKib(w.pid());
  const Clock::time_point t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds - 10));
  const double cpu1 = CpuOf(w.pid());
  const long rss1 = RssKib(w.pid());
  const double elapsed = Secs(Clock::now() - t0);
  const int64_t polls = hub.Test("/test/log", TJson(), "GET").at("requests").size();
  std::string line;
  const bool quiet = !w.ReadLine(line, 0);
  const double share = 100 * (cpu1 - cpu0) / elapsed;
  const long growth = rss1 - rss0;
  std::printf("watch idle, long polls answered about every second, %d s:\n", seconds);
  std::printf("  requests logged by the stand-in %lld; event lines %s\n", static_cast<long long>(polls),
              quiet ? "none" : line.c_str());
  std::printf("  CPU %.3f s over %.1f s: %.3f%% of one core (goal < 1%%)\n", cpu1 - cpu0, elapsed, share);
  std::printf("  resident memory %ld KiB after 10 s, %ld KiB at the end: %+ld KiB (goal: no growth, < 1024)\n", rss0,
              rss1, growth);
  const bool ok = share < 1.0 && growth < 1024 && quiet && rss0 > 0;
  std::printf("  %s\n", ok ? "all goals met" : "GOALS MISSED");
  return ok;
}

// Reads lines of P until one satisfies WANT; false after MS.
bool ReadUntil(LineProcess& p, const std::function<bool(const TJson&)>& want, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0 || !p.ReadLine(line, static_cast<int>(left))) return false;
    if (want(TJson::parse(line, false, true))) return true;
  }
}

bool WatchEvent(const TJson& j, const std::string& event) {
  return JStr(j, "event") == "watch" && JStr(TJson::parse(JStr(j, "line"), false, true), "event") == event;
}

std::unique_ptr<LineProcess> FakeApp(const std::string& app) {
  auto p = std::make_unique<LineProcess>(std::vector<std::string>{std::string(NAVO_BUILD_DIR) + "/tests/navo-fakeapp",
                                                                  "--navo", std::string(NAVO_BUILD_DIR) + "/bin/navo",
                                                                  "--dir", app, "--watch"});
  if (!ReadUntil(*p, [](const TJson& j) { return JStr(j, "event") == "start"; }, 30000)) return nullptr;
  return p;
}

bool LiveSync() {
  const int rounds = EnvInt("NAVO_BENCH_LIVE_ROUNDS", 3);
  SyncVault v("[[sync]]\nspace = \"notes\"\nroot = \"notes\"\ninclude = [\"**\"]\nlive = true\n");
  const std::string a = v.Copy("a"), b = v.Copy("b");
  auto pa = FakeApp(a), pb = FakeApp(b);
  if (!pa || !pb) {
    std::printf("live sync: the fake applications did not start\n");
    return false;
  }
  // The listeners join and the workers take their first look.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::printf("live sync, edit saved in A -> in B's space through B's sync --live (real timers):\n");
  bool ok = true;
  double worst = 0;
  for (int r = 1; r <= rounds; ++r) {
    const std::string text = "round " + std::to_string(r);
    const Clock::time_point t0 = Clock::now();
    pa->Write("write notes/bench.txt " + text + "\n");
    const bool pushed = ReadUntil(*pa, [](const TJson& j) { return WatchEvent(j, "pushed"); }, 60000);
    const double tPush = Secs(Clock::now() - t0);
    const bool incoming = ReadUntil(*pb, [](const TJson& j) { return WatchEvent(j, "incoming"); }, 60000);
    const double tIn = Secs(Clock::now() - t0);
    const bool synced = ReadUntil(*pb, [](const TJson& j) { return JStr(j, "event") == "synclive"; }, 60000);
    const double tSync = Secs(Clock::now() - t0);
    pb->Write("read notes/bench.txt\n");
    bool same = ReadUntil(*pb, [&](const TJson& j) { return JStr(j, "event") == "read" && JStr(j, "text") == text; }, 10000);
    const double tAll = Secs(Clock::now() - t0);
    std::printf("  round %d: pushed by A %.2f s, incoming in B %.2f s, B's sync --live done %.2f s, read back %.2f s%s\n",
                r, tPush, tIn, tSync, tAll, pushed && incoming && synced && same ? "" : " (FAILED)");
    ok = ok && pushed && incoming && synced && same && tAll < 25;
    worst = std::max(worst, tAll);
    // Let A's push gap (10 s) pass so that every round starts alike.
    std::this_thread::sleep_for(std::chrono::seconds(10));
  }
  std::printf("  worst %.2f s (goal < 25 s)\n  %s\n", worst, ok ? "all goals met" : "GOALS MISSED");
  return ok;
}

}  // namespace

int main() {
  setenv("NAVO_SOURCE_DIR", NAVO_SOURCE_DIR, 0);
  setenv("NAVO_BUILD_DIR", NAVO_BUILD_DIR, 0);
  const bool idle = Idle();
  const bool live = LiveSync();
  return idle && live ? 0 : 1;
}
