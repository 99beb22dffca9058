#include "nvo_cmd_sync.h"

#include "nvo_base.h"
#include "nvo_cmd.h"
#include "nvo_cmd_release.h"
#include "nvo_push.h"
#include "nvo_state.h"
#include "nvo_sync.h"
#include "os/os_module.h"

namespace {

const char* const SYNC_USAGE = "sync [--pull | --push] [--force]";

}  // namespace

void CmdSync() {
  // The live cache that "--live" takes revisions from is not part of this agent yet: a
  // clear refusal, rather than a whole sync with the hub that the running app did not ask for.
  if (Flag("live")) Die("sync --live is not available yet: this navo has no live cache", 1);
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
    const TJson heads = SyncHello(ctx, st);
    if (!Flag("push")) ok = PullAll(ctx, st, heads, spaces) && ok;
    if (!Flag("pull")) ok = PushAll(ctx, st, spaces) && ok;
  }
  TJson doc = TJson::ordered_object();
  doc.set_item("ok", ok);
  doc.set_item("spaces", spaces);
  Emit(doc);
  if (!ok) os::ExitNow(1);
}
