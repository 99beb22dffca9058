// nvo_pull_record: what a pull was applying, kept in the sync state folder from before its
// first change to the space until its base and revision are saved, so that a pull cut off
// in between (a kill, a full disk) is no source of local changes that never were.
//
// The record ("NAME.pull" beside the base file) holds the base the pull planned against,
// the remote tree it was applying, the paths of its operations and, appended as each one is
// done, the paths done. A later pull from the same stored revision takes the base every path
// would have had, had the cut-off pull reached it (AgreedBase). Failures raise ENavo.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "nvo_pull.h"
#include "nvo_sync.h"

struct TPullRecord {
  int64_t FromRev = 0, ToRev = 0;
  TTree From;  // the base the plan was made against
  TTree To;    // the remote tree being applied
  std::unordered_set<std::string> Pending;  // lowered paths with an operation not known done
};

// The record file of space I.
std::string PullRecordFile(const TSyncContext& ctx, int32_t i);

// The text of a record of a pull from revision FROMREV to TOREV planned against FROM,
// applying TO with operations on the paths PATHS, none done yet.
std::string PullRecordText(int64_t fromRev, int64_t toRev, const TTree& from, const TTree& to,
                           const std::vector<std::string>& paths);
// Reads a record's text (trees not filtered). Raises ENavo with what is wrong.
TPullRecord ParsePullRecord(std::string_view text);

// The record of a pull of space I cut off since the space's revision became STOREDREV, with
// its trees filtered by the space's patterns. False when there is none; a record of another
// stored revision is outdated (a push or a later pull has saved the base since) and goes.
// A damaged record raises "FILE is damaged: ...".
bool LoadPullRecord(const TSyncContext& ctx, int32_t i, int64_t storedRev, TPullRecord& out);

// Removes the record of space I: its base and revision are saved, or reset.
void DropPullRecord(const TSyncContext& ctx, int32_t i);

// The base each path would have, had the cut-off pull reached it: the remote entry (or its
// absence) where the pull had nothing to do, where its operation is done, or where LOCAL
// holds exactly the remote entry's path and content (or lacks the path as the remote tree
// does); elsewhere the base the pull planned against.
TTree AgreedBase(const TPullRecord& r, const TTree& local);

// Writes the record of a pull of space I before its first change, and marks its operations
// done as they are applied. The record stays when the pull fails; DropPullRecord removes it.
class TPullJournal {
public:
  TPullJournal(const TSyncContext& ctx, int32_t i, int64_t fromRev, int64_t toRev, const TTree& from,
               const TTree& to, const TOps& ops);
  ~TPullJournal();
  TPullJournal(const TPullJournal&) = delete;
  TPullJournal& operator=(const TPullJournal&) = delete;

  // The operation on PATH is done.
  void Done(const std::string& path);

private:
  struct TFile;
  std::unique_ptr<TFile> F;
};
