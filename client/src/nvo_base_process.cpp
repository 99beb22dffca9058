// Processes and machine identity.
#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "nvo_base.h"
#include "os/os_file.h"
#include "os/os_machine.h"
#include "os/os_time.h"

// Counts as alive only when the handle opens and a zero-millisecond wait does not see the process
// end; a pid that cannot be opened counts as not alive.
bool ProcessAlive(uint32_t pid) {
  os::ProcessHandle h;
  return h.Open(pid) && !h.Wait(0);
}

// True when the process ends within TIMEOUTMS, or when it cannot be opened at all, so an unknown
// pid reads as already ended.
bool WaitPid(uint32_t pid, uint32_t timeoutms) {
  os::ProcessHandle h;
  return !h.Open(pid) || h.Wait(timeoutms);
}

uint32_t WatchSecondMs() {
  // Computed on the first call and kept for every later one.
  static const uint32_t ms = TestShortenedMs("NAVO_TEST_WATCH_SECOND_MS", 1000, 1);
  return ms;
}

// Waits SECONDS watch-seconds one at a time. With a pid it returns early once that process has
// ended or cannot be opened; pid 0 sleeps the whole span. With seconds 3 and a 1000 ms watch
// second, the longest wait is about 3000 ms.
void SleepWhileAlive(uint32_t pid, int64_t seconds) {
  for (int64_t i = 0; i < seconds; ++i) {
    if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(WatchSecondMs()));
    else if (WaitPid(pid, WatchSecondMs())) return;
  }
}

namespace {

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && LowerKey(s.substr(0, prefix.size())) == LowerKey(prefix);
}

}  // namespace

// A process matches when its exe name equals EXENAME (case ignored), it is neither EXCEPTPID nor
// this process, and its image path lies below APPDIR. A failed listing reports false.
bool ImageRunning(const std::string& appdir, const std::string& exename, uint32_t exceptpid) {
  std::vector<os::ProcessEntry> procs;
  if (!os::ListProcesses(procs)) return false;
  // Image paths come with every link resolved, so the folder is compared in that form too.
  std::vector<std::string> prefixes = {OsText(appdir) + PATHSEP};
  std::string real;
  // The resolved form is added only when it differs, so at most two prefixes are tested.
  if (os::RealPath(OsText(appdir), real) && real + PATHSEP != prefixes[0]) prefixes.push_back(real + PATHSEP);
  const uint32_t self = os::CurrentPid();
  const std::string name = LowerKey(exename);
  for (const os::ProcessEntry& p : procs) {
    if (p.pid == exceptpid || p.pid == self || LowerKey(p.exe_name) != name) continue;
    std::string image;
    if (!os::ProcessImagePath(p.pid, image)) continue;
    // The size check needs at least one character after the separator, so an image equal to the
    // prefix itself does not match.
    for (const std::string& prefix : prefixes)
      if (image.size() > prefix.size() && StartsWithNoCase(image, prefix)) return true;
  }
  return false;
}

// Appends to TW every descendant of ROOT whose exe name matches one of IMAGES, skipping pids TW
// already holds and any that cannot be opened. Pids and handles are pushed in pairs, so the two
// vectors stay aligned across repeated calls.
void CollectTree(uint32_t root, std::span<const std::string> images, TTreeWait& tw) {
  std::vector<os::ProcessEntry> procs;
  if (!os::ListProcesses(procs)) return;
  const uint32_t self = os::CurrentPid();
  std::unordered_map<uint32_t, std::vector<size_t>> children;
  // Keys are parent pids; values are positions in procs, not pids.
  for (size_t i = 0; i < procs.size(); ++i) children[procs[i].ppid].push_back(i);
  // Breadth-first from ROOT: the same set as marking passes, without their quadratic cost;
  // neither ROOT nor the agent (nor what hangs below the agent) is taken.
  std::unordered_set<uint32_t> seen = {root, self};
  std::deque<uint32_t> todo = {root};
  std::vector<size_t> marked;
  while (!todo.empty()) {
    auto it = children.find(todo.front());
    todo.pop_front();
    if (it == children.end()) continue;
    for (size_t i : it->second) {
      // The seen set keeps the walk finite even if parent links form a loop.
      if (!seen.insert(procs[i].pid).second) continue;
      marked.push_back(i);
      todo.push_back(procs[i].pid);
    }
  }
  for (size_t i : marked) {
    const os::ProcessEntry& p = procs[i];
    std::string name = LowerKey(p.exe_name);
    bool wanted = std::any_of(images.begin(), images.end(), [&](const std::string& img) { return LowerKey(img) == name; });
    if (!wanted || std::find(tw.Pids.begin(), tw.Pids.end(), p.pid) != tw.Pids.end()) continue;
    os::ProcessHandle h;
    if (h.Open(p.pid)) {
      tw.Pids.push_back(p.pid);
      tw.Handles.push_back(std::move(h));
    }
  }
}

uint32_t WaitProcessTree(uint32_t pid, std::span<const std::string> images, uint32_t tailms, TTreeWait tw) {
  os::ProcessHandle main;
  const bool opened = main.Open(pid);
  // Polls every 300 ms while the main process runs, catching children as they appear; if it cannot
  // be opened, one collection runs.
  do {
    if (!images.empty()) CollectTree(pid, images, tw);
  } while (opened && !main.Wait(300));
  main.Close();
  if (!images.empty()) CollectTree(pid, images, tw);  // started just before the end
  const auto count = static_cast<uint32_t>(tw.Handles.size());
  // One deadline for all: TAILMS after the main process ended.
  const uint64_t t0 = os::MonotonicMs();
  for (os::ProcessHandle& h : tw.Handles) {
    uint64_t spent = os::MonotonicMs() - t0;
    // With tailms 60000, the first handle may wait 60000 ms; if that took 20000, the next waits at
    // most 40000, and later ones get 0 once the deadline has passed.
    h.Wait(spent >= tailms ? 0 : static_cast<uint32_t>(tailms - spent));
    h.Close();
  }
  return count;
}

std::string QuoteArg(std::string_view s) {
  // Text without space, tab or quote goes out as it is; empty text still becomes a pair of quotes.
  // For a"b the result is "a\"b".
  if (!s.empty() && s.find_first_of(" \t\"") == std::string_view::npos) return std::string(s);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : s) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; elsewhere they stay.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(2 * backslashes, '\\');  // before the closing quote
  out.push_back('"');
  return out;
}

bool StartProcess(const std::string& exe, std::span<const std::string> args, const std::string& dir, bool hidden,
                  uint32_t& pid) {
  std::vector<std::string> os_args;
  os_args.reserve(args.size());
  for (const std::string& a : args) os_args.push_back(OsText(a));
  return os::StartProgram(OsText(exe), os_args, OsText(dir), hidden, pid);
}

std::string MachineGuid() {
  constexpr size_t kMaxId = 255;
  std::string id;
  // An unreadable id or one longer than 255 bytes raises ENavo; otherwise the id comes back
  // lower-cased.
  if (!os::ReadMachineId(id) || id.size() > kMaxId) throw ENavo("cannot read the machine id (MachineGuid)");
  return LowerKey(U(W(id)));
}

std::string ComputerNameU() {
  std::string name;
  // Returns an empty name when the host name cannot be read.
  if (!os::HostName(name)) return {};
  return U(W(name));
}
