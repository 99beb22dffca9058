// Blob transfer with the vault: fetch in windows, upload what the hub lacks.
#include "nvo_sync_transfer.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "nvo_base.h"
#include "nvo_crypto.h"

namespace {

// The ids of a 404 answer's "missing" array; empty when the refusal is anything else.
TStringArray MissingOf(const EHubError& e) {
  TStringArray ids;
  TJson missing;
  if (e.Status != 404 || !e.Body.find("missing", missing) || !missing.is_array()) return ids;
  for (int64_t k = 0; k < missing.size(); ++k) {
    TJson id = missing.at(k);
    if (id.is_string()) ids.push_back(id.get_string());
  }
  return ids;
}

// Removes a working file however its scope is left.
class TScratchFile {
public:
  explicit TScratchFile(std::string path) : FPath(std::move(path)) {}
  ~TScratchFile() { DeleteFileU(FPath); }
  TScratchFile(const TScratchFile&) = delete;
  TScratchFile& operator=(const TScratchFile&) = delete;
  const std::string& Path() const { return FPath; }

private:
  std::string FPath;
};

// Takes the records of one window's pack as they arrive: each id asked for must come once
// and nothing else, no larger than its size allows, so a hub cannot keep the download going
// with records nobody wants or fill the disk with one. Each record is opened as it comes
// into its file in DIR, which takes its place once the record checked out; a blob kept in
// the live cache is made durable first, since later pulls trust it. Head runs on the thread
// that feeds the pack and alone touches FDue; the rest runs on the pipe's worker.
class TWindowSink : public TPackSink {
public:
  TWindowSink(const TSyncContext& ctx, const TStringArray& ask, const TBlobSizes& sizes, const std::string& dir,
              TBlobFiles& out, int64_t& bytes)
      : FCtx(ctx), FSizes(sizes), FDir(dir), FOut(out), FBytes(bytes), FDue(ask.begin(), ask.end()),
        FDurable(!ctx.Cache.empty() && dir == ctx.Cache) {}

  void Head(const std::string& idhex, uint64_t size) override {
    if (FDue.erase(idhex) == 0) throw EBadBlob("the hub sent blob " + idhex + ", which was not asked for");
    const uint64_t most = PlainMax(idhex) + BLOB_OVERHEAD;
    if (size > most)
      throw EBadBlob("the hub sent blob " + idhex + " of " + std::to_string(size) + " bytes; it can be at most " +
                     std::to_string(most));
  }
  void Begin(const std::string& idhex, uint64_t size) override {
    FId = idhex;
    FOpener.reset();
    FOpener = std::make_unique<TBlobOpener>(FCtx.Key, idhex, size, PlainMax(idhex), JoinPath(FDir, idhex), FDurable);
  }
  void Data(const char* data, size_t n) override { FOpener->Feed(data, n); }
  void End() override {
    FBytes += FOpener->Finish();
    FOpener.reset();
    FOut[FId] = JoinPath(FDir, FId);
  }

  // Raises for the first id asked for that did not come.
  void CheckAllCame(const TStringArray& ask) const {
    for (const std::string& id : ask)
      if (FDue.count(id)) throw EBadBlob("the hub did not send blob " + id);
  }

private:
  // Only ids that were asked for get here, and each of them has a size.
  uint64_t PlainMax(const std::string& idhex) const {
    return static_cast<uint64_t>(std::max<int64_t>(FSizes.at(idhex), 0));
  }

  const TSyncContext& FCtx;
  const TBlobSizes& FSizes;
  const std::string& FDir;
  TBlobFiles& FOut;
  int64_t& FBytes;
  std::unordered_set<std::string> FDue;  // asked for, not yet come
  const bool FDurable;
  std::string FId;
  std::unique_ptr<TBlobOpener> FOpener;
};

// Files above this size are sealed from the disk in pieces instead of in memory.
constexpr int64_t STREAM_SEAL_BYTES = 16ll << 20;
constexpr size_t SEAL_PIECE = 1 << 20;

// Reads the open file IN (named PATH) in pieces of SEAL_PIECE bytes, handing each to TAKE,
// and returns the bytes read. Raises "read PATH: ...".
template <typename TTake>
int64_t ReadPieces(os::File in, const std::string& path, TTake take) {
  std::string buf(SEAL_PIECE, '\0');
  int64_t total = 0;
  for (;;) {
    size_t got = 0;
    if (!in.Read(buf.data(), buf.size(), got)) throw ENavo(LastError("read " + path));
    if (got == 0) return total;
    total += static_cast<int64_t>(got);
    if (!take(buf.data(), got)) return total;
  }
}

// Deflates the file IN (named PATH) into DEFLATED as long as that stays below LIMIT bytes,
// feeding every byte read to MAC. True when the whole file went in below LIMIT.
bool DeflateFile(os::File in, const std::string& path, const std::string& deflated, int64_t limit, THasher& mac) {
  os::File out;
  if (!out.CreateTruncate(deflated, 0600)) throw ENavo(LastError("write " + deflated));
  z_stream z{};
  if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) throw ENavo("zlib: deflateInit failed");
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, deflateEnd);
  std::string zbuf(SEAL_PIECE, '\0');
  int64_t written = 0;
  bool fits = true;
  auto drain = [&](const char* data, size_t n, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = reinterpret_cast<Bytef*>(zbuf.data());
      z.avail_out = static_cast<uInt>(zbuf.size());
      const int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) throw ENavo("zlib: deflate failed");
      const size_t have = zbuf.size() - z.avail_out;
      written += static_cast<int64_t>(have);
      if (written >= limit) return fits = false;
      if (!out.WriteAll(zbuf.data(), have)) throw ENavo(LastError("write " + deflated));
    } while (z.avail_out == 0);
    return true;
  };
  ReadPieces(std::move(in), path, [&](const char* data, size_t n) {
    mac.Update(data, static_cast<int64_t>(n));
    return drain(data, n, Z_NO_FLUSH);
  });
  if (fits) drain(nullptr, 0, Z_FINISH);
  if (!out.Close()) throw ENavo(LastError("write " + deflated));
  return fits;
}

// SealBlob of the file of E below ROOT, whose content id must be E's, written straight into
// PACK as one record: at most a piece of the file is in memory. The payload is deflated into
// SCRATCH first when the start of the file does not look like random data and deflate saves
// more than a twentieth. The file is opened anew for each reading, each time as the scan saw
// it (OpenScanned); a file whose content no longer has its id raises "file changed while
// syncing: PATH", and the pack is then unfinished and must not be sent.
void SealFileInto(const TKeyFile& key, const std::string& root, const TEntry& e, const std::string& scratch,
                  TPackWriter& pack) {
  const TScratchFile deflated(scratch);
  const std::string& id = e.Id;
  const std::string path = JoinPath(root, e.Path);
  const int64_t size = e.Size;
  std::string head;
  ReadPieces(OpenScanned(root, e), path, [&head](const char* data, size_t n) {
    head.append(data, std::min<size_t>(n, 16384 - head.size()));
    return head.size() < 16384;
  });
  const std::string raw = FromHex(id);
  THasher mac;
  mac.Init(key.IdKey, true);
  bool compressed =
      !LooksIncompressible(head) && DeflateFile(OpenScanned(root, e), path, deflated.Path(), size - size / 20, mac);
  if (compressed && mac.Final() != raw) throw ENavo("file changed while syncing: " + path);
  const int64_t payload = compressed ? StatPath(deflated.Path()).Size : size;
  os::File source;
  if (!compressed) source = OpenScanned(root, e);
  else if (!source.OpenRead(deflated.Path())) throw ENavo(LastError("read " + deflated.Path()));

  const std::string nonce = RandomBytes(12);
  pack.Header(id, payload + static_cast<int64_t>(BLOB_OVERHEAD));
  pack.Data("NVB1", 4);
  const char flags = compressed ? 1 : 0;
  pack.Data(&flags, 1);
  pack.Data(nonce.data(), nonce.size());
  TGcmStream gcm(key.EncKey, nonce, raw, true);
  if (!compressed) mac.Init(key.IdKey, true);
  int64_t left = payload;
  ReadPieces(std::move(source), compressed ? deflated.Path() : path, [&](const char* data, size_t n) {
    // The record's size is written: the payload must be exactly that long.
    if (static_cast<int64_t>(n) > left) throw ENavo("file changed while syncing: " + path);
    if (!compressed) mac.Update(data, static_cast<int64_t>(n));
    std::string sealed(n, '\0');
    gcm.Update(data, n, sealed.data());
    pack.Data(sealed.data(), n);
    left -= static_cast<int64_t>(n);
    return true;
  });
  if (left != 0 || (!compressed && mac.Final() != raw)) throw ENavo("file changed while syncing: " + path);
  const std::string tag = gcm.FinishEncrypt();
  pack.Data(tag.data(), tag.size());
}

void FetchWindow(const TSyncContext& ctx, const TStringArray& ask, const TBlobSizes& sizes, const std::string& dir,
                 TBlobFiles& out, int64_t& bytes) {
  TWindowSink sink(ctx, ask, sizes, dir, out, bytes);
  // Opening and writing the blobs runs beside the download.
  TPackPipe pipe(sink);
  ctx.Hub.GetPack("/vault/get", ask, [&pipe](const char* data, size_t n) { pipe.Feed(data, n); });
  pipe.Finish();
  sink.CheckAllCame(ask);
}

}  // namespace

void AddBlobSizes(TBlobSizes& sizes, const TTree& t, const TStringArray& ids) {
  if (ids.empty()) return;
  const std::unordered_set<std::string> wanted(ids.begin(), ids.end());
  for (const TEntry& e : t) {
    if (!wanted.count(e.Id)) continue;
    auto [it, fresh] = sizes.emplace(e.Id, e.Size);
    if (!fresh) it->second = std::max(it->second, e.Size);
  }
}

TBlobFiles FetchBlobs(const TSyncContext& ctx, const TStringArray& ids, const TBlobSizes& sizes,
                      const std::string& dir, bool mayMiss, int64_t& bytes) {
  bytes = 0;
  ForceDirs(dir, PRIVATE_DIR_MODE);
  TBlobFiles out;
  TStringArray download;
  std::unordered_set<std::string> listed;
  for (const std::string& id : ids) {
    // Each id once: a hub sends each blob once, and one copy serves every file of it.
    if (!listed.insert(id).second) continue;
    if (!sizes.count(id)) throw ENavo("FetchBlobs: blob " + id + " has no size");
    if (!ctx.Cache.empty() && FileExistsU(JoinPath(ctx.Cache, id))) {
      out[id] = JoinPath(ctx.Cache, id);
    } else if (ctx.Offline) {
      if (!mayMiss) throw ENavo("a blob of the new revision is not fetched yet: " + id);
    } else {
      download.push_back(id);
    }
  }

  std::unordered_set<std::string> knownMissing;
  for (size_t start = 0; start < download.size(); start += MAXPACKFILES) {
    const size_t end = std::min(download.size(), start + MAXPACKFILES);
    for (;;) {
      TStringArray ask;
      for (size_t k = start; k < end; ++k)
        if (!knownMissing.count(download[k])) ask.push_back(download[k]);
      if (ask.empty()) break;
      try {
        FetchWindow(ctx, ask, sizes, dir, out, bytes);
        break;
      } catch (const EHubError& e) {
        if (!mayMiss) throw;
        // Ask again without the ids the hub lacks, but only when that drops one of this
        // window's ids: any other answer would repeat the same request forever.
        const std::unordered_set<std::string> asked(ask.begin(), ask.end());
        bool learned = false;
        for (const std::string& id : MissingOf(e))
          learned = (knownMissing.insert(id).second && asked.count(id)) || learned;
        if (!learned) throw;
      }
    }
  }
  return out;
}

int32_t UploadBlobs(const TSyncContext& ctx, const std::string& root, const TTree& files,
                    const std::string& extraId, std::string_view extraBlob, int64_t& bytes,
                    int32_t& packs) {
  TStringArray all;
  all.reserve(files.size() + 1);
  for (const TEntry& e : files) all.push_back(e.Id);
  const bool hasExtra = !extraId.empty();
  if (hasExtra) all.push_back(extraId);
  bytes = 0;

  std::unordered_set<std::string> needed;
  for (size_t start = 0; start < all.size(); start += MAXMISSINGQUERY) {
    const size_t end = std::min(all.size(), start + MAXMISSINGQUERY);
    TJson body = TJson::object();
    body.set_item("ids", IdArray(TStringArray(all.begin() + static_cast<ptrdiff_t>(start),
                                              all.begin() + static_cast<ptrdiff_t>(end))));
    const TJson missing = ctx.Hub.Post("/vault/missing", body).at("missing");
    for (int64_t k = 0; k < missing.size(); ++k) {
      const TJson id = missing.at(k);
      if (id.is_string()) needed.insert(id.get_string());
    }
  }
  if (needed.empty()) return 0;

  const std::string dir = SyncDir(ctx);
  ForceDirs(dir);
  const TScratchFile packfile(JoinPath(dir, "up.tmp"));
  std::unordered_set<std::string> sent;
  size_t k = 0;
  while (k < all.size()) {
    TPackWriter pack(packfile.Path(), false);
    while (k < all.size() && pack.Count < MAXPACKFILES) {
      const std::string& id = all[k];
      if (needed.count(id) && !sent.count(id)) {
        const bool extra = hasExtra && k + 1 == all.size();
        // The size the scan saw: the file is read only while it still has it.
        const int64_t size = extra ? static_cast<int64_t>(extraBlob.size()) : files[k].Size;
        if (pack.Count > 0 && pack.Bytes + size > MAXUPLOADBYTES) break;
        if (extra) {
          pack.AddBytes(id, extraBlob);
        } else if (size > STREAM_SEAL_BYTES) {
          SealFileInto(ctx.Key, root, files[k], JoinPath(dir, "up.z.tmp"), pack);
        } else {
          const std::string path = JoinPath(root, files[k].Path);
          std::string sealedId;
          const std::string sealed = SealBlob(ctx.Key, ReadScanned(root, files[k]), sealedId);
          if (sealedId != id) throw ENavo("file changed while syncing: " + path);
          pack.AddBytes(id, sealed);
        }
        sent.insert(id);
      }
      ++k;
    }
    pack.Finish();
    if (pack.Count > 0) {
      bytes += pack.Bytes;
      ctx.Hub.PutPack("/vault/put", packfile.Path(), false);
      packs += 1;
    }
  }
  return static_cast<int32_t>(sent.size());
}
