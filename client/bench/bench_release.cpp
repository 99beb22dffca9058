// bench-agent-release: staging a release of 2,000 files (1 GiB) from the hub stand-in over
// loopback TLS, beside the curl command fetching the same blob packs (the closing table
// gives the ratio); and whole "navo status" and "navo check" runs on an up-to-date folder
// of 10,000 files with a warm hash cache.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "bench_common.h"
#include "nvo_base.h"
#include "nvo_config.h"
#include "nvo_crypto.h"
#include "nvo_state.h"
#include "release_fixture.h"

namespace {

constexpr int kFiles = 2000;
constexpr int64_t kFileBytes = int64_t{512} << 10;  // 2000 x 512 KiB = 1000 MiB
constexpr int kSmallFiles = 10000;

void Put(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

ReleaseHub& Hub() {
  static std::unique_ptr<ReleaseHub> hub = [] {
    setenv("NAVO_SOURCE_DIR", NAVO_SOURCE_DIR, 0);
    auto h = std::make_unique<ReleaseHub>();
    // Release 1: the large one. Content differs per file, so every file is downloaded.
    TFileList files;
    std::string block = RandomBytes(static_cast<int32_t>(kFileBytes));
    for (int i = 0; i < kFiles; ++i) {
      std::string data = block;
      std::memcpy(data.data(), &i, sizeof i);
      files.push_back({"big/" + std::to_string(i) + ".bin", std::move(data)});
    }
    h->Publish(1, files);
    return h;
  }();
  return *hub;
}

// The blob requests that staging release 1 makes, as curl command lines.
std::string CurlCommands(const TManifest& m) {
  std::vector<int64_t> sizes;
  for (const TManFile& f : m.Files) sizes.push_back(f.Size);
  std::string script;
  for (size_t pos = 0, n = 0; pos < sizes.size(); ++n) {
    size_t end = PackBatchEnd(sizes, pos);
    TStringArray ids;
    for (size_t i = pos; i < end; ++i) ids.push_back(m.Files[i].Sha);
    TJson body = TJson::object();
    body.set_item("ids", IdArray(ids));
    const std::string bodyfile = bench::ScratchDir() + "/body" + std::to_string(n);
    Put(bodyfile, body.dump(-1));
    script += "curl -sSf --noproxy '*' --cacert '" + Hub().server->ca_dir() + "/ca.pem' -H 'Content-Type: application/json' --data-binary @'" +
              bodyfile + "' -o '" + bench::ScratchDir() + "/curl.pack' '" + Hub().Url() +
              "/v1/apps/jov/releases/beta/1/blobs' && ";
    pos = end;
  }
  return script + "true";
}

void StageBench(benchmark::State& state) {
  const std::string app = bench::ScratchDir() + "/stage-app";
  Put(app + "/navo.toml", Hub().Config());
  TAppConfig cfg = LoadAppConfig(app);
  THub hub = MakeHub(HubBase(cfg.Hub), "");
  for (auto _ : state) {
    RemoveDirTree(UpdateDir(app));
    // What the set-up or the last run left unflushed (the hub's blobs, removed files) goes
    // to the disk before the clock starts: the staging's own flush should not pay for it.
    ::sync();
    auto t0 = std::chrono::steady_clock::now();
    TStageResult r = StageRelease(cfg, hub, TState{}, 1);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    if (r.Downloaded != kFiles) state.SkipWithError("not every file was downloaded");
    bench::Record("StageRelease", static_cast<double>(r.Bytes), secs);
  }
  RemoveDirTree(UpdateDir(app));
  state.SetBytesProcessed(state.iterations() * kFiles * kFileBytes);
}
BENCHMARK(StageBench)->Name("StageRelease/2000 files/1000MiB")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void CurlBench(benchmark::State& state) {
  std::string sig;
  TAppConfig cfg;
  cfg.App = "jov";
  cfg.Channel = "beta";
  cfg.PubKey = Hub().pub;
  TManifest m = FetchRelease(cfg, MakeHub(HubBase(Hub().Url()), ""), 1, sig);
  bench::CommandRuns(state, "curl", CurlCommands(m), kFiles * kFileBytes);
}
BENCHMARK(CurlBench)->Name("curl the same packs")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// An up-to-date folder of 10,000 files: release files, installed.json, state and a warm cache.
const std::string& SmallApp() {
  static const std::string app = [] {
    const std::string dir = bench::ScratchDir() + "/status-app";
    Put(dir + "/navo.toml", Hub().Config());
    TManifest m;
    m.App = "jov";
    m.Channel = "beta";
    m.Seq = 1;
    m.Version = "1.1";
    THashCache cache;
    for (int i = 0; i < kSmallFiles; ++i) {
      std::string rel = "f/" + std::to_string(i % 100) + "/" + std::to_string(i) + ".txt";
      std::string data = "file " + std::to_string(i);
      Put(JoinPath(dir, rel), data);
      m.Files.push_back({rel, static_cast<int64_t>(data.size()), ToHex(Sha256(data))});
      LocalSha(dir, rel, cache);
    }
    SaveHashCache(dir, cache);
    WriteAtomic(JoinPath(NavoDir(dir), "installed.json"), ManifestText(m));
    TState st;
    st.InstalledSeq = 1;
    st.InstalledVersion = "1.1";
    SaveState(dir, st);
    return dir;
  }();
  return app;
}

void CommandBench(benchmark::State& state, const char* command) {
  const std::string line = std::string(NAVO_BUILD_DIR) + "/bin/navo " + command + " --dir '" + SmallApp() +
                           "' >/dev/null";
  for (auto _ : state) state.SetIterationTime(bench::TimeCommand(state, line));
}
BENCHMARK_CAPTURE(CommandBench, status, "status")->Name("navo status/10000 files")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK_CAPTURE(CommandBench, check, "check")->Name("navo check/10000 files")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunAndCompare(argc, argv, {{"StageRelease", "curl"}});
}
