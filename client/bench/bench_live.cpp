// bench-agent-live: "navo sync --live" taking in a fetched revision, whole process. Copy A
// pushes revision 1 of a live space of 100 files of 64 KiB (random bytes), copy B pulls it,
// A rewrites all 100 files and pushes revision 2, and B's fetch-only pull leaves revision 2
// in its live cache. Each run restores B to that moment (outside the timing) and then times
// the navo process from spawn to exit: it writes 100 files from the cache, with no hub
// request for a blob. Figures: median, min and max of NAVO_BENCH_LIVE_RUNS runs (20 unless
// set), with the CPU time of the process, beside the cost of starting any navo at all ("navo
// version"). Goal: median under 100 ms; exit code 1 when missed or when a run did not apply.
// NAVO_BENCH_LIVE_KEEP=DIR copies the prepared copy B to DIR and ends, to profile one run by
// hand ("navo sync --live --dir DIR").
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "nvo_base.h"
#include "nvo_config.h"
#include "nvo_crypto.h"
#include "nvo_hub.h"
#include "nvo_live.h"
#include "nvo_push.h"
#include "nvo_state.h"
#include "release_fixture.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 100;
constexpr size_t kFileSize = 64 * 1024;
constexpr double kGoalMs = 100;

const std::string NAVO = std::string(NAVO_BUILD_DIR) + "/bin/navo";

void Put(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Runs navo ARGS with its output to OUT (a file); the exit code, -1 when it did not start.
// CPUMS receives the process's CPU time (user and system).
int Navo(const std::vector<std::string>& args, const std::string& out, double* cpuMs = nullptr) {
  std::vector<std::string> all = {NAVO};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, NAVO.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  rusage u{};
  wait4(pid, &status, 0, &u);
  if (cpuMs != nullptr)
    *cpuMs = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fresh set of the 100 files in APP's space, different from any earlier one.
void WriteFiles(const std::string& app) {
  for (int k = 0; k < kFiles; ++k) {
    std::string data = RandomBytes(static_cast<int32_t>(kFileSize));
    Put(app + "/notes/f" + std::to_string(k) + ".bin", data);
  }
}

}  // namespace

int main() {
  setenv("NAVO_SOURCE_DIR", NAVO_SOURCE_DIR, 0);
  const char* runsEnv = std::getenv("NAVO_BENCH_LIVE_RUNS");
  const int runs = runsEnv != nullptr && std::atoi(runsEnv) > 0 ? std::atoi(runsEnv) : 20;

  ReleaseHub hub;
  TestDir dirs;
  const TKeyFile key = hub.NewVault("bench");
  const std::string spaces = "[[sync]]\nspace = \"notes\"\nroot = \"notes\"\ninclude = [\"**\"]\nlive = true\n";
  const std::string a = dirs / "a", b = dirs / "b", saved = dirs / "saved";
  for (const std::string& app : {a, b}) {
    Put(app + "/navo.toml", hub.Config(spaces));
    WriteKeyFile(app + "/navo.key", key);
  }
  const std::string out = dirs / "out.json";

  WriteFiles(a);
  if (Navo({"sync", "--push", "--dir", a}, out) != 0 || Navo({"sync", "--dir", b}, out) != 0) {
    std::fprintf(stderr, "setup sync failed: %s\n", ReadBytes(out).c_str());
    return 1;
  }
  WriteFiles(a);
  if (Navo({"sync", "--push", "--dir", a}, out) != 0) {
    std::fprintf(stderr, "push of revision 2 failed: %s\n", ReadBytes(out).c_str());
    return 1;
  }
  {
    // What the watch's live worker does: a fetch-only pull into B's live cache.
    const TSyncContext ctx = MakeSyncContext(LoadAppConfig(b), LoadKeyFile(b), LoadClientId(b));
    TLockGuard lock(b, 5000);
    TState st = LoadState(b);
    const TJson heads = SyncHello(ctx, st);
    TJson res = TJson::ordered_object();
    LiveFetch(ctx, 0, heads.at(ctx.Cfg.SpaceFullName(0)), st, res);
    if (JStr(res, "status") != "fetched") {
      std::fprintf(stderr, "fetch failed: %s\n", res.dump(-1).c_str());
      return 1;
    }
  }
  fs::copy(b, saved, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  if (const char* keep = std::getenv("NAVO_BENCH_LIVE_KEEP")) {
    fs::copy(b, keep, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return 0;
  }

  // The cost of any navo process at all, for scale: "navo version".
  std::vector<double> startMs, ms, cpu, startCpu;
  for (int r = 0; r < runs; ++r) {
    double c = 0;
    const Clock::time_point t0 = Clock::now();
    Navo({"version"}, out, &c);
    startMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    startCpu.push_back(c);
  }
  bool applied = true;
  for (int r = 0; r < runs; ++r) {
    fs::remove_all(b);
    fs::copy(saved, b, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    double c = 0;
    const Clock::time_point t0 = Clock::now();
    const int code = Navo({"sync", "--live", "--dir", b}, out, &c);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    cpu.push_back(c);
    const TJson doc = TJson::parse(ReadBytes(out), false);
    if (code != 0 || !doc.is_object() || JInt(doc.at("spaces").at(int64_t{0}), "written") != kFiles) {
      std::fprintf(stderr, "run %d did not apply: %s\n", r, ReadBytes(out).c_str());
      applied = false;
    }
  }
  for (auto* v : {&startMs, &ms, &cpu, &startCpu}) std::sort(v->begin(), v->end());
  const double median = ms[ms.size() / 2];
  std::printf("sync --live, %d changed files of %zu KiB, whole process, %d runs: median %.1f ms, min %.1f ms, "
              "max %.1f ms (goal < %.0f ms); CPU median %.1f ms\n",
              kFiles, kFileSize / 1024, runs, median, ms.front(), ms.back(), kGoalMs, cpu[cpu.size() / 2]);
  std::printf("navo version, for scale: median %.1f ms, min %.1f ms; CPU median %.1f ms\n", startMs[startMs.size() / 2],
              startMs.front(), startCpu[startCpu.size() / 2]);
  return applied && median < kGoalMs ? 0 : 1;
}
