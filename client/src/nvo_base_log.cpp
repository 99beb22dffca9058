// The log file.
#include <cstdio>
#include <mutex>

#include "nvo_base.h"
#include "os/os_file.h"
#include "os/os_process.h"
#include "os/os_time.h"
#include "std_utf8.h"

namespace {

std::mutex g_log_mutex;
std::string g_log_path;  // guarded by g_log_mutex

}  // namespace

void LogOpen(const std::string& dir) {
  constexpr int64_t kRotateAbove = 1048576;
  std::string path = JoinPath(dir, "log.txt");
  TFileStat st = StatPath(path);
  if (st.Exists && !st.IsDir && st.Size > kRotateAbove) MoveU(path, JoinPath(dir, "log.1.txt"), true);
  std::lock_guard lock(g_log_mutex);
  g_log_path = path;
}

std::string LogPath() {
  std::lock_guard lock(g_log_mutex);
  return g_log_path;
}

void LogLine(std::string_view s) {
  std::string path = LogPath();
  if (path.empty()) return;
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
  if (f.OpenAppend(OsText(path), SHARED_FILE_MODE)) f.WriteOnce(line.data(), line.size());
}
