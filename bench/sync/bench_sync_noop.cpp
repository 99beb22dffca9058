// bench-sync-noop: a sync where nothing changed anywhere, whole processes timed:
//   navo sync          of an app folder with one space of 100,000 files in 1,000 folders
//                      (about 200 MB) that this copy pushed, against the hub stand-in on
//                      loopback: the hello, a pull that finds its revision current, and a
//                      push whose scan finds nothing new
//   rsync -a           of the same folder to an up-to-date local copy
//   unison -batch      of the same folder and an up-to-date replica, its archives current
// The closing table gives each reference's time over navo's (above 1: navo is faster). A
// reference whose program is missing is skipped with a line saying so. The folders are made
// in /dev/shm when it is writable (every tool then works on the same file system in memory,
// and making and removing 300,000 files does not wait on the disk), else under TMPDIR, and
// removed at exit; NAVO_BENCH_FILES changes the number of files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "bench_common.h"
#include "publisher_fixture.h"
#include "run_program.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFolders = 1000;

int Files() {
  const char* v = std::getenv("NAVO_BENCH_FILES");
  return v != nullptr ? std::atoi(v) : 100000;
}

std::string Navo() { return std::string(NAVO_BUILD_DIR) + "/bin/navo"; }

bool Have(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Seconds by name, the best of the runs, for the closing table.
std::map<std::string, double>& Times() {
  static std::map<std::string, double> times;
  return times;
}

void Record(const std::string& name, double secs) {
  double& best = Times()[name];
  if (best == 0 || secs < best) best = secs;
}

// An app folder holding the space "data", pushed whole, so it is current with the hub;
// beside it a plain copy for rsync and a replica for unison, also up to date.
struct World {
  World() {
    setenv("NAVO_SOURCE_DIR", NAVO_SOURCE_DIR, 0);
    setenv("NAVO_BUILD_DIR", NAVO_BUILD_DIR, 0);
    pub = std::make_unique<Publisher>();
    const std::string dir = bench::ScratchDir();
    NavoRun vault = pub->Navo({"admin", "vault-add", "bench-noop", "--out", dir + "/navo.key"});
    if (vault.code != 0) Fail("vault-add: " + vault.err);
    const std::string toml = "app = \"jov\"\nchannel = \"beta\"\npubkey = \"" + std::string(128, 'a') +
                             "\"\n[[sync]]\nspace = \"data\"\nroot = \"data\"\ninclude = [\"**\"]\n";
    fs::create_directories(a);
    std::ofstream(a + "/navo.toml") << toml;
    fs::copy_file(dir + "/navo.key", a + "/navo.key");
    // Sizes of 100 bytes to 4 KiB, every file its own content.
    std::mt19937_64 rng(7);
    std::string buf(4096, '\0');
    for (int i = 0; i < Files(); ++i) {
      const std::string folder = a + "/data/d" + std::to_string(i % kFolders);
      if (i < kFolders) fs::create_directories(folder);
      const size_t n = 100 + rng() % 3997;
      for (size_t k = 0; k < n; k += 8) {
        const uint64_t v = rng();
        std::memcpy(&buf[k], &v, std::min<size_t>(8, n - k));
      }
      const int fd = open((folder + "/f" + std::to_string(i) + ".txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || write(fd, buf.data(), n) != static_cast<ssize_t>(n) || close(fd) != 0) Fail("cannot write files");
    }
    Timed("first push", {Navo(), "sync", "--dir", a});
    if (Have("rsync") && std::system(("rsync -a '" + a + "/data/' '" + rsync_copy + "/'").c_str()) != 0)
      Fail("rsync failed");
    if (Have("unison")) {
      setenv("UNISON", unison_home.c_str(), 1);
      fs::create_directories(unison_home);
      if (std::system(("cp -a '" + a + "/data' '" + unison_copy + "'").c_str()) != 0) Fail("cp failed");
      // The first run builds the archives that make the later runs incremental.
      if (std::system(Unison().c_str()) != 0) Fail("unison failed");
    }
  }

  std::string Unison() const {
    return "unison '" + a + "/data' '" + unison_copy + "' -batch -silent -times -perms 0 >/dev/null 2>&1";
  }

  void Timed(const char* what, const std::vector<std::string>& args) {
    const auto t0 = std::chrono::steady_clock::now();
    ProgramResult r = RunProgram(args);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r.code != 0) Fail(std::string(what) + ": " + r.out + r.err);
    std::printf("%s of %d files: %.2f s\n", what, Files(), secs);
    std::fflush(stdout);
  }

  [[noreturn]] static void Fail(const std::string& why) {
    std::fprintf(stderr, "bench-sync-noop: %s\n", why.c_str());
    std::exit(1);
  }

  std::unique_ptr<Publisher> pub;
  const std::string a = bench::ScratchDir() + "/a";
  const std::string rsync_copy = bench::ScratchDir() + "/rsync-copy";
  const std::string unison_copy = bench::ScratchDir() + "/unison-copy";
  const std::string unison_home = bench::ScratchDir() + "/unison-home";
};

World& TheWorld() {
  static World w;
  return w;
}

void NavoNoop(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    ProgramResult r = RunProgram({Navo(), "sync", "--dir", w.a});
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    // Nothing changed: both reports must say so, or the figure measures something else.
    TJson doc = TJson::parse(r.out, false, true);
    bool current = r.code == 0 && doc.is_object() && doc.at("spaces").size() == 2;
    for (int64_t k = 0; current && k < 2; ++k) current = doc.at("spaces").at(k).at("status").get_string() == "current";
    if (!current) {
      state.SkipWithError(("navo sync did not find everything current: " + r.out + r.err).c_str());
      break;
    }
    Record("navo sync", secs);
  }
}

void CommandNoop(benchmark::State& state, const std::string& name, const std::string& command) {
  for (auto _ : state) {
    const double secs = bench::TimeCommand(state, command);
    state.SetIterationTime(secs);
    Record(name, secs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  const std::string files = std::to_string(Files()) + " files";
  World& w = TheWorld();
  benchmark::RegisterBenchmark(("navo sync, nothing changed/" + files).c_str(), NavoNoop)
      ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);
  std::vector<std::string> refs;
  if (Have("rsync")) {
    const std::string cmd = "rsync -a '" + w.a + "/data/' '" + w.rsync_copy + "/'";
    benchmark::RegisterBenchmark(("rsync -a, up to date/" + files).c_str(), CommandNoop, "rsync -a", cmd)
        ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);
    refs.push_back("rsync -a");
  } else {
    std::printf("rsync is not installed: its comparison is skipped (scripts/install-deps installs it)\n");
  }
  if (Have("unison")) {
    benchmark::RegisterBenchmark(("unison -batch, up to date/" + files).c_str(), CommandNoop, "unison", w.Unison())
        ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);
    refs.push_back("unison");
  } else {
    std::printf("unison is not installed: its comparison is skipped (scripts/install-deps installs it)\n");
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double ours = Times()["navo sync"];
  std::printf("\n%-34s %10s %10s %8s\n", "no-op sync, best of 7", "navo s", "ref s", "ref/navo");
  for (const std::string& ref : refs) {
    const double t = Times()[ref];
    if (ours <= 0 || t <= 0) continue;
    std::printf("%-34s %10.3f %10.3f %7.2fx\n", ("navo sync vs " + ref).c_str(), ours, t, t / ours);
  }
  return 0;
}
