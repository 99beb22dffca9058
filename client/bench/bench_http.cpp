// bench-agent-http: a 512 MiB HTTPS download from the hub stand-in into a file, by
// HttpRequest and by the curl command on the same URL in the same run (the closing table
// gives the ratio). Both read the stand-in's /test/stream route over TLS on loopback, so the
// stand-in's own speed bounds both figures alike.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "bench_common.h"
#include "hub_fixture.h"
#include "nvo_http.h"

namespace {

constexpr int64_t kBytes = int64_t{512} << 20;

HubServer& Hub() {
  static std::unique_ptr<HubServer> hub = [] {
    setenv("NAVO_SOURCE_DIR", NAVO_SOURCE_DIR, 0);
    return std::make_unique<HubServer>();
  }();
  return *hub;
}

std::string StreamUrl() { return Hub().Url("/test/stream?bytes=" + std::to_string(kBytes)); }

void HttpRequestBench(benchmark::State& state) {
  const std::string url = StreamUrl(), out = bench::ScratchDir() + "/ours";
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    THttpResult res;
    if (!HttpRequest("GET", url, "", "", "", out, 30000, res) || res.status != 200) {
      state.SkipWithError(("download failed: " + res.error).c_str());
      break;
    }
    bench::Record("HttpRequest", static_cast<double>(kBytes),
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(HttpRequestBench)->Name("HttpRequest/512MiB")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void CurlCommandBench(benchmark::State& state) {
  const std::string command = "curl -sSf --noproxy '*' --cacert '" + Hub().ca_dir() +
                              "/ca.pem' -o '" + bench::ScratchDir() + "/curl' '" + StreamUrl() +
                              "'";
  bench::CommandRuns(state, "curl", command, kBytes);
}
BENCHMARK(CurlCommandBench)
    ->Name("curl -o/512MiB")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunAndCompare(argc, argv, {{"HttpRequest", "curl"}});
}
