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
#include <unordered_map>

#include "nvo_pack.h"
#include "nvo_sync.h"

// Most ids in one "/vault/missing" query.
inline constexpr size_t MAXMISSINGQUERY = 10000;

// Most bytes of a tree text this copy takes from the hub. A tree comes before the sizes it
// gives, so its own bound is fixed. A hub cannot forge a tree, but it can name any blob of
// the vault as one, or flip the compression flag of one whose plain text it knows. A line
// is an id, two numbers and a path, about 100 bytes for a usual path: 16 MiB hold some
// 150,000 files, half again the most a space is made and measured for, and a pull of that
// many files already takes most of the agent's 256 MB (about 1 KB per file). A larger tree
// is refused rather than let a hub drive the agent past that.
inline constexpr int64_t MAXTREEBYTES = 16ll << 20;

// The largest file a push sends: its sealed blob (at worst the file's bytes and the seal's
// overhead) must fit in one pack record, the most a hub takes (2 GiB - 1). A larger file
// stays on its copy and out of the pushed tree.
inline constexpr int64_t MAXSYNCFILEBYTES = static_cast<int64_t>(MAXPACKRECORD - BLOB_OVERHEAD);

// The ids of the hub's answer to "/vault/missing": the strings of its "missing" array.
// Raises "hub: the missing answer's \"missing\" is not an array".
TStringArray MissingIds(const TJson& answer);
// The ids of a 404 refusal's "missing" array (a pack's blobs the hub does not hold); empty
// when the refusal is anything else.
TStringArray MissingOf(const EHubError& e);

// Id to the file size its tree gives it: the most plain bytes its blob may open to.
using TBlobSizes = std::unordered_map<std::string, int64_t>;
// Adds to SIZES each id of IDS that T names, with the size T gives its file (the largest
// where T names it more than once).
void AddBlobSizes(TBlobSizes& sizes, const TTree& t, const TStringArray& ids);

// Id to the full path of its plain file.
using TBlobFiles = std::map<std::string, std::string>;

// Makes every id of IDS available as a plain file named by its id, in the live cache
// (ctx.Cache) or in DIR (created when needed), and returns where each is. BYTES receives
// the plain bytes downloaded. With MAYMISS, ids the hub reports missing (or, offline, that
// the cache lacks) are left out of the result; without it they fail. Each id is asked for
// once however often IDS names it. SIZES gives each id its size (an id without one raises).
// Packs are read as they arrive: a record nobody asked for (or that came already) or larger
// than its size plus the seal's overhead is refused at its head, before anything of it is
// written, and so are bytes after the pack's end; no blob opens to more than its size. A
// refused record, a blob that does not open to its id and a pack that leaves out an id
// ("the hub did not send blob ID") raise EBadBlob. A failure leaves the files already
// written; callers remove DIR before and after use.
TBlobFiles FetchBlobs(const TSyncContext& ctx, const TStringArray& ids, const TBlobSizes& sizes,
                      const std::string& dir, bool mayMiss, int64_t& bytes);

// Sends the blobs the hub lacks among the contents of FILES (entries of the files below the
// space root ROOT as the scan saw them, ids set) and EXTRAID, whose sealed bytes are
// EXTRABLOB (the space's tree; none when EXTRAID is empty). Each blob goes at most once,
// sealed from the file as it is now, read through OpenScanned (no link followed, the size
// and time the scan saw): a file that is no longer so, or whose content no longer has its
// id, fails with "file changed while syncing: PATH". The files are sealed on every core.
// Packs ("up.tmp" and "up-2.tmp" in SyncDir: one is filled while the other travels) close
// at MAXPACKFILES blobs or before MAXUPLOADBYTES of payload. Returns how many blobs were
// sent; BYTES receives the payload bytes sent and PACKS grows by the packs sent. Packs
// already sent stay on the hub when a later step fails.
int32_t UploadBlobs(const TSyncContext& ctx, const std::string& root, const TTree& files,
                    const std::string& extraId, std::string_view extraBlob, int64_t& bytes,
                    int32_t& packs);
