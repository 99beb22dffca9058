// Blob transfer with the vault: fetch in windows, upload what the hub lacks.
#include "nvo_sync_transfer.h"

#include <algorithm>
#include <future>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "nvo_base.h"
#include "nvo_crypto.h"
#include "nvo_sync_seal.h"

namespace {

// The strings among the elements of the array A.
TStringArray StringsOf(const TJson& a) {
  TStringArray ids;
  for (int64_t k = 0; k < a.size(); ++k) {
    TJson id = a.at(k);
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

TStringArray MissingIds(const TJson& answer) {
  TJson missing;
  if (!answer.is_object() || !answer.find("missing", missing) || !missing.is_array())
    throw ENavo("hub: the missing answer's \"missing\" is not an array");
  return StringsOf(missing);
}

TStringArray MissingOf(const EHubError& e) {
  TJson missing;
  if (e.Status != 404 || !e.Body.find("missing", missing) || !missing.is_array()) return {};
  return StringsOf(missing);
}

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
    for (std::string& id : MissingIds(ctx.Hub.Post("/vault/missing", body))) needed.insert(std::move(id));
  }
  if (needed.empty()) return 0;

  // What goes, in order: each needed id once, at its first position.
  std::vector<size_t> order;
  std::vector<int64_t> sizes;  // of each in ORDER
  TTree items;
  std::unordered_set<std::string> queued;
  for (size_t k = 0; k < all.size(); ++k) {
    if (!needed.count(all[k]) || !queued.insert(all[k]).second) continue;
    order.push_back(k);
    if (hasExtra && k + 1 == all.size()) {
      sizes.push_back(static_cast<int64_t>(extraBlob.size()));
    } else {
      // The size the scan saw: the file is read only while it still has it.
      sizes.push_back(files[k].Size);
      items.push_back(files[k]);
    }
  }

  const std::string dir = ForceSyncDir(ctx);
  // The files are sealed on every core ahead of the packing below; while one pack travels
  // the next is filled, in the other of two working files.
  TSealQueue seals(ctx.Key, root, std::move(items), JoinPath(dir, "up.z.tmp"));
  const TScratchFile packfiles[2] = {TScratchFile(JoinPath(dir, "up.tmp")), TScratchFile(JoinPath(dir, "up-2.tmp"))};
  const THub hub = ctx.Hub;
  std::future<void> sending;
  int64_t sendingBytes = 0;
  auto sendEnded = [&] {
    sending.get();
    bytes += sendingBytes;
    packs += 1;
  };
  size_t at = 0;
  for (int which = 0; at < order.size(); which ^= 1) {
    const std::string& packfile = packfiles[which].Path();
    TPackWriter pack(packfile, false);
    while (at < order.size() && pack.Count < MAXPACKFILES) {
      const size_t k = order[at];
      if (pack.Count > 0 && pack.Bytes + sizes[at] > MAXUPLOADBYTES) break;
      if (hasExtra && k + 1 == all.size()) pack.AddBytes(all[k], extraBlob);
      else seals.NextInto(pack);
      ++at;
    }
    pack.Finish();
    // The previous pack's failure ends the upload here.
    if (sending.valid()) sendEnded();
    sendingBytes = pack.Bytes;
    // With no thread to spare, the pack travels when its end is awaited.
    sending = std::async(std::launch::async | std::launch::deferred,
                         [hub, packfile] { hub.PutPack("/vault/put", packfile, false); });
  }
  if (sending.valid()) sendEnded();
  return static_cast<int32_t>(order.size());
}
