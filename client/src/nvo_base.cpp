/*
 * Implements the agent's base helpers on top of the platform layer in os/. Every path passes
 * through OsText before it reaches an os:: call, so ill-formed UTF-8 is repaired the same way
 * everywhere. Failures become ENavo messages built by LastError from the thread's last platform
 * error code, so that code must be read before any further call can overwrite it. File replacement
 * goes through WriteAtomicMode, which writes a sibling ".navo-tmp" file, syncs it, renames it over
 * the target and syncs the folder; MoveU likewise syncs the folders whose entries changed.
 */
#include "nvo_base.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "os/os_error.h"
#include "std_utf8.h"
#include "os/os_file.h"
#include "os/os_time.h"

std::u16string W(std::string_view s) { return utf8_to_utf16(s); }

std::string U(std::u16string_view w) { return utf16_to_utf8(w); }

std::string OsText(std::string_view s) {
  uint32_t cp;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else if (!utf8_next(s, i, cp)) {
      return U(W(s));
    }
  }
  return std::string(s);
}

// Example: the byte 0xA7 gives b >> 4 = 10 and b & 15 = 7, so "a7" is written at positions 2i and
// 2i+1 of an output presized to twice the input.
std::string ToHex(std::string_view bytes) {
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = HEXDIGITS[b >> 4];
    out[2 * i + 1] = HEXDIGITS[b & 15];
  }
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The output is sized from the length, so an odd length is refused before any digit is read;
// "0aFf" gives the bytes 0x0a and 0xff, since HexVal takes either case.
std::string FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw ENavo("hex text of odd length");
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexVal(hex[2 * i]), lo = HexVal(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) throw ENavo("not hex text");
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Unlike FromHex, upper-case digits fail here, so an id written as "AB…" is refused even though it
// would decode.
bool IsHex(std::string_view s, size_t len) {
  if (s.size() != len) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Only A-Z change; bytes of multi-byte UTF-8 sequences are all 0x80 or above and pass through, so
// the key keeps the length and never splits a sequence.
std::string LowerKey(std::string_view p) {
  std::string out(p);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

// ---- times ----

int64_t FileTimeToMs(int64_t ft) { return (ft - UNIXEPOCHFT) / 10000; }

// Inverse of FileTimeToMs for whole milliseconds: 0 ms gives UNIXEPOCHFT, and
// FileTimeToMs(MsToFileTime(m)) is m again.
int64_t MsToFileTime(int64_t ms) { return ms * 10000 + UNIXEPOCHFT; }

int64_t NowMs() { return os::UtcNowMs(); }

// Accepts only text that strtoull consumes entirely, that does not start with '-' (strtoull would
// negate it into a huge unsigned value), and that lies within [LEAST_MS, PRODUCT_MS]. With product
// 60000 and least 100, "500" gives 500, while "50", "90000" or "5s" give 60000.
uint32_t TestShortenedMs(const char* var, uint32_t product_ms, uint32_t least_ms) {
  const char* v = std::getenv(var);
  if (v == nullptr || *v == '\0') return product_ms;
  char* end = nullptr;
  const unsigned long long ms = std::strtoull(v, &end, 10);
  if (*end != '\0' || *v == '-' || ms < least_ms || ms > product_ms) return product_ms;
  return static_cast<uint32_t>(ms);
}

// Same parsing but signed: trailing characters or a value of zero or below fall back to the real
// clock, and no upper bound applies.
int64_t TestClockMs(const char* var) {
  const char* v = std::getenv(var);
  if (v == nullptr || *v == '\0') return NowMs();
  char* end = nullptr;
  const long long ms = std::strtoll(v, &end, 10);
  if (*end != '\0' || ms <= 0) return NowMs();
  return ms;
}

std::string IsoNow() {
  os::CivilTime t = os::UtcNow();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2dZ", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

// ---- paths ----

std::string JoinPath(std::string_view dir, std::string_view rel) {
  std::string out;
  out.reserve(dir.size() + 1 + rel.size());
  out.append(dir);
  out.push_back(PATHSEP);
  for (char c : rel) out.push_back(c == '/' ? PATHSEP : c);
  return out;
}

// Only the last separator counts: "a/b/c" gives "a/b", while both "/a" and "a" give the empty
// string; FolderOf tells those two apart.
std::string ParentDir(std::string_view path) {
  size_t i = path.rfind(PATHSEP);
  return i == std::string_view::npos ? std::string() : std::string(path.substr(0, i));
}

namespace {

// The folder holding PATH, for syncing it: "/" for a top-level path, "." for a bare name.
std::string FolderOf(const std::string& path) {
  std::string dir = ParentDir(path);
  if (dir.empty()) return path.starts_with(PATHSEP) ? std::string(1, PATHSEP) : std::string(".");
  return dir;
}

// Lets secret files be recognized by name whatever folder holds them.
std::string_view BaseName(std::string_view path) {
  size_t i = path.rfind(PATHSEP);
  return i == std::string_view::npos ? path : path.substr(i + 1);
}

}  // namespace

// A failed query returns a default TFileStat, so Exists is false whether the path is missing or
// merely cannot be queried.
TFileStat StatPath(const std::string& path) {
  os::FileInfo info;
  if (!os::StatFile(OsText(path), info)) return {};
  return {true, info.is_dir, info.size, info.mtime_ms};
}

bool FileExistsU(const std::string& path) {
  TFileStat st = StatPath(path);
  return st.Exists && !st.IsDir;
}

bool DirExistsU(const std::string& path) {
  TFileStat st = StatPath(path);
  return st.Exists && st.IsDir;
}

// ---- errors ----

std::string LastError(std::string_view what) {
  const int code = os::LastErrorCode();  // first, before anything can change it
  std::string text = os::ErrorMessage(code);
  // Control bytes, space and DEL count as blank, so any surrounding line breaks or spaces in the
  // system text are cut before it is embedded.
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; };
  size_t b = 0, e = text.size();
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  std::string out(what);
  out += ": ";
  out.append(text, b, e - b);
  out += " (";
  // Printed as unsigned, so a negative code shows as its unsigned value, without a minus sign.
  out += std::to_string(static_cast<unsigned>(code));
  out += ")";
  return out;
}

// ---- files ----

unsigned SpaceFileMode() { return (0666 & ~os::CreationMask()) | 0600; }

// With umask 022, 0777 & ~022 gives 0755; even with umask 0777, the | 0700 leaves the owner 0700.
unsigned SpaceDirMode() { return (0777 & ~os::CreationMask()) | 0700; }

// Recursion creates the topmost missing ancestor first, which is why MADE is filled parents first;
// it stops at an empty parent (after a relative path's first segment or a top-level absolute one)
// or at the first existing folder.
void ForceDirs(const std::string& dir, unsigned mode, std::vector<std::string>* made) {
  if (dir.empty() || DirExistsU(dir)) return;
  ForceDirs(ParentDir(dir), mode, made);
  // A file in the folder's place also reports "already exists"; that is left to the caller.
  if (os::MakeDir(OsText(dir), mode)) {
    if (made != nullptr) made->push_back(dir);
  } else if (!os::IsAlreadyExists(os::LastErrorCode())) {
    throw ENavo(LastError("create folder " + dir));
  }
}

// The size is read once, then Read is looped until the buffer is full, since one read may return
// fewer bytes; a zero-byte read before that means the file shrank, reported as a short read rather
// than returning truncated data.
bool TryReadBytes(const std::string& path, std::string& data) {
  constexpr int64_t kMaxSize = 2147483647;
  os::File f;
  int64_t size = 0;
  if (!f.OpenRead(OsText(path)) || !f.Size(size)) {
    // A pipe or device in a file's place is refused, never taken for a missing file.
    if (os::IsNotRegularFile(os::LastErrorCode())) throw ENavo(LastError("read " + path));
    return false;
  }
  // Recorded as the thread's last error so ReadBytes' LastError text names the cause.
  if (size > kMaxSize) {
    os::SetLastError(os::Failure::kFileTooLarge);
    return false;
  }
  data.resize(static_cast<size_t>(size));
  size_t done = 0;
  while (done < data.size()) {
    size_t got = 0;
    if (!f.Read(data.data() + done, data.size() - done, got)) return false;
    if (got == 0) {
      os::SetLastError(os::Failure::kShortRead);
      return false;
    }
    done += got;
  }
  return true;
}

std::string ReadBytes(const std::string& path) {
  std::string data;
  if (!TryReadBytes(path, data)) throw ENavo(LastError("read " + path));
  return data;
}

namespace {

// Secret files are matched by base name and always forced private; otherwise an existing regular
// file's mode is kept, and a missing path or a non-regular entry gets SHARED_FILE_MODE.
unsigned AtomicMode(const std::string& path) {
  std::string_view name = BaseName(path);
  if (name == "navo.key" || name == "admin.toml" || name == "client.toml") return PRIVATE_FILE_MODE;
  os::FileInfo info;
  if (os::StatFile(path, info) && info.is_regular) return info.mode;
  return SHARED_FILE_MODE;
}

void WriteAtomicMode(const std::string& path, std::string_view data, unsigned mode) {
  constexpr size_t kPiece = 16777216;
  const std::string tmp = path + ".navo-tmp";
  const std::string os_path = OsText(path), os_tmp = OsText(tmp);
  os::File f;
  if (!f.CreateTruncate(os_tmp, mode)) throw ENavo(LastError("write " + tmp));
  // A failed write would otherwise leave a temporary file behind, possibly a large one on a
  // full disk; a failing flush or close means the data may not be on the disk.
  auto fail = [&](const std::string& what) {
    // The message is built first because closing and removing can overwrite the last error code;
    // assigning an empty File closes the handle so the removal can proceed.
    std::string message = LastError(what);
    f = os::File();
    os::RemoveFile(os_tmp);
    throw ENavo(message);
  };
  // Written in pieces of kPiece bytes: 40000000 bytes go as 16777216, 16777216 and 6445568.
  for (size_t at = 0; at < data.size(); at += kPiece) {
    if (!f.WriteAll(data.data() + at, std::min(kPiece, data.size() - at))) fail("write " + tmp);
  }
  if (!f.Sync() || !f.Close()) fail("write " + tmp);
  // With the replace flag the rename swaps PATH in one step; afterwards the temporary no longer
  // exists, so a folder sync failure below throws without any cleanup.
  if (!os::Rename(os_tmp, os_path, true)) fail("replace " + path);
  // The new name must survive a crash too, or a reader could later find the old content.
  if (!os::SyncDir(FolderOf(os_path))) throw ENavo(LastError("replace " + path));
}

}  // namespace

void WriteAtomic(const std::string& path, std::string_view data) {
  // The mode is looked up on the converted path because AtomicMode hands it straight to
  // os::StatFile.
  WriteAtomicMode(path, data, AtomicMode(OsText(path)));
}

void WritePrivate(const std::string& path, std::string_view data) { WriteAtomicMode(path, data, PRIVATE_FILE_MODE); }

// Probes by creating and removing the very temporary file WriteAtomic would use, so a folder that
// refuses new files fails here with the same "write TMP" message.
void CheckWritable(const std::string& path) {
  if (DirExistsU(path)) throw ENavo("replace " + path + ": a folder of that name is in the way");
  const std::string tmp = path + ".navo-tmp", os_tmp = OsText(tmp);
  os::File f;
  if (!f.CreateTruncate(os_tmp, 0600)) throw ENavo(LastError("write " + tmp));
  f = os::File();
  os::RemoveFile(os_tmp);
}

void SetMTime(const std::string& path, int64_t ms) {
  if (!os::SetModTime(OsText(path), ms)) throw ENavo(LastError("set time " + path));
}

bool DeleteFileU(const std::string& path) { return os::RemoveFile(OsText(path)); }

bool MoveU(const std::string& src, const std::string& dst, bool replace) {
  const std::string os_src = OsText(src), os_dst = OsText(dst);
  if (!os::Rename(os_src, os_dst, replace)) return false;
  // Write-through: the move is on the disk when this returns.
  std::string to = FolderOf(os_dst), from = FolderOf(os_src);
  // These syncs are best effort: their results are ignored and only the rename is reported. Across
  // folders both entries changed, so both are synced; within one folder, once.
  os::SyncDir(to);
  if (from != to) os::SyncDir(from);
  return true;
}

bool CopyU(const std::string& src, const std::string& dst) { return os::CopyFile(OsText(src), OsText(dst)); }

void RemoveDirTree(const std::string& dir) { os::RemoveTree(OsText(dir)); }

void PruneEmptyDirs(const std::string& dir, const std::string& stopat) {
  // Only folders strictly below STOPAT qualify: a sibling such as STOPAT + "2" does not.
  std::string limit = OsText(stopat);
  if (!limit.ends_with(PATHSEP)) limit.push_back(PATHSEP);
  std::string d = OsText(dir);
  while (d.size() > 1 && d.ends_with(PATHSEP)) d.pop_back();
  // Example: stopat "/s", dir "/s/a/b/": limit is "/s/", d is "/s/a/b"; "/s/a/b" and then "/s/a"
  // are removed while empty, and "/s" ends the loop because it is not longer than "/s/". Removal
  // stops at the first folder that cannot be removed.
  while (d.size() > limit.size() && LowerKey(std::string_view(d).substr(0, limit.size())) == LowerKey(limit)) {
    if (!os::RemoveDir(d)) return;
    d = ParentDir(d);
  }
}
