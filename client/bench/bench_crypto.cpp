// bench-agent-crypto: the agent's hashing and sealing beside the openssl command doing the
// same work in the same run (the closing table gives the ratios):
//   Sha256File   SHA-256 of a 1 GiB file                        vs  openssl dgst -sha256
//   HmacFile     HMAC-SHA-256 of that file, read in 1 MiB blocks vs  openssl dgst -sha256
//   AesGcmSeal   AES-256-GCM sealing of 64 MiB in one call       vs  openssl speed -evp
//                aes-256-gcm (its 16 KiB blocks, the fastest it reports); each call returns
//                a fresh 64 MiB result. Run first with glibc's defaults, where every result's
//                pages are faulted in afresh ("fresh-pages"), then with the heap set up as
//                the agent sets it at start-up (os::KeepFreedMemory), which is the figure
//                that counts.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench_common.h"
#include "nvo_crypto.h"
#include "os/os_file.h"
#include "os/os_memory.h"

namespace {

constexpr int64_t kFileBytes = int64_t{1} << 30;
constexpr size_t kSealBytes = size_t{64} << 20;

// The 1 GiB file, made once (and read once, so every contender finds it in the page cache).
const std::string& BigFile() {
  static const std::string path = [] {
    std::string p = bench::ScratchDir() + "/big";
    os::File f;
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    if (!f.CreateTruncate(p, 0644)) std::abort();
    for (int64_t done = 0; done < kFileBytes; done += static_cast<int64_t>(block.size()))
      if (!f.WriteAll(block.data(), block.size())) std::abort();
    f.Close();
    int64_t size = 0;
    Sha256File(p, size);
    return p;
  }();
  return path;
}

void Sha256FileBench(benchmark::State& state) {
  const std::string& path = BigFile();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    int64_t size = 0;
    benchmark::DoNotOptimize(Sha256File(path, size));
    bench::Record("Sha256File", static_cast<double>(size),
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(Sha256FileBench)->Name("Sha256File")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void HmacFileBench(benchmark::State& state) {
  const std::string& path = BigFile();
  const std::string key(32, 'k');
  constexpr size_t kBlock = 1 << 20;
  auto block = std::make_unique_for_overwrite<char[]>(kBlock);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    os::File f;
    if (!f.OpenRead(path)) state.SkipWithError("open failed");
    THasher h;
    h.Init(key, true);
    size_t got = 0;
    while (f.Read(block.get(), kBlock, got) && got > 0) h.Update(block.get(), int64_t(got));
    benchmark::DoNotOptimize(h.Final());
    bench::Record("HmacFile", static_cast<double>(kFileBytes),
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(HmacFileBench)->Name("HmacFile")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void OpensslDgstBench(benchmark::State& state) {
  bench::CommandRuns(state, "openssl dgst",
                     "openssl dgst -sha256 '" + BigFile() + "' >/dev/null", kFileBytes);
}
BENCHMARK(OpensslDgstBench)
    ->Name("openssl dgst -sha256")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

void SealRuns(benchmark::State& state, const std::string& name) {
  const std::string key(32, 'k'), nonce(12, 'n');
  const std::string plain(kSealBytes, 'p');
  std::string tag;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(AesGcmEncrypt(key, nonce, "", plain, tag));
    bench::Record(name, static_cast<double>(kSealBytes),
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSealBytes));
}
// Registered first: glibc's defaults, before the agent's set-up below changes them for the
// rest of the run.
void AesGcmSealFreshBench(benchmark::State& state) { SealRuns(state, "AesGcmSeal/64MiB/fresh-pages"); }
BENCHMARK(AesGcmSealFreshBench)
    ->Name("AesGcmSeal/64MiB/fresh-pages")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

void AesGcmSealBench(benchmark::State& state) {
  os::KeepFreedMemory();
  SealRuns(state, "AesGcmSeal/64MiB");
}
BENCHMARK(AesGcmSealBench)->Name("AesGcmSeal/64MiB")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// openssl speed reports thousands of bytes per second; shown here as the time it would
// take for 64 MiB.
void OpensslSpeedBench(benchmark::State& state) {
  for (auto _ : state) {
    double rate = 0;
    FILE* p = popen("openssl speed -evp aes-256-gcm -bytes 16384 -seconds 3 2>/dev/null", "r");
    char line[512];
    while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) {
      double k = 0;
      if (std::sscanf(line, "AES-256-GCM %lfk", &k) == 1) rate = k * 1000;
    }
    if (p != nullptr) pclose(p);
    if (rate <= 0) {
      state.SkipWithError("no figure from openssl speed");
      break;
    }
    state.SetIterationTime(static_cast<double>(kSealBytes) / rate);
    bench::Record("openssl speed", static_cast<double>(kSealBytes),
                  static_cast<double>(kSealBytes) / rate);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSealBytes));
}
BENCHMARK(OpensslSpeedBench)
    ->Name("openssl speed -evp aes-256-gcm")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunAndCompare(argc, argv,
                              {{"Sha256File", "openssl dgst"},
                               {"HmacFile", "openssl dgst"},
                               {"AesGcmSeal/64MiB", "openssl speed"},
                               {"AesGcmSeal/64MiB/fresh-pages", "openssl speed"}});
}
