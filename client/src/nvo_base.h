// nvo_base: the agent's base operations: its exception class, hex text, times, paths and
// files, with the one way the agent replaces a file it keeps (WriteAtomic) and the one
// format of system error messages (LastError). Nothing here keeps state or retries; every
// function may be called from any thread. Paths are UTF-8; PATHSEP is the separator.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "os/os_process.h"

// The agent's exception: a message only. Every failure the agent's own code raises is an
// ENavo with an English sentence, or a subclass of it.
class ENavo : public std::runtime_error {
public:
  explicit ENavo(const std::string& message) : std::runtime_error(message) {}
};

// Text at the system boundary: UTF-16 of UTF-8 and back; each ill-formed part becomes U+FFFD.
std::u16string W(std::string_view s);
std::string U(std::u16string_view w);
// S as the platform layer takes it (UTF-8): S itself when well-formed, else with each
// ill-formed part turned into U+FFFD, as a conversion for the system would.
std::string OsText(std::string_view s);

inline constexpr std::string_view HEXDIGITS = "0123456789abcdef";

// Two lower-case hex digits per byte, high nibble first.
std::string ToHex(std::string_view bytes);
// The value of one hex digit (0-9, A-F, a-f), or -1.
int HexVal(char c);
// Bytes of hex text, either case. Raises ENavo "hex text of odd length" / "not hex text".
std::string FromHex(std::string_view hex);
// True when S is exactly LEN characters of 0-9 and a-f (upper case refused).
bool IsHex(std::string_view s, size_t len);

// P with ASCII letters lower-cased: the key of a path in case-insensitive lookups.
std::string LowerKey(std::string_view p);

// Times: milliseconds since 1970-01-01 00:00 UTC; file times count 100 ns since 1601.
inline constexpr int64_t UNIXEPOCHFT = 116444736000000000;
// (FT - UNIXEPOCHFT) / 10000, truncated toward zero.
int64_t FileTimeToMs(int64_t ft);
int64_t MsToFileTime(int64_t ms);
// The current UTC time in milliseconds.
int64_t NowMs();
// The current UTC time as "yyyy-mm-ddThh:nn:ssZ" (no fraction).
std::string IsoNow();
// A timer of PRODUCT_MS, or the shorter one of at least LEAST_MS that the test variable VAR
// puts in its place (tests shorten the long waits of the product; a bad value is ignored).
uint32_t TestShortenedMs(const char* var, uint32_t product_ms, uint32_t least_ms = 0);
// The current time (NowMs), or the time that the test variable VAR gives in its place (tests
// repeat a millisecond, as a clock set back does; a bad value is ignored).
int64_t TestClockMs(const char* var);

// Paths.
inline constexpr char PATHSEP = '/';
// DIR, the separator, and REL with every "/" turned into the separator. DIR is not inspected.
std::string JoinPath(std::string_view dir, std::string_view rel);
// The text before the last separator; empty when there is none.
std::string ParentDir(std::string_view path);

// What StatPath finds; a path that cannot be queried gives all fields false or 0.
struct TFileStat {
  bool Exists = false;
  bool IsDir = false;
  int64_t Size = 0;   // bytes (0 for a folder)
  int64_t MTime = 0;  // last-write time, ms since 1970 UTC
};
TFileStat StatPath(const std::string& path);
// Exists and is not a folder.
bool FileExistsU(const std::string& path);
// Exists and is a folder.
bool DirExistsU(const std::string& path);

// WHAT + ": " + the system's text for this thread's last error (trimmed) + " (code)".
// The code is the one the last failing file, process or machine call of this unit (or of
// the platform layer) left.
std::string LastError(std::string_view what);

// Permission bits of what the agent makes. Its own folders and files may be read by other
// users (SHARED_*), except the sync state folder and everything in it, which hold the plain
// text of spaces (PRIVATE_*); files holding secrets are private wherever they are. New files
// and folders of a space follow the user's umask instead (SpaceFileMode, SpaceDirMode).
inline constexpr unsigned SHARED_DIR_MODE = 0755;
inline constexpr unsigned SHARED_FILE_MODE = 0644;
inline constexpr unsigned PRIVATE_DIR_MODE = 0700;
inline constexpr unsigned PRIVATE_FILE_MODE = 0600;
// 0666 less the umask, and 0777 less the umask; the owner keeps reading and writing (and
// entering) what is made, or the next scan could not read it.
unsigned SpaceFileMode();
unsigned SpaceDirMode();

// Creates DIR and its missing parents, each with the permission bits MODE whatever the
// umask; nothing for an empty DIR or an existing folder, and nothing for a file standing in
// the folder's place. MADE, when given, receives each folder created, parents first (their
// parents' entries changed, for a caller that makes them durable). Raises ENavo
// "create folder DIR: ...".
void ForceDirs(const std::string& dir, unsigned mode = SHARED_DIR_MODE, std::vector<std::string>* made = nullptr);
// The whole file into DATA (meaningful only on true). False when it cannot be opened or
// read, or when it is larger than 2147483647 bytes. A pipe, device or socket in its place
// raises ENavo "read PATH: Not a regular file (1000)" instead (reading it could block).
bool TryReadBytes(const std::string& path, std::string& data);
// TryReadBytes, else ENavo "read PATH: ...".
std::string ReadBytes(const std::string& path);
// Replaces PATH with DATA so that readers see the old or the new content, never a part,
// also after a crash: PATH + ".navo-tmp" is written, flushed to disk and renamed over PATH.
// Raises ENavo "write TMP: ..." or "replace PATH: ..."; on failure PATH is untouched and no
// temporary file stays. Files holding secrets ("navo.key", "admin.toml", "client.toml")
// are made readable by the owner only; others keep the permissions of the file they
// replace (a new one gets SHARED_FILE_MODE).
void WriteAtomic(const std::string& path, std::string_view data);
// WriteAtomic with the file readable by its owner only, whatever it was before.
void WritePrivate(const std::string& path, std::string_view data);
// Raises what WriteAtomic of PATH would raise for a folder in which no file can be made, or
// for a folder standing at PATH; leaves nothing behind. For data that cannot be made again.
void CheckWritable(const std::string& path);
// Sets only the last-write time. Raises ENavo "set time PATH: ...".
void SetMTime(const std::string& path, int64_t ms);
// Removes a file (never a folder).
bool DeleteFileU(const std::string& path);
// Renames SRC to DST and makes the rename durable. Without REPLACE an existing DST is never
// overwritten; with it, DST is replaced atomically.
bool MoveU(const std::string& src, const std::string& dst, bool replace);
// Copies SRC to DST (overwriting DST), keeping the last-write time and permissions.
bool CopyU(const std::string& src, const std::string& dst);
// Removes DIR with everything below it as far as possible; follows no symbolic link (a
// link is removed, never what it points to). Reports nothing.
void RemoveDirTree(const std::string& dir);
// Removes DIR and then its parents while each is empty, never STOPAT itself nor anything
// that is not below STOPAT (ASCII case ignored). Reports nothing.
void PruneEmptyDirs(const std::string& dir, const std::string& stopat);

// Relative paths from outside ("/"-separated) and globs over them. A pattern's segment may
// hold "*" (any run of bytes) and "?" (one byte); a whole segment "**" stands for any number
// of segments. Letters compare without ASCII case, other bytes exactly.
//
// True with an empty WHY when P may be joined to a folder; otherwise false with the reason:
// "empty or too long", "absolute", "character not allowed", "empty, . or .. segment",
// "segment ends in a dot or space", "device name", "navo's own file" (first failing check).
bool SafeRelPath(std::string_view p, std::string& why);
// One pattern segment against one path segment.
bool MatchSeg(std::string_view pat, std::string_view s);
// Pattern segments from I against path segments from J.
bool MatchParts(std::span<const std::string_view> pp, std::span<const std::string_view> sp, size_t i,
                size_t j);
// The whole pattern against a whole "/" path.
bool GlobMatch(std::string_view pattern, std::string_view path);
// Some pattern of the list matches PATH; false for an empty list.
bool MatchesAny(std::span<const std::string> patterns, std::string_view path);
// Whether PATTERN could match a path below the folder DIR ("/" path).
bool GlobUnder(std::string_view pattern, std::string_view dir);
// GlobUnder for some pattern of the list; false for an empty list.
bool AnyUnder(std::span<const std::string> patterns, std::string_view dir);

// The log: "log.txt" in a folder, one line per call, lines of all processes interleaved.
// Logging never fails an operation: every failure loses that line only. Thread-safe.
//
// Sets the log file to DIR/log.txt, first moving a file larger than 1048576 bytes to
// DIR/log.1.txt (replacing an older one). Called once per run.
void LogOpen(const std::string& dir);
// The log file's full path; empty before LogOpen.
std::string LogPath();
// Appends "yyyy-mm-dd hh:nn:ss [pid] S" and CR LF (local time) with one write; nothing
// before LogOpen. S goes in as utf8_printable gives it: control characters escaped. A line
// that takes the file above 1048576 bytes moves it to log.1.txt as LogOpen would, so a
// command that runs for days keeps its log within the two files.
void LogLine(std::string_view s);
// The texts a loop that repeats its work has logged: while a scope installs it on a thread,
// LogLine skips a text already logged through it. Clear() starts afresh (say, with a new
// revision). It keeps at most 65536 texts, then starts afresh by itself.
class TLogOnce {
public:
  // True the first time S is seen (and records it).
  bool First(std::string_view s);
  void Clear() { FSeen.clear(); }

private:
  std::unordered_set<std::string> FSeen;
};
// Installs ONCE for LogLine on the calling thread until the scope ends.
class TLogOnceScope {
public:
  explicit TLogOnceScope(TLogOnce& once);
  ~TLogOnceScope();
  TLogOnceScope(const TLogOnceScope&) = delete;
  TLogOnceScope& operator=(const TLogOnceScope&) = delete;

private:
  TLogOnce* FOuter;
};

// Processes and machine identity. A process that cannot be opened counts as not alive and
// as ended, is not waited for and is no match. Only MachineGuid raises.
//
// The processes collected for a wait: ids and handles in parallel, each process once.
struct TTreeWait {
  std::vector<uint32_t> Pids;
  std::vector<os::ProcessHandle> Handles;
};
// The process exists and has not ended (a zombie has ended).
bool ProcessAlive(uint32_t pid);
// True when PID ended within TIMEOUTMS or cannot be opened; false on time-out.
bool WaitPid(uint32_t pid, uint32_t timeoutms);
// One second of the pauses of the long-running commands ("watch", "relay") and the live
// threads, in milliseconds: 1000 unless a test shortened it through
// NAVO_TEST_WATCH_SECOND_MS (milliseconds per second; read once).
uint32_t WatchSecondMs();
// Pauses SECONDS such seconds, ending early once the process PID (not 0) has ended.
void SleepWhileAlive(uint32_t pid, int64_t seconds);
// Some process other than EXCEPTPID and the agent itself runs a program named EXENAME
// (ASCII case ignored) from inside APPDIR.
bool ImageRunning(const std::string& appdir, const std::string& exename, uint32_t exceptpid);
// Adds to TW every descendant of ROOT, at any depth, whose program name is in IMAGES.
void CollectTree(uint32_t root, std::span<const std::string> images, TTreeWait& tw);
// Waits for PID to end, collecting its descendants named in IMAGES meanwhile (beside those
// already in TW), then for those within TAILMS after PID ended (one deadline for all).
// Returns how many were collected.
uint32_t WaitProcessTree(uint32_t pid, std::span<const std::string> images, uint32_t tailms, TTreeWait tw = {});
// S quoted for a command line when needed; parse_command_line splits it back into S.
std::string QuoteArg(std::string_view s);
// Starts EXE with the arguments ARGS in the working folder DIR, in a new session, with
// none of the agent's descriptors; HIDDEN gives it no console (standard streams on
// /dev/null). PID receives the new id (0 on failure); LastError tells why it failed.
bool StartProcess(const std::string& exe, std::span<const std::string> args, const std::string& dir,
                  bool hidden, uint32_t& pid);
// The machine id, lower-cased. Raises ENavo "cannot read the machine id (MachineGuid)".
std::string MachineGuid();
// The computer name; empty when it cannot be read.
std::string ComputerNameU();
