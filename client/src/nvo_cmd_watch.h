// nvo_cmd_watch: the "watch" command, which follows the application's release channel while
// the application runs and stages every newer release, plus the parent watcher that the
// long-running commands ("watch", "relay") share: it ends the agent with the application's
// process.
#pragma once

#include <cstdint>

#include "nvo_config.h"
#include "nvo_hub.h"

// Thread body: waits for the process PID to end (at once when it is gone), logs
// "<command>: the app ended" and ends the whole process with exit code 0.
[[noreturn]] void WatchParent(uint32_t pid);
// Stages release SEQ under the folder lock (60 s) and writes its "staged" or "adopted"
// event line; nothing when the state already holds SEQ or newer.
void WatchStage(const TAppConfig& cfg, const THub& hub, int64_t seq);

void CmdWatch();
