// nvo_cmd_app: the commands around the application's own life: "start" (apply what was
// staged, then pull the spaces), "exit" (set the application's exit event, wait for it to
// end, apply, push, maybe start it again) and "run" (both around an application that does
// not call the agent itself). DoStart and DoExit fill a document and report failures in its
// "errors"; main thread only (the commands use Emit and Die).
//
// Test-only: the environment variables NAVO_TEST_START_LOCK_MS and NAVO_TEST_EXIT_LOCK_MS put
// a shorter wait for the folder lock (in ms) in place of the 120 s that "start" and the 300 s
// that "exit" allow, so tests need not wait.
#pragma once

#include <cstdint>

#include "std_json.h"

// The application's start steps for PID (0: none); fills OUT (an ordered object) and returns
// whether the application must start again because an applied release replaced files.
// Raises nothing.
bool DoStart(uint32_t pid, TJson& out);
// The application's exit steps: waits for PID (0: none) and its listed child programs,
// applies, pushes and, with RESTART, starts the application again. Raises only when the
// configuration or the state cannot be read or the folder lock is not obtained.
void DoExit(uint32_t pid, bool restart, TJson& out);

// "start [--pid N]": exit code 10 when the application must restart.
void CmdStart();
// "exit --wait-pid N [--restart]".
void CmdExit();
// "run [-- ARGS]": start steps, the application with ARGS, a hidden watch, exit steps.
void CmdRun();
