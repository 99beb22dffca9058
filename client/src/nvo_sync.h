// nvo_sync: the foundations of space sync: the sync context that every sync operation
// receives, sealed blobs (how file contents and trees are encrypted, authenticated and
// addressed in the vault), space trees with their text form, order, lookups and base files,
// and the folder scan that turns a space folder into its local tree.
//
// Content ids are the lower-case hex HMAC-SHA-256 of the plain content under the vault key's
// IdKey: the same bytes have the same id on every copy of a vault, and a file's id is its
// sealed blob's address on the hub. Everything here works on values; a TSyncContext is
// copied, never shared, so each thread may use its own copy. Failures raise ENavo.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nvo_config.h"
#include "nvo_hub.h"
#include "nvo_state.h"
#include "os/os_file.h"

// ---- Sync context and sealed blobs ----

struct TSyncContext {
  TAppConfig Cfg;
  TKeyFile Key;
  THub Hub;           // the vault's base address and bearer token
  TClientId Client;
  std::string Cache;  // folder of already fetched plain blobs named by id; empty: none
  bool Offline = false;  // never ask the hub for a blob
  bool Live = false;     // a push refused because the space moved on reports it, no merge
  bool TakeCache = false;  // a pull may move its blobs out of Cache: nothing else will need them
};

// Copies CFG, KEY and CLIENT; the hub client from KEY's hub address and vault token.
TSyncContext MakeSyncContext(const TAppConfig& cfg, const TKeyFile& key, const TClientId& client);

// A sealed blob: "NVB1", a flags byte (bit 0: the payload is a zlib stream), a fresh 12-byte
// nonce, the AES-256-GCM cipher text of the payload under KEY.EncKey with the 32 raw bytes
// of the content id as additional data, and the 16-byte tag: 33 bytes more than the payload.
inline constexpr size_t BLOB_OVERHEAD = 33;

// A blob the hub sent that cannot be what was asked for: a record not asked for, or larger
// than its file allows, or bytes that do not open to the content of its id. The same
// request to the same hub would get the same answer.
class EBadBlob : public ENavo {
public:
  using ENavo::ENavo;
};

// The content id of CONTENT: 64 lower-case hex digits.
std::string ContentId(const TKeyFile& key, std::string_view content);
// The compression rule of sealed blobs: the payload is the zlib stream of the content when
// that stream is shorter than this many bytes, else the content itself. For content of
// SIZE bytes: SIZE less SIZE div 20, so compression must save more than a twentieth; 0
// (never compressed) below 64 bytes.
uint64_t SealCompressLimit(uint64_t size);
// Seals CONTENT; ID receives its content id. The whole content is compressed (in pieces on
// every core when it is longer than ZPIECE, ZCompressPieces) and the rule above decides.
std::string SealBlob(const TKeyFile& key, std::string_view content, std::string& id);
// The plain content of BLOB, which the hub gave for ID. Raises ENavo "sync blob ID is not a
// navo blob", "... does not decrypt: another vault key, or damaged", "... does not match its
// id" (as EBadBlob), and FromHex's and ZDecompress's errors.
std::string OpenBlob(const TKeyFile& key, std::string_view id, std::string_view blob);

// OpenBlob for a blob that arrives in pieces (a pack record of SIZE bytes), into the file
// PATH, without holding it in memory: the payload is decrypted (and inflated) as it comes
// and written beside PATH ("PATH.navo-tmp"). Finish checks the tag and the id and only then
// puts the file in place, made durable first with DURABLE (else only started on its way to
// the disk). A blob that fails, or an opener destroyed before Finish, leaves PATH untouched
// and nothing beside it. Raises OpenBlob's errors (those of the blob's bytes as EBadBlob),
// and "write PATH: ..." for the file. Plain text is written before the tag is checked, but
// only to the temporary file, and never more than PLAINMAX bytes of it (the size of the
// blob's file): a payload flagged as compressed that inflates further raises
// "sync blob ID opens to more than PLAINMAX bytes" at once.
class TBlobOpener {
public:
  TBlobOpener(const TKeyFile& key, const std::string& id, uint64_t size, uint64_t plainMax, const std::string& path,
              bool durable);
  ~TBlobOpener();
  TBlobOpener(const TBlobOpener&) = delete;
  TBlobOpener& operator=(const TBlobOpener&) = delete;

  // The next N bytes of the blob; bytes past SIZE raise.
  void Feed(const char* data, size_t n);
  // All SIZE bytes came: checks, then puts the file in place; returns its plain size.
  int64_t Finish();

private:
  struct TState;
  void Payload(const char* data, size_t n);
  void Plain(const char* data, size_t n);

  std::unique_ptr<TState> F;
};

// ---- Space trees and base files ----

// One file of a space: its "/" path inside the space root (case as found), size, last-write
// time (ms since 1970 UTC) and content id.
struct TEntry {
  std::string Path;
  int64_t Size = 0;
  int64_t MTime = 0;
  std::string Id;
};
// Sorted by Path in bytewise order (compare_bytes): upper-case letters before lower-case.
using TTree = std::vector<TEntry>;
// Lowered path (LowerKey) to position; of two entries with one lowered path, the later wins.
using TTreeIndex = std::unordered_map<std::string, size_t>;

// compare_bytes of the two paths: -1, 0 or 1.
int32_t ComparePaths(const TEntry& a, const TEntry& b);
// Stable sort by ComparePaths: entries with equal paths keep their order.
void SortTree(TTree& t);
// The tree text: "navo-tree 1" LF, then per entry Id TAB Size TAB MTime TAB Path LF, in T's
// present order. These exact bytes are sealed and shared between copies.
std::string TreeText(const TTree& t);
// Reads a tree text and returns it sorted. Raises ENavo "not a navo tree", "tree line N is
// malformed" (N counts from the header as line 0, blank lines included) and
// '"FIELD" is an invalid integer' for a size or time that is no signed 64-bit decimal.
TTree ParseTree(std::string_view text);
TTreeIndex IndexOf(const TTree& t);
// The entry of T whose lowered path is KEY (INDEX is IndexOf(T)), or null.
const TEntry* Find(const TTree& t, const TTreeIndex& index, const std::string& key);
// Same length and, position by position, equal Path (exact bytes), Id and MTime; sizes are
// not compared.
bool TreesEqual(const TTree& a, const TTree& b);

// The sync state folder ".navo/sync" of the application folder. It holds plain text of the
// spaces, so it is PRIVATE_DIR_MODE, and what the agent makes inside it is private as well
// (PRIVATE_DIR_MODE, PRIVATE_FILE_MODE).
std::string SyncDir(const TSyncContext& ctx);
// SyncDir, made when missing and narrowed to PRIVATE_DIR_MODE where an earlier version left it
// open to others: called by what writes into it, before it does.
std::string ForceSyncDir(const TSyncContext& ctx);
// The base file of space I: SyncDir + the space's short name + ".tree".
std::string TreeFile(const TSyncContext& ctx, int32_t i);
// The root folder of space I: the application folder joined with the space's Root.
std::string RootOf(const TSyncContext& ctx, int32_t i);
// The entries of T, in order, that match an include pattern of SP and no exclude pattern.
TTree OfSpace(const TSpaceConfig& sp, const TTree& t);
// The base tree of space I: empty when its base file is missing or unreadable, else the
// entries of the parsed file that the space's patterns still select. A damaged file raises
// ParseTree's errors.
TTree LoadBase(const TSyncContext& ctx, int32_t i);
// Writes TreeText(T) as the base file of space I (atomically, owner only; ForceSyncDir first).
void SaveBase(const TSyncContext& ctx, int32_t i, const TTree& t);

// ---- Folder scan ----

// Which relative paths this system can hold below a space root: no name longer than the
// root's file system takes and no whole path longer than the system takes. Another copy's
// system may hold what this one cannot.
class TPathFit {
public:
  explicit TPathFit(const std::string& root);
  bool Fits(std::string_view rel) const;
  // The longest name, in bytes.
  size_t NameMax() const { return FName; }

private:
  size_t FRoot, FName, FPath;
};

// The local tree of space I: the files below its root that its patterns select, sorted,
// each with the id of BASE's entry of the same lowered path when size and time are equal
// there, else the id of its content (and the size and time of the file as it was hashed).
// A file the space's record of local versions names (nvo_sync_agreed.h) is compared with
// that entry instead of BASE's. A damaged record raises "FILE is damaged: ...".
// Symbolic links are neither followed nor listed; folders no include pattern can reach are
// never opened; ".navo-tmp" files are never listed; names a Windows copy could not hold are
// logged ("sync skips ...") and left out. The entries of BASE whose paths this system cannot
// hold (TPathFit), or where an entry that is not a regular file lies (a link, a FIFO: a pull
// leaves it alone), are taken over as they are: such a file is not here, and its absence is
// no deletion.
// A missing root is an empty space only while BASE is empty: with a non-empty base it
// raises ENavo "space NAME: its folder ROOT is missing", so an unmounted or moved folder can
// never read as the deletion of every file. A file that cannot be hashed raises
// "read PATH: ...", and one that a link (or anything but a file) replaced since it was
// listed "file changed while syncing: PATH".
// The files at the lowered paths HASHED (when given) are hashed whatever their size and time.
TTree Scan(const TSyncContext& ctx, int32_t i, const TTree& base,
           const std::unordered_set<std::string>* hashed = nullptr);
// Scan with the base given by BASE, called once the folders are listed (or the root is
// found missing), so the base can be read meanwhile. Raises what BASE raises.
TTree ScanLateBase(const TSyncContext& ctx, int32_t i, const std::function<const TTree&()>& base,
                   const std::unordered_set<std::string>* hashed = nullptr);
// Appends to T the selected files of the folder REL below ROOT (REL empty: ROOT itself),
// descending into sub-folders; sizes and times from the listing, ids left empty. A folder
// that cannot be listed adds nothing.
void ScanDir(const std::string& root, const std::string& rel, const TSpaceConfig& sp, TTree& t);
// The content id of the file PATH under KEY (IdKey), read in 1 MiB pieces. Raises ENavo
// "read PATH: ...".
std::string HmacFile(std::string_view key, const std::string& path);
// The file REL below the space root ROOT, opened for reading without following a symbolic
// link in any part of REL (ROOT itself may be one); INFO receives what the file is now. The
// scan hashes and uploads read files only so, never what lies outside the space. A link or
// anything but a regular file there raises "file changed while syncing: PATH" (the scan
// listed a file); other failures raise "read PATH: ...".
os::File OpenInSpace(const std::string& root, const std::string& rel, os::FileInfo& info);
// OpenInSpace of E's file, and only while it still has the size and last-write time that E
// gives; else "file changed while syncing: PATH".
os::File OpenScanned(const std::string& root, const TEntry& e);
// The whole content of E's file below ROOT, opened by OpenScanned; a file that turns out
// longer or shorter than E's size raises "file changed while syncing: PATH" as well.
std::string ReadScanned(const std::string& root, const TEntry& e);
