// Channel head, signed fetch and staging of a release.
#include <unordered_map>
#include <unordered_set>

#include "nvo_crypto.h"
#include "nvo_pack.h"
#include "nvo_update.h"
#include "os/os_file.h"
#include "os/os_install.h"

namespace {

std::string ReleasePath(const TAppConfig& cfg, int64_t seq) {
  return "/apps/" + cfg.App + "/releases/" + cfg.Channel + "/" + std::to_string(seq);
}

std::string StagedPath(const std::string& dir, std::string_view rel) {
  return JoinPath(dir + PATHSEP + "files", rel);
}

using TWants = std::unordered_map<std::string, std::vector<const TManFile*>>;  // sha -> files to download

// Writes the records of downloaded packs to the staged files that want them as the bytes
// arrive: a record goes to the first such file while it is hashed and, once its hash is
// proven, is copied to the others. A record that fails its hash stops the staging, so its
// file never counts as staged. Borrows DIR, WANTS and RESULT for its lifetime; used by one
// thread at a time.
class TBlobStager final : public TPackSink {
public:
  TBlobStager(const std::string& dir, const TWants& wants, TStageResult& result)
      : FDir(dir), FWants(wants), FResult(result) {}

  // The ids the next pack may hold, each once; a pack is bounded by what was asked for.
  void Expect(const TStringArray& batch) { FAsked = std::unordered_set<std::string>(batch.begin(), batch.end()); }

  // Refused as its head arrives, before a byte of it is taken: a record not asked for (or
  // asked for and already sent) could come without end, and one larger than its file
  // cannot match it. Only the thread that feeds the pack calls Head; FAsked is its own.
  void Head(const std::string& idhex, uint64_t size) override {
    if (FAsked.erase(idhex) == 0) throw ENavo("the hub sent a file that was not asked for: " + idhex);
    auto it = FWants.find(idhex);
    if (it != FWants.end() && size > static_cast<uint64_t>(it->second.front()->Size))
      throw ENavo("a file from the hub is larger than the release says: " + idhex);
  }

  void Begin(const std::string& idhex, uint64_t size) override {
    FId = idhex;
    FSize = size;
    FHasher.Init("", false);
    auto it = FWants.find(idhex);
    FTargets = it == FWants.end() ? nullptr : &it->second;
    if (FTargets == nullptr) return;
    FPath = StagedPath(FDir, FTargets->front()->Path);
    ForceDirs(ParentDir(FPath));
    if (!FFile.CreateTruncate(FPath, 0644)) throw ENavo(LastError("write " + FPath));
  }

  void Data(const char* data, size_t n) override {
    FHasher.Update(data, static_cast<int64_t>(n));
    if (FFile.IsOpen() && !FFile.WriteAll(data, n)) throw ENavo(LastError("write " + FPath));
  }

  void End() override {
    if (ToHex(FHasher.Final()) != FId) throw ENavo("a file from the hub does not match its sha256: " + FId);
    if (FTargets != nullptr) {
      // No flush per file here either (see WriteStaged), but the disk may start on the
      // file now, so that the one flush before "ready" has less left to wait for.
      FFile.StartSync();
      if (!FFile.Close()) throw ENavo(LastError("write " + FPath));
      for (size_t i = 1; i < FTargets->size(); ++i) {
        const std::string path = StagedPath(FDir, (*FTargets)[i]->Path);
        ForceDirs(ParentDir(path));
        if (!CopyU(FPath, path)) throw ENavo(LastError("write " + path));
      }
      FResult.Downloaded += static_cast<int32_t>(FTargets->size());
    }
    FResult.Bytes += static_cast<int64_t>(FSize);
  }

private:
  const std::string& FDir;
  const TWants& FWants;
  TStageResult& FResult;
  // The record being read.
  std::string FId;
  uint64_t FSize = 0;
  const std::vector<const TManFile*>* FTargets = nullptr;
  std::unordered_set<std::string> FAsked;  // ids of the current pack not yet received
  std::string FPath;
  os::File FFile;
  THasher FHasher;
};

}  // namespace

int64_t ChannelHead(const TAppConfig& cfg, const THub& hub, std::string& version) {
  version.clear();
  TJson answer;
  try {
    answer = hub.Get("/apps/" + cfg.App + "/channels/" + cfg.Channel, HUB_JSON_TIMEOUT);
  } catch (const EHubError& e) {
    if (e.Status == 404 && JStr(e.Body, "error") == "no release on this channel") return 0;
    throw;
  }
  version = JStr(answer, "version");
  return JInt(answer, "seq");
}

TManifest FetchRelease(const TAppConfig& cfg, const THub& hub, int64_t seq, std::string& sig) {
  sig.clear();
  TJson answer = hub.Get(ReleasePath(cfg, seq), HUB_JSON_TIMEOUT);
  std::string text = JStr(answer, "manifest");
  sig = JStr(answer, "sig");
  const std::string name = cfg.App + " #" + std::to_string(seq);
  if (!EcVerify(cfg.PubKey, text, sig))
    throw ENavo("release " + name + ": the signature does not verify with the key in navo.toml " + std::string(EMDASH) +
                " not installing it");
  TManifest m = ParseManifest(text);
  if (m.App != cfg.App || m.Channel != cfg.Channel || m.Seq != seq)
    throw ENavo("release " + name + " names another app, channel or number " + std::string(EMDASH) + " not installing it");
  return m;
}

size_t PackBatchEnd(const std::vector<int64_t>& sizes, size_t pos) {
  size_t end = pos;
  int64_t bytes = 0;
  // The file that reaches the limit still goes in, so a single larger file forms a batch.
  while (end < sizes.size() && end - pos < static_cast<size_t>(MAXPACKFILES) && (end == pos || bytes < MAXPACKBYTES))
    bytes += sizes[end++];
  return end;
}

void WriteStaged(const std::string& dir, std::string_view rel, std::string_view data) {
  std::string path = StagedPath(dir, rel);
  ForceDirs(ParentDir(path));
  // No flush per file: a staging counts only once "ready" exists, and that is written after
  // one flush of the whole file system (StageRelease), which costs far less than a flush
  // per file. A file cut short by a crash before that is thrown away with its staging.
  os::File f;
  if (!f.CreateTruncate(path, 0644) || !f.WriteAll(data.data(), data.size()) || !f.Close())
    throw ENavo(LastError("write " + path));
}

namespace {

// Fills the staging folder DIR (just emptied) with release M: the files that differ from
// the install folder, copied from there or downloaded, then the manifest, its signature and
// "ready".
void Stage(const TAppConfig& cfg, const THub& hub, const TManifest& m, const std::string& sig,
           const std::string& dir, TStageResult& result) {
  const int64_t seq = m.Seq;
  ForceDirs(JoinPath(dir, "files"));

  // Which files differ, and where the install folder already holds each content.
  THashCache cache = LoadHashCache(cfg.Dir);
  std::unordered_map<std::string, std::string> local;  // sha -> relative path
  std::vector<const TManFile*> needed;
  for (const TManFile& f : m.Files) {
    std::string sha = LocalSha(cfg.Dir, f.Path, cache);
    if (!sha.empty()) local[sha] = f.Path;
    if (sha != f.Sha) needed.push_back(&f);
  }
  std::string installed;
  if (TryReadBytes(JoinPath(NavoDir(cfg.Dir), "installed.json"), installed)) {
    // Files of the installed release that the new one keeps under another path.
    TManifest old = ParseManifest(installed);
    for (const TManFile& f : old.Files) {
      if (local.count(f.Sha) || Protected(cfg, f.Path)) continue;
      std::string sha = LocalSha(cfg.Dir, f.Path, cache);
      if (!sha.empty()) local[sha] = f.Path;
    }
  }
  SaveHashCache(cfg.Dir, cache);
  result.Needed = static_cast<int32_t>(needed.size());

  std::vector<std::string> downloads;
  std::unordered_map<std::string, int64_t> sizeOf;  // sha -> size of the first file naming it
  TWants wants;
  for (const TManFile* f : needed) {
    auto it = local.find(f->Sha);
    if (it != local.end()) {
      // The copy is hashed as it is taken: a file changed since it was hashed (or a stale
      // cache entry) must not go into the release; its content is downloaded instead.
      std::string data;
      if (TryReadBytes(JoinPath(cfg.Dir, it->second), data) && ToHex(Sha256(data)) == f->Sha) {
        WriteStaged(dir, f->Path, data);
        ++result.Copied;
        continue;
      }
    }
    if (sizeOf.emplace(f->Sha, f->Size).second) downloads.push_back(f->Sha);
    wants[f->Sha].push_back(f);
  }

  // Each pack is unpacked as it arrives, with no temporary file: the pipe's worker hashes
  // and writes a record while the next bytes come in.
  const std::string blobs = ReleasePath(cfg, seq) + "/blobs";
  std::vector<int64_t> sizes;
  for (const std::string& id : downloads) sizes.push_back(sizeOf[id]);
  TBlobStager stager(dir, wants, result);
  for (size_t pos = 0; pos < downloads.size();) {
    const size_t end = PackBatchEnd(sizes, pos);
    TStringArray batch(downloads.begin() + static_cast<ptrdiff_t>(pos), downloads.begin() + static_cast<ptrdiff_t>(end));
    stager.Expect(batch);
    TPackPipe pipe(stager);
    hub.GetPack(blobs, batch, [&pipe](const char* data, size_t n) { pipe.Feed(data, n); });
    pipe.Finish();
    pos = end;
  }
  for (const TManFile* f : needed)
    if (!FileExistsU(JoinPath(JoinPath(dir, "files"), f->Path))) throw ENavo("the hub did not send " + f->Path);

  if (!os::SyncFileSystem(dir)) throw ENavo(LastError("flush " + dir));
  WriteAtomic(JoinPath(dir, "manifest.json"), m.Text);
  WriteAtomic(JoinPath(dir, "manifest.sig"), sig);
  WriteAtomic(JoinPath(dir, "ready"), std::to_string(seq) + "\n");
  LogLine("staged " + cfg.App + " #" + std::to_string(seq) + " " + m.Version + ": " + std::to_string(result.Total) +
          " files, " + std::to_string(result.Needed) + " differ, " + std::to_string(result.Copied) + " copied here, " +
          std::to_string(result.Downloaded) + " downloaded (" + std::to_string(result.Bytes) + " bytes)");
}

}  // namespace

TStageResult StageRelease(const TAppConfig& cfg, const THub& hub, const TState& st, int64_t seq) {
  TStageResult result;
  result.Seq = seq;
  if (st.InstalledSeq >= seq)
    throw ENavo("release #" + std::to_string(seq) + " is not newer than the installed #" +
                std::to_string(st.InstalledSeq));
  std::string sig;
  TManifest m = FetchRelease(cfg, hub, seq, sig);
  result.Version = m.Version;
  result.Total = static_cast<int32_t>(m.Files.size());
  CheckProtected(cfg, m);
  if (StagedSeq(cfg.Dir) == seq) {
    result.Already = true;
    return result;
  }
  const std::string dir = UpdateDir(cfg.Dir);
  RemoveStaging(cfg.Dir);
  try {
    Stage(cfg, hub, m, sig, dir, result);
  } catch (...) {
    // A failed staging is of no use to the next one, which starts afresh: nothing of it
    // stays, least of all a file cut short on a full disk.
    RemoveDirTree(dir);
    throw;
  }
  return result;
}

bool StagedChangesNothing(const TAppConfig& cfg) {
  if (StagedSeq(cfg.Dir) == 0) return false;
  const std::string dir = UpdateDir(cfg.Dir);
  TManifest m = ParseManifest(ReadBytes(JoinPath(dir, "manifest.json")));
  std::unordered_set<std::string> paths;
  for (const TManFile& f : m.Files) {
    if (FileExistsU(JoinPath(JoinPath(dir, "files"), f.Path))) return false;
    paths.insert(LowerKey(f.Path));
  }
  std::string installed;
  if (!TryReadBytes(JoinPath(NavoDir(cfg.Dir), "installed.json"), installed)) return true;
  TManifest old = ParseManifest(installed);
  for (const TManFile& f : old.Files)
    if (!paths.count(LowerKey(f.Path)) && !Protected(cfg, f.Path) && FileExistsU(JoinPath(cfg.Dir, f.Path)))
      return false;
  return true;
}
