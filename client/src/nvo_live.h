// nvo_live: the live space cache. While the application runs, a fetch-only pull downloads
// the blobs of a live space's newer revision into the cache folder ".navo/sync/live" and
// records the revision in a head file ("NAME.head": {"rev", "tree"}); "sync --live" later
// applies that revision from the cache without asking the hub for any blob. Also the loud
// part of a space (what deserves a live push: files matching none of "live_quiet"), its
// signature, and the push that reports a moved space instead of merging.
//
// None of these takes the folder lock; their callers hold it. Failures raise ENavo.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "nvo_config.h"
#include "nvo_state.h"
#include "nvo_sync.h"
#include "std_json.h"

// The live cache folder: SyncDir + "live".
std::string LiveDir(const TSyncContext& ctx);
// The fetched-head file of space I (index in ctx.Cfg.Spaces): LiveDir/SHORTNAME.head.
std::string LiveHeadFile(const TSyncContext& ctx, int32_t i);

// The text of a head file recording HEAD's "rev" and "tree".
std::string LiveHeadText(const TJson& head);
// A head file's TEXT read back: a JSON object (whose "rev" and "tree" a pull reads as the
// hub's head). Raises "the fetched head of NAME is not readable".
TJson ParseLiveHead(std::string_view text, const std::string& name);

// Fetch-only pull of space I to HEAD ({"rev", "tree"}) into the live cache; RES receives the
// pull's members. When the pull reports "fetched", the head file records HEAD; otherwise
// nothing is written. The space, its base and ST stay unchanged.
void LiveFetch(const TSyncContext& ctx, int32_t i, const TJson& head, TState& st, TJson& res);

// Applies the waiting revision of space I from the cache (offline: no blob from the hub)
// and deletes its head file. No head file: RES gains only "status": "none". A head older
// than ST's revision of the space, or of that revision with the tree this copy agreed with
// (AgreedHead), is stale (a later pull already took it or a newer one): its file is deleted
// and RES gains "status": "none". A failure leaves
// the head file for a later attempt. When no other space's head waits, the blobs are moved
// out of the cache into the space rather than copied. Raises "the fetched head of NAME is
// not readable".
void LiveApply(const TSyncContext& ctx, int32_t i, TState& st, TJson& res);

// Removes the live cache folder unless some configured space still has a head file.
void LiveCleanup(const TSyncContext& ctx);

// The entries of TREE, in order, whose path matches none of SPACE's LiveQuiet patterns.
TTree Loud(const TSpaceConfig& space, const TTree& tree);

// Scans space I against its base: SIG receives the signature (lower-case hex SHA-256 of the
// tree text) of the loud local tree; true when the loud local tree differs from the loud base.
bool LiveChanged(const TSyncContext& ctx, int32_t i, std::string& sig);

// PushSpace in a live context: a commit refused because the space moved on ends with
// "status": "moved" and the hub's head in "rev" and "tree", without merging.
void LivePush(const TSyncContext& ctx, int32_t i, TState& st, TJson& res);
