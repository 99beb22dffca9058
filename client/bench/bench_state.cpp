// bench-agent-state: reading ".navo/state.toml" with many space revisions, in one run:
//   LoadState/N    LoadState of a state file holding N revision pairs (bytes per second of
//                  the file); 700,000 pairs make a file of about 10 MB. The pairs stand in
//                  the order SaveState writes after a load (by name), but for N/100 spaces
//                  added since at the end
//   LoadStateShuffled/N  the same pairs in no order at all
//   TomlReader/N   the yardstick: the general TOML reader (toml++) parsing the same file
//   SaveState/N    writing the same state back
//   NavoStatus/N   a whole "navo status" process on a folder with that state file (no hub
//                  is configured, so nothing waits for the network); most of its time goes
//                  to the JSON document that lists every space
// Reading must grow with the size of the file, not with its square: the per-pair time of
// LoadState stays about flat from 10,000 to 700,000 pairs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "bench_common.h"
#include "nvo_base.h"
#include "nvo_config.h"
#include "nvo_state.h"

namespace {

// A state of N spaces named so that the file is about 14 bytes a pair. SHUFFLED puts them
// in no order; else they are by name (even numbers) but for the last hundredth, spaces
// added since (odd numbers, in no order).
TState StateOf(int64_t n, bool shuffled) {
  TState s;
  s.InstalledSeq = 12;
  s.InstalledVersion = "2025.01.01-120000";
  s.SpaceNames.reserve(static_cast<size_t>(n));
  s.SpaceRevs.reserve(static_cast<size_t>(n));
  const int64_t kept = n - n / 100;
  for (int64_t i = 0; i < n; ++i) {
    // 7919 is prime and divides none of the sizes: multiplying by it permutes.
    const int64_t k = shuffled ? (i * 7919) % n : i < kept ? 2 * i : 2 * ((i - kept) * 7919 % kept) + 1;
    s.SpaceNames.push_back("s" + std::to_string(1000000 + k));
    s.SpaceRevs.push_back(i % 97 + 1);
  }
  return s;
}

// A folder whose state file holds N pairs, made once per N and order.
const std::string& FolderOf(int64_t n, bool shuffled) {
  static std::map<std::pair<int64_t, bool>, std::string> folders;
  std::string& dir = folders[{n, shuffled}];
  if (dir.empty()) {
    dir = bench::ScratchDir() + "/state-" + std::to_string(n) + (shuffled ? "-shuffled" : "");
    std::filesystem::create_directories(dir);
    SaveState(dir, StateOf(n, shuffled));
    std::ofstream(dir + "/navo.toml") << "app = \"jov\"\nchannel = \"beta\"\n"
                                         "pubkey = \"" + std::string(128, '0') + "\"\n";
  }
  return dir;
}

int64_t StateBytes(const std::string& dir) { return StatPath(dir + "/.navo/state.toml").Size; }

void LoadStateBench(benchmark::State& state, bool shuffled) {
  const std::string& dir = FolderOf(state.range(0), shuffled);
  size_t pairs = 0;
  for (auto _ : state) {
    TState s = LoadState(dir);
    pairs = s.SpaceNames.size();
    benchmark::DoNotOptimize(s);
  }
  if (pairs != static_cast<size_t>(state.range(0))) state.SkipWithError("pairs lost in reading");
  state.SetBytesProcessed(state.iterations() * StateBytes(dir));
  state.counters["MB"] = static_cast<double>(StateBytes(dir)) / 1e6;
  state.counters["per_pair"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                 benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

void TomlReaderBench(benchmark::State& state) {
  const std::string& dir = FolderOf(state.range(0), false);
  const std::string text = ReadBytes(dir + "/.navo/state.toml");
  for (auto _ : state) benchmark::DoNotOptimize(ParseText(text, "state.toml"));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void SaveStateBench(benchmark::State& state) {
  const std::string dir = FolderOf(state.range(0), false) + "-save";
  std::filesystem::create_directories(dir);
  const TState s = StateOf(state.range(0), false);
  for (auto _ : state) SaveState(dir, s);
  state.SetBytesProcessed(state.iterations() * StateBytes(dir));
}

void NavoStatusBench(benchmark::State& state) {
  const std::string& dir = FolderOf(state.range(0), false);
  const std::string command = "'" NAVO_BUILD_DIR "/bin/navo' status --dir '" + dir + "' >/dev/null";
  for (auto _ : state) state.SetIterationTime(bench::TimeCommand(state, command));
  state.SetBytesProcessed(state.iterations() * StateBytes(dir));
}

}  // namespace

BENCHMARK_CAPTURE(LoadStateBench, sorted, false)->Name("LoadState")->Arg(10000)->Arg(160000)->Arg(700000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoadStateBench, shuffled, true)->Name("LoadStateShuffled")->Arg(700000)->Unit(benchmark::kMillisecond);
BENCHMARK(TomlReaderBench)->Name("TomlReader")->Arg(700000)->Unit(benchmark::kMillisecond);
BENCHMARK(SaveStateBench)->Name("SaveState")->Arg(700000)->Unit(benchmark::kMillisecond);
BENCHMARK(NavoStatusBench)->Name("NavoStatus")->Arg(700000)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
