// nvo_update: releases of the application. A release is one signed manifest naming every
// file of the install folder; this unit reads and writes manifests, keeps the hash cache
// that spares hashing unchanged files, decides which paths are user data, fetches and
// verifies releases from the hub, stages a newer release beside the installed one and
// swaps a staged release into the install folder as one all-or-nothing step.
//
// Records are values; nothing here keeps state between calls. Staging and applying touch
// the app folder and must run under its folder lock (nvo_state); the rest may run anywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nvo_config.h"
#include "nvo_hub.h"
#include "nvo_pack.h"
#include "nvo_state.h"

// The dash of the refusal texts (U+2014).
inline constexpr std::string_view EMDASH = "\xE2\x80\x94";

// ---- Manifest ----

struct TManFile {
  std::string Path;  // "/" relative path, passes SafeRelPath
  int64_t Size = 0;
  std::string Sha;   // 64 lower-case hex digits
};
using TManFiles = std::vector<TManFile>;

struct TManifest {
  std::string App, Channel, Version, Time;
  int64_t Seq = 0;
  TManFiles Files;
  // The exact bytes that were signed; stored unchanged, never re-serialised.
  std::string Text;
};

// Reads and checks a manifest; every refusal is an ENavo naming what is wrong.
TManifest ParseManifest(std::string_view text);
// The compact JSON of M ("navo", "app", "channel", "seq", "version", "time", "files"), the
// bytes a publisher signs.
std::string ManifestText(const TManifest& m);

// ---- Hash cache ("hashes.tsv" in the state folder) ----

struct THashEntry {
  int64_t Size = 0;
  int64_t MTime = 0;
  std::string Sha;
};
// Keyed by the LowerKey of the relative path.
using THashCache = std::unordered_map<std::string, THashEntry>;

// The file's text: per line the size, the time, the SHA-256 and the key, tab-separated.
// Bad lines are skipped; of a key given twice the last line stands.
THashCache ParseHashCache(std::string_view text);
std::string HashCacheText(const THashCache& cache);
// Empty when the file is missing or unreadable.
THashCache LoadHashCache(const std::string& appdir);
void SaveHashCache(const std::string& appdir, const THashCache& cache);
// SHA-256 hex of APPDIR/REL through the cache (refreshed in memory); "" for a missing path
// or a folder. Raises when the file exists but cannot be read.
std::string LocalSha(const std::string& appdir, std::string_view rel, THashCache& cache);
// LocalSha of each path of RELS, in their order; the files the cache does not vouch for are
// hashed on every core. The first path in order that cannot be read raises.
TStringArray LocalShas(const std::string& appdir, const TStringArray& rels, THashCache& cache);

// ---- User data and the staging folder ----

// Whether a "/" path is user data: it matches a "[publish]" exclude pattern, or it is a
// space root, lies inside one or is a folder above one.
bool Protected(const TAppConfig& cfg, std::string_view path);
// Raises for the first protected file of M.
void CheckProtected(const TAppConfig& cfg, const TManifest& m);
// The staging folder: "update" in the state folder.
std::string UpdateDir(const std::string& appdir);
// The number a "ready" file's text holds (white space around it allowed), or 0.
int64_t ReadySeq(std::string_view text);
// The number in the staging folder's "ready", or 0.
int64_t StagedSeq(const std::string& appdir);
// Removes the staging folder, "ready" first; when "ready" cannot go, nothing else goes.
void RemoveStaging(const std::string& appdir);

// ---- Channel and signed fetch ----

// The newest release number of the channel (0 when it has none) and its version label.
int64_t ChannelHead(const TAppConfig& cfg, const THub& hub, std::string& version);
// Release SEQ, its signature verified with the configured key and its app, channel and
// number checked. SIG receives the signature text as received.
TManifest FetchRelease(const TAppConfig& cfg, const THub& hub, int64_t seq, std::string& sig);

// ---- Staging ----

// The manifest byte count that closes a download batch (MAXPACKFILES ids at most).
inline constexpr int64_t MAXPACKBYTES = 268435456;

struct TStageResult {
  int64_t Seq = 0;
  std::string Version;
  int32_t Total = 0;       // files in the manifest
  int32_t Needed = 0;      // files whose local content differs (missing ones included)
  int32_t Copied = 0;      // needed files staged from content found locally
  int32_t Downloaded = 0;  // files written from downloaded blobs
  int64_t Bytes = 0;       // bytes of all blobs received
  bool Already = false;    // this release was staged already; nothing else done
};

// The end of the download batch that starts at POS, SIZES being the manifest sizes of the
// ids to download in order: at most MAXPACKFILES ids, closed once MAXPACKBYTES is reached.
size_t PackBatchEnd(const std::vector<int64_t>& sizes, size_t pos);
// Stages release SEQ for CFG.Dir beside the installed release ST.InstalledSeq. A download
// takes only the ids asked for, each once and no larger than its file, and nothing after
// the pack's end. A staging that fails removes the staging folder.
TStageResult StageRelease(const TAppConfig& cfg, const THub& hub, const TState& st, int64_t seq);
// Writes DATA to DIR/files/REL (parents created); durable only after the flush that
// precedes "ready".
void WriteStaged(const std::string& dir, std::string_view rel, std::string_view data);
// True when a release is staged and applying it would neither put nor remove any file.
bool StagedChangesNothing(const TAppConfig& cfg);

// ---- Applying ----

struct TApplyResult {
  int64_t Seq = 0;  // 0 when nothing was applied
  std::string Version;
  int32_t Replaced = 0;
  int32_t Removed = 0;
};

// Swaps the staged release of CFG.Dir into place (all or nothing), moves dropped unchanged
// files to the trash, records the release in "installed.json" (its signature in
// "installed.sig") and ST (saved).
TApplyResult ApplyStaged(const TAppConfig& cfg, TState& st);
// The state of CFG.Dir (LoadState) with the installed release as a floor: when the state
// names an older release than "installed.json" (a lost, emptied or older "state.toml"),
// and that manifest verifies with "installed.sig" and the configured key and is this app's
// and channel's, its number and version stand. So no older release gets installed over it.
TState LoadReleaseState(const TAppConfig& cfg);
// Writes "installed.sig" with SIG, then "installed.json" with TEXT, in APPDIR's state folder.
void WriteInstalled(const std::string& appdir, const std::string& text, const std::string& sig);
// Removes the state folder's "trash"; never raises.
void CleanTrash(const std::string& appdir);
