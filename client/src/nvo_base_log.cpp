// The log file.
#include <cstdio>
#include <mutex>
#include <utility>

#include "nvo_base.h"
#include "os/os_file.h"
#include "os/os_process.h"
#include "os/os_time.h"
#include "std_utf8.h"

namespace {

// A log larger than this moves to "log.1.txt"; one of exactly this size stays.
constexpr int64_t ROTATEABOVE = 1048576;
// The most texts a TLogOnce keeps before it starts afresh.
constexpr size_t ONCEMOST = 65536;

std::mutex g_log_mutex;
std::string g_log_path;  // guarded by g_log_mutex, as is
std::string g_log_old;   // the rotated predecessor

thread_local TLogOnce* t_once = nullptr;

std::pair<std::string, std::string> LogPaths() {
  std::lock_guard lock(g_log_mutex);
  return {g_log_path, g_log_old};
}

// Moves the log F, open from PATH, over OLD when it is larger than the rotation size. Under
// the file's lock and only while PATH still names it: of the writers (threads or processes)
// that find one log too large at once, one moves it, and none moves the fresh log that the
// next line starts.
void RotateIfLarge(os::File& f, const std::string& path, const std::string& old) {
  int64_t size = 0;
  if (f.Size(size) && size > ROTATEABOVE && f.Lock() && f.IsAt(OsText(path))) MoveU(path, old, true);
}

}  // namespace

void LogOpen(const std::string& dir) {
  const std::string path = JoinPath(dir, "log.txt"), old = JoinPath(dir, "log.1.txt");
  os::File f;
  if (f.OpenRead(OsText(path))) RotateIfLarge(f, path, old);
  std::lock_guard lock(g_log_mutex);
  g_log_path = path;
  g_log_old = old;
}

std::string LogPath() { return LogPaths().first; }

bool TLogOnce::First(std::string_view s) {
  if (FSeen.size() >= ONCEMOST) FSeen.clear();
  return FSeen.emplace(s).second;
}

TLogOnceScope::TLogOnceScope(TLogOnce& once) : FOuter(t_once) { t_once = &once; }
TLogOnceScope::~TLogOnceScope() { t_once = FOuter; }

void LogLine(std::string_view s) {
  const auto [path, old] = LogPaths();
  if (path.empty()) return;
  if (t_once != nullptr && !t_once->First(s)) return;
  os::CivilTime t = os::LocalNow();
  char head[64];
  int n = std::snprintf(head, sizeof head, "%.4d-%.2d-%.2d %.2d:%.2d:%.2d [%u] ", t.year, t.month, t.day,
                        t.hour, t.minute, t.second, os::CurrentPid());
  std::string line(head, static_cast<size_t>(n));
  // Texts from outside (a hub's refusal, a file name) can hold line breaks and terminal
  // controls: escaped, so every entry stays one line of text.
  line.append(utf8_printable(s));
  line += "\r\n";
  // One append-only write per line, so lines of concurrent writers never interleave. The
  // mode is set, not left to the umask: a log nobody may open would lose every later line.
  os::File f;
  if (!f.OpenAppend(OsText(path), SHARED_FILE_MODE)) return;
  f.WriteOnce(line.data(), line.size());
  // A command that runs for days rotates as it goes: the line that takes the log above the
  // size moves it aside, and the next line starts a new one.
  RotateIfLarge(f, path, old);
}
