// nvo_cmd_sync: the "sync" command: the application's spaces pulled from and pushed to the
// hub on demand, while the application is closed, and its live form, which the running
// application calls to take in what watch fetched. Main thread only (it uses Emit and Die);
// it holds the folder lock for its whole work.
#pragma once

// "sync [--pull | --push] [--force]": a hello, then the pull and the push of every space;
// emits {"ok", "spaces"} and ends with exit code 1 when a space failed.
void CmdSync();

// "sync --live": applies the revisions that watch fetched into the live cache to every live
// space, without blob requests to the hub; tries the folder lock for 1.5 s only. Emits
// {"ok", "spaces"}, one report per live space; the cache is removed only when every space
// succeeded. Exit code 1 when a space failed.
void CmdSyncLive();
