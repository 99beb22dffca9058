// os_process: processes at the operating-system boundary: the process list, waiting for a
// process, starting a program. Functions returning bool set the thread's last error
// (os_error.h) when they fail. No shared state; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace os {

// This process's id.
uint32_t CurrentPid();
// Ignores SIGXFSZ and SIGPIPE, so that a write past the file size limit or into a closed
// pipe fails with its error (EFBIG, EPIPE) instead of ending the agent without a word.
// Programs it starts get the defaults back.
void IgnoreWriteSignals();

// One process of the process list.
struct ProcessEntry {
  uint32_t pid = 0;
  uint32_t ppid = 0;
  std::string exe_name;  // file name of its program; empty when it cannot be read
};

// All processes. False (and OUT empty) when the list cannot be read.
bool ListProcesses(std::vector<ProcessEntry>& out);
// The full path of PID's program. A program file deleted (or replaced) since it was started
// still gives the path it was started from.
bool ProcessImagePath(uint32_t pid, std::string& path);

// A process opened for waiting; it stays the same process even when its id is reused.
// Owns a descriptor, so it is move-only. Not for use by two threads at once.
class ProcessHandle {
public:
  ProcessHandle() = default;
  ~ProcessHandle();
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  // False when there is no such process (or it cannot be opened).
  bool Open(uint32_t pid);
  bool IsOpen() const { return fd_ >= 0; }
  // Waits up to TIMEOUT_MS; true when the process has ended (a zombie has). Interrupted
  // waits continue for the time left.
  bool Wait(uint32_t timeout_ms);
  void Close();

private:
  int fd_ = -1;
};

// Starts EXE (a path; a bare name is searched in PATH) with the arguments ARGS exactly as
// given, in the working folder DIR (empty: this process's), in a new session, with this
// process's environment and none of its descriptors except the standard streams that are a
// terminal (the others, and all three when HIDDEN, are on /dev/null). PID receives the new
// process id (0 on failure).
// The ended program is reaped in the background; this process never waits for it.
bool StartProgram(const std::string& exe, const std::vector<std::string>& args, const std::string& dir,
                  bool hidden, uint32_t& pid);

}  // namespace os
