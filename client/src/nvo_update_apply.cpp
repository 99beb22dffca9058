// Applying a staged release: the all-or-nothing swap, its rollback, dropped files and the trash.
#include <unordered_set>

#include "nvo_crypto.h"
#include "nvo_update.h"
#include "os/os_file.h"
#include "os/os_install.h"

namespace {

// A dropped file moved to the trash is a move with a Saved and no Staged.
struct TMove {
  std::string Target;  // in the install folder
  std::string Saved;   // where the previous file went; empty when none was moved
  std::string Staged;  // where the new file came from; empty until it was moved in
};

// A record file of the state folder, copied aside before the swap so a failure can put it back.
struct TKeptRecord {
  std::string Path;
  std::string Copy;
  bool Had = false;  // it existed (else putting back means removing a new one)
};

// Undoes the move log, newest first. False when some move back failed; the caller must
// then not claim that nothing changed.
bool Rollback(const std::vector<TMove>& log, const std::string& appdir) {
  bool whole = true;
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    if (!it->Staged.empty() && !MoveU(it->Target, it->Staged, true)) whole = false;
    if (!it->Saved.empty()) {
      // A dropped file's folder may have been pruned after it left.
      try {
        ForceDirs(ParentDir(it->Target));
      } catch (const ENavo&) {
      }
      if (!MoveU(it->Saved, it->Target, true)) whole = false;
    } else {
      // Folders made for a new file go again, so the folder is as it was.
      PruneEmptyDirs(ParentDir(it->Target), appdir);
    }
  }
  return whole;
}

// The permission bits a staged file gets: those of the file it replaces; for a new file,
// executable when it is a script or a program, so the configured exe can still be started.
unsigned ModeFor(const std::string& staged, const std::string& target) {
  os::FileInfo info;
  if (os::StatFile(target, info) && info.is_regular) return info.mode;
  std::string head;
  os::File f;
  if (f.OpenRead(staged)) {
    char buf[4];
    size_t got = 0;
    if (f.Read(buf, sizeof buf, got)) head.assign(buf, got);
  }
  bool exec = head.starts_with("#!") || head.starts_with("\x7f" "ELF");
  return exec ? 0755 : 0644;
}

// The failure text when the undo did not restore every file: the folder is partly changed,
// and the user must know where the old files wait.
std::string UndoFailed(const std::string& err, const std::string& trash) {
  return err + " (undoing the update failed too: the app folder is partly changed; the replaced files are in " + trash + ")";
}

[[noreturn]] void FailSwap(const std::vector<TMove>& log, const std::string& appdir, const std::string& trash,
                           const std::string& err) {
  if (Rollback(log, appdir)) {
    LogLine("apply failed: " + err);
    throw ENavo(err + " (nothing was changed)");
  }
  const std::string msg = UndoFailed(err, trash);
  LogLine("apply failed: " + msg);
  throw ENavo(msg);
}

}  // namespace

TApplyResult ApplyStaged(const TAppConfig& cfg, TState& st) {
  TApplyResult result;
  const std::string dir = UpdateDir(cfg.Dir);
  if (StagedSeq(cfg.Dir) == 0) return result;
  TManifest m = ParseManifest(ReadBytes(JoinPath(dir, "manifest.json")));
  std::string sig = ReadBytes(JoinPath(dir, "manifest.sig"));
  if (!EcVerify(cfg.PubKey, m.Text, sig) || m.App != cfg.App)
    throw ENavo("the staged release does not verify any more " + std::string(EMDASH) + " not installing it");
  if (st.InstalledSeq >= m.Seq) {
    RemoveStaging(cfg.Dir);
    return result;
  }
  CheckProtected(cfg, m);
  result.Seq = m.Seq;
  result.Version = m.Version;

  // Everything that can be known before a file moves is checked first.
  const std::string files = JoinPath(dir, "files");
  std::vector<const TManFile*> swap;
  for (const TManFile& f : m.Files) {
    const std::string staged = JoinPath(files, f.Path);
    TFileStat s = StatPath(staged);
    if (!s.Exists) continue;
    if (s.IsDir || s.Size != f.Size) throw ENavo("staged file is damaged: " + f.Path);
    // A folder cannot be moved aside like a file; moving it would take whatever it holds.
    if (DirExistsU(JoinPath(cfg.Dir, f.Path)))
      throw ENavo("cannot put " + f.Path + " in place: a folder of that name is in the way (nothing was changed)");
    // A link on the way would put the file, and move the one it replaces, somewhere else.
    std::string bad;
    if (!os::PlainParents(JoinPath(cfg.Dir, f.Path), bad))
      throw ENavo("cannot put " + f.Path + " in place: " + bad + " is a symbolic link or not a folder (nothing was changed)");
    swap.push_back(&f);
  }

  const std::string trash = JoinPath(JoinPath(NavoDir(cfg.Dir), "trash"), std::to_string(NowMs()));
  // The records are kept aside first: should writing the new ones fail once the folder is
  // switched (a full disk), the switch is undone and the old records must still be there.
  // The copies stand beside the trash folder of this apply, where no release file can go.
  const std::string installedPath = JoinPath(NavoDir(cfg.Dir), "installed.json");
  std::vector<TKeptRecord> kept;
  for (const char* name : {"installed.json", "installed.sig"}) {
    TKeptRecord k{JoinPath(NavoDir(cfg.Dir), name), trash + "." + name, false};
    k.Had = FileExistsU(k.Path);
    if (k.Had) {
      ForceDirs(ParentDir(trash));
      if (!CopyU(k.Path, k.Copy)) {
        const std::string err = LastError("cannot keep a copy of " + k.Path);
        LogLine("apply failed: " + err);
        throw ENavo(err + " (nothing was changed)");
      }
    }
    kept.push_back(k);
  }
  std::vector<TMove> log;
  std::string err;
  try {
    for (const TManFile* f : swap) {
      const std::string target = JoinPath(cfg.Dir, f->Path);
      const std::string staged = JoinPath(files, f->Path);
      ForceDirs(ParentDir(target));
      log.push_back(TMove{target, "", ""});
      os::SetFileMode(staged, ModeFor(staged, target));
      if (FileExistsU(target)) {
        const std::string saved = JoinPath(trash, f->Path);
        ForceDirs(ParentDir(saved));
        if (!MoveU(target, saved, false)) {
          err = LastError("in use, cannot replace " + f->Path);
          break;
        }
        log.back().Saved = saved;
      }
      if (!MoveU(staged, target, false)) {
        err = LastError("cannot put " + f->Path + " in place");
        break;
      }
      log.back().Staged = staged;
    }
  } catch (const ENavo& e) {
    if (!Rollback(log, cfg.Dir))
      throw ENavo(UndoFailed(e.what(), trash));
    throw;
  }
  if (!err.empty()) FailSwap(log, cfg.Dir, trash, err);
  result.Replaced = static_cast<int32_t>(log.size());

  std::string installed;
  if (TryReadBytes(installedPath, installed)) {
    TManifest old = ParseManifest(installed);
    std::unordered_set<std::string> keep;
    for (const TManFile& f : m.Files) keep.insert(LowerKey(f.Path));
    THashCache cache = LoadHashCache(cfg.Dir);
    for (const TManFile& f : old.Files) {
      if (keep.count(LowerKey(f.Path)) || Protected(cfg, f.Path)) continue;
      // Only a file nobody changed since it was installed goes; an edited one stays.
      if (LocalSha(cfg.Dir, f.Path, cache) != f.Sha) continue;
      const std::string target = JoinPath(cfg.Dir, f.Path);
      const std::string saved = JoinPath(trash, f.Path);
      try {
        ForceDirs(ParentDir(saved));
      } catch (const ENavo&) {
        continue;
      }
      if (!MoveU(target, saved, false)) continue;
      log.push_back(TMove{target, saved, ""});
      ++result.Removed;
      PruneEmptyDirs(ParentDir(target), cfg.Dir);
    }
  }

  // The folder and the records must agree after any failure: when a record cannot be
  // written, every move is undone and the old records are put back.
  const TState before = st;
  try {
    WriteInstalled(cfg.Dir, m.Text, sig);
    st.InstalledSeq = m.Seq;
    st.InstalledVersion = m.Version;
    SaveState(cfg.Dir, st);
  } catch (const ENavo& e) {
    st = before;
    bool back = true;
    for (const TKeptRecord& k : kept)
      back = (k.Had ? MoveU(k.Copy, k.Path, true) : DeleteFileU(k.Path) || !FileExistsU(k.Path)) && back;
    if (!back) {
      const std::string msg = UndoFailed(e.what(), trash);
      LogLine("apply failed: " + msg);
      throw ENavo(msg);
    }
    FailSwap(log, cfg.Dir, trash, e.what());
  }
  RemoveStaging(cfg.Dir);
  LogLine("applied " + cfg.App + " #" + std::to_string(m.Seq) + " " + m.Version + ": " +
          std::to_string(result.Replaced) + " replaced, " + std::to_string(result.Removed) + " removed");
  return result;
}

void WriteInstalled(const std::string& appdir, const std::string& text, const std::string& sig) {
  const std::string navo = NavoDir(appdir);
  // The signature first: a manifest beside another release's signature verifies as nothing.
  WriteAtomic(JoinPath(navo, "installed.sig"), sig);
  WriteAtomic(JoinPath(navo, "installed.json"), text);
}

TState LoadReleaseState(const TAppConfig& cfg) {
  TState st = LoadState(cfg.Dir);
  const std::string navo = NavoDir(cfg.Dir);
  std::string text, sig;
  if (!TryReadBytes(JoinPath(navo, "installed.json"), text) || !TryReadBytes(JoinPath(navo, "installed.sig"), sig) ||
      !EcVerify(cfg.PubKey, text, sig))
    return st;
  TManifest m;
  try {
    m = ParseManifest(text);
  } catch (const ENavo&) {
    return st;
  }
  if (m.App != cfg.App || m.Channel != cfg.Channel || m.Seq <= st.InstalledSeq) return st;
  LogLine("the state names release #" + std::to_string(st.InstalledSeq) + ", installed.json the signed #" +
          std::to_string(m.Seq) + ": #" + std::to_string(m.Seq) + " is taken as installed");
  st.InstalledSeq = m.Seq;
  st.InstalledVersion = m.Version;
  return st;
}

void CleanTrash(const std::string& appdir) {
  try {
    const std::string trash = JoinPath(NavoDir(appdir), "trash");
    if (DirExistsU(trash)) RemoveDirTree(trash);
  } catch (...) {
  }
}
