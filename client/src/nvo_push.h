// nvo_push: publishing a space's local state as the hub's next revision, and the whole-folder
// sync around it. PushSpace scans a space, uploads the blobs the hub lacks with the sealed
// tree and commits the tree against the revision this copy last agreed with; when another
// copy committed first it pulls (merging) and tries again, four attempts in all. SyncHello
// announces this copy and returns the heads of the application's spaces; PullAll and PushAll
// run every configured space and report each one, so one failing space never stops the
// others.
//
// Runs under the folder lock of the calling command; one thread per context. Failures raise
// ENavo (EHubError for the hub's other refusals); PullAll and PushAll catch them per space.
#pragma once

#include <cstdint>
#include <string>

#include "nvo_state.h"
#include "nvo_sync.h"
#include "std_json.h"

// Attempts of one push before it gives up on a space that keeps moving.
inline constexpr int32_t PUSH_ATTEMPTS = 4;

// The tree a push of LOCAL against BASE commits: LOCAL without the files larger than
// MAXSYNCFILEBYTES, which the hub would refuse only after their whole upload. Where BASE
// holds an earlier version of such a file, that version stays in the tree, so that no
// copy takes the file for deleted. With NAME, logs "push NAME skips PATH: ..." for each.
TTree Pushable(TTree local, const TTree& base, const std::string& name);

// Pushes space I: fills RES ("merged" after a refused commit, then "status" "current",
// "moved" (live context only) or "pushed" with its members); on a commit, the base file and
// ST's revision of the space (saved) become the pushed tree and the new revision. Raises
// "push NAME: the space kept moving; try again" after PUSH_ATTEMPTS refused commits. HEAD,
// the hub's head of the space when known (null: not known), is taken before the first
// commit like a refused commit's head when it has the space's revision but not the tree
// this copy agreed with (AgreedHead).
void PushSpace(const TSyncContext& ctx, int32_t i, TState& st, TJson& res, const TJson& head = TJson());

// Says hello to the hub (this copy, its release and its spaces) and returns the answer's
// "heads": full space name to {"rev", "tree"}; a space the hub lacks is absent.
TJson SyncHello(const TSyncContext& ctx, const TState& st);

// The hub's answers that a push and a hello read (here alone, so a fuzz target reaches them):
// the "heads" of a hello answer, raising "hub: the hello answer's \"heads\" is not an
// object" for anything else;
TJson HelloHeads(const TJson& answer);
// the "rev" of a commit answer, raising "push NAME: the hub's commit answer names no new
// revision" unless it is above BASEREV;
int64_t CommittedRev(const TJson& answer, int64_t baseRev, const std::string& name);
// and what a refused commit says: the space moved on (409; HEAD receives the answer's
// "head", null when it names none), the hub lost blobs meanwhile (400 with "missing"), or
// anything else, which stands.
enum class TCommitRefusal { Moved, Missing, Other };
TCommitRefusal ReadCommitRefusal(const EHubError& e, TJson& head);

// Pulls every configured space in order with its member of HEADS (null when absent),
// appending one report per space to the array REPORT (an ordered array keeps the reports'
// members in their order); false when any space failed.
bool PullAll(const TSyncContext& ctx, TState& st, const TJson& heads, TJson& report);
// The same for pushes, each with its member of HEADS.
bool PushAll(const TSyncContext& ctx, TState& st, const TJson& heads, TJson& report);
