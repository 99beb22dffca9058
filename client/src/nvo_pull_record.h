// nvo_pull_record: what a pull was applying, kept in the sync state folder from before its
// first change to the space until its base and revision are saved, so that a pull cut off
// in between (a kill, a full disk) is no source of local changes that never were.
//
// The record ("NAME.pull" beside the base file) holds the revisions, the id of the remote
// tree the pull was applying (the hub keeps that tree), the planned base of the paths of its
// operations, those paths and, appended as each one is done, the paths done: a size that
// follows the plan, not the space. A later pull from the same stored revision takes the base
// every path would have had, had the cut-off pull reached it (AgreedBase).
//
// A damaged record never stops a pull: what of it is whole is used, the rest is set aside
// with a log line, and a path whose operation is not known done counts as done only where
// the local file already is the remote entry. Failures raise ENavo.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "nvo_pull.h"
#include "nvo_sync.h"

struct TPullRecord {
  int64_t FromRev = 0, ToRev = 0;
  std::string TreeId;  // the remote tree's content id; empty in a record of the first form
  // The planned base of the paths with an operation (a record of the first form: all of it).
  TTree From;
  // The remote tree being applied: held by a record of the first form, else LoadPullRecord's.
  TTree To;
  std::unordered_set<std::string> Ops;   // lowered paths with an operation
  std::unordered_set<std::string> Done;  // lowered paths whose operation is marked done
  // False when the operations are not all known (a damaged record): every path counts as
  // one with an operation, and a path the record has no planned base for takes the base file's.
  bool Whole = true;
};

// The text of a record of a pull from revision FROMREV to TOREV, applying the tree TREEID
// with operations on the paths PATHS, none done yet; FROM holds their planned base.
std::string PullRecordText(int64_t fromRev, int64_t toRev, const std::string& treeId, const TTree& from,
                           const std::vector<std::string>& paths);
// The line that marks the operation on PATH done.
std::string PullRecordMark(const std::string& path);
// Reads a record's text (trees not filtered), this form or the first, which held both trees
// whole. Damage past the header is no failure: DAMAGE (when given) receives why a part was
// set aside, empty when none was. Raises ENavo for a record without a usable header, or
// whose remote tree (first form) is damaged.
TPullRecord ParsePullRecord(std::string_view text, std::string* damage = nullptr);

// The record file of space I.
std::string PullRecordFile(const TSyncContext& ctx, int32_t i);

// The record of a pull of space I cut off since the space's revision became STOREDREV, with
// its trees filtered by the space's patterns. Its remote tree is REMOTE when the record names
// TREEID (REMOTE's id), else it is fetched into DIR. False when there is none; a record of
// another stored revision is outdated (a push or a later pull has saved the base since) and
// goes. A record without a usable header, or whose remote tree cannot be had, is set aside
// (false); damage further on is set aside, and the rest is used. With LOGGED, what is set
// aside is logged (a fetch-only pull, which may run every few seconds, leaves that to the
// pull that applies).
bool LoadPullRecord(const TSyncContext& ctx, int32_t i, int64_t storedRev, const std::string& treeId,
                    const TTree& remote, const std::string& dir, bool logged, TPullRecord& out);

// Removes the record of space I: its base and revision are saved, or reset.
void DropPullRecord(const TSyncContext& ctx, int32_t i);

// The base each path would have, had the cut-off pull reached it: the remote entry (or its
// absence) where the pull had nothing to do, where its operation is done, or where LOCAL
// holds exactly the remote entry's path and content (or lacks the path as the remote tree
// does); elsewhere the planned base, or for a record that is not whole and has none for the
// path, BASE (the base file's tree).
TTree AgreedBase(const TPullRecord& r, const TTree& base, const TTree& local);
// The lowered paths whose files the cut-off pull may have written. The scan hashes them: a
// remote entry may have the size and time of the base's, with another content.
std::unordered_set<std::string> MaybeWritten(const TPullRecord& r);

// Writes the record of a pull of space I before its first change, and marks its operations
// done as they are applied. The record stays when the pull fails; DropPullRecord removes it.
// The sync state folder must exist. A mark that cannot be written whole is the last one
// tried: the operations after it stay pending, which the next pull tells by the files.
class TPullJournal {
public:
  // FROM: the base the plan was made against (its entries of the operations' paths are kept).
  TPullJournal(const TSyncContext& ctx, int32_t i, int64_t fromRev, int64_t toRev, const std::string& treeId,
               const TTree& from, const TOps& ops);
  TPullJournal(const TPullJournal&) = delete;
  TPullJournal& operator=(const TPullJournal&) = delete;

  // The operation on PATH is done.
  void Done(const std::string& path);

private:
  std::string FName, FFile;  // the space's full name, the record file
  os::File FMarks;
};
