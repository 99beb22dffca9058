// nvo_sync_seal: local files sealed for the vault on every core, ahead of the one thread
// that packs them for upload.
//
// A file of up to ZPIECE bytes is read and sealed whole by a worker (SealBlob). A larger
// one is read here in ZPIECE pieces, which the workers deflate, each with the 32 KiB before
// it as dictionary (ZDeflatePiece); the pieces joined are the file's zlib stream, which
// goes into the blob when it saves more than a twentieth (SealCompressLimit), else the
// file's own bytes do. Either way the blob is one that OpenBlob opens. Memory stays bounded
// whatever the sizes: a window of pieces and sealed files waits at a time, and the
// compressed form of a large file waits in a scratch file until it is known to be kept.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "nvo_config.h"
#include "nvo_crypto.h"
#include "nvo_pack.h"
#include "nvo_pool.h"
#include "nvo_sync.h"
#include "os/os_file.h"

// Seals ITEMS, the scan's entries (ids set) of files below the space root ROOT, in their
// order; each is read through OpenScanned (no link followed, only while it is the file the
// scan saw). The shared pool's workers run ahead of NextInto by a bounded window; their
// work on items never asked for is dropped with the queue, which waits for what of it
// already runs. Owns SCRATCH (removed with the queue). Not thread-safe: one thread calls
// NextInto.
class TSealQueue {
public:
  TSealQueue(const TKeyFile& key, std::string root, TTree items, std::string scratch);
  ~TSealQueue();
  TSealQueue(const TSealQueue&) = delete;
  TSealQueue& operator=(const TSealQueue&) = delete;

  // Writes the sealed blob of the next item into PACK as one record. Raises "file changed
  // while syncing: PATH" when the file's content no longer has its id or its size, and
  // "read PATH: ..." when it cannot be read; PACK is then unfinished and must not be sent.
  void NextInto(TPackWriter& pack);

private:
  // Work handed to the pool, in item order: a whole file's blob or a piece of a file.
  struct TUnit {
    size_t Item = 0;
    std::future<std::string> Whole;
    std::future<TZPiece> Piece;
  };
  // What reading a large item found; set when its reading ends.
  struct TItemState {
    std::string Error;  // raised when the item is packed
    // Set once the item's work is known to be of no use (a large item's compressed form is
    // too long, or the queue goes): its work still waiting is not done, and no more of a
    // large item is read.
    std::shared_ptr<std::atomic<bool>> Dropped = std::make_shared<std::atomic<bool>>(false);
  };

  void Fill();           // hands work to the pool until the window is full
  void ReadPiece();      // the next piece of the large item FNext
  void EndReading(const std::string& error);
  void SealLarge(size_t i, TPackWriter& pack);
  // Seals SIZE bytes of payload into PACK: the compressed form from the scratch file, or
  // else the item's file itself (OpenScanned), whose bytes must then still have its id.
  void SealFrom(const TEntry& item, bool compressed, int64_t size, TPackWriter& pack);
  std::string PathOf(const TEntry& item) const;  // the full path, for messages

  TWorkPool& FPool;
  const TKeyFile FKey;
  const std::string FRoot;
  const TTree FItems;
  const std::string FScratch;
  std::vector<TItemState> FState;
  size_t FWindow;
  std::deque<TUnit> FUnits;  // handed to the pool, not yet packed
  size_t FNext = 0;          // the first item not wholly handed to the pool
  size_t FPacked = 0;        // items packed
  // Reading of the large item FNext.
  os::File FReading;
  bool FOpen = false;
  int64_t FOffset = 0;
  THasher FMac;
  std::string FDict;
};
