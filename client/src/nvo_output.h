// nvo_output: the agent's standard output, which commands and the threads of "watch" and
// "relay" share: one result document, or one event line. Each text is built first and then
// written whole while the output lock is held, so documents and lines of different threads
// never interleave. The lock is made on first use and never destroyed: threads may still
// write while the process ends. Every function here is safe from any thread; by custom only
// the main thread writes result documents.
#pragma once

#include <mutex>

#include "std_json.h"

// The process-wide output lock; whatever else writes to standard output or standard error
// holds it for exactly one write.
std::mutex& OutCs();
// One result document (pretty, one space per level) on standard output.
void Emit(const TJson& j);
// One event line (compact) on standard output.
void EmitLine(const TJson& j);
