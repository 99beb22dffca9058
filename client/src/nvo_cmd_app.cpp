#include "nvo_cmd_app.h"

#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "nvo_base.h"
#include "nvo_cmd.h"
#include "nvo_cmd_release.h"
#include "nvo_live.h"
#include "nvo_push.h"
#include "nvo_state.h"
#include "nvo_sync.h"
#include "nvo_update.h"
#include "os/os_event.h"
#include "os/os_module.h"

namespace {

constexpr uint32_t START_LOCK_MS = 120000;
constexpr uint32_t EXIT_LOCK_MS = 300000;
// The shared deadline for the application's listed child programs once it has ended.
constexpr uint32_t CHILDREN_TAIL_MS = 60000;

std::string Message(const std::exception& e) { return utf8_valid(e.what()); }

// Sets the application's exit event when it exists; a missing or unusable event is no error.
void SetExitEvent(uint32_t pid) {
  os::NamedEvent ev;
  if (ev.Open("navo-exit-" + std::to_string(pid))) ev.Set();
}

// Closing members of the start document after "restart"; a failure stops the gathering and
// joins ERRORS, which keeps its place in OUT.
void StartClosing(TJson& out, TJson& errors) {
  try {
    out.set_item("key", HasKeyFile(AppDir));
    // A missing navo.toml was reported already; it is not read a second time.
    const bool updates = FileExistsU(JoinPath(AppDir, "navo.toml")) && UpdatesOn(LoadAppConfig(AppDir));
    out.set_item("updates", updates);
    const TState st = LoadState(AppDir);
    out.set_item("installed", st.InstalledSeq);
    out.set_item("version", utf8_valid(st.InstalledVersion));
    out.set_item("staged", StagedSeq(AppDir));
    out.set_item("client", LoadClientId(AppDir).Id);
  } catch (const std::exception& e) {
    ErrorList(errors, Message(e));
    out.set_item("errors", errors);
  }
}

}  // namespace

bool DoStart(uint32_t pid, TJson& out) {
  bool restart = false;
  TJson errors = TJson::ordered_array();
  TJson report = TJson::ordered_array();
  try {
    const TAppConfig cfg = LoadAppConfig(AppDir);
    if (!UpdatesOn(cfg)) {
      ErrorList(errors, NOUPDATES);
    } else if (AppRunning(cfg, pid)) {
      ErrorList(errors, cfg.Exe + " already runs from this folder: not touching its files");
    } else {
      TLockGuard lock(AppDir, TestShortenedMs("NAVO_TEST_START_LOCK_MS", START_LOCK_MS));
      CleanTrash(AppDir);
      TState st = LoadReleaseState(cfg);
      try {
        const TApplyResult a = ApplyStaged(cfg, st);
        if (a.Seq > 0) out.set_item("update", ApplyJson(a));
        restart = a.Replaced + a.Removed > 0;
      } catch (const std::exception& e) {
        ErrorList(errors, "update: " + Message(e));
      }
      // After a release that replaced files the application restarts and pulls then.
      if (!restart && HasKeyFile(AppDir) && !cfg.Spaces.empty()) {
        try {
          const TSyncContext ctx = MakeSyncContext(cfg, LoadKeyFile(AppDir), LoadClientId(AppDir));
          // Heads fetched while the application last ran are older than what this pull takes.
          const std::string live = LiveDir(ctx);
          if (DirExistsU(live)) RemoveDirTree(live);
          const TJson heads = SyncHello(ctx, st);
          if (!PullAll(ctx, st, heads, report)) ErrorList(errors, "sync: a space failed (see sync)");
        } catch (const std::exception& e) {
          ErrorList(errors, "sync: " + Message(e));
        }
      }
    }
  } catch (const std::exception& e) {
    ErrorList(errors, Message(e));
  }
  out.set_item("errors", errors);
  out.set_item("sync", report);
  out.set_item("restart", restart);
  StartClosing(out, errors);
  return restart;
}

void DoExit(uint32_t pid, bool restart, TJson& out) {
  TJson errors = TJson::ordered_array();
  TJson report = TJson::ordered_array();
  bool startedAgain = false;
  try {
    const TAppConfig cfg = LoadAppConfig(AppDir);
    {
      TLockGuard lock(AppDir, TestShortenedMs("NAVO_TEST_EXIT_LOCK_MS", EXIT_LOCK_MS));
      // Only now, with the lock held, may the application go: nothing else touches its folder.
      // The application may end the moment it sees the event, and its children then no longer
      // hang below it in the process list: they are gathered before it is set.
      TTreeWait children;
      if (pid != 0 && !cfg.WaitImages.empty()) CollectTree(pid, cfg.WaitImages, children);
      SetExitEvent(pid);
      if (pid != 0) {
        const uint32_t waited = WaitProcessTree(pid, cfg.WaitImages, CHILDREN_TAIL_MS, std::move(children));
        out.set_item("waitedChildren", static_cast<int64_t>(waited));
        LogLine("exit: " + std::to_string(pid) + " ended, waited for " + std::to_string(waited) + " child processes");
      }
      if (AppRunning(cfg, 0)) {
        startedAgain = true;
        ErrorList(errors, cfg.Exe + " started again: update and sync wait for its exit");
      } else {
        CleanTrash(AppDir);
        TState st = LoadReleaseState(cfg);
        try {
          const TApplyResult a = ApplyStaged(cfg, st);
          if (a.Seq > 0) out.set_item("update", ApplyJson(a));
        } catch (const std::exception& e) {
          ErrorList(errors, "update: " + Message(e));
        }
        if (HasKeyFile(AppDir) && !cfg.Spaces.empty()) {
          try {
            const TSyncContext ctx = MakeSyncContext(cfg, LoadKeyFile(AppDir), LoadClientId(AppDir));
            const TJson heads = SyncHello(ctx, st);
            if (!PushAll(ctx, st, heads, report)) ErrorList(errors, "sync: a space failed (see sync)");
          } catch (const std::exception& e) {
            ErrorList(errors, "sync: " + Message(e));
          }
        }
      }
    }
    if (restart && !startedAgain) {
      try {
        RestartApp(cfg);
      } catch (const std::exception& e) {
        ErrorList(errors, Message(e));
      }
    }
  } catch (...) {
    out.set_item("errors", errors);
    out.set_item("sync", report);
    throw;
  }
  out.set_item("errors", errors);
  out.set_item("sync", report);
}

void CmdStart() {
  const uint32_t pid = PidOpt("pid");
  TJson doc = TJson::ordered_object();
  const bool restart = DoStart(pid, doc);
  Emit(doc);
  if (restart) os::ExitNow(EXITRESTART);
}

void CmdExit() {
  const uint32_t pid = PidOpt("wait-pid");
  if (pid == 0) Die("exit needs --wait-pid (the app's process id)", 2);
  TJson doc = TJson::ordered_object();
  DoExit(pid, Flag("restart"), doc);
  Emit(doc);
}

void CmdRun() {
  const TAppConfig cfg = LoadAppConfig(AppDir);
  if (cfg.Exe.empty()) Die("navo.toml has no exe: navo run does not know what to start", 1);
  TJson start = TJson::ordered_object();
  DoStart(0, start);
  uint32_t pid = 0;
  if (!StartProcess(JoinPath(AppDir, cfg.Exe), Rest, AppDir, false, pid)) Die(LastError("start " + cfg.Exe), 1);
  LogLine("run: started " + cfg.Exe + " as " + std::to_string(pid));
  if (UpdatesOn(cfg)) {
    const std::vector<std::string> args = {"watch", "--dir", AppDir, "--pid", std::to_string(pid)};
    uint32_t watchPid = 0;
    (void)StartProcess(SelfExe, args, AppDir, true, watchPid);
  }
  while (!WaitPid(pid, UINT32_MAX)) {
  }
  TJson exit = TJson::ordered_object();
  DoExit(0, false, exit);
  TJson doc = TJson::ordered_object();
  doc.set_item("start", start);
  doc.set_item("pid", static_cast<int64_t>(pid));
  doc.set_item("exit", exit);
  Emit(doc);
}
