// nvo_cmd_sync: the "sync" command: the application's spaces pulled from and pushed to the
// hub on demand, while the application is closed. Main thread only (it uses Emit and Die);
// it holds the folder lock for its whole work.
#pragma once

// "sync [--pull | --push] [--force]": a hello, then the pull and the push of every space;
// emits {"ok", "spaces"} and ends with exit code 1 when a space failed.
void CmdSync();
