// nvo_cmd_watch: the "watch" command, which follows the application's release channel while
// the application runs and stages every newer release, plus the two small waits that the
// long-running commands ("watch", "relay") share: ending with the application's process and
// pausing while it lives.
#pragma once

#include <cstdint>

#include "nvo_config.h"
#include "nvo_hub.h"

// Thread body: waits for the process PID to end (at once when it is gone), logs
// "<command>: the app ended" and ends the whole process with exit code 0.
[[noreturn]] void WatchParent(uint32_t pid);
// Pauses SECONDS seconds, ending early once the process PID (not 0) has ended. Tests shorten
// the second through NAVO_TEST_WATCH_SECOND_MS (milliseconds per second; read once).
void SleepWhileAlive(uint32_t pid, int64_t seconds);
// One second of the pauses of watch and its live threads, in milliseconds (1000 unless a
// test shortened it).
uint32_t WatchSecondMs();
// Stages release SEQ under the folder lock (60 s) and writes its "staged" or "adopted"
// event line; nothing when the state already holds SEQ or newer.
void WatchStage(const TAppConfig& cfg, const THub& hub, int64_t seq);

void CmdWatch();
