// Keeping the versions that lose a pull's conflicts.
#include "nvo_pull_keep.h"

#include <algorithm>
#include <charconv>
#include <memory>

#include "nvo_base.h"
#include "os/os_error.h"
#include "os/os_file.h"
#include "std_utf8.h"

namespace {

constexpr std::string_view TMP_SUFFIX = ".navo-tmp";
constexpr std::string_view INDEX_HEADER = "navo-kept 1";
constexpr size_t COPY_BLOCK = 1 << 20;
// Names tried for one pull's folder before giving up: the time, then the time with "-2" ...
constexpr int MAX_FOLDER_TRIES = 10000;

bool ToInt64(std::string_view s, int64_t& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// Copies the rest of IN into OUT; with SIZE not negative, exactly SIZE bytes, and IN must
// end there (a file that shrank or grew since it was scanned is another version). Raises
// ENavo with the reason.
void CopyOpen(os::File& in, const std::string& from, os::File& out, const std::string& to, int64_t size) {
  auto block = std::make_unique_for_overwrite<char[]>(COPY_BLOCK);
  int64_t done = 0;
  for (;;) {
    size_t want = COPY_BLOCK;
    if (size >= 0) want = static_cast<size_t>(std::min<int64_t>(size - done, COPY_BLOCK));
    // One byte past the size tells a file that grew.
    if (want == 0) want = 1;
    size_t got = 0;
    if (!in.Read(block.get(), want, got)) throw ENavo(LastError("read " + from));
    if (got == 0) {
      if (size >= 0 && done != size) throw ENavo("file changed while syncing: " + from);
      return;
    }
    if (size >= 0 && done + static_cast<int64_t>(got) > size) throw ENavo("file changed while syncing: " + from);
    if (!out.WriteAll(block.get(), got)) throw ENavo(LastError("write " + to));
    done += static_cast<int64_t>(got);
  }
}

}  // namespace

TKeeper::TKeeper(const TSyncContext& ctx, const TSpaceConfig& sp, const std::string& name, const std::string& root)
    : FName(name), FRoot(root), FParent(JoinPath(SyncDir(ctx), "conflicts")), FShort(sp.Name),
      FIndexFile(JoinPath(ParentDir(FParent), sp.Name + ".kept")) {}

void TKeeper::Local(const TEntry& e) {
  const std::string file = JoinPath(FRoot, e.Path);
  if (Already(e, "local")) return;
  Put(e, "local", file, [&](os::File& out, const std::string& tmp) {
    os::File in = OpenScanned(FRoot, e);
    CopyOpen(in, file, out, tmp, e.Size);
  });
}

void TKeeper::Remote(const TEntry& e, const std::string& blob) {
  if (Already(e, "remote")) return;
  Put(e, "remote", "the remote version of " + e.Path, [&](os::File& out, const std::string& tmp) {
    os::File in;
    if (!in.OpenRead(OsText(blob))) throw ENavo(LastError("read " + blob));
    CopyOpen(in, blob, out, tmp, -1);
  });
}

void TKeeper::Text(const TEntry& e, std::string_view content, const std::string& side) {
  if (Already(e, side)) return;
  Put(e, side, "the " + side + " version of " + e.Path, [&](os::File& out, const std::string& tmp) {
    if (!out.WriteAll(content.data(), content.size())) throw ENavo(LastError("write " + tmp));
  });
}

TKeeper::~TKeeper() {
  for (const TPending& p : FPending) DeleteFileU(p.Tmp);
}

void TKeeper::Flush() {
  // The data of every copy is on its way to the disk since it was written; each flush then
  // mostly waits for what the others started.
  for (const TPending& p : FPending) {
    os::File f;
    if (!f.OpenRead(OsText(p.Tmp)) || !f.Sync())
      throw ENavo(What(p.Source, FDir) + ": " + LastError("flush " + p.Tmp));
  }
  // A copy moved in place is gone under its temporary name, which its removal then misses.
  for (const TPending& p : FPending) {
    if (!os::Rename(OsText(p.Tmp), OsText(p.Copy), false))
      throw ENavo(What(p.Source, FDir) + ": " + LastError("move " + p.Tmp + " to " + p.Copy));
    FToFlush.insert(ParentDir(p.Tmp));
    FToFlush.insert(ParentDir(p.Copy));
    const TFileStat s = StatPath(p.Copy);
    FByVersion[{p.Entry.Path, p.Entry.Id}] = FIndex.size();
    FIndex.push_back({p.Entry.Id, s.Size, s.MTime, p.Copy.substr(FParent.size() + 1)});
    FChanged = true;
    Log(p.Side, p.Entry.Path, p.Copy);
  }
  FPending.clear();
  for (const std::string& dir : FToFlush)
    if (!os::SyncDir(OsText(dir))) throw ENavo("cannot keep copies in " + FDir + ": " + LastError("flush " + dir));
  FToFlush.clear();
  if (FChanged) SaveIndex();
}

// Whether the SIDE version E is kept already, its copy still as it was made; logged so.
bool TKeeper::Already(const TEntry& e, const std::string& side) {
  LoadIndex();
  const auto it = FByVersion.find({e.Path, e.Id});
  if (it == FByVersion.end()) return false;
  const TCopy& c = FIndex[it->second];
  if (!Intact(c)) return false;
  Log(side, e.Path, JoinPath(FParent, c.Copy));
  return true;
}

// Whether the copy C is there with the size and time it was given.
bool TKeeper::Intact(const TCopy& c) const {
  const TFileStat s = StatPath(JoinPath(FParent, c.Copy));
  return s.Exists && !s.IsDir && s.Size == c.Size && s.MTime == c.MTime;
}

// The path of REL's copy, its folders made; the folder of the pull is made with the first,
// under a name no folder has yet.
std::string TKeeper::Place(const std::string& rel, const std::string& source) {
  std::vector<std::string> made;
  std::string dir = FDir;
  try {
    if (dir.empty()) {
      const std::string stem = JoinPath(FParent, FShort + "-" + std::to_string(TestClockMs("NAVO_TEST_CONFLICTS_MS")));
      dir = stem;
      ForceDirs(FParent, PRIVATE_DIR_MODE, &made);
      for (int n = 1;; ++n) {
        dir = n == 1 ? stem : stem + "-" + std::to_string(n);
        if (os::MakeDir(OsText(dir), PRIVATE_DIR_MODE)) break;
        if (!os::IsAlreadyExists(os::LastErrorCode()) || n == MAX_FOLDER_TRIES)
          throw ENavo(LastError("create folder " + dir));
      }
      made.push_back(dir);
      FDir = dir;
    }
    ForceDirs(ParentDir(JoinPath(FDir, rel)), PRIVATE_DIR_MODE, &made);
  } catch (const ENavo& err) {
    throw ENavo(What(source, dir) + ": " + err.what());
  }
  for (const std::string& d : made) FToFlush.insert(ParentDir(d));
  return JoinPath(FDir, rel);
}

// Writes the copy of the SIDE version E from SOURCE beside its name, for Flush to keep:
// FILL(out, tmp) writes its bytes into the open file TMP, which then takes E's time. The
// temporary name is short and no kept file has it, whatever E's name.
template <typename TFill>
void TKeeper::Put(const TEntry& e, const std::string& side, const std::string& source, TFill fill) {
  const std::string copy = Place(e.Path, source);
  const std::string tmp = JoinPath(FDir, "keep-" + std::to_string(FPending.size() + 1) + std::string(TMP_SUFFIX));
  try {
    os::File out;
    if (!out.CreateTruncate(OsText(tmp), PRIVATE_FILE_MODE)) throw ENavo(LastError("write " + tmp));
    try {
      fill(out, tmp);
      out.StartSync();
      if (!out.SetModTime(e.MTime) || !out.Close()) throw ENavo(LastError("write " + tmp));
    } catch (...) {
      out = os::File();
      DeleteFileU(tmp);
      throw;
    }
  } catch (const ENavo& err) {
    throw ENavo(What(source, FDir) + ": " + err.what());
  }
  FPending.push_back({tmp, copy, e, side, source});
}

// The index, read once per pull; lines that cannot be read are left out.
void TKeeper::LoadIndex() {
  if (FLoaded) return;
  FLoaded = true;
  std::string text;
  try {
    if (!TryReadBytes(FIndexFile, text)) return;
  } catch (const ENavo&) {
    return;
  }
  std::string_view rest = text;
  bool first = true;
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (std::exchange(first, false)) {
      if (line != INDEX_HEADER) return;
      continue;
    }
    std::string_view f[4];
    std::string_view l = line;
    size_t n = 0;
    for (; n < 3; ++n) {
      const size_t tab = l.find('\t');
      if (tab == std::string_view::npos) break;
      f[n] = l.substr(0, tab);
      l = l.substr(tab + 1);
    }
    if (n != 3) continue;
    f[3] = l;
    TCopy c;
    std::string why;
    const size_t slash = f[3].find('/');
    if (!IsHex(f[0], 64) || !ToInt64(f[1], c.Size) || !ToInt64(f[2], c.MTime) || slash == std::string_view::npos ||
        !SafeRelPath(f[3], why))
      continue;
    c.Id = f[0];
    c.Copy = f[3];
    FByVersion[{std::string(f[3].substr(slash + 1)), c.Id}] = FIndex.size();
    FIndex.push_back(std::move(c));
  }
}

// Writes the index anew: the copies still there as they were made, each version once (the
// latest copy), at most MAX_REMEMBERED of them. A failure costs only a second copy later.
void TKeeper::SaveIndex() {
  std::vector<size_t> keep;
  for (const auto& [version, at] : FByVersion)
    if (Intact(FIndex[at])) keep.push_back(at);
  std::sort(keep.begin(), keep.end());  // back to the order they were kept in
  if (keep.size() > MAX_REMEMBERED) keep.erase(keep.begin(), keep.end() - MAX_REMEMBERED);
  std::string text = std::string(INDEX_HEADER) + "\n";
  for (size_t at : keep) {
    const TCopy& c = FIndex[at];
    text += c.Id + "\t" + std::to_string(c.Size) + "\t" + std::to_string(c.MTime) + "\t" + c.Copy + "\n";
  }
  try {
    WritePrivate(FIndexFile, text);
  } catch (const ENavo& err) {
    LogLine("pull " + FName + ": the kept versions are not recorded: " + err.what());
  }
  FChanged = false;
}

std::string TKeeper::What(const std::string& source, const std::string& dir) {
  return "cannot keep a copy of " + source + " in " + dir;
}

void TKeeper::Log(const std::string& side, const std::string& rel, const std::string& copy) const {
  LogLine("pull " + FName + ": the " + side + " version of " + utf8_valid(rel) + " lost a conflict; kept as " +
          utf8_valid(copy));
}
