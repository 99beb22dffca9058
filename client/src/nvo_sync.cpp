// Sync context, sealed blobs, and space trees with their base files.
#include "nvo_sync.h"

#include <algorithm>
#include <charconv>

#include "nvo_base.h"
#include "nvo_crypto.h"
#include "nvo_pack.h"
#include "os/os_file.h"
#include "std_utf8.h"

namespace {

// A sealed blob as SealBlob builds it: this magic, one flags byte (bit 0 set when the payload is
// compressed), the 12-byte nonce, the cipher text and the 16-byte GCM tag.
constexpr std::string_view BLOB_MAGIC = "NVB1";
constexpr size_t NONCE_BYTES = 12;
constexpr size_t TAG_BYTES = 16;
// Contents shorter than this are never compressed: SealCompressLimit gives 0 for them.
constexpr size_t MIN_COMPRESS = 64;
constexpr std::string_view TREE_HEADER = "navo-tree 1";

// The id goes through utf8_valid so that an id that is not valid UTF-8 still gives a readable
// message.
[[noreturn]] void BlobError(std::string_view id, std::string_view what) {
  throw EBadBlob("sync blob " + utf8_valid(id) + " " + std::string(what));
}

// A decimal signed 64-bit integer with an optional sign, nothing else.
int64_t ParseInt64(std::string_view field) {
  std::string_view digits = field;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (digits.front() == '-' && field.front() == '+'))
    throw ENavo("\"" + utf8_valid(field) + "\" is an invalid integer");
  return v;
}

void AppendInt(std::string& out, int64_t v) {
  // 24 bytes hold the 20 characters of the smallest int64, so to_chars cannot run out of room and
  // its error is not checked.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

const TSpaceConfig& SpaceOf(const TSyncContext& ctx, int32_t i) {
  // at() raises std::out_of_range for a bad index; a negative one becomes a huge size_t and is out
  // of range too.
  return ctx.Cfg.Spaces.at(static_cast<size_t>(i));
}

}  // namespace

// ---- Sync context and sealed blobs ----

TSyncContext MakeSyncContext(const TAppConfig& cfg, const TKeyFile& key, const TClientId& client) {
  TSyncContext ctx;
  ctx.Cfg = cfg;
  ctx.Key = key;
  // The hub client is built from the key's hub address and carries the vault's bearer token.
  ctx.Hub = MakeHub(HubBase(key.Hub), key.Token());
  ctx.Client = client;
  return ctx;
}

std::string ContentId(const TKeyFile& key, std::string_view content) {
  // The same id SealBlob gives, so equal content has an equal id under one vault key.
  return ToHex(HmacSha256(key.IdKey, content));
}

// Compression is kept only when it saves more than 5%. For example, 1000 bytes give a limit of
// 950, so the packed form must be at most 949 bytes.
uint64_t SealCompressLimit(uint64_t size) { return size < MIN_COMPRESS ? 0 : size - size / 20; }

std::string SealBlob(const TKeyFile& key, std::string_view content, std::string& id) {
  // The raw HMAC is both the id and the AAD of the cipher, so a blob stored under another id fails
  // to decrypt.
  const std::string raw = HmacSha256(key.IdKey, content);
  id = ToHex(raw);
  std::string packed;
  bool compressed = false;
  const uint64_t limit = SealCompressLimit(content.size());
  if (limit > 0) {
    packed = ZCompressPieces(content);
    compressed = packed.size() < limit;
  }
  const std::string_view payload = compressed ? std::string_view(packed) : content;
  // A fresh nonce on each seal makes two seals of the same content differ while their id stays the
  // same.
  const std::string nonce = RandomBytes(static_cast<int32_t>(NONCE_BYTES));
  // The cipher text is written in place: a copy of a large blob costs a sizeable part of
  // sealing it.
  std::string blob;
  blob.reserve(BLOB_OVERHEAD + payload.size());
  blob.append(BLOB_MAGIC);
  blob.push_back(compressed ? 1 : 0);
  blob.append(nonce);
  const size_t at = blob.size();
  blob.resize(at + payload.size());
  std::string tag;
  // Encrypts straight into the room made by the resize, then appends the tag.
  AesGcmEncrypt(key.EncKey, nonce, raw, payload, blob.data() + at, tag);
  blob.append(tag);
  return blob;
}

std::string OpenBlob(const TKeyFile& key, std::string_view id, std::string_view blob) {
  // The size is checked before blob[4] and the substrings below are read.
  if (blob.size() < BLOB_OVERHEAD || blob.substr(0, BLOB_MAGIC.size()) != BLOB_MAGIC)
    BlobError(id, "is not a navo blob");
  const std::string raw = FromHex(id);
  const unsigned char flags = static_cast<unsigned char>(blob[4]);
  const std::string_view nonce = blob.substr(5, NONCE_BYTES);
  const std::string_view tag = blob.substr(blob.size() - TAG_BYTES);
  // The cipher text starts after the 17 bytes of magic, flags and nonce, and runs to the tag.
  const std::string_view cipher = blob.substr(5 + NONCE_BYTES, blob.size() - BLOB_OVERHEAD);
  std::string plain;
  if (!AesGcmDecrypt(key.EncKey, nonce, raw, cipher, tag, plain))
    BlobError(id, "does not decrypt: another vault key, or damaged");
  if (flags & 1) plain = ZDecompress(plain);
  // The flags byte is neither encrypted nor in the AAD. A flipped flag changes what comes out, and
  // this HMAC check over the result refuses it.
  if (HmacSha256(key.IdKey, plain) != raw) BlobError(id, "does not match its id");
  return plain;
}

// ---- Blobs that arrive in pieces ----

namespace {
// At most this much cipher text goes to one GCM update. INFLATE_BLOCK is the size of each inflate
// output block.
constexpr size_t OPEN_BLOCK = 1 << 20;  // most cipher text decrypted at once
constexpr size_t INFLATE_BLOCK = 1 << 16;
// Magic, flags and nonce: 17 bytes.
constexpr size_t BLOB_HEAD = 5 + NONCE_BYTES;
}  // namespace

struct TBlobOpener::TState {
  std::string EncKey, Id, Raw, Path, Tmp;
  // Size is the blob's length from its record, Got the bytes fed so far, and PlainMax the cap on
  // the bytes written out.
  uint64_t Size = 0, Got = 0, PlainMax = 0;
  bool Durable = false;
  std::string Head, Tag;
  std::unique_ptr<TGcmStream> Gcm;
  THasher Hmac;
  // ZOpen tells the destructor to call inflateEnd. ZEnd is set once zlib reports Z_STREAM_END.
  bool Zipped = false, ZOpen = false, ZEnd = false;
  std::string ZFailed;  // the inflate error, raised only once the tag has been checked
  z_stream Z{};
  os::File Out;
  // Working blocks, no larger than the blob needs.
  size_t BufSize = 0;
  std::unique_ptr<char[]> Buf, ZBuf;
  int64_t PlainBytes = 0;
  // Set by Finish only after the move. Until then the destructor deletes the temporary file.
  bool Done = false;
};

TBlobOpener::TBlobOpener(const TKeyFile& key, const std::string& id, uint64_t size, uint64_t plainMax,
                         const std::string& path, bool durable)
    : F(std::make_unique<TState>()) {
  F->EncKey = key.EncKey;
  F->Id = id;
  F->Raw = FromHex(id);
  F->Size = size;
  F->PlainMax = plainMax;
  F->Path = path;
  // The plain text is written to PATH plus ".navo-tmp", and moved to PATH only after Finish has
  // checked everything.
  F->Tmp = path + ".navo-tmp";
  F->Durable = durable;
  if (size < BLOB_OVERHEAD) BlobError(id, "is not a navo blob");
  // For example, 200 KiB of cipher text gets a 200 KiB block and 10 MiB gets 1 MiB; the max(…, 1)
  // avoids a zero-sized array.
  F->BufSize = static_cast<size_t>(std::min<uint64_t>(size - BLOB_OVERHEAD, OPEN_BLOCK));
  F->Buf = std::make_unique_for_overwrite<char[]>(std::max<size_t>(F->BufSize, 1));
  F->Hmac.Init(key.IdKey, true);
  if (!F->Out.CreateTruncate(F->Tmp, PRIVATE_FILE_MODE)) throw ENavo(LastError("write " + F->Tmp));
}

TBlobOpener::~TBlobOpener() {
  if (F->ZOpen) inflateEnd(&F->Z);
  if (!F->Done) {
    F->Out.Close();
    DeleteFileU(F->Tmp);
  }
}

void TBlobOpener::Feed(const char* data, size_t n) {
  TState& f = *F;
  // Rejects input past the record's size. This keeps Got at or below Size, so the tag branch never
  // takes more than 16 bytes.
  if (n > f.Size - f.Got) BlobError(f.Id, "is longer than its record");
  while (n > 0) {
    size_t take;
    // Bytes are routed by position. With Size 1000, bytes 0–16 go to the head, 17–983 to Payload
    // and 984–999 to the tag.
    if (f.Got < BLOB_HEAD) {
      take = std::min(n, BLOB_HEAD - static_cast<size_t>(f.Got));
      f.Head.append(data, take);
      // The GCM stream can only start once the whole head is in: it needs the nonce, and it uses
      // the raw id as AAD.
      if (f.Head.size() == BLOB_HEAD) {
        if (f.Head.compare(0, BLOB_MAGIC.size(), BLOB_MAGIC) != 0) BlobError(f.Id, "is not a navo blob");
        f.Zipped = (static_cast<unsigned char>(f.Head[4]) & 1) != 0;
        f.Gcm = std::make_unique<TGcmStream>(f.EncKey, std::string_view(f.Head).substr(5, NONCE_BYTES), f.Raw, false);
        if (f.Zipped) {
          const int rc = inflateInit(&f.Z);
          if (rc != Z_OK) throw ENavo(std::string("zlib: ") + zError(rc));
          f.ZOpen = true;
        }
      }
    } else if (f.Got < f.Size - TAG_BYTES) {
      take = static_cast<size_t>(std::min<uint64_t>(n, f.Size - TAG_BYTES - f.Got));
      Payload(data, take);
    } else {
      take = n;
      f.Tag.append(data, take);
    }
    f.Got += take;
    data += take;
    n -= take;
  }
}

// Decrypted bytes are written out before the tag is checked. This is why they go to a temporary
// file that Finish must approve.
void TBlobOpener::Payload(const char* data, size_t n) {
  TState& f = *F;
  while (n > 0) {
    const size_t k = std::min(n, f.BufSize);
    f.Gcm->Update(data, k, f.Buf.get());
    data += k;
    n -= k;
    if (!f.Zipped) {
      Plain(f.Buf.get(), k);
      continue;
    }
    // After an inflate error the rest is still decrypted, so that Finish checks the tag first and
    // raises the right error; it is just not inflated.
    if (!f.ZFailed.empty()) continue;
    if (!f.ZBuf) f.ZBuf = std::make_unique_for_overwrite<char[]>(INFLATE_BLOCK);
    f.Z.next_in = reinterpret_cast<Bytef*>(f.Buf.get());
    f.Z.avail_in = static_cast<uInt>(k);
    // Until the input is used up and zlib holds no output back (it filled the block).
    for (;;) {
      if (f.ZEnd) {
        if (f.Z.avail_in > 0) f.ZFailed = "zlib: bytes after the end of the compressed data";
        break;
      }
      f.Z.next_out = reinterpret_cast<Bytef*>(f.ZBuf.get());
      f.Z.avail_out = static_cast<uInt>(INFLATE_BLOCK);
      const int rc = inflate(&f.Z, Z_NO_FLUSH);
      Plain(f.ZBuf.get(), INFLATE_BLOCK - f.Z.avail_out);
      if (rc == Z_STREAM_END) {
        f.ZEnd = true;
      } else if (rc == Z_BUF_ERROR || (rc == Z_OK && f.Z.avail_in == 0 && f.Z.avail_out > 0)) {
        break;  // wants more input
      } else if (rc != Z_OK) {
        f.ZFailed = std::string("zlib: ") + (f.Z.msg != nullptr ? f.Z.msg : zError(rc));
        break;
      }
    }
  }
}

void TBlobOpener::Plain(const char* data, size_t n) {
  TState& f = *F;
  if (n == 0) return;
  // Checked before the tag can be: a hub that flips the flag of a plain payload it knows
  // must not get more than the file's size inflated onto the disk.
  if (n > f.PlainMax - static_cast<uint64_t>(f.PlainBytes))
    BlobError(f.Id, "opens to more than " + std::to_string(f.PlainMax) + " bytes");
  f.Hmac.Update(data, static_cast<int64_t>(n));
  if (!f.Out.WriteAll(data, n)) throw ENavo(LastError("write " + f.Tmp));
  f.PlainBytes += static_cast<int64_t>(n);
}

// The checks run in order: full length, tag, inflate error, complete stream, id. Only then is the
// file synced and moved. A raise leaves Done false, so the destructor removes the temporary file.
int64_t TBlobOpener::Finish() {
  TState& f = *F;
  if (f.Got != f.Size) BlobError(f.Id, "is cut short");
  if (!f.Gcm->FinishDecrypt(f.Tag)) BlobError(f.Id, "does not decrypt: another vault key, or damaged");
  if (!f.ZFailed.empty()) throw EBadBlob(f.ZFailed);
  if (f.Zipped && !f.ZEnd) throw EBadBlob("zlib: the compressed data ends early");
  if (f.Hmac.Final() != f.Raw) BlobError(f.Id, "does not match its id");
  // A durable blob is fully synced before the move. Otherwise StartSync only starts the
  // write-back, and the plain rename is used.
  if (f.Durable) {
    if (!f.Out.Sync()) throw ENavo(LastError("write " + f.Tmp));
  } else {
    f.Out.StartSync();
  }
  if (!f.Out.Close()) throw ENavo(LastError("write " + f.Tmp));
  const bool moved = f.Durable ? MoveU(f.Tmp, f.Path, true) : os::Rename(OsText(f.Tmp), OsText(f.Path), true);
  if (!moved) throw ENavo(LastError("write " + f.Path));
  f.Done = true;
  return f.PlainBytes;
}

// ---- Space trees and base files ----

int32_t ComparePaths(const TEntry& a, const TEntry& b) { return compare_bytes(a.Path, b.Path); }

void SortTree(TTree& t) {
  // A stable sort keeps entries with equal paths in their original order.
  std::stable_sort(t.begin(), t.end(),
                   [](const TEntry& a, const TEntry& b) { return ComparePaths(a, b) < 0; });
}

std::string TreeText(const TTree& t) {
  std::string out;
  size_t size = TREE_HEADER.size() + 1;
  // The 44 covers three TABs and an LF plus two integers of up to 20 characters each.
  for (const TEntry& e : t) size += e.Id.size() + e.Path.size() + 44;
  out.reserve(size);
  out.append(TREE_HEADER);
  out.push_back('\n');
  for (const TEntry& e : t) {
    out.append(e.Id);
    out.push_back('\t');
    AppendInt(out, e.Size);
    out.push_back('\t');
    AppendInt(out, e.MTime);
    out.push_back('\t');
    out.append(e.Path);
    out.push_back('\n');
  }
  return out;
}

TTree ParseTree(std::string_view text) {
  size_t eol = text.find('\n');
  // An empty text, or one without this exact first line, raises.
  if (text.substr(0, eol) != TREE_HEADER) throw ENavo("not a navo tree");
  TTree t;
  t.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
  std::string why;
  int64_t number = 0;
  size_t pos = eol == std::string_view::npos ? text.size() : eol + 1;
  while (pos < text.size()) {
    ++number;
    eol = text.find('\n', pos);
    const std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    if (line.empty()) continue;
    // The first four TAB-separated fields; text from a fourth TAB on is ignored.
    std::string_view fields[4];
    size_t count = 0, start = 0;
    while (count < 4) {
      size_t tab = line.find('\t', start);
      fields[count++] = line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    // The id must be 64 hex digits and the path must pass SafeRelPath. A bad size or time raises
    // ParseInt64's own message instead.
    if (count < 4 || !IsHex(fields[0], 64) || !SafeRelPath(fields[3], why))
      throw ENavo("tree line " + std::to_string(number) + " is malformed");
    TEntry& e = t.emplace_back();
    e.Id = fields[0];
    e.Size = ParseInt64(fields[1]);
    e.MTime = ParseInt64(fields[2]);
    e.Path = fields[3];
  }
  // Written in order; sorting is then only a check.
  if (!std::is_sorted(t.begin(), t.end(), [](const TEntry& a, const TEntry& b) { return ComparePaths(a, b) < 0; }))
    SortTree(t);
  return t;
}

TTreeIndex IndexOf(const TTree& t) {
  TTreeIndex index;
  index.reserve(t.size());
  // Keys are lower-cased paths. Of two paths that differ only in case, the later entry wins.
  for (size_t k = 0; k < t.size(); ++k) index[LowerKey(t[k].Path)] = k;
  return index;
}

// KEY must already be lower-cased the way IndexOf makes its keys.
const TEntry* Find(const TTree& t, const TTreeIndex& index, const std::string& key) {
  auto it = index.find(key);
  return it == index.end() ? nullptr : &t[it->second];
}

// Sizes are not compared, and the order of the entries matters.
bool TreesEqual(const TTree& a, const TTree& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k)
    if (a[k].Path != b[k].Path || a[k].Id != b[k].Id || a[k].MTime != b[k].MTime) return false;
  return true;
}

std::string SyncDir(const TSyncContext& ctx) { return JoinPath(NavoDir(ctx.Cfg.Dir), "sync"); }

std::string ForceSyncDir(const TSyncContext& ctx) {
  const std::string dir = SyncDir(ctx);
  // The plain text of every space passes through it: no other user may enter, also where an
  // earlier version made it open to them. Failing to narrow an old one is not worth a failed
  // sync; what is made in it is private itself.
  os::FileInfo info;
  // Mode bits 077 are the group and other permissions; if any is set on an existing folder, it is
  // narrowed to PRIVATE_DIR_MODE.
  if (!os::StatFile(OsText(dir), info)) ForceDirs(dir, PRIVATE_DIR_MODE);
  else if (info.is_dir && (info.mode & 077) != 0) os::ChangeMode(OsText(dir), PRIVATE_DIR_MODE);
  return dir;
}

std::string TreeFile(const TSyncContext& ctx, int32_t i) {
  return JoinPath(SyncDir(ctx), SpaceOf(ctx, i).Name + ".tree");
}

std::string RootOf(const TSyncContext& ctx, int32_t i) { return JoinPath(ctx.Cfg.Dir, SpaceOf(ctx, i).Root); }

namespace {
bool InSpace(const TSpaceConfig& sp, const TEntry& e) {
  return MatchesAny(sp.Include, e.Path) && !MatchesAny(sp.Exclude, e.Path);
}
}  // namespace

TTree OfSpace(const TSpaceConfig& sp, const TTree& t) {
  TTree out;
  for (const TEntry& e : t)
    if (InSpace(sp, e)) out.push_back(e);
  return out;
}

// A missing file gives an empty tree, while a malformed one raises. Entries the space's include
// and exclude patterns no longer cover are dropped.
TTree LoadBase(const TSyncContext& ctx, int32_t i) {
  std::string text;
  if (!TryReadBytes(TreeFile(ctx, i), text)) return {};
  TTree t = ParseTree(text);
  const TSpaceConfig& sp = SpaceOf(ctx, i);
  // Filtered in place: a copy of a large base costs a sizeable part of reading it.
  std::erase_if(t, [&](const TEntry& e) { return !InSpace(sp, e); });
  return t;
}

void SaveBase(const TSyncContext& ctx, int32_t i, const TTree& t) {
  // The sync folder is made, or narrowed, before the tree file is written into it.
  ForceSyncDir(ctx);
  WritePrivate(TreeFile(ctx, i), TreeText(t));
}
