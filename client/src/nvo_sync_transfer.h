// nvo_sync_transfer: file contents and trees between a copy and its vault, as sealed blobs
// in blob packs. FetchBlobs makes blobs available as plain files (from the live cache when
// the context has one, else downloaded in windows of MAXPACKFILES ids); UploadBlobs asks the
// hub which blobs it lacks and sends exactly those, sealed, in packs of bounded size.
//
// Memory holds at most one pack record (download), or a bounded window of files and pieces
// being sealed on every core (upload, nvo_sync_seal.h), besides the pack writer's state.
// Failures raise ENavo, or EHubError for the hub's refusals. Any thread may call with its
// own context.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "nvo_pack.h"
#include "nvo_sync.h"

// Most ids in one "/vault/missing" query.
inline constexpr size_t MAXMISSINGQUERY = 10000;

// Id to the full path of its plain file.
using TBlobFiles = std::map<std::string, std::string>;

// Makes every id of IDS available as a plain file named by its id, in the live cache
// (ctx.Cache) or in DIR (created when needed), and returns where each is. BYTES receives
// the plain bytes downloaded. With MAYMISS, ids the hub reports missing (or, offline, that
// the cache lacks) are left out of the result; without it they fail. Packs are read as they
// arrive: a record nobody asked for (or asked for fewer times) and bytes after the pack's
// end are refused at once; a pack that leaves out an id fails with "the hub did not send
// blob ID". A failure leaves the files already written; callers remove DIR before and after
// use.
TBlobFiles FetchBlobs(const TSyncContext& ctx, const TStringArray& ids, const std::string& dir,
                      bool mayMiss, int64_t& bytes);

// Sends the blobs the hub lacks among IDS (the content ids of the local files FILES, in
// parallel) and EXTRAID, whose sealed bytes are EXTRABLOB (the space's tree; none when
// EXTRAID is empty). Each blob goes at most once, sealed from the file as it is now: a file
// whose content no longer has its id fails with "file changed while syncing: PATH". Packs
// ("up.tmp" and "up-2.tmp" in SyncDir: one is filled while the other travels) close at
// MAXPACKFILES blobs or before MAXUPLOADBYTES of payload.
// Returns how many blobs were sent; BYTES receives the payload bytes sent and PACKS grows by
// the packs sent. Packs already sent stay on the hub when a later step fails.
int32_t UploadBlobs(const TSyncContext& ctx, const TStringArray& ids, const TStringArray& files,
                    const std::string& extraId, std::string_view extraBlob, int64_t& bytes,
                    int32_t& packs);
