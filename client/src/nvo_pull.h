// nvo_pull: brings one space from the hub's newest revision (its head) into the space
// folder. Base, local scan and remote tree are compared per lowered path; the plan of
// writes, deletes, merges and touches is fetched and applied, then the remote tree becomes
// the base and the head's revision the space's revision. An atomic space is taken whole.
// The fetch-only form only downloads what the plan needs into the live cache.
//
// Files are written and deleted only through real folders below the space root (never
// through a symbolic link), and a file that changed since the scan stops the pull before it
// is touched. Every version that loses a conflict is kept in the conflicts folder, durably
// and once (nvo_pull_keep.h): before the pull's first change, or, where only a merge tells
// that a side loses, before that merge writes. A pull cut off midway leaves a record of
// what it was applying (nvo_pull_record.h), so that the next one takes what it had done as agreed. A case-only
// change of a file's name takes the remote spelling unless the base already had it, or a
// case twin the scan left out holds it (the twin is left alone). Remote files whose names
// this system cannot hold, or where a local entry is no regular file, are skipped and kept
// in the base. Failures raise ENavo.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nvo_state.h"
#include "nvo_sync.h"
#include "std_json.h"

enum TOpKind : int32_t { OpWrite = 0, OpDelete = 1, OpMerge = 2, OpTouch = 3, OpRename = 4 };

// One planned operation: write the remote file, delete the local one, merge both (against
// the base content BaseId, empty for none; LocalMTime the local file's time), set the
// local file's time to the remote one, or give the local file, whose content is the remote
// one's, the remote spelling of its name and the remote time.
struct TOp {
  TOpKind Kind = OpWrite;
  std::string Path;
  TEntry Remote;  // empty for deletes
  std::string BaseId;
  int64_t LocalMTime = 0;
};
using TOps = std::vector<TOp>;

// Stores an operation at position N of the presized plan OPS and increases N.
void AddOp(TOps& ops, size_t& n, TOpKind kind, const std::string& path, const TEntry& remote,
           const std::string& baseId, int64_t localMTime);

// A new ordered report {"space": full name of space I, "action": ACTION}.
TJson NewReport(const TSyncContext& ctx, int32_t i, const std::string& action);

// The latest MTime among the entries of SIDE absent from BASE (by lowered path) or with
// another Id there; 0 when there is none.
int64_t MaxChangedMTime(const TTree& side, const TTree& base);

// The hub's HEAD of space I is older than this copy's revision, or of that revision with
// another tree: the hub lost the later revisions or shows an old one, or (null) lost the
// whole space. Logs it, with both revisions,
// and forgets the space's base and revision, so that the next pull takes no file away and the
// next push sends them again.
void ForgetOlderRevision(const TSyncContext& ctx, int32_t i, const TJson& head, TState& st);

// Pulls space I to HEAD (null: the hub has no such space; else {"rev", "tree"}); updates
// and saves ST, fills RES ("rev", "status" and the counters; "skipped", the paths left
// unwritten where a local entry is no regular file, when there are such). A head older than
// the space's revision is pulled as if this copy had never agreed with the hub
// (ForgetOlderRevision); a head of the space's revision is current only with the tree this
// copy agreed with (AgreedHead), else it is pulled in the same way. The local files the pull
// leaves in place of another remote version are recorded (SaveLocalVersions) before the
// base is saved.
// With FETCHONLY (live spaces with a cache folder only) the needed blobs are downloaded into
// ctx.Cache and nothing else changes.
void PullSpace(const TSyncContext& ctx, int32_t i, const TJson& head, TState& st, TJson& res,
               bool fetchOnly);
