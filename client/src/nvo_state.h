// nvo_state: the agent's own folder ".navo" in the application folder, with this copy's
// client id ("client.toml"), the installed release and space revisions ("state.toml") and
// the folder lock ("lock") that keeps two agents from working in one folder at once.
//
// The records are values. LoadClientId is safe to call from several threads at once (they
// agree on one id); the lock excludes threads of one process like it excludes processes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <toml++/toml.h>

#include "nvo_config.h"
#include "os/os_lock.h"

struct TClientId {
  std::string Id;       // "c" + 16 lower-case hex digits
  std::string Machine;  // the machine id the id is bound to
  std::string Path;     // the application folder the id is bound to
  bool Fresh = false;   // made by this call
};

struct TState {
  int64_t InstalledSeq = 0;
  std::string InstalledVersion;
  TStringArray SpaceNames;
  std::vector<int64_t> SpaceRevs;

  // The revision stored for exactly SPACE, or 0.
  int64_t RevOf(std::string_view space) const;
  // Replaces the revision of SPACE or appends it.
  void SetRev(const std::string& space, int64_t rev);
};

// APPDIR/.navo, created (with its parents) when missing.
std::string NavoDir(const std::string& appdir);

// The table of PATH, or none when the file is missing or unreadable; bad TOML raises ENavo.
std::optional<toml::table> ReadToml(const std::string& path);
// The string value of KEY, or "" (absent table, absent key, or another kind).
std::string TomlString(const std::optional<toml::table>& t, std::string_view key);

TClientId LoadClientId(const std::string& appdir);
// The state in APPDIR's "state.toml"; an empty state when the file is missing or unreadable.
TState LoadState(const std::string& appdir);
// The state that TEXT, the content of the state file PATH, holds: the space revisions in
// the TOML reader's order (by name); bad TOML raises ENavo naming PATH. Linear in the
// text's length for the files SaveState writes.
TState ParseState(std::string_view text, const std::string& path);
// The text of the state file that holds S.
std::string StateText(const TState& s);
void SaveState(const std::string& appdir, const TState& s);

// The folder lock. TryLock tries at once and then every 50 ms until TIMEOUTMS has passed.
using TLockHandle = os::LockHandle;
inline constexpr TLockHandle INVALID_LOCK = os::INVALID_LOCK;
bool TryLock(const std::string& appdir, uint32_t timeoutms, TLockHandle& h);
// TryLock, or ENavo "another navo is working in this folder (lock busy for N s)".
TLockHandle AcquireLock(const std::string& appdir, uint32_t timeoutms);
// Closes H unless it is invalid, then makes it invalid; releasing twice is harmless.
void ReleaseLock(TLockHandle& h);

// The folder lock (AcquireLock) held for a scope and released however the scope ends.
class TLockGuard {
public:
  TLockGuard(const std::string& appdir, uint32_t timeoutms) : FHandle(AcquireLock(appdir, timeoutms)) {}
  ~TLockGuard() { ReleaseLock(FHandle); }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

private:
  TLockHandle FHandle;
};
