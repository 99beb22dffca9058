// nvo_live_threads: the two threads that keep the live spaces of a running application in
// step with the other copies while "watch" runs. The listener follows the relay for commit
// notices of the live spaces (catching up through the hello heads after a fresh join) and
// records each newer head; the worker fetches every newer revision into the live cache and
// sets the application's sync event, and pushes local changes of a live space once they
// have settled (the same signature on two passes, or 20 s), at most every 10 s per space.
// A space whose fetch fails waits longer after each failure in a row; each cause of failure
// is logged once, and what its pulls and scans log comes once per revision.
#pragma once

#include <cstdint>

#include "nvo_config.h"

// The worker's wait for its wake event, ms.
inline constexpr int LIVETICKMS = 2000;
// The least time between two live pushes of one space, ms.
inline constexpr int LIVEPUSHGAPMS = 10000;
// The longest wait for local changes to settle before a live push, ms.
inline constexpr int LIVEPUSHLATESTMS = 20000;
// The longest wait before a space whose fetches keep failing is tried again, ms. The wait
// starts at two passes and doubles with each failure in a row; a pass that works ends it.
inline constexpr int LIVERETRYMOSTMS = 300000;

// Starts the listener and the worker when at least one space of CFG is live; otherwise
// nothing (and nothing is logged). PID is the application's process id (0: none). The
// threads run until that process ends.
void StartLive(const TAppConfig& cfg, const TKeyFile& key, uint32_t pid);
// Records a newer head of space I and wakes the worker; an older revision, or the same
// revision with the same tree, is ignored.
void LiveHead(int32_t i, int64_t rev, const std::string& tree);
