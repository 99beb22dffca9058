#include "os/os_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include "os/os_error.h"
#include "os/os_file.h"
#include "os/os_time.h"

extern char** environ;

namespace os {

void IgnoreWriteSignals() {
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
}

uint32_t CurrentPid() { return static_cast<uint32_t>(::getpid()); }

namespace {

constexpr std::string_view kDeleted = " (deleted)";

bool ReadLink(const std::string& link, std::string& out) {
  char buf[PATH_MAX + 64];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return Fail();
  if (static_cast<size_t>(n) == sizeof buf) {
    SetLastErrorCode(ENAMETOOLONG);
    return false;
  }
  out.assign(buf, static_cast<size_t>(n));
  return true;
}

// The parent id from /proc/PID/stat: the fourth field, counted after the name in
// parentheses (which may itself hold spaces and parentheses).
bool ReadParent(const std::string& proc_dir, uint32_t& ppid) {
  int fd = ::open((proc_dir + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n;
  do n = ::read(fd, buf, sizeof buf - 1);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  std::string_view stat(buf, static_cast<size_t>(n));
  size_t close_paren = stat.rfind(')');
  if (close_paren == std::string_view::npos || close_paren + 4 >= stat.size()) return false;
  std::string_view rest = stat.substr(close_paren + 4);  // past ") S "
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc()) return false;
  ppid = value;
  return true;
}

}  // namespace

bool ProcessImagePath(uint32_t pid, std::string& path) {
  if (!ReadLink("/proc/" + std::to_string(pid) + "/exe", path)) return false;
  // A program file removed or replaced after the start still names where it ran from.
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return true;
}

bool ListProcesses(std::vector<ProcessEntry>& out) {
  out.clear();
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return Fail();
  while (dirent* e = ::readdir(d)) {
    uint32_t pid = 0;
    const char* name = e->d_name;
    auto [end, ec] = std::from_chars(name, name + std::strlen(name), pid);
    if (ec != std::errc() || *end != 0 || pid == 0) continue;
    ProcessEntry entry;
    entry.pid = pid;
    if (!ReadParent("/proc/" + std::string(name), entry.ppid)) continue;  // ended meanwhile
    std::string image;
    if (ProcessImagePath(pid, image)) entry.exe_name = image.substr(image.rfind('/') + 1);
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  return true;
}

ProcessHandle::~ProcessHandle() { Close(); }

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

bool ProcessHandle::Open(uint32_t pid) {
  Close();
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) {
    SetLastErrorCode(ESRCH);
    return false;
  }
  // A pidfd is close-on-exec by nature.
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return Fail();
  fd_ = static_cast<int>(fd);
  return true;
}

bool ProcessHandle::Wait(uint32_t timeout_ms) {
  if (fd_ < 0) return true;
  uint64_t deadline = MonotonicMs() + timeout_ms;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    uint64_t now = MonotonicMs();
    int left = now >= deadline ? 0 : static_cast<int>(std::min<uint64_t>(deadline - now, INT32_MAX));
    int r = ::poll(&p, 1, left);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) {
      Fail();
      return true;  // a handle that cannot be waited on says nothing more about the process
    }
  }
}

void ProcessHandle::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

bool StartProgram(const std::string& exe, const std::vector<std::string>& args, const std::string& dir,
                  bool hidden, uint32_t& pid) {
  pid = 0;
  // The working folder changes before the program is looked up, so a relative path is made
  // absolute against this process's folder first, as the caller meant it.
  std::string program = exe;
  if (!program.empty() && program[0] != '/' && program.find('/') != std::string::npos)
    program = CurrentDir() + "/" + program;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // A hidden program gets no standard streams; a visible one keeps those on the terminal only.
  // A pipe or file is this process's own output: a program holding it would keep the reader
  // of that output waiting until the program ends, and could write into it.
  for (int fd = 0; fd <= 2; ++fd)
    if (hidden || ::isatty(fd) == 0)
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // Descriptors opened without close-on-exec (by a library, say) must not leak either.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  // A new session, so the program outlives the agent's console and its signals; default
  // signal handling (the agent ignores SIGPIPE) and an empty signal mask.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t child = 0;
  bool search = program.find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&child, program.c_str(), &actions, &attr, argv.data(), environ)
                  : ::posix_spawn(&child, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    SetLastErrorCode(rc);
    return false;
  }
  pid = static_cast<uint32_t>(child);
  // The agent does not keep its children; someone must collect their exit status.
  std::thread([child] {
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace os
