// bench-agent-pull: the pull of one space from the hub stand-in over loopback TLS.
//   Pull/2000 files/1000MiB   a revision of 2,000 files of 512 KiB (random, so stored plain)
//                             pulled into an empty copy, the flush to the disk included
//                             vs  curl fetching the same packed bytes (the tree and the two
//                             windows of blobs the pull asks for); the closing table gives
//                             the ratio
//   Pull/2000 files of 4 KiB, atomic[, 2000 local files kept]
//                             2,000 small files pulled into an atomic space: empty, or
//                             holding 2,000 older files of its own that are kept first;
//                             the difference is what keeping them costs
//   Pull peak RSS/2 GiB file  the peak resident memory of a process pulling a space that
//                             holds one file of 2 GiB less 34 bytes (the largest a blob pack
//                             record holds), printed in MiB
// Everything is made under TMPDIR (removed at exit).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

#include "bench_common.h"
#include "hub_fixture.h"
#include "nvo_base.h"
#include "nvo_config.h"
#include "nvo_crypto.h"
#include "nvo_pack.h"
#include "nvo_pull.h"
#include "nvo_state.h"
#include "nvo_sync.h"
#include "nvo_sync_transfer.h"
#include "os/os_file.h"

namespace {

constexpr int kFiles = 2000;
constexpr int64_t kFileBytes = int64_t{512} << 10;
constexpr int64_t kSmallBytes = 4096;
constexpr int64_t kBigBytes = 2147483647 - static_cast<int64_t>(BLOB_OVERHEAD);
constexpr int64_t kT = 1700000000000;

// The stand-in with one vault, and this bench's key to it.
struct Vault {
  std::unique_ptr<TestDir> home;
  std::unique_ptr<HubServer> server;
  TKeyFile key;
  std::string url;
};

// Made once; stopped at exit.
Vault& TheVault() {
  static const std::unique_ptr<Vault> v = [] {
    setenv("NAVO_SOURCE_DIR", NAVO_SOURCE_DIR, 0);
    auto vault = std::make_unique<Vault>();
    vault->home = std::make_unique<TestDir>();
    const std::string admin = "nva_" + ToHex(RandomBytes(32));
    HubServer::Shell("node '" + std::string(NAVO_SOURCE_DIR) + "/hub/navo-server.mjs' --home '" +
                     vault->home->path() + "' --set-admin-hash " + ToHex(Sha256(admin)) + " >/dev/null");
    vault->server = std::make_unique<HubServer>(std::vector<std::string>{"--home", vault->home->path()});
    vault->url = vault->server->Url("");
    vault->key = KeyFromSecret(vault->url, "", RandomBytes(32));
    TJson body = TJson::ordered_object();
    body.set_item("name", "bench");
    body.set_item("authHash", ToHex(Sha256(vault->key.AuthHex)));
    vault->key.Vault = JStr(MakeHub(HubBase(vault->url), admin).Post("/admin/vaults", body), "vault");
    return vault;
  }();
  return *v;
}

TSyncContext Context(const std::string& app, const std::string& space, const TKeyFile& key) {
  TAppConfig cfg;
  cfg.Dir = app;
  cfg.App = "jov";
  TSpaceConfig sp;
  sp.Name = space;
  sp.Root = space;
  sp.Include = {"**"};
  cfg.Spaces = {sp};
  TClientId client;
  client.Id = "c0123456789abcdef";
  TSyncContext ctx = MakeSyncContext(cfg, key, client);
  ctx.Hub = MakeHub(HubBase(key.Hub), key.Token());
  return ctx;
}

// Commits TREE as the next revision of the context's space, sending first the blobs of FILES
// (below SRC) that the hub lacks.
TJson CommitTree(const TSyncContext& ctx, const TTree& tree, const std::string& src, const TTree& files) {
  std::string treeId;
  const std::string sealed = SealBlob(ctx.Key, TreeText(tree), treeId);
  int64_t bytes = 0;
  int32_t packs = 0;
  UploadBlobs(ctx, src, files, treeId, sealed, bytes, packs);
  TJson body = TJson::ordered_object();
  body.set_item("space", ctx.Cfg.SpaceFullName(0));
  body.set_item("base", 0);
  body.set_item("tree", treeId);
  body.set_item("refs", TJson::array());
  body.set_item("client", ctx.Client.Id);
  TJson head = TJson::ordered_object();
  head.set_item("rev", ctx.Hub.Post("/vault/commit", body).at("rev").get_int64());
  head.set_item("tree", treeId);
  return head;
}

// A revision: its head, and the paths and ids of its files in tree order.
struct Revision {
  TJson head;
  TStringArray paths, ids;
};

// Commits COUNT files of BYTES random bytes each (distinct contents, stored plain) as the
// space SPACE, spread over 20 folders.
Revision MakeRevision(const std::string& space, int count, int64_t bytes) {
  const std::string src = bench::ScratchDir() + "/" + space + "-src";
  ForceDirs(src);
  const TSyncContext ctx = Context(bench::ScratchDir() + "/unused", space, TheVault().key);
  const std::string block = RandomBytes(static_cast<int32_t>(bytes));
  TTree tree, files;
  for (int i = 0; i < count; ++i) {
    std::string data = block;
    std::memcpy(data.data(), &i, sizeof i);
    const std::string rel = "d" + std::to_string(i % 20) + "/" + std::to_string(i) + ".bin";
    const std::string name = std::to_string(i), id = ContentId(ctx.Key, data);
    WriteAtomic(JoinPath(src, name), data);
    files.push_back(TEntry{name, bytes, StatPath(JoinPath(src, name)).MTime, id});
    tree.push_back(TEntry{rel, bytes, kT + i, id});
  }
  SortTree(tree);
  Revision r;
  r.head = CommitTree(ctx, tree, src, files);
  RemoveDirTree(src);
  for (const TEntry& e : tree) {
    r.paths.push_back(e.Path);
    r.ids.push_back(e.Id);
  }
  return r;
}

// The 2,000-file revision of 1000 MiB.
const Revision& ManyFiles() {
  static const Revision rev = MakeRevision("many", kFiles, kFileBytes);
  return rev;
}

void PullBench(benchmark::State& state) {
  const Revision& rev = ManyFiles();
  const std::string app = bench::ScratchDir() + "/pull-app";
  for (auto _ : state) {
    RemoveDirTree(app);
    ForceDirs(app);
    const TSyncContext ctx = Context(app, "many", TheVault().key);
    TState st;
    TJson res = NewReport(ctx, 0, "pull");
    ::sync();
    auto t0 = std::chrono::steady_clock::now();
    PullSpace(ctx, 0, rev.head, st, res, false);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    if (JInt(res, "written") != kFiles) state.SkipWithError("not every file was written");
    bench::Record("Pull", static_cast<double>(kFiles * kFileBytes), secs);
  }
  RemoveDirTree(app);
  state.SetBytesProcessed(state.iterations() * kFiles * kFileBytes);
}
BENCHMARK(PullBench)->Name("Pull/2000 files/1000MiB")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// 2,000 files of 4 KiB pulled into an atomic space: empty, or holding 2,000 files of its own
// at the same paths, older, that all lose and are kept first (each copied, flushed and moved
// into the conflicts folder, its folders flushed) before the hub's files replace them.
void KeepBench(benchmark::State& state, bool losing) {
  static const Revision rev = MakeRevision("small", kFiles, kSmallBytes);
  const std::string app = bench::ScratchDir() + "/keep-app";
  for (auto _ : state) {
    RemoveDirTree(app);
    ForceDirs(app);
    TSyncContext ctx = Context(app, "small", TheVault().key);
    ctx.Cfg.Spaces[0].Atomic = true;
    if (losing)
      for (const std::string& path : rev.paths) {
        const std::string file = JoinPath(RootOf(ctx, 0), path);
        ForceDirs(ParentDir(file));
        WriteAtomic(file, "this copy's " + path);
        SetMTime(file, kT - 1);
      }
    TState st;
    TJson res = NewReport(ctx, 0, "pull");
    ::sync();
    auto t0 = std::chrono::steady_clock::now();
    PullSpace(ctx, 0, rev.head, st, res, false);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (JInt(res, "written") != kFiles) state.SkipWithError("not every file was written");
    if (losing && JStr(res.at("conflicts").at(0), "resolution") != "remote") state.SkipWithError("no conflict");
  }
  RemoveDirTree(app);
}
BENCHMARK_CAPTURE(KeepBench, nothing, false)
    ->Name("Pull/2000 files of 4 KiB, atomic")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK_CAPTURE(KeepBench, kept, true)
    ->Name("Pull/2000 files of 4 KiB, atomic, 2000 local files kept")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

// The requests of the pull, as curl command lines: the tree, then windows of MAXPACKFILES ids.
std::string CurlCommands(const Revision& rev) {
  std::vector<TStringArray> windows = {{rev.head.at("tree").get_string()}};
  for (size_t at = 0; at < rev.ids.size(); at += MAXPACKFILES)
    windows.emplace_back(rev.ids.begin() + static_cast<ptrdiff_t>(at),
                         rev.ids.begin() + static_cast<ptrdiff_t>(std::min(rev.ids.size(), at + MAXPACKFILES)));
  std::string script;
  for (size_t n = 0; n < windows.size(); ++n) {
    TJson body = TJson::object();
    body.set_item("ids", IdArray(windows[n]));
    const std::string bodyfile = bench::ScratchDir() + "/curl-body" + std::to_string(n);
    WriteAtomic(bodyfile, body.dump(-1));
    script += "curl -sSf --noproxy '*' --cacert '" + TheVault().server->ca_dir() +
              "/ca.pem' -H 'Authorization: Bearer " + TheVault().key.Token() +
              "' -H 'Content-Type: application/json' --data-binary @'" + bodyfile + "' -o '" +
              bench::ScratchDir() + "/curl" + std::to_string(n) + ".pack' '" + TheVault().url +
              "/v1/vault/get' && ";
  }
  return script + "true";
}

void CurlBench(benchmark::State& state) {
  bench::CommandRuns(state, "curl", CurlCommands(ManyFiles()), kFiles * kFileBytes);
}
BENCHMARK(CurlBench)->Name("curl the same packs")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// Puts one large file of random content at the hub as a blob, sealed and packed in pieces,
// and commits it as the only file of the space "big".
TJson BigRevision() {
  const TSyncContext ctx = Context(bench::ScratchDir() + "/unused", "big", TheVault().key);
  constexpr size_t kBlock = 1 << 20;
  std::string block(kBlock, '\0');
  // N bytes of the generator's stream (the blocks are encrypted in place, so every byte is
  // written anew).
  auto fill = [&](std::mt19937_64& rng, size_t n) {
    for (size_t k = 0; k < n; k += 8) {
      const uint64_t v = rng();
      std::memcpy(&block[k], &v, std::min<size_t>(8, n - k));
    }
  };
  // The id first (it is the additional data of the cipher), then the same bytes sealed.
  THasher h;
  h.Init(ctx.Key.IdKey, true);
  std::mt19937_64 rng(7);
  for (int64_t left = kBigBytes; left > 0; left -= static_cast<int64_t>(kBlock)) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, kBlock));
    fill(rng, n);
    h.Update(block.data(), static_cast<int64_t>(n));
  }
  const std::string raw = h.Final();
  const std::string id = ToHex(raw);
  const std::string sealedPath = bench::ScratchDir() + "/big.blob";
  {
    os::File out;
    const std::string nonce = RandomBytes(12);
    const std::string head = "NVB1" + std::string(1, '\0') + nonce;
    if (!out.CreateTruncate(sealedPath, 0644) || !out.WriteAll(head.data(), head.size())) std::abort();
    TGcmStream gcm(ctx.Key.EncKey, nonce, raw, true);
    rng.seed(7);
    for (int64_t left = kBigBytes; left > 0; left -= static_cast<int64_t>(kBlock)) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(left, kBlock));
      fill(rng, n);
      gcm.Update(block.data(), n, block.data());
      if (!out.WriteAll(block.data(), n)) std::abort();
    }
    const std::string tag = gcm.FinishEncrypt();
    if (!out.WriteAll(tag.data(), tag.size()) || !out.Close()) std::abort();
  }
  const std::string pack = bench::ScratchDir() + "/big.pack";
  {
    TPackWriter w(pack, false);
    w.AddFile(id, sealedPath);
    w.Finish();
  }
  DeleteFileU(sealedPath);
  ctx.Hub.PutPack("/vault/put", pack, false);
  DeleteFileU(pack);
  return CommitTree(ctx, {TEntry{"big.bin", kBigBytes, kT, id}}, "", {});
}

// The peak resident memory (KiB) of this program run as "--pull-child APP HEAD": a process
// that does nothing but the pull, with the key file in APP.
int64_t ChildPeakKiB(const std::string& app, const TJson& head) {
  std::vector<std::string> args = {"/proc/self/exe", "--pull-child", app, head.dump(-1)};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  rusage use{};
  if (wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return use.ru_maxrss;
}

void PeakRssBench(benchmark::State& state) {
  static const TJson head = BigRevision();
  const std::string app = bench::ScratchDir() + "/big-app";
  for (auto _ : state) {
    RemoveDirTree(app);
    ForceDirs(app);
    WriteKeyFile(JoinPath(app, "navo.key"), TheVault().key);
    auto t0 = std::chrono::steady_clock::now();
    const int64_t kib = ChildPeakKiB(app, head);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (kib < 0) state.SkipWithError("the pull failed");
    if (StatPath(JoinPath(app, "big/big.bin")).Size != kBigBytes) state.SkipWithError("the file was not written");
    state.counters["peak_rss_MiB"] = static_cast<double>(kib) / 1024;
  }
  RemoveDirTree(app);
}
BENCHMARK(PeakRssBench)->Name("Pull peak RSS/2 GiB file")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

int PullChild(const std::string& app, const std::string& head) {
  try {
    const TSyncContext ctx = Context(app, "big", LoadKeyFile(app));
    TState st;
    TJson res = NewReport(ctx, 0, "pull");
    PullSpace(ctx, 0, TJson::parse(head), st, res, false);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pull: %s\n", e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--pull-child") {
    // The parent's stand-in, through the key file it left in APP.
    return PullChild(argv[2], argv[3]);
  }
  return bench::RunAndCompare(argc, argv, {{"Pull", "curl"}});
}
