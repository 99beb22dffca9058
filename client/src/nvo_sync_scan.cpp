// The folder scan: a space folder on disk turned into its local tree.
#include <memory>
#include <unordered_map>

#include "nvo_base.h"
#include "nvo_crypto.h"
#include "nvo_sync.h"
#include "os/os_file.h"
#include "std_utf8.h"

namespace {

constexpr size_t HASH_BLOCK = 1 << 20;
constexpr std::string_view TMP_SUFFIX = ".navo-tmp";

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  s = s.substr(s.size() - suffix.size());
  for (size_t k = 0; k < s.size(); ++k)
    if (AsciiLower(s[k]) != suffix[k]) return false;
  return true;
}

// Paths compared and hashed without regard to ASCII case, without making lowered copies.
struct NoCaseHash {
  size_t operator()(std::string_view s) const {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (char c : s) h = (h ^ static_cast<unsigned char>(AsciiLower(c))) * 1099511628211ull;
    return static_cast<size_t>(h);
  }
};
struct NoCaseEq {
  bool operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
      if (AsciiLower(a[k]) != AsciiLower(b[k])) return false;
    return true;
  }
};
// Lowered path to position, pointing into a tree that outlives it; the later entry wins.
using TNoCaseIndex = std::unordered_map<std::string_view, size_t, NoCaseHash, NoCaseEq>;

TNoCaseIndex NoCaseIndexOf(const TTree& t) {
  TNoCaseIndex index;
  index.reserve(t.size());
  for (size_t k = 0; k < t.size(); ++k) index[t[k].Path] = k;
  return index;
}

// Why a Windows copy of the space could not hold a file or folder named REL, or "".
std::string Unportable(const std::string& rel) {
  std::string why;
  if (utf8_valid(rel) != rel) return "the name is not UTF-8";
  if (!SafeRelPath(rel, why)) return why;
  return "";
}

void LogSkip(const std::string& rel, const std::string& why) {
  LogLine("sync skips " + utf8_valid(rel) + ": " + why);
}

// A folder that could not be listed, with the system's reason.
struct TUnreadable {
  std::string Rel;
  std::string Error;
};

void ScanFolder(const std::string& root, const std::string& rel, const TSpaceConfig& sp, TTree& t,
                std::vector<TUnreadable>* unreadable) {
  std::vector<os::DirEntryStat> items;
  const std::string dir = rel.empty() ? root : JoinPath(root, rel);
  // The root may be reached through a link the user set up; below it no link is entered.
  if (!os::ListDirStat(dir, !rel.empty(), items)) {
    if (unreadable != nullptr) unreadable->push_back({rel, LastError("read " + dir)});
    return;
  }
  for (os::DirEntryStat& item : items) {
    std::string sub = rel.empty() ? std::move(item.name) : rel + "/" + item.name;
    if (item.kind == os::DirEntry::FOLDER) {
      if (!AnyUnder(sp.Include, sub)) continue;
      // Every path below a folder whose name is refused would be refused too.
      std::string why = Unportable(sub);
      if (!why.empty()) {
        LogSkip(sub, why);
        continue;
      }
      ScanFolder(root, sub, sp, t, unreadable);
      continue;
    }
    if (EndsWithNoCase(sub, TMP_SUFFIX)) continue;
    if (!MatchesAny(sp.Include, sub) || MatchesAny(sp.Exclude, sub)) continue;
    std::string why = item.kind == os::DirEntry::REGULAR ? Unportable(sub) : "not a regular file";
    if (!why.empty()) {
      LogSkip(sub, why);
      continue;
    }
    t.push_back(TEntry{std::move(sub), item.size, item.mtime_ms, std::string()});
  }
}

// Whether the tree holds an entry inside the folder REL (the whole tree for the root).
bool HasEntryBelow(const TTree& t, const std::string& rel) {
  if (rel.empty()) return !t.empty();
  const std::string prefix = LowerKey(rel) + "/";
  for (const TEntry& e : t)
    if (e.Path.size() > prefix.size() && NoCaseEq()(std::string_view(e.Path).substr(0, prefix.size()), prefix))
      return true;
  return false;
}

// Of two names that differ only in case, a Windows copy holds one: the one the base knows
// under that exact spelling, else the bytewise first. The others are logged and left out.
void DropCaseTwins(TTree& t, const TTree& base) {
  TNoCaseIndex seen;
  seen.reserve(t.size());
  std::vector<bool> drop(t.size(), false);
  bool any = false;
  for (size_t k = 0; k < t.size(); ++k) {
    auto [it, fresh] = seen.try_emplace(t[k].Path, k);
    if (fresh) continue;
    any = true;
    size_t& kept = it->second;
    // T is sorted, so KEPT is the bytewise first unless a later spelling is the base's.
    bool later_in_base = std::binary_search(base.begin(), base.end(), t[k], [](const TEntry& a, const TEntry& b) {
      return ComparePaths(a, b) < 0;
    });
    if (later_in_base) {
      drop[kept] = true;
      kept = k;
    } else {
      drop[k] = true;
    }
  }
  if (!any) return;
  TTree keep;
  keep.reserve(t.size());
  for (size_t k = 0; k < t.size(); ++k) {
    if (drop[k]) LogSkip(t[k].Path, "two names differ only in case");
    else keep.push_back(std::move(t[k]));
  }
  t = std::move(keep);
}

}  // namespace

std::string HmacFile(std::string_view key, const std::string& path) {
  os::File f;
  if (!f.OpenRead(path)) throw ENavo(LastError("read " + path));
  THasher h;
  h.Init(key, true);
  auto block = std::make_unique_for_overwrite<char[]>(HASH_BLOCK);
  for (;;) {
    size_t got = 0;
    if (!f.Read(block.get(), HASH_BLOCK, got)) throw ENavo(LastError("read " + path));
    if (got == 0) break;
    h.Update(block.get(), static_cast<int64_t>(got));
  }
  return ToHex(h.Final());
}

void ScanDir(const std::string& root, const std::string& rel, const TSpaceConfig& sp, TTree& t) {
  ScanFolder(root, rel, sp, t, nullptr);
}

TTree Scan(const TSyncContext& ctx, int32_t i, const TTree& base) {
  const TSpaceConfig& sp = ctx.Cfg.Spaces.at(static_cast<size_t>(i));
  const std::string root = RootOf(ctx, i);
  os::FileInfo info;
  if (!os::StatFile(root, info) || !info.is_dir) {
    // An unmounted or moved folder is not an empty space: that would delete every file on
    // every copy.
    if (!base.empty()) throw ENavo("space " + sp.Name + ": its folder " + root + " is missing");
    return {};
  }
  TTree t;
  std::vector<TUnreadable> unreadable;
  ScanFolder(root, "", sp, t, &unreadable);
  // A folder that cannot be listed is skipped, unless the base has files in it: those
  // would read as deleted.
  for (const TUnreadable& u : unreadable)
    if (HasEntryBelow(base, u.Rel)) throw ENavo(u.Error);
  SortTree(t);
  DropCaseTwins(t, base);
  const TNoCaseIndex index = NoCaseIndexOf(base);
  for (TEntry& e : t) {
    auto it = index.find(e.Path);
    if (it != index.end()) {
      const TEntry& b = base[it->second];
      if (b.Size == e.Size && b.MTime == e.MTime) {
        e.Id = b.Id;
        continue;
      }
    }
    e.Id = HmacFile(ctx.Key.IdKey, JoinPath(root, e.Path));
  }
  return t;
}
