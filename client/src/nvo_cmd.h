// nvo_cmd: the agent's command line and output, shared by every command: the options and
// operands of this process, the app folder, and the three ways a command answers (one
// result document or one event line, from nvo_output.h, which this header includes; or a
// failure that ends the process).
//
// The globals are written once by NavoMain on the main thread before any other thread
// starts and only read afterwards. Emit and Die belong to the main thread; EmitLine may be
// called from any thread. Output never interleaves: each text is written whole under one
// process-wide lock that is never destroyed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "nvo_base.h"
#include "nvo_output.h"
#include "std_json.h"
#include "std_utf8.h"

inline constexpr const char* NAVOVERSION = "1.2.0";
inline constexpr int EXITRESTART = 10;
inline constexpr int KEYLESSEVERYSECONDS = 3600;
inline constexpr int KEYLESSEVERYLEAST = 10;
inline constexpr const char* NOUPDATES =
    "no navo.key in this folder and no hub in navo.toml: updates and sync are off";

// The usage text: 20 lines joined by LF, no LF after the last.
extern const std::string USAGE;

// Filled by ParseArgs.
extern TStringArray Args;        // the process's arguments; [0] is the program
extern TStringArray Positional;  // [0] is the command word
extern TStringArray OptNames, OptValues;
extern TStringArray Rest;        // everything after a lone "--"
extern std::string Cmd;
// Filled by NavoMain.
extern std::string SelfExe;
extern std::string AppDir;

// A command line this program cannot take: NavoMain ends the process with its text and
// exit code 2.
class EUsage : public ENavo {
public:
  using ENavo::ENavo;
};

// Reads ARGS into the globals above. Raises EUsage "--NAME needs a value" for a value option
// without its value, and "unknown option --NAME", a line feed and the usage text for an
// option that no command defines.
void ParseArgs(const TStringArray& args);
// The value of the first option named NAME; empty when absent or a flag.
std::string Opt(std::string_view name);
// Whether an option named NAME was given.
bool Flag(std::string_view name);
// Option NAME as a process id; 0 when absent; EUsage "--NAME must be a process id" for 0
// or text that is not a number.
uint32_t PidOpt(std::string_view name);
// The absolute form of P ("." and ".." resolved, no trailing separator); ENavo "bad path P".
std::string FullPath(const std::string& p);
// The full path of the running program.
std::string ModulePath();

// Logs "failed: MSG", emits {"ok": false, "error": MSG}, writes "navo: MSG" to standard
// error and ends the process with CODE at once.
[[noreturn]] void Die(const std::string& msg, int code);

// The whole program: start-up, options, help, the command log, dispatch and the top-level
// error handler. Returns the exit code (or ends the process itself).
int NavoMain(int argc, char** argv);
