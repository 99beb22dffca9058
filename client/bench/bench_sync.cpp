// bench-agent-sync: the folder scan and sealed blobs beside the commands doing the same work
// in the same run (the closing table gives the ratios):
//   Scan/warm          a space of 100,000 files in 1,000 folders whose base is current
//                      vs  find ROOT -type f -printf '%s %T@\n' (the cost of listing alone)
//   Scan/1000-changed  the same space after 1,000 files became 64 KiB of new content: its
//                      extra time over Scan/warm  vs  openssl dgst -sha256 -hmac over those files
//   SealBlob, OpenBlob of 64 KiB and 16 MiB, random content (deflated, the compressed form
//                      dropped: "plain") and text (stored compressed: "zip")
//                      vs  openssl speed of AES-256-GCM plus HMAC-SHA-256 over the same bytes
//                      (a goal for OpenBlob only: every seal of 64 bytes or more deflates the
//                      whole content, in 1 MiB pieces on every core)
//   ZCompress          the compression attempt alone on one thread
// The space is made under TMPDIR (removed at exit); NAVO_BENCH_FILES changes its size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "bench_common.h"
#include "nvo_base.h"
#include "nvo_config.h"
#include "nvo_crypto.h"
#include "nvo_pack.h"
#include "nvo_sync.h"
#include "os/os_file.h"
#include "os/os_memory.h"

namespace {

constexpr int kFolders = 1000;
constexpr size_t kChangedBytes = 64 * 1024;
constexpr int kChanged = 1000;

int Files() {
  static const int n = [] {
    const char* v = std::getenv("NAVO_BENCH_FILES");
    return v != nullptr ? std::atoi(v) : 100000;
  }();
  return n;
}

// Seconds by name, the best of the runs, for the closing table.
std::map<std::string, double>& Times() {
  static std::map<std::string, double> times;
  return times;
}
void RecordTime(const std::string& name, double secs) {
  double& best = Times()[name];
  if (best == 0 || secs < best) best = secs;
}

void WriteFile(const std::string& path, std::string_view data) {
  os::File f;
  if (!f.CreateTruncate(path, 0644) || !f.WriteAll(data.data(), data.size()) || !f.Close()) std::abort();
}

struct Space {
  TSyncContext ctx;
  std::string root;
  TTree base;
  std::vector<std::string> changed;  // full paths of the files that get new content
};

// The space, made once: small files of a few dozen bytes, and its base from a first scan.
Space& TheSpace() {
  static Space* space = [] {
    auto* s = new Space;
    const std::string app = bench::ScratchDir() + "/app";
    s->ctx.Cfg.Dir = app;
    s->ctx.Key = KeyFromSecret("https://hub.example", "v0123456789abcdef", std::string(32, 'k'));
    TSpaceConfig sp;
    sp.Name = "bench";
    sp.Root = "data";
    sp.Include = {"**"};
    s->ctx.Cfg.Spaces = {sp};
    s->root = app + "/data";
    ForceDirs(s->root);
    const int per = Files() / kFolders;
    for (int d = 0; d < kFolders; ++d) {
      const std::string dir = s->root + "/folder-" + std::to_string(d);
      os::MakeDir(dir, 0755);
      for (int f = 0; f < per; ++f) {
        const std::string path = dir + "/note-" + std::to_string(f) + ".txt";
        WriteFile(path, "note " + std::to_string(d) + "/" + std::to_string(f) + " of the bench space\n");
        if (f == 0 && d < kChanged) s->changed.push_back(path);
      }
    }
    s->base = Scan(s->ctx, 0, {});
    return s;
  }();
  return *space;
}

void ScanRuns(benchmark::State& state, const std::string& name) {
  Space& s = TheSpace();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    TTree t = Scan(s.ctx, 0, s.base);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (t.size() != s.base.size()) state.SkipWithError("the scan lost files");
    state.SetIterationTime(secs);
    RecordTime(name, secs);
  }
  state.counters["files"] = static_cast<double>(s.base.size());
}

void ScanWarm(benchmark::State& state) { ScanRuns(state, "Scan/warm"); }
BENCHMARK(ScanWarm)->Name("Scan/warm")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void FindBench(benchmark::State& state) {
  const std::string cmd = "find '" + TheSpace().root + "' -type f -printf '%s %T@\\n' >/dev/null";
  for (auto _ : state) {
    double secs = bench::TimeCommand(state, cmd);
    state.SetIterationTime(secs);
    RecordTime("find", secs);
  }
}
BENCHMARK(FindBench)->Name("find -printf '%s %T@'")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// Gives the chosen files 64 KiB of new content each; the base keeps their old ids, so
// every scan from here on hashes them.
void ChangeFiles() {
  static bool done = [] {
    std::mt19937_64 rng(7);
    std::string block(kChangedBytes, '\0');
    for (const std::string& path : TheSpace().changed) {
      for (size_t k = 0; k < block.size(); k += 8) {
        uint64_t v = rng();
        std::memcpy(block.data() + k, &v, 8);
      }
      WriteFile(path, block);
    }
    return true;
  }();
  (void)done;
}

void ScanChanged(benchmark::State& state) {
  ChangeFiles();
  ScanRuns(state, "Scan/1000-changed");
}
BENCHMARK(ScanChanged)->Name("Scan/1000-changed")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void DgstBench(benchmark::State& state) {
  ChangeFiles();
  std::string cmd = "cd '" + TheSpace().root + "' && openssl dgst -sha256 -hmac kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk";
  for (const std::string& path : TheSpace().changed) cmd += " '" + path.substr(TheSpace().root.size() + 1) + "'";
  cmd += " >/dev/null";
  for (auto _ : state) {
    double secs = bench::TimeCommand(state, cmd);
    state.SetIterationTime(secs);
    RecordTime("openssl dgst -hmac", secs);
  }
}
BENCHMARK(DgstBench)->Name("openssl dgst -sha256 -hmac (1000 x 64 KiB)")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// ---- Sealed blobs ----

const TKeyFile& BlobKey() {
  static const TKeyFile k = KeyFromSecret("https://hub.example", "v0123456789abcdef", std::string(32, 'b'));
  return k;
}

// Random bytes (deflate cannot shrink them) or text lines (deflate shrinks them a lot).
std::string Content(size_t n, bool text) {
  std::string s;
  s.reserve(n + 64);
  std::mt19937_64 rng(n);
  if (!text) {
    s.resize(n);
    for (size_t k = 0; k + 8 <= n; k += 8) {
      uint64_t v = rng();
      std::memcpy(s.data() + k, &v, 8);
    }
    return s;
  }
  while (s.size() < n)
    s += "{\"id\": " + std::to_string(rng() % 100000) + ", \"title\": \"note " + std::to_string(rng() % 1000) +
         "\", \"done\": false},\n";
  s.resize(n);
  return s;
}

std::string BlobName(const char* op, size_t n, bool text) {
  return std::string(op) + (n >= (1u << 20) ? "/16MiB" : "/64KiB") + (text ? "/zip" : "/plain");
}

void SealBench(benchmark::State& state, size_t n, bool text) {
  os::KeepFreedMemory();  // as the agent sets its heap up at start
  const std::string content = Content(n, text);
  std::string id, blob;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    blob = SealBlob(BlobKey(), content, id);
    bench::Record(BlobName("SealBlob", n, text), static_cast<double>(n),
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  if ((blob[4] == 1) != text) state.SkipWithError("unexpected compression");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

void OpenBench(benchmark::State& state, size_t n, bool text) {
  os::KeepFreedMemory();
  const std::string content = Content(n, text);
  std::string id;
  const std::string blob = SealBlob(BlobKey(), content, id);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(OpenBlob(BlobKey(), id, blob));
    bench::Record(BlobName("OpenBlob", n, text), static_cast<double>(n),
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

void ZCompressBench(benchmark::State& state, size_t n, bool text) {
  const std::string content = Content(n, text);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ZCompress(content));
    bench::Record(BlobName("ZCompress", n, text), static_cast<double>(n),
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

// openssl speed's rate (bytes per second) of one algorithm for blocks of N bytes.
double OpensslRate(const std::string& args, size_t n, const char* label) {
  const std::string cmd = "openssl speed " + args + " -bytes " + std::to_string(n) + " -seconds 2 2>/dev/null";
  double rate = 0;
  FILE* p = popen(cmd.c_str(), "r");
  char line[512];
  while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) {
    double k = 0;
    std::string fmt = std::string(label) + " %lfk";
    if (std::sscanf(line, fmt.c_str(), &k) == 1) rate = k * 1000;
  }
  if (p != nullptr) pclose(p);
  return rate;
}

// AES-256-GCM and HMAC-SHA-256 one after the other over the same bytes.
void OpensslBench(benchmark::State& state, size_t n) {
  for (auto _ : state) {
    double aes = OpensslRate("-evp aes-256-gcm", n, "AES-256-GCM");
    double hmac = OpensslRate("-hmac sha256", n, "hmac(sha256)");
    if (aes <= 0 || hmac <= 0) {
      state.SkipWithError("no figure from openssl speed");
      break;
    }
    double secs = static_cast<double>(n) / aes + static_cast<double>(n) / hmac;
    state.SetIterationTime(secs);
    bench::Record(n >= (1u << 20) ? "openssl/16MiB" : "openssl/64KiB", static_cast<double>(n), secs);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

constexpr size_t k64K = 64 * 1024, k16M = 16 * 1024 * 1024;

void RegisterBlobBenches() {
  for (size_t n : {k64K, k16M}) {
    const int iters = n == k64K ? 2000 : 10;
    for (bool text : {false, true}) {
      benchmark::RegisterBenchmark(BlobName("SealBlob", n, text).c_str(), SealBench, n, text)
          ->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(iters);
      benchmark::RegisterBenchmark(BlobName("OpenBlob", n, text).c_str(), OpenBench, n, text)
          ->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(iters);
      benchmark::RegisterBenchmark(BlobName("ZCompress", n, text).c_str(), ZCompressBench, n, text)
          ->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(iters);
    }
    benchmark::RegisterBenchmark((std::string("openssl speed aes-256-gcm + hmac sha256/") +
                                  (n == k64K ? "64KiB" : "16MiB")).c_str(), OpensslBench, n)
        ->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterBlobBenches();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  auto& t = Times();
  std::printf("\n%-44s %10s %10s %8s %8s\n", "scan vs reference", "ours ms", "ref ms", "ratio", "goal");
  if (t["Scan/warm"] > 0 && t["find"] > 0)
    std::printf("%-44s %10.1f %10.1f %7.2fx %8s\n", "Scan/warm / find -printf", t["Scan/warm"] * 1e3,
                t["find"] * 1e3, t["Scan/warm"] / t["find"], "<= 1.5x");
  if (t["Scan/1000-changed"] > 0 && t["openssl dgst -hmac"] > 0) {
    double extra = t["Scan/1000-changed"] - t["Scan/warm"];
    std::printf("%-44s %10.1f %10.1f %7.2fx %8s\n", "(Scan/1000-changed - Scan/warm) / dgst -hmac", extra * 1e3,
                t["openssl dgst -hmac"] * 1e3, extra / t["openssl dgst -hmac"], "<= 1x");
  }
  std::printf("\n%-36s %12s %12s %8s %8s\n", "blobs vs openssl aes-gcm + hmac", "ours MB/s", "ref MB/s", "ratio", "goal");
  for (const char* op : {"SealBlob", "OpenBlob", "ZCompress"})
    for (const char* size : {"64KiB", "16MiB"})
      for (const char* kind : {"plain", "zip"}) {
        const std::string name = std::string(op) + "/" + size + "/" + kind;
        double a = bench::Rates()[name], b = bench::Rates()[std::string("openssl/") + size];
        if (a <= 0 || b <= 0) continue;
        std::printf("%-36s %12.0f %12.0f %7.2fx %8s\n", name.c_str(), a / 1e6, b / 1e6, a / b,
                    std::string(op) == "OpenBlob" ? ">= 0.8x" : "");
      }
  return 0;
}
