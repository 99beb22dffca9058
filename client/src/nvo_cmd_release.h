// nvo_cmd_release: the release commands "status", "check", "update" and "apply", and the
// small operations that other commands share: which hub serves releases, whether updates
// are on, whether the application runs from the folder, restarting it, and the JSON forms
// of the release unit's records. Main thread only (they use Emit and Die).
#pragma once

#include <cstdint>
#include <string>

#include "nvo_config.h"
#include "nvo_hub.h"
#include "nvo_state.h"
#include "nvo_update.h"
#include "std_json.h"

// A key file in the folder, or a hub in "navo.toml".
bool UpdatesOn(const TAppConfig& cfg);
// The key file's hub with the vault token.
THub KeyFileHub(const TKeyFile& key);
// The hub client for releases: the key file's, else the configured hub without a token;
// ENavo(NOUPDATES) when there is neither.
THub ReleaseHub(const TAppConfig& cfg);
// Whether the configured application program runs from CFG.Dir in a process other than
// PID (0: any) and the agent itself; false without an "exe".
bool AppRunning(const TAppConfig& cfg, uint32_t pid);
// Starts the configured application program again; raises when it cannot.
void RestartApp(const TAppConfig& cfg);
// Appends MSG to the JSON array LIST.
void ErrorList(TJson& list, const std::string& msg);

TJson StateJson(const TState& st);
TJson StageJson(const TStageResult& r);
TJson ApplyJson(const TApplyResult& a);

void CmdStatus();
void CmdCheck();
void CmdUpdate();
void CmdApply();
