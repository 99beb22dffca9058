// Pull of one space: check the hub's tree, plan by the decision table or the atomic rules,
// fetch what the plan needs, check that nothing changed since the scan, then apply.
#include "nvo_pull.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "nvo_base.h"
#include "nvo_hub.h"
#include "nvo_merge.h"
#include "nvo_pull_keep.h"
#include "nvo_pull_record.h"
#include "nvo_sync_agreed.h"
#include "nvo_sync_transfer.h"
#include "os/os_file.h"
#include "os/os_install.h"
#include "std_utf8.h"

namespace {

constexpr std::string_view TMP_SUFFIX = ".navo-tmp";

// A version that loses a conflict: the local file or the remote entry.
struct TKeep {
  TEntry Entry;
  bool Remote = false;
};

// The plan and, beside each operation, the local file it works on as the scan saw it (none
// where the scan saw no file), so that a file changed since can be told before it is touched;
// and the versions that lose a conflict, to be kept before anything is overwritten.
struct TPlan {
  TOps Ops;
  std::vector<std::optional<TEntry>> Locals;
  std::vector<TKeep> Keeps;
  size_t N = 0;

  void Presize(size_t n) {
    Ops.resize(n);
    Locals.resize(n);
  }
  void Add(TOpKind kind, const std::string& path, const TEntry& remote, const std::string& baseId,
           int64_t localMTime, const TEntry* local) {
    if (local != nullptr) Locals.at(N) = *local;
    AddOp(Ops, N, kind, path, remote, baseId, localMTime);
  }
  // Drops the unused places and puts the deletes first, each kind in its order: a file
  // that replaces a folder of its name (or a folder that replaces a file) finds the name
  // free, where the other order would fail the same way on every pull.
  void Finish() {
    Ops.resize(N);
    Locals.resize(N);
    std::vector<size_t> order(N);
    for (size_t k = 0; k < N; ++k) order[k] = k;
    std::stable_partition(order.begin(), order.end(), [&](size_t k) { return Ops[k].Kind == OpDelete; });
    TOps ops;
    std::vector<std::optional<TEntry>> locals;
    for (size_t k : order) {
      ops.push_back(std::move(Ops[k]));
      locals.push_back(std::move(Locals[k]));
    }
    Ops = std::move(ops);
    Locals = std::move(locals);
  }
};

void Conflict(TJson& conflicts, const std::string& path, const std::string& resolution) {
  TJson c = TJson::ordered_object();
  c.set_item("path", path);
  c.set_item("resolution", resolution);
  conflicts.push_back(c);
}

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && LowerKey(s.substr(s.size() - suffix.size())) == suffix;
}

// The hub's tree is outside input: each path must name one file a Windows copy can hold,
// once, and never also a folder of another path. ParseTree has refused paths that leave
// the root, drive names and control characters already.
void CheckRemoteTree(const TTree& remote) {
  std::unordered_map<std::string, const TEntry*> files;
  for (const TEntry& e : remote) {
    if (EndsWithNoCase(e.Path, TMP_SUFFIX))
      throw ENavo("the hub's tree names " + utf8_valid(e.Path) + ", a name navo keeps for its own files");
    auto [it, fresh] = files.emplace(LowerKey(e.Path), &e);
    if (!fresh)
      throw ENavo("the hub's tree names one file twice: " + utf8_valid(it->second->Path) + " and " +
                  utf8_valid(e.Path));
  }
  for (const TEntry& e : remote)
    for (size_t slash = e.Path.find('/'); slash != std::string::npos; slash = e.Path.find('/', slash + 1))
      if (auto it = files.find(LowerKey(std::string_view(e.Path).substr(0, slash))); it != files.end())
        throw ENavo("the hub's tree names " + utf8_valid(it->second->Path) + " both as a file and as a folder");
}

bool AllFit(const TTree& t, const TPathFit& fit) {
  return std::all_of(t.begin(), t.end(), [&](const TEntry& e) { return fit.Fits(e.Path); });
}

// The entries of T this system can hold; with a space NAME, each other one is logged.
TTree Fitting(const TTree& t, const TPathFit& fit, const std::string& name) {
  TTree out;
  out.reserve(t.size());
  for (const TEntry& e : t) {
    if (fit.Fits(e.Path)) out.push_back(e);
    else if (!name.empty()) LogLine("pull " + name + " skips " + utf8_valid(e.Path) + ": the name is too long for this system");
  }
  return out;
}

// The decision table of a non-atomic space, each lowered path once, in the order of the
// lowered paths.
void PlanFiles(const TSpaceConfig& sp, const TTree& base, const TTree& local, const TTree& remote,
               TPlan& plan, TJson& conflicts) {
  const TTreeIndex bi = IndexOf(base), li = IndexOf(local), ri = IndexOf(remote);
  std::vector<std::string> keys;
  keys.reserve(bi.size() + li.size() + ri.size());
  for (const TTreeIndex* index : {&bi, &li, &ri})
    for (const auto& [key, at] : *index) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  plan.Presize(keys.size());
  for (const std::string& key : keys) {
    const TEntry* b = Find(base, bi, key);
    const TEntry* l = Find(local, li, key);
    const TEntry* r = Find(remote, ri, key);
    if (l == nullptr && r == nullptr) continue;
    if (l != nullptr && r != nullptr && l->Id == r->Id) {
      // A spelling that differs only in case: the remote one, unless it is the base's and
      // so the local one is the newer choice (the push sends it). Keeping both would have
      // each copy commit its own spelling for ever.
      if (l->Path != r->Path && (b == nullptr || b->Path != r->Path)) {
        plan.Add(OpRename, r->Path, *r, "", 0, l);
        continue;
      }
      if (l->MTime != r->MTime && b != nullptr && b->Id == l->Id && b->MTime == l->MTime)
        plan.Add(OpTouch, r->Path, *r, "", 0, l);
      continue;
    }
    const bool localSame = (l == nullptr && b == nullptr) || (l != nullptr && b != nullptr && l->Id == b->Id);
    if (localSame && r != nullptr) {
      plan.Add(OpWrite, r->Path, *r, "", 0, l);
      continue;
    }
    if (localSame) {
      plan.Add(OpDelete, l->Path, TEntry(), "", 0, l);
      continue;
    }
    const bool remoteSame = (r == nullptr && b == nullptr) || (r != nullptr && b != nullptr && r->Id == b->Id);
    if (remoteSame) continue;
    if (l == nullptr) {
      plan.Add(OpWrite, r->Path, *r, "", 0, nullptr);
      Conflict(conflicts, r->Path, "remote (deleted here, changed there)");
    } else if (r == nullptr) {
      Conflict(conflicts, l->Path, "local (changed here, deleted there)");
    } else if (MatchesAny(sp.JsonFiles, l->Path) || MatchesAny(sp.LineFiles, l->Path)) {
      plan.Add(OpMerge, l->Path, *r, b != nullptr ? b->Id : "", l->MTime, l);
    } else if (r->MTime > l->MTime) {
      plan.Keeps.push_back({*l, false});
      plan.Add(OpWrite, r->Path, *r, "", 0, l);
      Conflict(conflicts, r->Path, "remote (newer)");
    } else {
      plan.Keeps.push_back({*r, true});
      Conflict(conflicts, l->Path, "local (newer)");
    }
  }
  plan.Finish();
}

// The local entries that are new or changed since the base.
std::vector<const TEntry*> ChangedSince(const TTree& side, const TTree& base) {
  const TTreeIndex bi = IndexOf(base);
  std::vector<const TEntry*> out;
  for (const TEntry& e : side) {
    const TEntry* b = Find(base, bi, LowerKey(e.Path));
    if (b == nullptr || b->Id != e.Id) out.push_back(&e);
  }
  return out;
}

// The atomic rules: the newer side takes the whole space. The files the losing side
// changed since the base are kept, whichever side loses.
void PlanAtomic(const TTree& base, const TTree& local, const TTree& remote, bool localChanged, bool remoteChanged,
                TPlan& plan, TJson& conflicts) {
  std::string side = remoteChanged ? "remote" : "";
  if (localChanged && remoteChanged) {
    side = MaxChangedMTime(local, base) > MaxChangedMTime(remote, base) ? "local" : "remote";
    Conflict(conflicts, "*", side);
    const bool remoteLoses = side == "local";
    for (const TEntry* e : ChangedSince(remoteLoses ? remote : local, base)) plan.Keeps.push_back({*e, remoteLoses});
  }
  if (side != "remote") return;
  const TTreeIndex li = IndexOf(local), ri = IndexOf(remote);
  plan.Presize(remote.size() + local.size());
  for (const TEntry& r : remote) {
    const TEntry* l = Find(local, li, LowerKey(r.Path));
    if (l != nullptr && l->Id == r.Id) {
      if (l->Path != r.Path) plan.Add(OpRename, r.Path, r, "", 0, l);
      else if (l->MTime != r.MTime) plan.Add(OpTouch, r.Path, r, "", 0, l);
    } else {
      plan.Add(OpWrite, r.Path, r, "", 0, l);
    }
  }
  for (const TEntry& l : local)
    if (!ri.count(LowerKey(l.Path))) plan.Add(OpDelete, l.Path, TEntry(), "", 0, &l);
  plan.Finish();
}

// What stood in the plan's way where the scan read no file.
struct TInTheWay {
  TJson Skipped = TJson::ordered_array();  // paths left unwritten
  std::unordered_map<std::string, std::string> Spellings;  // lowered path: the local spelling the base keeps
};

// Takes out of the plan each operation on an entry that is not a regular file (a link, a
// FIFO): the entry is left alone, and the base keeps the remote entry, which the scan carries
// over while the entry is there, so that no push takes the path for deleted. A name that
// differs from the local file's only in case, where the plan would give the file the remote
// spelling, is a case twin the scan left out: holding the remote version, it is what a pull
// cut off between writing it and deleting the old spelling left, and only that delete is left
// to do; else it is the user's and is left alone, the remote version going to the local
// spelling, which the base keeps. Each is logged.
TInTheWay SettleInTheWay(const std::string& root, std::string_view idKey, const std::string& name, TPlan& plan) {
  TInTheWay out;
  auto odd = [](const os::FileInfo& f) { return f.exists && !f.is_regular && !f.is_dir; };
  std::vector<size_t> keep;
  for (size_t k = 0; k < plan.Ops.size(); ++k) {
    TOp& op = plan.Ops[k];
    const std::optional<TEntry>& l = plan.Locals[k];
    const std::string path = JoinPath(root, op.Path);
    os::FileInfo at, old;
    os::StatNoFollow(OsText(path), at);
    const bool twin = l && l->Path != op.Path;
    if (twin) os::StatNoFollow(OsText(JoinPath(root, l->Path)), old);
    if (odd(at) || odd(old)) {
      LogLine("pull " + name + " skips " + utf8_valid(odd(at) ? op.Path : l->Path) + ": not a regular file");
      out.Skipped.push_back(op.Path);
      continue;
    }
    keep.push_back(k);
    if (!twin || !at.is_regular || (op.Kind != OpWrite && op.Kind != OpRename)) continue;
    if (at.size == op.Remote.Size && HmacFile(idKey, path) == op.Remote.Id) {
      op = TOp{OpDelete, l->Path, TEntry(), "", 0};
      continue;
    }
    LogLine("pull " + name + " leaves " + utf8_valid(op.Path) + " alone: two names differ only in case");
    out.Spellings[LowerKey(op.Path)] = l->Path;
    if (op.Kind == OpRename) keep.pop_back();
    else op.Path = l->Path;
  }
  if (keep.size() == plan.Ops.size()) return out;
  TOps ops;
  std::vector<std::optional<TEntry>> locals;
  for (size_t k : keep) {
    ops.push_back(std::move(plan.Ops[k]));
    locals.push_back(std::move(plan.Locals[k]));
  }
  plan.Ops = std::move(ops);
  plan.Locals = std::move(locals);
  return out;
}

// A pull cut off inside a change of spelling (the new name written, the old one not yet
// removed) leaves two names the scan would tell apart for ever, since it hides one of them.
// Where a name of the paths CUT may have written (WRITTEN, its MaybeWritten) holds exactly
// what that pull wrote, its other spellings are what the pull was replacing: each goes, kept
// first unless it holds the planned base's version (which the hub has). A name holding
// anything else is the user's, and stays.
void FinishCutRespellings(const TSyncContext& ctx, const TSpaceConfig& sp, const std::string& name,
                          const std::string& root, const TPullRecord& cut,
                          const std::unordered_set<std::string>& written) {
  const TTreeIndex from = IndexOf(cut.From);
  std::unordered_map<std::string, std::vector<os::DirEntry>> listed;
  std::vector<std::string> gone;
  std::optional<TKeeper> keeper;
  for (const TEntry& to : cut.To) {
    const std::string key = LowerKey(to.Path);
    if (!written.count(key)) continue;
    const std::string dir = ParentDir(to.Path);
    const std::string leaf = to.Path.substr(dir.empty() ? 0 : dir.size() + 1);
    auto [at, fresh] = listed.try_emplace(dir);
    if (fresh) os::ListDir(OsText(dir.empty() ? root : JoinPath(root, dir)), at->second);
    std::vector<std::string> others;
    for (const os::DirEntry& d : at->second)
      if (d.kind == os::DirEntry::REGULAR && d.name != leaf && LowerKey(d.name) == LowerKey(leaf))
        others.push_back(dir.empty() ? d.name : dir + "/" + d.name);
    if (others.empty()) continue;
    os::FileInfo now;
    if (!os::StatNoFollow(OsText(JoinPath(root, to.Path)), now) || !now.is_regular || now.size != to.Size ||
        HmacFile(ctx.Key.IdKey, JoinPath(root, to.Path)) != to.Id)
      continue;
    const TEntry* planned = Find(cut.From, from, key);
    for (const std::string& rel : others) {
      os::FileInfo info;
      if (!os::StatNoFollow(OsText(JoinPath(root, rel)), info) || !info.is_regular) continue;
      const TEntry old{rel, info.size, info.mtime_ms, HmacFile(ctx.Key.IdKey, JoinPath(root, rel))};
      if (planned == nullptr || planned->Id != old.Id) {
        if (!keeper) keeper.emplace(ctx, sp, name, root);
        keeper->Local(old);
      }
      gone.push_back(rel);
    }
  }
  if (keeper) keeper->Flush();
  for (const std::string& rel : gone) {
    if (!os::RemoveFile(OsText(JoinPath(root, rel))))
      throw ENavo(LastError("pull " + name + ": remove " + JoinPath(root, rel)));
    LogLine("pull " + name + " removes " + utf8_valid(rel) + ": a cut-off pull had replaced it");
  }
}

// REMOTE as the base to save, each path of SPELLINGS in the local spelling given: the next
// scan then reads the file this pull wrote, not the twin it left alone.
TTree Respelled(const TTree& remote, const std::unordered_map<std::string, std::string>& spellings) {
  TTree out = remote;
  for (TEntry& e : out)
    if (auto it = spellings.find(LowerKey(e.Path)); it != spellings.end()) e.Path = it->second;
  SortTree(out);
  return out;
}

// Removes the pull's download folder however the pull ends.
class TTmpDir {
public:
  explicit TTmpDir(std::string dir) : FDir(std::move(dir)) { RemoveDirTree(FDir); }
  ~TTmpDir() { RemoveDirTree(FDir); }
  TTmpDir(const TTmpDir&) = delete;
  TTmpDir& operator=(const TTmpDir&) = delete;

private:
  std::string FDir;
};

// Carries out one plan against the space folder.
class TApplier {
public:
  TApplier(const TSpaceConfig& sp, const std::string& root, const std::string& tmpDir, const TBlobFiles& blobs,
           const TBlobFiles& baseBlobs, const TPlan& plan, TJson& conflicts, TKeeper& keeper, bool takeCache)
      : FSp(sp), FRoot(root), FTmpDir(tmpDir), FBlobs(blobs), FBaseBlobs(baseBlobs), FPlan(plan),
        FConflicts(conflicts), FKeeper(keeper), FPaths(TJson::ordered_array()), FTakeCache(takeCache),
        FNewFileMode(SpaceFileMode()), FNewDirMode(SpaceDirMode()), FNameMax(TPathFit(root).NameMax()) {
    for (const TOp& op : plan.Ops) {
      if (op.Kind == OpWrite || op.Kind == OpMerge) FUsesLeft[op.Remote.Id] += 1;
      if (op.Kind == OpMerge && !op.BaseId.empty()) FUsesLeft[op.BaseId] += 1;
    }
  }

  // Everything that can be known before the first change: no target lies behind a link
  // and no local file changed since the scan.
  void Check() const {
    for (size_t k = 0; k < FPlan.Ops.size(); ++k) {
      for (const std::string& path : TargetsOf(k)) {
        // A file where a folder is needed may be one the plan deletes first; a link (to a
        // folder, or to nothing) never is.
        std::string bad;
        if (!os::PlainParents(OsText(path), bad) && (bad.empty() || StatPath(bad).IsDir || !StatPath(bad).Exists))
          throw ENavo("cannot change " + path + ": " + bad +
                      " is a symbolic link or not a folder (nothing was changed)");
      }
      CheckUnchanged(k);
    }
  }

  // The losing versions first: nothing is overwritten before they are kept, and durable.
  void Keep() {
    try {
      for (const TKeep& k : FPlan.Keeps) {
        if (k.Remote) FKeeper.Remote(k.Entry, FBlobs.at(k.Entry.Id));
        else FKeeper.Local(k.Entry);
      }
      FKeeper.Flush();
    } catch (const ENavo& err) {
      throw ENavo(std::string(err.what()) + "; nothing was overwritten");
    }
  }

  // JOURNAL, when given, learns of each operation done.
  void Apply(TPullJournal* journal) {
    for (size_t k = 0; k < FPlan.Ops.size(); ++k) {
      const TOp& op = FPlan.Ops[k];
      CheckUnchanged(k);
      if (op.Kind != OpTouch) FPaths.push_back(op.Path);
      switch (op.Kind) {
        case OpWrite: Write(k); break;
        case OpDelete: Delete(JoinPath(FRoot, op.Path)); ++Deleted; break;
        case OpMerge: Merge(k); break;
        case OpTouch: SetMTime(LocalTarget(k), op.Remote.MTime); ++Touched; break;
        case OpRename: Rename(k); break;
      }
      if (journal != nullptr) journal->Done(op.Path);
    }
  }

  // Every file written is on the disk before the base says so.
  void Sync() const {
    if (Written > 0 && !os::SyncFileSystem(OsText(FRoot))) throw ENavo(LastError("flush " + FRoot));
  }

  const TJson& Paths() const { return FPaths; }
  int64_t Written = 0, Deleted = 0, Merged = 0, Touched = 0;

private:
  // What the pull has changed when it stops before operation K.
  std::string StoppedAt(size_t k) const {
    if (k == 0) return "nothing was overwritten";
    const size_t after = FPlan.Ops.size() - k - 1;
    return "the pull stopped after applying " + std::to_string(k) + " of its " + std::to_string(FPlan.Ops.size()) +
           " operations: " + utf8_valid(FPlan.Ops[k].Path) +
           (after == 0 ? " was" : " and the " + std::to_string(after) + " after it were") + " not changed";
  }

  // The file an operation changes where the scan saw it: the local spelling when there is one.
  std::string LocalTarget(size_t k) const {
    const std::optional<TEntry>& l = FPlan.Locals[k];
    return JoinPath(FRoot, l ? l->Path : FPlan.Ops[k].Path);
  }

  std::vector<std::string> TargetsOf(size_t k) const {
    std::vector<std::string> out{JoinPath(FRoot, FPlan.Ops[k].Path)};
    if (LocalTarget(k) != out[0]) out.push_back(LocalTarget(k));
    return out;
  }

  // A file edited (or created) after the scan is the user's newer work: the pull stops
  // before touching it, and the next pull plans afresh. A file to delete may be gone already.
  void CheckUnchanged(size_t k) const {
    const std::optional<TEntry>& l = FPlan.Locals[k];
    for (const std::string& path : TargetsOf(k)) {
      const TFileStat s = StatPath(path);
      const bool seen = l && JoinPath(FRoot, l->Path) == path;
      const bool gone = !s.Exists && FPlan.Ops[k].Kind == OpDelete;
      if (seen ? !gone && (!s.Exists || s.IsDir || s.Size != l->Size || s.MTime != l->MTime) : s.Exists && !s.IsDir)
        throw ENavo(path + " changed during the pull; sync again");
    }
  }

  // The permissions a written file gets: those of the local file it replaces (under either
  // spelling), so that a private file stays private; a new file's follow the umask, as for
  // a file the user made. Blobs are private until then.
  unsigned ModeOf(size_t k) const {
    os::FileInfo info;
    if (FPlan.Locals[k] && os::StatFile(OsText(LocalTarget(k)), info) && info.is_regular) return info.mode;
    return FNewFileMode;
  }

  void Write(size_t k) {
    const TOp& op = FPlan.Ops[k];
    const std::string target = JoinPath(FRoot, op.Path);
    ForceDirs(ParentDir(target), FNewDirMode);
    // A name too long to take the suffix gets a temporary file named by the content.
    const size_t nameSize = op.Path.size() - (op.Path.rfind('/') + 1);
    const std::string tmp = nameSize + TMP_SUFFIX.size() <= FNameMax
                                ? target + std::string(TMP_SUFFIX)
                                : JoinPath(ParentDir(target), op.Remote.Id + std::string(TMP_SUFFIX));
    // The pull's own download of a content no later write needs is moved rather than copied
    // (a copy remains the way across file systems). So is a blob of a live cache that only
    // this pull still needs, unless a merge reads it as a base: a file moved in place needs
    // no blob again when a failed pull is tried anew, since it already matches the remote.
    const std::string& blob = FBlobs.at(op.Remote.Id);
    const bool last = --FUsesLeft[op.Remote.Id] == 0;
    const bool own = blob == JoinPath(FTmpDir, op.Remote.Id) || (FTakeCache && FBaseBlobs.count(op.Remote.Id) == 0);
    const bool moved = last && own && os::Rename(blob, OsText(tmp), true);
    // Made durable all at once before the base moves (Sync).
    if (!moved && !CopyU(blob, tmp)) {
      const std::string err = LastError("write " + target);
      DeleteFileU(tmp);
      throw ENavo(err);
    }
    // The time travels with the rename: a pull cut off between the two never leaves the remote
    // content under a time of its own, which the next push would send as a new version.
    try {
      if (!os::ChangeMode(OsText(tmp), ModeOf(k))) throw ENavo(LastError("write " + target));
      SetMTime(tmp, op.Remote.MTime);
    } catch (...) {
      DeleteFileU(tmp);
      throw;
    }
    if (!os::Rename(OsText(tmp), OsText(target), true)) {
      const std::string err = LastError("write " + target);
      DeleteFileU(tmp);
      throw ENavo(err);
    }
    // The remote spelling replaces a local one that differs only in case.
    const std::string old = LocalTarget(k);
    if (old != target) Delete(old);
    ++Written;
  }

  // The local file takes the remote spelling and time; its content is the remote one's.
  void Rename(size_t k) {
    const TOp& op = FPlan.Ops[k];
    const std::string from = LocalTarget(k), target = JoinPath(FRoot, op.Path);
    ForceDirs(ParentDir(target), FNewDirMode);
    // The time first: a rename cut off after it leaves the old spelling, which the next pull
    // renames again, never the remote spelling under a time of its own.
    SetMTime(from, op.Remote.MTime);
    if (!os::Rename(OsText(from), OsText(target), false)) throw ENavo(LastError("write " + target));
    PruneEmptyDirs(ParentDir(from), FRoot);
    ++Written;
  }

  void Delete(const std::string& target) {
    if (!DeleteFileU(target) && FileExistsU(target)) throw ENavo(LastError("delete " + target));
    PruneEmptyDirs(ParentDir(target), FRoot);
  }

  void Merge(size_t k) {
    const TOp& op = FPlan.Ops[k];
    const std::string target = JoinPath(FRoot, op.Path);
    const std::string remote = ReadBytes(FBlobs.at(op.Remote.Id));
    --FUsesLeft[op.Remote.Id];
    if (!op.BaseId.empty()) --FUsesLeft[op.BaseId];
    // Merged text is written into the space and pushed: it never takes in what a link swapped
    // in since the scan points to.
    const std::string local = ReadScanned(FRoot, FPlan.Locals.at(k).value());
    auto b = op.BaseId.empty() ? FBaseBlobs.end() : FBaseBlobs.find(op.BaseId);
    const bool hasBase = b != FBaseBlobs.end();
    const std::string base = hasBase ? ReadBytes(b->second) : std::string();
    std::string result;
    if (MatchesAny(FSp.JsonFiles, op.Path)) {
      if (MergeJsonText(base, hasBase, local, remote, op.LocalMTime >= op.Remote.MTime, result)) {
        Conflict(FConflicts, op.Path, "merged (json)");
      } else {
        const bool remoteWins = op.Remote.MTime > op.LocalMTime;
        result = remoteWins ? remote : local;
        // Known only now: kept before this merge's own write, after the operations before it.
        try {
          if (remoteWins) FKeeper.Text(*FPlan.Locals.at(k), local, "local");
          else FKeeper.Text(op.Remote, remote, "remote");
          FKeeper.Flush();
        } catch (const ENavo& err) {
          throw ENavo(std::string(err.what()) + "; " + StoppedAt(k));
        }
        Conflict(FConflicts, op.Path, "not JSON, newer kept");
      }
    } else {
      result = MergeLinesText(base, local, remote, FSp.LinesSort);
      Conflict(FConflicts, op.Path, "merged (lines)");
    }
    WriteAtomic(target, result);
    ++Merged;
  }

  const TSpaceConfig& FSp;
  const std::string& FRoot;
  const std::string& FTmpDir;
  const TBlobFiles& FBlobs;
  const TBlobFiles& FBaseBlobs;
  const TPlan& FPlan;
  TJson& FConflicts;
  TKeeper& FKeeper;
  TJson FPaths;
  // Reads to come per content id: by writes and merges, and by merges as their base.
  std::unordered_map<std::string, int32_t> FUsesLeft;
  bool FTakeCache;
  const unsigned FNewFileMode, FNewDirMode;
  size_t FNameMax;  // of the space root's file system
};

}  // namespace

void AddOp(TOps& ops, size_t& n, TOpKind kind, const std::string& path, const TEntry& remote,
           const std::string& baseId, int64_t localMTime) {
  ops.at(n) = TOp{kind, path, remote, baseId, localMTime};
  ++n;
}

TJson NewReport(const TSyncContext& ctx, int32_t i, const std::string& action) {
  TJson r = TJson::ordered_object();
  r.set_item("space", ctx.Cfg.SpaceFullName(i));
  r.set_item("action", action);
  return r;
}

int64_t MaxChangedMTime(const TTree& side, const TTree& base) {
  int64_t best = 0;
  for (const TEntry* e : ChangedSince(side, base)) best = std::max(best, e->MTime);
  return best;
}

// Without its base and revision, every local file of the space counts as the copy's own:
// no pull takes it away, and the next push sends it again.
void ForgetOlderRevision(const TSyncContext& ctx, int32_t i, const TJson& head, TState& st) {
  const std::string& space = ctx.Cfg.Spaces.at(static_cast<size_t>(i)).Name;
  const std::string name = ctx.Cfg.SpaceFullName(i);
  if (head.is_null())
    LogLine("space " + name + " is gone from the hub; this copy will push it again");
  else if (JInt(head, "rev") == st.RevOf(space))
    LogLine("space " + name + ": the hub's rev " + std::to_string(JInt(head, "rev")) +
            " holds another tree than the one this copy agreed with; this copy keeps its files and will push them "
            "again");
  else
    LogLine("space " + name + ": the hub's head is rev " + std::to_string(JInt(head, "rev")) +
            ", older than this copy's rev " + std::to_string(st.RevOf(space)) +
            "; this copy keeps its files and will push them again");
  ForgetAgreed(ctx, i);
  DeleteFileU(TreeFile(ctx, i));
  DropLocalVersions(ctx, i);
  st.SetRev(space, 0);
  SaveState(ctx.Cfg.Dir, st);
  // A cut-off pull's record speaks of revisions this copy no longer claims.
  DropPullRecord(ctx, i);
}

void PullSpace(const TSyncContext& ctx, int32_t i, const TJson& head, TState& st, TJson& res, bool fetchOnly) {
  const TSpaceConfig& sp = ctx.Cfg.Spaces.at(static_cast<size_t>(i));
  const std::string name = ctx.Cfg.SpaceFullName(i);
  int64_t baseRev = st.RevOf(sp.Name);
  if (fetchOnly && (sp.Atomic || ctx.Cache.empty()))
    throw ENavo("fetch-only pull: a live space and a cache folder are needed");

  if (head.is_null()) {
    if (!fetchOnly) {
      if (baseRev > 0) ForgetOlderRevision(ctx, i, head, st);
      res.set_item("rev", 0);
    }
    res.set_item("status", "empty");
    return;
  }

  const int64_t headRev = JInt(head, "rev");
  const std::string treeId = JStr(head, "tree");
  res.set_item("rev", headRev);
  if (headRev == baseRev && AgreedHead(ctx, i, baseRev, headRev, treeId)) {
    res.set_item("status", "current");
    return;
  }
  // An older head, or this copy's revision number with another tree (a hub that lost
  // revisions gave the number again), is another history. Taken against the base, it would
  // undo every later change of the space, and the versions only the lost revisions held
  // would look unchanged here and give way. Against no base nothing is deleted, and a local
  // file gives way only to a newer version or a merge, its own version kept.
  if (!fetchOnly && baseRev > 0 && headRev <= baseRev) {
    ForgetOlderRevision(ctx, i, head, st);
    baseRev = 0;
  }

  if (!IsHex(treeId, 64)) throw ENavo("hub head has no tree");

  TTree base = LoadBase(ctx, i);
  const std::string root = RootOf(ctx, i);
  const std::string tmpDir = fetchOnly ? ctx.Cache : JoinPath(ForceSyncDir(ctx), "tmp");
  std::optional<TTmpDir> scratch;
  if (!fetchOnly) scratch.emplace(tmpDir);

  // "bytes" counts the contents fetched for the plan, not the tree.
  int64_t bytes = 0, got = 0;
  TTree remote;
  {
    const TBlobFiles treeFile = FetchBlobs(ctx, {treeId}, {{treeId, MAXTREEBYTES}}, tmpDir, false, got);
    remote = OfSpace(sp, ParseTree(ReadBytes(treeFile.at(treeId))));
  }
  CheckRemoteTree(remote);
  // What a pull cut off since the last base was saved had done counts as agreed, not as
  // changes made here.
  TPullRecord cut;
  const bool wasCut = LoadPullRecord(ctx, i, baseRev, treeId, remote, tmpDir, !fetchOnly, cut);
  const std::unordered_set<std::string> maybeWritten = wasCut ? MaybeWritten(cut) : std::unordered_set<std::string>();
  if (wasCut && !fetchOnly) {
    os::GuardFolder(OsText(root));
    FinishCutRespellings(ctx, sp, name, root, cut, maybeWritten);
  }
  TTree local = Scan(ctx, i, base, wasCut ? &maybeWritten : nullptr);
  if (wasCut) base = AgreedBase(cut, base, local);

  // Files this system cannot hold are left as they are: the base keeps them, and the scan
  // carries them over, so that no copy takes their absence here for a deletion.
  const TPathFit fit(root);
  const bool unfit = !AllFit(base, fit) || !AllFit(remote, fit);
  const TTree fitBase = unfit ? Fitting(base, fit, "") : TTree();
  const TTree fitRemote = unfit ? Fitting(remote, fit, name) : TTree();
  if (unfit) local = Fitting(local, fit, "");
  const TTree& planBase = unfit ? fitBase : base;
  const TTree& planRemote = unfit ? fitRemote : remote;
  const bool localChanged = !TreesEqual(local, planBase);
  const bool remoteChanged = !TreesEqual(planRemote, planBase);

  TPlan plan;
  TJson conflicts = TJson::ordered_array();
  if (sp.Atomic)
    PlanAtomic(planBase, local, planRemote, localChanged, remoteChanged, plan, conflicts);
  else
    PlanFiles(sp, planBase, local, planRemote, plan, conflicts);
  // Before anything is fetched: a fetch-only pull leaves that to the pull that applies.
  TInTheWay inTheWay;
  if (!fetchOnly) inTheWay = SettleInTheWay(root, ctx.Key.IdKey, name, plan);

  // Each blob once, however many files share it.
  TStringArray ids, baseIds;
  std::unordered_set<std::string> seen;
  for (const TOp& op : plan.Ops) {
    if ((op.Kind == OpWrite || op.Kind == OpMerge) && seen.insert(op.Remote.Id).second) ids.push_back(op.Remote.Id);
    if (op.Kind == OpMerge && !op.BaseId.empty()) baseIds.push_back(op.BaseId);
  }
  // Remote versions that lose a conflict are kept as well.
  for (const TKeep& k : plan.Keeps)
    if (k.Remote && seen.insert(k.Entry.Id).second) ids.push_back(k.Entry.Id);

  if (fetchOnly) {
    // The live mode merges later against the base: those versions are fetched now as well.
    const TTreeIndex bi = IndexOf(planBase);
    for (const TEntry& r : planRemote) {
      const TEntry* b = Find(planBase, bi, LowerKey(r.Path));
      if (b != nullptr && b->Id != r.Id && (MatchesAny(sp.JsonFiles, r.Path) || MatchesAny(sp.LineFiles, r.Path)))
        baseIds.push_back(b->Id);
    }
  }
  // No blob is taken larger than its tree says its file is.
  TBlobSizes sizes;
  AddBlobSizes(sizes, remote, ids);
  AddBlobSizes(sizes, base, baseIds);

  if (fetchOnly) {
    FetchBlobs(ctx, ids, sizes, tmpDir, false, got);
    bytes += got;
    FetchBlobs(ctx, baseIds, sizes, tmpDir, true, got);
    bytes += got;
    res.set_item("status", "fetched");
    res.set_item("ops", static_cast<int64_t>(plan.Ops.size()));
    res.set_item("bytes", bytes);
    return;
  }

  const TBlobFiles blobs = FetchBlobs(ctx, ids, sizes, tmpDir, false, got);
  bytes += got;
  // A base that is also a content to write came with the contents: each blob is asked once.
  TStringArray baseOnly;
  for (const std::string& id : baseIds)
    if (!seen.count(id)) baseOnly.push_back(id);
  TBlobFiles baseBlobs = FetchBlobs(ctx, baseOnly, sizes, JoinPath(tmpDir, "base"), true, got);
  bytes += got;
  for (const std::string& id : baseIds)
    if (seen.count(id)) baseBlobs[id] = blobs.at(id);

  // Nothing below the space folder is changed through a link, whatever folder the command
  // guards.
  os::GuardFolder(OsText(root));
  TKeeper keeper(ctx, sp, name, root);
  TApplier apply(sp, root, tmpDir, blobs, baseBlobs, plan, conflicts, keeper, ctx.TakeCache && !ctx.Cache.empty());
  apply.Check();
  apply.Keep();
  // From the first change on, a pull cut off leaves the record of what it was applying. A
  // record found above stays in force until it is replaced or the base is saved.
  std::optional<TPullJournal> journal;
  if (!plan.Ops.empty() || wasCut) journal.emplace(ctx, i, baseRev, headRev, treeId, base, plan.Ops);
  apply.Apply(journal ? &*journal : nullptr);
  apply.Sync();

  scratch.reset();
  SaveLocalVersions(ctx, i, local, remote, plan.Ops);
  ForgetAgreed(ctx, i);
  SaveBase(ctx, i, inTheWay.Spellings.empty() ? remote : Respelled(remote, inTheWay.Spellings));
  SaveAgreed(ctx, i, headRev, treeId);
  st.SetRev(sp.Name, headRev);
  SaveState(ctx.Cfg.Dir, st);
  journal.reset();
  DropPullRecord(ctx, i);

  res.set_item("status", "pulled");
  res.set_item("conflicts", conflicts);
  res.set_item("paths", apply.Paths());
  if (inTheWay.Skipped.size() > 0) res.set_item("skipped", inTheWay.Skipped);
  res.set_item("written", apply.Written);
  res.set_item("deleted", apply.Deleted);
  res.set_item("merged", apply.Merged);
  res.set_item("touched", apply.Touched);
  res.set_item("bytes", bytes);
  char line[192];
  std::snprintf(line, sizeof line, " rev %lld: %lld written, %lld deleted, %lld merged, %lld conflicts",
                static_cast<long long>(headRev), static_cast<long long>(apply.Written),
                static_cast<long long>(apply.Deleted), static_cast<long long>(apply.Merged),
                static_cast<long long>(conflicts.size()));
  LogLine("pull " + name + line);
}
