// Local files sealed on every core for upload.
#include "nvo_sync_seal.h"

#include <algorithm>

#include "nvo_base.h"
#include "nvo_sync.h"

namespace {

std::string Changed(const std::string& path) { return "file changed while syncing: " + path; }

}  // namespace

TSealQueue::TSealQueue(const TKeyFile& key, std::string root, TTree items, std::string scratch)
    : FPool(TWorkPool::Shared()), FKey(key), FRoot(std::move(root)), FItems(std::move(items)),
      FScratch(std::move(scratch)), FState(FItems.size()), FWindow(FPool.Window()) {}

TSealQueue::~TSealQueue() {
  // The pool outlives the queue: work not started yet is skipped, and work running ends
  // before the members it reads go.
  for (TItemState& s : FState) *s.Dropped = true;
  for (TUnit& unit : FUnits) {
    if (unit.Whole.valid()) unit.Whole.wait();
    if (unit.Piece.valid()) unit.Piece.wait();
  }
  DeleteFileU(FScratch);
}

std::string TSealQueue::PathOf(const TEntry& item) const { return JoinPath(FRoot, item.Path); }

void TSealQueue::Fill() {
  while (FUnits.size() < FWindow && FNext < FItems.size()) {
    const TEntry& item = FItems[FNext];
    if (item.Size > static_cast<int64_t>(ZPIECE)) {
      ReadPiece();
      continue;
    }
    TUnit unit;
    unit.Item = FNext;
    unit.Whole = FPool.Submit([this, &item, dropped = FState[FNext].Dropped] {
      if (*dropped) return std::string();
      std::string id;
      std::string blob = SealBlob(FKey, ReadScanned(FRoot, item), id);
      if (id != item.Id) throw ENavo(Changed(PathOf(item)));
      return blob;
    });
    FUnits.push_back(std::move(unit));
    ++FNext;
  }
}

void TSealQueue::ReadPiece() {
  const TEntry& item = FItems[FNext];
  TItemState& state = FState[FNext];
  if (*state.Dropped) return EndReading("");
  if (!FOpen) {
    try {
      FReading = OpenScanned(FRoot, item);
    } catch (const ENavo& e) {
      return EndReading(e.what());
    }
    FOpen = true;
    FOffset = 0;
    FDict.clear();
    FMac.Init(FKey.IdKey, true);
  }
  const size_t want = static_cast<size_t>(std::min<int64_t>(ZPIECE, item.Size - FOffset));
  std::string piece(want, '\0');
  size_t got = 0;
  if (!FReading.ReadFull(piece.data(), want, got)) return EndReading(LastError("read " + PathOf(item)));
  if (got < want) return EndReading(Changed(PathOf(item)));
  FMac.Update(piece.data(), static_cast<int64_t>(got));
  FOffset += static_cast<int64_t>(got);
  const bool last = FOffset == item.Size;
  std::string dict = std::move(FDict);
  FDict.assign(piece, piece.size() - std::min(piece.size(), ZWINDOW));
  TUnit unit;
  unit.Item = FNext;
  unit.Piece = FPool.Submit([dict = std::move(dict), piece = std::move(piece), last, dropped = state.Dropped] {
    return *dropped ? TZPiece{} : ZDeflatePiece(dict, piece, last);
  });
  FUnits.push_back(std::move(unit));
  if (last) EndReading(ToHex(FMac.Final()) == item.Id ? "" : Changed(PathOf(item)));
}

void TSealQueue::EndReading(const std::string& error) {
  FState[FNext].Error = error;
  FReading.Close();
  FOpen = false;
  FDict.clear();
  ++FNext;
}

void TSealQueue::NextInto(TPackWriter& pack) {
  if (FPacked >= FItems.size()) throw ENavo("TSealQueue: no item left");
  const size_t i = FPacked++;
  Fill();
  if (FItems[i].Size > static_cast<int64_t>(ZPIECE)) return SealLarge(i, pack);
  // Items are handed out in order, so the next item's unit is the first.
  TUnit unit = std::move(FUnits.front());
  FUnits.pop_front();
  const std::string blob = unit.Whole.get();
  pack.AddBytes(FItems[i].Id, blob);
}

void TSealQueue::SealLarge(size_t i, TPackWriter& pack) {
  const TEntry& item = FItems[i];
  TItemState& state = FState[i];
  // The compressed form goes to the scratch file as its pieces come, in order, for as long
  // as it can still be kept.
  const uint64_t limit = SealCompressLimit(static_cast<uint64_t>(item.Size));
  os::File scratch;
  if (!scratch.CreateTruncate(FScratch, 0600)) throw ENavo(LastError("write " + FScratch));
  uint64_t length = TZStream::Header().size() + 4;  // with the Adler-32 behind the pieces
  TZStream stream;
  if (!scratch.WriteAll(TZStream::Header().data(), TZStream::Header().size()))
    throw ENavo(LastError("write " + FScratch));
  for (;;) {
    Fill();
    if (FUnits.empty() || FUnits.front().Item != i) {
      if (FNext > i) break;  // every piece read has been taken
      continue;
    }
    TUnit unit = std::move(FUnits.front());
    FUnits.pop_front();
    if (*state.Dropped) continue;
    const TZPiece piece = unit.Piece.get();
    length += piece.Data.size();
    if (length >= limit) {
      *state.Dropped = true;
      continue;
    }
    stream.Add(piece);
    if (!scratch.WriteAll(piece.Data.data(), piece.Data.size())) throw ENavo(LastError("write " + FScratch));
  }
  if (!state.Error.empty()) throw ENavo(state.Error);
  const bool compressed = !*state.Dropped;
  if (compressed) {
    const std::string trailer = stream.Trailer();
    if (!scratch.WriteAll(trailer.data(), trailer.size())) throw ENavo(LastError("write " + FScratch));
  }
  if (!scratch.Close()) throw ENavo(LastError("write " + FScratch));
  if (compressed) SealFrom(item, true, static_cast<int64_t>(length), pack);
  else SealFrom(item, false, item.Size, pack);
}

void TSealQueue::SealFrom(const TEntry& item, bool compressed, int64_t size, TPackWriter& pack) {
  // The compressed form waits in the scratch file; the plain one is the file itself.
  const std::string source = compressed ? FScratch : PathOf(item);
  const std::string raw = FromHex(item.Id);
  const std::string nonce = RandomBytes(12);
  pack.Header(item.Id, size + static_cast<int64_t>(BLOB_OVERHEAD));
  pack.Data("NVB1", 4);
  const char flags = compressed ? 1 : 0;
  pack.Data(&flags, 1);
  pack.Data(nonce.data(), nonce.size());
  TGcmStream gcm(FKey.EncKey, nonce, raw, true);
  // The file itself is read again: the bytes sealed must be the bytes whose id is checked.
  THasher mac;
  if (!compressed) mac.Init(FKey.IdKey, true);
  os::File in;
  if (!compressed) in = OpenScanned(FRoot, item);
  else if (!in.OpenRead(source)) throw ENavo(LastError("read " + source));
  std::string buf(ZPIECE, '\0');
  int64_t left = size;
  for (;;) {
    // The workers go on with the next items meanwhile.
    Fill();
    size_t got = 0;
    if (!in.ReadFull(buf.data(), buf.size(), got)) throw ENavo(LastError("read " + source));
    if (got == 0) break;
    // The record's size is written: the payload must be exactly that long.
    if (static_cast<int64_t>(got) > left) throw ENavo(Changed(PathOf(item)));
    if (!compressed) mac.Update(buf.data(), static_cast<int64_t>(got));
    gcm.Update(buf.data(), got, buf.data());
    pack.Data(buf.data(), got);
    left -= static_cast<int64_t>(got);
  }
  if (left != 0 || (!compressed && mac.Final() != raw)) throw ENavo(Changed(PathOf(item)));
  const std::string tag = gcm.FinishEncrypt();
  pack.Data(tag.data(), tag.size());
}
