// nvo_pull_keep: keeps the versions that lose a pull's conflicts, each before its original
// is overwritten or deleted. Those of one pull go into one new folder of "conflicts" in the
// sync state folder, named by the space's short name, "-" and the time in milliseconds
// (with "-2", "-3", ... added when that name is taken: a kept copy is never overwritten;
// tests fix that time with NAVO_TEST_CONFLICTS_MS), at their relative paths. Each copy is
// written beside under a temporary name; Flush makes the written copies durable, moves them
// to their names and makes their folders durable, so a copy is whole or absent after a kill
// or a power loss. The copies are flushed together, which costs far less than one by one.
//
// A version kept already (same path, same content id) whose copy is still there is not
// kept again: the index "NAME.kept" beside the base file remembers where each copy went,
// with the size and time it was given (bounded; a damaged line is ignored, a lost index
// costs at most a second copy). One pull, one thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nvo_sync.h"

class TKeeper {
public:
  // Keeps the versions of space SP (full name NAME, folder ROOT).
  TKeeper(const TSyncContext& ctx, const TSpaceConfig& sp, const std::string& name, const std::string& root);

  // Each raises ENavo "cannot keep a copy of SOURCE in FOLDER: REASON"; the caller adds
  // what the pull had changed by then.
  //
  // The local file E as the scan saw it, read below the root without following a link and
  // only while it still has E's size and time.
  void Local(const TEntry& e);
  // The remote version E, fetched into the file BLOB.
  void Remote(const TEntry& e, const std::string& blob);
  // CONTENT, the SIDE ("local" or "remote") version E of a file.
  void Text(const TEntry& e, std::string_view content, const std::string& side);
  // Keeps the copies written since the last call: each flushed, moved to its name and its
  // folder flushed; then logged and recorded. Raises ENavo "cannot keep a copy of ..." or
  // "cannot keep copies in FOLDER: flush DIR: ...".
  void Flush();
  // Removes the copies written and not kept.
  ~TKeeper();
  TKeeper(const TKeeper&) = delete;
  TKeeper& operator=(const TKeeper&) = delete;

  // The most versions the index remembers; the oldest go first.
  static constexpr size_t MAX_REMEMBERED = 8192;

private:
  struct TCopy {
    std::string Id;
    int64_t Size = 0, MTime = 0;
    std::string Copy;  // below the conflicts folder: the pull's folder, "/", the version's path
  };

  // A copy written beside, to be kept by Flush.
  struct TPending {
    std::string Tmp, Copy;
    TEntry Entry;
    std::string Side, Source;
  };

  bool Already(const TEntry& e, const std::string& side);
  bool Intact(const TCopy& c) const;
  std::string Place(const std::string& rel, const std::string& source);
  template <typename TFill>
  void Put(const TEntry& e, const std::string& side, const std::string& source, TFill fill);
  void LoadIndex();
  void SaveIndex();
  static std::string What(const std::string& source, const std::string& dir);
  void Log(const std::string& side, const std::string& rel, const std::string& copy) const;

  const std::string FName, FRoot, FParent, FShort, FIndexFile;
  std::string FDir;                  // this pull's folder, once made
  std::set<std::string> FToFlush;    // folders that gained an entry since the last Flush
  std::vector<TPending> FPending;
  std::vector<TCopy> FIndex;         // oldest first
  std::map<std::pair<std::string, std::string>, size_t> FByVersion;  // (path, id) to FIndex
  bool FLoaded = false, FChanged = false;
};
