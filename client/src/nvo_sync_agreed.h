// nvo_sync_agreed: what the base file of a space cannot say, kept beside it in the sync
// state folder, each file written whole or not at all (WritePrivate):
// - "NAME.agreed", the head ({"rev", "tree"}) the base was agreed at. A hub that lost its
//   later revisions gives their numbers again to other trees, so a head is the one this copy
//   agreed with only when its revision and its tree both match.
// - "NAME.local", the tree text of the local files that a pull left in place of another
//   remote version (the losing side of a conflict, a merge, an atomic space's local win).
//   The base then describes the remote version, whose size and time such a file may have as
//   well: the scan takes the recorded entry's id while the file is unchanged since, and
//   reads the file otherwise, never the base's id. A push, whose base is the local tree,
//   removes it.
// The callers hold the folder lock. Failures raise ENavo.
#pragma once

#include <cstdint>
#include <string>

#include "nvo_pull.h"
#include "nvo_sync.h"

// The head file of space I: SyncDir + the space's short name + ".agreed".
std::string AgreedFile(const TSyncContext& ctx, int32_t i);
// Whether the head REV, TREE of space I is the one this copy last agreed with, its stored
// revision being STOREDREV: the same revision, and the tree of the head file. Without a head
// file of that revision (a copy from before head files, or one cut off while saving), the
// content id of the base file's text decides, and a match is recorded. Revision 0 is no
// revision: a head of it is agreed while this copy has none either.
bool AgreedHead(const TSyncContext& ctx, int32_t i, int64_t storedRev, int64_t rev, const std::string& tree);
// The base of space I is about to change: until SaveAgreed, no head is agreed by record.
void ForgetAgreed(const TSyncContext& ctx, int32_t i);
// The base of space I, saved, is the tree TREE of revision REV.
void SaveAgreed(const TSyncContext& ctx, int32_t i, int64_t rev, const std::string& tree);

// The file of space I's local versions: SyncDir + the space's short name + ".local".
std::string LocalVersionsFile(const TSyncContext& ctx, int32_t i);
// The local versions of space I (sorted); empty when there are none. An unreadable record
// raises "FILE is damaged: ...", as the base file does, rather than let the base speak for
// the files it names.
TTree LoadLocalVersions(const TSyncContext& ctx, int32_t i);
// Before a pull saves REMOTE as the base of space I: records the entries of LOCAL (the pull's
// scan) whose lowered path REMOTE holds with another id and that no write of OPS replaced.
// The versions recorded before stay, also against the old base, unless an operation of OPS
// changed their file.
void SaveLocalVersions(const TSyncContext& ctx, int32_t i, const TTree& local, const TTree& remote,
                       const TOps& ops);
// The base of space I describes every file again (a push saved the local tree as the base,
// or found it equal to the base).
void DropLocalVersions(const TSyncContext& ctx, int32_t i);
