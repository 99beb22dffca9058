// bench-agent-merge: the three-way merges of pull beside their yardsticks, in one run:
//   JsonParse3     TJson::parse (ordered objects) of three documents of about 4 MB each,
//                  releasing them: the yardstick of the JSON merge (larger ones pass the
//                  merge's memory bound, and pull keeps the newer side whole)
//   MergeJsonText  the text merge of the same three documents: parsing them, merging, and
//                  writing the merged document indented (the limit: 3x JsonParse3)
//   Merge3         the merge alone on the parsed documents (a result of its own)
//   MergeLinesText the line merge of three texts of one million lines each, in memory
//   MergeLinesFile the same with the three files read and the result written
//   MergeLinesSorted the line merge sorted by the member "t" of each line
//   git merge-file the same three files merged by git (-p --union, output to a file)
// The documents: settings, an id array of 50,000 records with nested members, and a log of
// numbers; each side edits, deletes and adds records and settings. The line texts: JSON
// lines of a history; each side deletes and inserts lines throughout.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench_common.h"
#include "nvo_merge.h"
#include "os/os_memory.h"

namespace {

constexpr int kItems = 15000;
constexpr int kLines = 1000000;

// A document of the generator, for SIDE 0 (base), 1 (local) or 2 (remote).
std::string Document(int side) {
  std::string out = "{\n \"version\": 3,\n \"settings\": {";
  for (int k = 0; k < 500; ++k) {
    int v = k;
    if (side == 1 && k % 50 == 1) v += 1000;
    if (side == 2 && k % 60 == 7) v += 2000;
    out += (k ? ",\n  \"" : "\n  \"") + std::string("setting-") + std::to_string(k) + "\": ";
    out += k % 3 == 0 ? std::to_string(v) : k % 3 == 1 ? (v % 2 ? "true" : "false")
                                                      : "\"value " + std::to_string(v) + "\"";
  }
  out += "\n },\n \"items\": [";
  bool first = true;
  auto item = [&](const std::string& id, int i, int titleVariant, int visits) {
    out += first ? "\n  {" : ",\n  {";
    first = false;
    out += "\"id\": \"" + id + "\", \"title\": \"Item number " + std::to_string(i) +
           (titleVariant ? " (edited " + std::to_string(titleVariant) + ")" : "") +
           "\", \"url\": \"https://example.org/library/section-" + std::to_string(i % 300) +
           "/page-" + std::to_string(i) + ".html\", \"tags\": [\"t" + std::to_string(i % 7) +
           "\", \"t" + std::to_string(i % 11) + "\"], \"visits\": " + std::to_string(visits) +
           ", \"added\": " + std::to_string(1765700000000LL + i * 977LL) +
           ", \"meta\": {\"score\": " + std::to_string(i % 1000) + ".25, \"flags\": [" +
           std::to_string(i % 2) + ", " + std::to_string(i % 3) + "], \"note\": null}}";
  };
  for (int i = 0; i < kItems; ++i) {
    if (side == 1 && i % 97 == 5) continue;   // deleted locally
    if (side == 2 && i % 89 == 7) continue;   // deleted remotely
    int title = side == 1 && i % 100 == 1 ? 1 : 0;
    int visits = i % 50 + (side == 2 && i % 100 == 50 ? 7 : 0);
    item("item-" + std::to_string(i), i, title, visits);
    if (side == 2 && i % 100 == 0) item("remote-" + std::to_string(i), i, 0, 1);
  }
  if (side == 1)
    for (int i = 0; i < 500; ++i) item("local-" + std::to_string(i), i, 0, 1);
  out += "\n ],\n \"log\": [";
  for (int i = 0; i < 20000; ++i) out += (i ? ", " : "") + std::to_string(i * 31 + side * (i % 1000 == 0));
  out += "]\n}";
  return out;
}

const std::string (&Documents())[3] {
  static const std::string docs[3] = {Document(0), Document(1), Document(2)};
  return docs;
}

int64_t DocumentBytes() {
  const auto& d = Documents();
  return static_cast<int64_t>(d[0].size() + d[1].size() + d[2].size());
}

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void JsonParse3(benchmark::State& state) {
  const auto& d = Documents();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (const std::string& text : d) benchmark::DoNotOptimize(TJson::parse(text, true, true));
    bench::Record("JsonParse3", static_cast<double>(DocumentBytes()), Since(t0));
  }
  state.SetBytesProcessed(state.iterations() * DocumentBytes());
}
BENCHMARK(JsonParse3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void MergeJsonTextBench(benchmark::State& state) {
  const auto& d = Documents();
  std::string merged;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!MergeJsonText(d[0], true, d[1], d[2], true, merged)) state.SkipWithError("refused");
    bench::Record("MergeJsonText", static_cast<double>(DocumentBytes()), Since(t0));
  }
  state.SetBytesProcessed(state.iterations() * DocumentBytes());
  state.counters["merged_MB"] = static_cast<double>(merged.size()) / 1e6;
}
BENCHMARK(MergeJsonTextBench)->Name("MergeJsonText")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void Merge3Bench(benchmark::State& state) {
  const auto& d = Documents();
  TJson b = TJson::parse(d[0], true, true), l = TJson::parse(d[1], true, true),
        r = TJson::parse(d[2], true, true);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(Merge3(b, true, l, r, true));
    bench::Record("Merge3", static_cast<double>(DocumentBytes()), Since(t0));
  }
  state.SetBytesProcessed(state.iterations() * DocumentBytes());
}
BENCHMARK(Merge3Bench)->Name("Merge3")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// ---- lines

std::string LineOf(const char* who, int i) {
  return "{\"t\":" + std::to_string(1765700000000LL + i * 7919LL % 1000003) + ",\"path\":\"/" +
         who + "/folder-" + std::to_string(i % 1000) + "/file-" + std::to_string(i) +
         ".txt\",\"size\":" + std::to_string(i * 37 % 100000) + "}\n";
}

std::string LineText(int side) {
  std::string out;
  out.reserve(size_t{kLines} * 80);
  for (int i = 0; i < kLines; ++i) {
    if (side == 1 && i % 50 == 3) continue;   // deleted locally
    if (side == 2 && i % 70 == 9) continue;   // deleted remotely
    out += LineOf("docs", i);
    if (side == 1 && i % 200 == 0) out += LineOf("local", i);
    if (side == 2 && i % 150 == 0) out += LineOf("remote", i);
  }
  return out;
}

struct LineFiles {
  std::string text[3];
  std::string path[3];
  std::string out;
  int64_t bytes = 0;
};

const LineFiles& Lines() {
  static const LineFiles files = [] {
    LineFiles f;
    const char* names[3] = {"base.jsonl", "local.jsonl", "remote.jsonl"};
    for (int side = 0; side < 3; ++side) {
      f.text[side] = LineText(side);
      f.path[side] = bench::ScratchDir() + "/" + names[side];
      std::ofstream(f.path[side], std::ios::binary) << f.text[side];
      f.bytes += static_cast<int64_t>(f.text[side].size());
    }
    f.out = bench::ScratchDir() + "/merged.jsonl";
    return f;
  }();
  return files;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string data(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

void MergeLinesTextBench(benchmark::State& state) {
  const LineFiles& f = Lines();
  size_t lines = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::string merged = MergeLinesText(f.text[0], f.text[1], f.text[2], "");
    bench::Record("MergeLinesText", static_cast<double>(f.bytes), Since(t0));
    lines = static_cast<size_t>(std::count(merged.begin(), merged.end(), '\n'));
  }
  state.SetBytesProcessed(state.iterations() * f.bytes);
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(MergeLinesTextBench)->Name("MergeLinesText")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void MergeLinesFileBench(benchmark::State& state) {
  const LineFiles& f = Lines();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::string merged =
        MergeLinesText(ReadFile(f.path[0]), ReadFile(f.path[1]), ReadFile(f.path[2]), "");
    std::ofstream(f.out, std::ios::binary | std::ios::trunc)
        .write(merged.data(), static_cast<std::streamsize>(merged.size()));
    bench::Record("MergeLinesFile", static_cast<double>(f.bytes), Since(t0));
  }
  state.SetBytesProcessed(state.iterations() * f.bytes);
}
BENCHMARK(MergeLinesFileBench)->Name("MergeLinesFile")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void MergeLinesSortedBench(benchmark::State& state) {
  const LineFiles& f = Lines();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(MergeLinesText(f.text[0], f.text[1], f.text[2], "t"));
    bench::Record("MergeLinesSorted", static_cast<double>(f.bytes), Since(t0));
  }
  state.SetBytesProcessed(state.iterations() * f.bytes);
}
BENCHMARK(MergeLinesSortedBench)->Name("MergeLinesSorted")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void GitMergeFileBench(benchmark::State& state) {
  const LineFiles& f = Lines();
  bench::CommandRuns(state, "git merge-file",
                     "git merge-file -p --union '" + f.path[1] + "' '" + f.path[0] + "' '" +
                         f.path[2] + "' > '" + f.out + "'",
                     f.bytes);
}
BENCHMARK(GitMergeFileBench)->Name("git merge-file")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  os::KeepFreedMemory();  // as the agent runs
  int rc = bench::RunAndCompare(argc, argv,
                                {{"MergeJsonText", "JsonParse3"},
                                 {"Merge3", "JsonParse3"},
                                 {"MergeLinesText", "git merge-file"},
                                 {"MergeLinesFile", "git merge-file"},
                                 {"MergeLinesSorted", "git merge-file"}});
  // The limits as times: the JSON merge within 3x the parsing, the line merge within git's.
  auto& rates = bench::Rates();
  auto timeRatio = [&rates](const char* ours, const char* ref) {
    return rates[ours] > 0 && rates[ref] > 0 ? rates[ref] / rates[ours] : 0.0;
  };
  std::printf("\ntime of MergeJsonText / time of JsonParse3:     %5.2f (limit 3.00)\n",
              timeRatio("MergeJsonText", "JsonParse3"));
  std::printf("time of MergeLinesText / time of git merge-file: %5.2f (limit 1.00)\n",
              timeRatio("MergeLinesText", "git merge-file"));
  std::printf("time of MergeLinesFile / time of git merge-file: %5.2f (limit 1.00)\n",
              timeRatio("MergeLinesFile", "git merge-file"));
  return rc;
}
