/*
 * Runs the "sync" command in two forms, each holding the folder lock for its whole work. The live
 * form tries the lock for 1.5 s and gives every live space its own report from LiveApply. It
 * records a failure per space without stopping the rest, and calls LiveCleanup only when every
 * space succeeded. The full form refuses while the program runs (unless --force) and waits 120 s
 * for the lock. It then says hello once and hands the same heads to the pull and then the push.
 * Both emit {"ok", "spaces"} and exit with code 1 through os::ExitNow when anything failed.
 */
#include "nvo_cmd_sync.h"

#include <exception>

#include "nvo_base.h"
#include "nvo_cmd.h"
#include "nvo_cmd_release.h"
#include "nvo_live.h"
#include "nvo_push.h"
#include "nvo_state.h"
#include "nvo_sync.h"
#include "os/os_module.h"
#include "std_utf8.h"

namespace {

const char* const SYNC_USAGE = "sync [--pull | --push] [--force]";

// The live form waits only briefly for the folder lock: watch asks again on its next pass.
constexpr uint32_t LIVE_LOCK_MS = 1500;

// A folder lock already taken, released however the scope ends.
class THeldLock {
public:
  // Takes over a handle that TryLock filled; copying is deleted so the lock is released exactly
  // once.
  explicit THeldLock(TLockHandle h) : FHandle(h) {}
  ~THeldLock() { ReleaseLock(FHandle); }
  THeldLock(const THeldLock&) = delete;
  THeldLock& operator=(const THeldLock&) = delete;

private:
  TLockHandle FHandle;
};

// Rethrows E to read its text: a std::exception gives its what() made valid UTF-8, anything else
// gives "unknown failure".
std::string MessageOf(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return utf8_valid(x.what());
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

void CmdSyncLive() {
  const TAppConfig cfg = LoadAppConfig(AppDir);
  const TClientId client = LoadClientId(AppDir);
  const TKeyFile key = LoadKeyFile(AppDir);
  const TSyncContext ctx = MakeSyncContext(cfg, key, client);

  TLockHandle h = INVALID_LOCK;
  // A lock not had within 1.5 s ends the command with exit code 1 and no document.
  if (!TryLock(AppDir, LIVE_LOCK_MS, h)) Die("another navo is working in this folder; watch asks again", 1);
  TJson spaces = TJson::ordered_array();
  bool ok = true;
  {
    THeldLock lock(h);
    TState st = LoadState(AppDir);
    for (int32_t i = 0; i < static_cast<int32_t>(cfg.Spaces.size()); ++i) {
      const TSpaceConfig& sp = cfg.Spaces[static_cast<size_t>(i)];
      // Spaces that are not live get no report at all.
      if (!sp.Live) continue;
      TJson report = TJson::ordered_object();
      report.set_item("space", cfg.SpaceFullName(i));
      report.set_item("action", "live");
      report.set_item("root", sp.Root);
      // The apply reports into its own object so that a failure replaces whatever the
      // failed pull had added.
      TJson applied = TJson::ordered_object();
      try {
        LiveApply(ctx, i, st, applied);
        for (const TJsonItem& m : applied.items()) report.set_item(m.key, m.value);
      } catch (...) {
        const std::string msg = MessageOf(std::current_exception());
        report.set_item("status", "failed");
        report.set_item("error", msg);
        LogLine("live pull " + cfg.SpaceFullName(i) + " failed: " + msg);
        ok = false;
      }
      spaces.push_back(report);
    }
    // The live cache is removed only when every live space succeeded, so a failed space keeps what
    // watch fetched.
    if (ok) LiveCleanup(ctx);
  }
  TJson doc = TJson::ordered_object();
  doc.set_item("ok", ok);
  doc.set_item("spaces", spaces);
  Emit(doc);
  if (!ok) os::ExitNow(1);
}

void CmdSync() {
  if (Flag("live")) {
    CmdSyncLive();
    return;
  }
  // Nothing may follow the command word.
  if (Positional.size() > 1) Die(SYNC_USAGE, 2);
  const TAppConfig cfg = LoadAppConfig(AppDir);
  const TKeyFile key = LoadKeyFile(AppDir);
  if (AppRunning(cfg, 0) && !Flag("force"))
    Die(cfg.Exe + " is running from this folder; its data is in use. Close it first (or --force).", 1);

  TJson spaces = TJson::ordered_array();
  bool ok = true;
  {
    TLockGuard lock(AppDir, 120000);
    TState st = LoadState(AppDir);
    const TSyncContext ctx = MakeSyncContext(cfg, key, LoadClientId(AppDir));
    // One hello gives the heads that both the pull and the push use.
    const TJson heads = SyncHello(ctx, st);
    // PullAll runs whenever --push is absent and ok stays false once false; --push skips the pull,
    // --pull skips the push, and both flags together skip both.
    if (!Flag("push")) ok = PullAll(ctx, st, heads, spaces) && ok;
    if (!Flag("pull")) ok = PushAll(ctx, st, heads, spaces) && ok;
  }
  TJson doc = TJson::ordered_object();
  doc.set_item("ok", ok);
  doc.set_item("spaces", spaces);
  Emit(doc);
  if (!ok) os::ExitNow(1);
}
