// Helpers shared by the agent's benchmarks: a scratch folder, timing a shell command, and
// the closing table of ratios against the reference commands.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace bench {

// A scratch folder under TMPDIR, removed at exit.
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "navo-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  static const struct Remover {
    ~Remover() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remover;
  return dir;
}

// Seconds that a shell command took; aborts the benchmark when it fails.
inline double TimeCommand(benchmark::State& state, const std::string& command) {
  auto t0 = std::chrono::steady_clock::now();
  int rc = std::system(command.c_str());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (rc != 0) state.SkipWithError(("failed: " + command).c_str());
  return secs;
}

// Throughputs (bytes per second) by benchmark name, for the closing table.
inline std::map<std::string, double>& Rates() {
  static std::map<std::string, double> rates;
  return rates;
}

// Records the best throughput of NAME.
inline void Record(const std::string& name, double bytes, double secs) {
  double rate = bytes / secs;
  double& best = Rates()[name];
  if (rate > best) best = rate;
}

// The iterations of a reference command that handles BYTES per run, timed by hand and
// recorded as NAME.
inline void CommandRuns(benchmark::State& state, const std::string& name,
                        const std::string& command, int64_t bytes) {
  for (auto _ : state) {
    double secs = TimeCommand(state, command);
    state.SetIterationTime(secs);
    Record(name, static_cast<double>(bytes), secs);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

// Runs the benchmarks, then prints "ours / reference" for each pair.
inline int RunAndCompare(int argc, char** argv,
                         const std::vector<std::pair<std::string, std::string>>& pairs) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%-28s %12s %12s %8s\n", "ours vs reference", "ours MB/s", "ref MB/s", "ratio");
  for (const auto& [ours, ref] : pairs) {
    double a = Rates()[ours], b = Rates()[ref];
    if (a <= 0 || b <= 0) continue;
    std::printf("%-28s %12.0f %12.0f %7.2fx\n", (ours + " / " + ref).c_str(), a / 1e6, b / 1e6,
                a / b);
  }
  return 0;
}

}  // namespace bench
