// The folder scan: a space folder on disk turned into its local tree.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "nvo_base.h"
#include "nvo_crypto.h"
#include "nvo_sync.h"
#include "nvo_sync_agreed.h"
#include "os/os_error.h"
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

bool NoCaseEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k)
    if (AsciiLower(a[k]) != AsciiLower(b[k])) return false;
  return true;
}

// A tree's positions by lowered path, without lowered copies: open addressing over 64-bit
// hashes of the lowered bytes, each hit confirmed by comparing the paths. Of two entries
// with one lowered path the later wins, as IndexOf has it. Borrows the tree, which must
// outlive it and keep its paths unchanged.
class TCaseIndex {
public:
  static constexpr size_t NONE = static_cast<size_t>(-1);

  explicit TCaseIndex(const TTree& t) : FTree(t) {
    size_t cap = 16;
    while (cap < 2 * t.size()) cap *= 2;
    FSlots.assign(cap, 0);
    FHashes.resize(t.size());
    for (size_t k = 0; k < t.size(); ++k) {
      FHashes[k] = Hash(t[k].Path);
      size_t& slot = FSlots[SlotOf(t[k].Path, FHashes[k])];
      if (slot != 0) FTwins.push_back({slot - 1, k});
      slot = k + 1;
    }
  }
  // The position of the entry whose lowered path is that of PATH, or NONE.
  size_t Find(std::string_view path) const {
    const size_t slot = FSlots[SlotOf(path, Hash(path))];
    return slot == 0 ? NONE : slot - 1;
  }
  // Pairs of positions (earlier, later) whose paths differ only in case, in tree order.
  const std::vector<std::pair<size_t, size_t>>& Twins() const { return FTwins; }

private:
  static uint64_t Hash(std::string_view s) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (char c : s) h = (h ^ static_cast<unsigned char>(AsciiLower(c))) * 1099511628211ull;
    return h;
  }
  // The slot holding PATH's lowered path, or the empty slot where it would go.
  size_t SlotOf(std::string_view path, uint64_t h) const {
    const size_t mask = FSlots.size() - 1;
    for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
      const size_t slot = FSlots[i];
      if (slot == 0 || (FHashes[slot - 1] == h && NoCaseEqual(FTree[slot - 1].Path, path))) return i;
    }
  }

  const TTree& FTree;
  std::vector<size_t> FSlots;  // position + 1; 0 is empty
  std::vector<uint64_t> FHashes;
  std::vector<std::pair<size_t, size_t>> FTwins;
};

// Why a Windows copy of the space could not hold a file or folder named REL, or "".
std::string Unportable(const std::string& rel) {
  std::string why;
  uint32_t cp = 0;
  for (size_t k = 0; k < rel.size();)
    if (!utf8_next(rel, k, cp)) return "the name is not UTF-8";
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

// One listed folder: its files, skipped names and subfolders in the bytewise order of their
// paths. Folders are listed by several threads; the tree, the skip log lines and the
// unreadable folders are then taken from the nodes in order, on one thread, so they come out
// as a scan on one thread would give them.
struct TFolder {
  std::string Rel;
  bool Listed = false;
  std::string Error;  // why it could not be listed
  struct TItem {
    enum { FILE, SKIP, ODD, FOLDER } Kind;
    // FILE: the entry; SKIP: the path in Entry.Path and the reason in Entry.Id; ODD (an entry
    // that is not a regular file): the path in Entry.Path
    TEntry Entry;
    size_t Child = 0;  // FOLDER: its position in the scan's folders
  };
  std::vector<TItem> Items;
};

// Lists FOLDER below ROOT; the subfolders to list are added through NEWFOLDER(rel), which
// returns the position the subfolder gets.
template <typename TNew>
void ListFolder(const std::string& root, const TSpaceConfig& sp, TFolder& folder, TNew newFolder) {
  const std::string& rel = folder.Rel;
  std::vector<os::DirEntryStat> items;
  const std::string dir = rel.empty() ? root : JoinPath(root, rel);
  // The root may be reached through a link the user set up; below it no link is entered.
  if (!os::ListDirStat(dir, !rel.empty(), items)) {
    folder.Error = LastError("read " + dir);
    return;
  }
  folder.Listed = true;
  // Visiting each folder's items in the order of their names, a folder's name taken with a
  // "/" after it, lists the whole tree in the bytewise order of its paths.
  for (os::DirEntryStat& item : items)
    if (item.kind == os::DirEntry::FOLDER) item.name.push_back('/');
  std::sort(items.begin(), items.end(), [](const os::DirEntryStat& a, const os::DirEntryStat& b) {
    return compare_bytes(a.name, b.name) < 0;
  });
  folder.Items.reserve(items.size());
  auto skip = [&](std::string sub, std::string why) {
    folder.Items.push_back({TFolder::TItem::SKIP, TEntry{std::move(sub), 0, 0, std::move(why)}, 0});
  };
  for (os::DirEntryStat& item : items) {
    if (item.kind == os::DirEntry::FOLDER) item.name.pop_back();
    std::string sub = rel.empty() ? std::move(item.name) : rel + "/" + item.name;
    if (item.kind == os::DirEntry::FOLDER) {
      if (!AnyUnder(sp.Include, sub)) continue;
      // Every path below a folder whose name is refused would be refused too.
      std::string why = Unportable(sub);
      if (!why.empty()) {
        skip(std::move(sub), std::move(why));
        continue;
      }
      const size_t child = newFolder(std::move(sub));
      folder.Items.push_back({TFolder::TItem::FOLDER, TEntry{}, child});
      continue;
    }
    if (EndsWithNoCase(sub, TMP_SUFFIX)) continue;
    if (!MatchesAny(sp.Include, sub) || MatchesAny(sp.Exclude, sub)) continue;
    if (item.kind != os::DirEntry::REGULAR) {
      folder.Items.push_back({TFolder::TItem::ODD, TEntry{std::move(sub), 0, 0, std::string()}, 0});
      continue;
    }
    std::string why = Unportable(sub);
    if (!why.empty()) {
      skip(std::move(sub), std::move(why));
      continue;
    }
    folder.Items.push_back({TFolder::TItem::FILE, TEntry{std::move(sub), item.size, item.mtime_ms, std::string()}, 0});
  }
}

// Lists the folder REL below ROOT and every folder inside it that the space takes in, on up
// to four threads while there are folders waiting.
std::deque<TFolder> ListAll(const std::string& root, const std::string& rel, const TSpaceConfig& sp) {
  std::deque<TFolder> folders;  // positions and addresses stay put as it grows
  folders.emplace_back().Rel = rel;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<size_t> waiting{0};
  size_t busy = 0;  // folders being listed
  std::exception_ptr error;
  auto work = [&] {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return !waiting.empty() || busy == 0 || error; });
      if (waiting.empty() || error) break;
      const size_t at = waiting.back();
      waiting.pop_back();
      ++busy;
      TFolder& folder = folders[at];
      lock.unlock();
      std::vector<std::string> subs;
      try {
        size_t next = 0;
        ListFolder(root, sp, folder, [&](std::string sub) {
          subs.push_back(std::move(sub));
          return next++;
        });
      } catch (...) {
        lock.lock();
        if (!error) error = std::current_exception();
        --busy;
        cv.notify_all();
        break;
      }
      lock.lock();
      // The children were numbered from 0; they take the next positions in FOLDERS.
      const size_t first = folders.size();
      for (std::string& sub : subs) folders.emplace_back().Rel = std::move(sub);
      for (TFolder::TItem& item : folder.Items)
        if (item.Kind == TFolder::TItem::FOLDER) item.Child += first;
      // Last in, first out: the first child is listed next, as the scan goes on in order.
      for (size_t k = subs.size(); k-- > 0;) waiting.push_back(first + k);
      --busy;
      cv.notify_all();
    }
  };
  const size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 4);
  std::vector<std::thread> pool;
  for (size_t k = 1; k < threads; ++k) pool.emplace_back(work);
  work();
  for (std::thread& th : pool) th.join();
  if (error) std::rethrow_exception(error);
  return folders;
}

// Moves the files of folder AT and of the folders inside it into T in order, logs the names
// skipped and notes the folders that could not be listed and the entries that are not
// regular files (ODD, paths only).
void Gather(std::deque<TFolder>& folders, size_t at, TTree& t, std::vector<TUnreadable>* unreadable, TTree* odd) {
  TFolder& folder = folders[at];
  if (!folder.Listed) {
    if (unreadable != nullptr) unreadable->push_back({folder.Rel, std::move(folder.Error)});
    return;
  }
  for (TFolder::TItem& item : folder.Items) {
    if (item.Kind == TFolder::TItem::FILE) {
      t.push_back(std::move(item.Entry));
    } else if (item.Kind == TFolder::TItem::SKIP) {
      LogSkip(item.Entry.Path, item.Entry.Id);
    } else if (item.Kind == TFolder::TItem::ODD) {
      LogSkip(item.Entry.Path, "not a regular file");
      if (odd != nullptr) odd->push_back(std::move(item.Entry));
    } else {
      Gather(folders, item.Child, t, unreadable, odd);
    }
  }
}

void ScanFolder(const std::string& root, const std::string& rel, const TSpaceConfig& sp, TTree& t,
                std::vector<TUnreadable>* unreadable) {
  std::deque<TFolder> folders = ListAll(root, rel, sp);
  Gather(folders, 0, t, unreadable, nullptr);
}

// Whether the tree holds an entry inside the folder REL (the whole tree for the root).
bool HasEntryBelow(const TTree& t, const std::string& rel) {
  if (rel.empty()) return !t.empty();
  const std::string prefix = rel + "/";
  for (const TEntry& e : t)
    if (e.Path.size() > prefix.size() && NoCaseEqual(std::string_view(e.Path).substr(0, prefix.size()), prefix))
      return true;
  return false;
}

// Of two names that differ only in case, a Windows copy holds one: the one the base knows
// under that exact spelling, else the bytewise first. The others are logged and left out.
void DropCaseTwins(TTree& t, const TTree& base) {
  std::vector<std::pair<size_t, size_t>> twins;
  {
    const TCaseIndex index(t);
    if (index.Twins().empty()) return;
    twins = index.Twins();
  }
  auto inBase = [&](const TEntry& e) {
    return std::binary_search(base.begin(), base.end(), e,
                              [](const TEntry& a, const TEntry& b) { return ComparePaths(a, b) < 0; });
  };
  // Each pair is (the one kept so far, a later one); T is sorted, so the first kept is the
  // bytewise first.
  std::vector<bool> drop(t.size(), false);
  std::vector<size_t> keptOf(t.size());
  for (size_t k = 0; k < t.size(); ++k) keptOf[k] = k;
  for (auto [earlier, later] : twins) {
    size_t kept = keptOf[earlier];
    if (!inBase(t[kept]) && inBase(t[later])) {
      drop[kept] = true;
      kept = later;
    } else {
      drop[later] = true;
    }
    keptOf[earlier] = keptOf[later] = kept;
  }
  TTree keep;
  keep.reserve(t.size());
  for (size_t k = 0; k < t.size(); ++k) {
    if (drop[k]) LogSkip(t[k].Path, "two names differ only in case");
    else keep.push_back(std::move(t[k]));
  }
  t = std::move(keep);
}

// The content id of the open file F (named PATH in errors), read with the caller's block of
// HASH_BLOCK bytes.
std::string HashOpen(std::string_view key, os::File& f, const std::string& path, char* block) {
  THasher h;
  h.Init(key, true);
  for (;;) {
    size_t got = 0;
    if (!f.Read(block, HASH_BLOCK, got)) throw ENavo(LastError("read " + path));
    if (got == 0) break;
    h.Update(block, static_cast<int64_t>(got));
  }
  return ToHex(h.Final());
}

// Gives E the id of its file below ROOT, with the size and time of the file that was read:
// a file rewritten since it was listed is described as it was hashed.
void HashEntry(std::string_view key, const std::string& root, TEntry& e, char* block) {
  os::FileInfo info;
  os::File f = OpenInSpace(root, e.Path, info);
  e.Size = info.size;
  e.MTime = info.mtime_ms;
  e.Id = HashOpen(key, f, JoinPath(root, e.Path), block);
}

// Gives the entries at positions TODO of T the ids of their files below ROOT. Files are
// independent, so several threads hash them when there are enough; a failure stops the
// others, and the first failing file in tree order is the one reported.
void HashAll(const std::string& root, std::string_view key, TTree& t, const std::vector<size_t>& todo) {
  constexpr size_t kPerThread = 8;
  const size_t threads = std::min<size_t>({std::max(1u, std::thread::hardware_concurrency()), 4,
                                           (todo.size() + kPerThread - 1) / kPerThread});
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::exception_ptr> errors(todo.size());
  auto work = [&] {
    auto block = std::make_unique_for_overwrite<char[]>(HASH_BLOCK);
    for (size_t k; !failed && (k = next++) < todo.size();) {
      try {
        HashEntry(key, root, t[todo[k]], block.get());
      } catch (...) {
        errors[k] = std::current_exception();
        failed = true;
      }
    }
  };
  if (threads <= 1) {
    work();
  } else {
    std::vector<std::thread> pool;
    for (size_t k = 1; k < threads; ++k) pool.emplace_back(work);
    work();
    for (std::thread& th : pool) th.join();
  }
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

// The entries of BASE that stand for files this copy does not hold, unless T has their
// lowered path: those whose paths this system cannot hold, and those where ODD (entries that
// are not regular files) has one.
std::vector<TEntry> Carried(const std::string& root, const TTree& base, const TTree& t, const TTree& odd) {
  const TPathFit fit(root);
  std::vector<TEntry> out;
  std::optional<TCaseIndex> index, odds;
  if (!odd.empty()) odds.emplace(odd);
  for (const TEntry& b : base) {
    if (fit.Fits(b.Path) && (!odds || odds->Find(b.Path) == TCaseIndex::NONE)) continue;
    if (!index) index.emplace(t);
    if (index->Find(b.Path) == TCaseIndex::NONE) out.push_back(b);
  }
  return out;
}

}  // namespace

TPathFit::TPathFit(const std::string& root) : FRoot(root.size()) {
  const os::PathLimits limits = os::LimitsOf(OsText(root));
  FName = limits.name;
  FPath = limits.path;
}

bool TPathFit::Fits(std::string_view rel) const {
  if (FRoot + 1 + rel.size() > FPath) return false;
  if (rel.size() <= FName) return true;
  for (size_t from = 0;;) {
    const size_t slash = rel.find('/', from);
    const size_t end = slash == std::string_view::npos ? rel.size() : slash;
    if (end - from > FName) return false;
    if (slash == std::string_view::npos) return true;
    from = slash + 1;
  }
}

std::string HmacFile(std::string_view key, const std::string& path) {
  os::File f;
  if (!f.OpenRead(OsText(path))) throw ENavo(LastError("read " + path));
  auto block = std::make_unique_for_overwrite<char[]>(HASH_BLOCK);
  return HashOpen(key, f, path, block.get());
}

os::File OpenInSpace(const std::string& root, const std::string& rel, os::FileInfo& info) {
  const std::string path = JoinPath(root, rel);
  os::File f;
  if (!f.OpenReadBelow(OsText(root), OsText(rel)) || !f.Info(info)) {
    const int code = os::LastErrorCode();
    // A link, or something else than a file, where the scan listed a file: reading on could
    // take in what lies outside the space.
    if (os::IsNotFollowed(code) || os::IsNotRegularFile(code)) throw ENavo("file changed while syncing: " + path);
    throw ENavo(LastError("read " + path));
  }
  return f;
}

os::File OpenScanned(const std::string& root, const TEntry& e) {
  os::FileInfo info;
  os::File f = OpenInSpace(root, e.Path, info);
  if (info.size != e.Size || info.mtime_ms != e.MTime)
    throw ENavo("file changed while syncing: " + JoinPath(root, e.Path));
  return f;
}

std::string ReadScanned(const std::string& root, const TEntry& e) {
  const std::string path = JoinPath(root, e.Path);
  os::File f = OpenScanned(root, e);
  // One byte more tells a file that grew since.
  std::string data(static_cast<size_t>(e.Size) + 1, '\0');
  size_t got = 0;
  if (!f.ReadFull(data.data(), data.size(), got)) throw ENavo(LastError("read " + path));
  if (got != static_cast<size_t>(e.Size)) throw ENavo("file changed while syncing: " + path);
  data.resize(got);
  return data;
}

void ScanDir(const std::string& root, const std::string& rel, const TSpaceConfig& sp, TTree& t) {
  ScanFolder(root, rel, sp, t, nullptr);
}

TTree Scan(const TSyncContext& ctx, int32_t i, const TTree& base, const std::unordered_set<std::string>* hashed) {
  return ScanLateBase(ctx, i, [&]() -> const TTree& { return base; }, hashed);
}

TTree ScanLateBase(const TSyncContext& ctx, int32_t i, const std::function<const TTree&()>& baseOf,
                   const std::unordered_set<std::string>* hashed) {
  const TSpaceConfig& sp = ctx.Cfg.Spaces.at(static_cast<size_t>(i));
  const std::string root = RootOf(ctx, i);
  os::FileInfo info;
  if (!os::StatFile(root, info) || !info.is_dir) {
    // An unmounted or moved folder is not an empty space: that would delete every file on
    // every copy. A base of files this system cannot hold never made the folder.
    TTree carried = Carried(root, baseOf(), {}, {});
    if (carried.size() != baseOf().size()) throw ENavo("space " + sp.Name + ": its folder " + root + " is missing");
    return carried;
  }
  std::deque<TFolder> folders = ListAll(root, "", sp);
  const TTree& base = baseOf();
  TTree t, odd;
  std::vector<TUnreadable> unreadable;
  Gather(folders, 0, t, &unreadable, &odd);
  folders.clear();
  // A folder that cannot be listed is skipped, unless the base has files in it: those
  // would read as deleted.
  for (const TUnreadable& u : unreadable)
    if (HasEntryBelow(base, u.Rel)) throw ENavo(u.Error);
  // Listed in order already; a file system that lists a name twice would break that.
  if (!std::is_sorted(t.begin(), t.end(), [](const TEntry& a, const TEntry& b) { return ComparePaths(a, b) < 0; }))
    SortTree(t);
  DropCaseTwins(t, base);
  const TCaseIndex index(base);
  // A file a pull left in place of the base's version is known by its own entry alone.
  const TTree own = LoadLocalVersions(ctx, i);
  std::optional<TCaseIndex> ownIndex;
  if (!own.empty()) ownIndex.emplace(own);
  std::vector<size_t> todo;
  for (size_t k = 0; k < t.size(); ++k) {
    TEntry& e = t[k];
    const TEntry* known = nullptr;
    size_t at = ownIndex ? ownIndex->Find(e.Path) : TCaseIndex::NONE;
    if (at != TCaseIndex::NONE) known = &own[at];
    else if ((at = index.Find(e.Path)) != TCaseIndex::NONE) known = &base[at];
    if (known != nullptr && known->Size == e.Size && known->MTime == e.MTime &&
        (hashed == nullptr || !hashed->count(LowerKey(e.Path)))) {
      e.Id = known->Id;
      continue;
    }
    todo.push_back(k);
  }
  HashAll(root, ctx.Key.IdKey, t, todo);
  std::vector<TEntry> carried = Carried(root, base, t, odd);
  if (!carried.empty()) {
    for (TEntry& e : carried) t.push_back(std::move(e));
    SortTree(t);
  }
  return t;
}
