// Runs a program with the fault-injection library preloaded (see README.md) and collects its
// standard output, exit code and the library's log. For tests; header-only.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace faultinject {

// The build folder: NAVO_BUILD_DIR (set by ctest), else the parent of the test's own folder.
inline std::string BuildDir() {
  if (const char* dir = getenv("NAVO_BUILD_DIR")) return dir;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().string();
}

inline std::string Library() { return BuildDir() + "/lib/libnavo_faultinject.so"; }
inline std::string TestProgram(const std::string& name) { return BuildDir() + "/tests/" + name; }

struct Result {
  int exit_code = -1;
  std::string out;               // standard output
  std::vector<std::string> log;  // one line per counted call: "CALL N ok|fail ERRNO|kill|link|short PATH"

  // Whether some rule made a call fail, killed the program, swapped in a link or cut a write.
  bool Fired() const {
    for (const std::string& line : log)
      if (line.find(" fail ") != std::string::npos || line.find(" kill ") != std::string::npos ||
          line.find(" link ") != std::string::npos || line.find(" short ") != std::string::npos)
        return true;
    return false;
  }
  // How many counted calls of CALL ("write", "fsync", ...) the log shows.
  int Calls(std::string_view call) const {
    int n = 0;
    for (const std::string& line : log)
      if (line.starts_with(call) && line.size() > call.size() && line[call.size()] == ' ') ++n;
    return n;
  }
};

// Runs ARGV (ARGV[0] a path) with NAVO_FAULT=FAULTS and waits for it.
inline Result Run(const std::vector<std::string>& argv, const std::string& faults) {
  char log_path[] = "/tmp/navo-fault-log-XXXXXX";
  int log_fd = mkstemp(log_path);
  if (log_fd < 0) throw std::runtime_error("mkstemp failed");
  close(log_fd);

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v = *e;
    if (!v.starts_with("NAVO_FAULT") && !v.starts_with("LD_PRELOAD=") && !v.starts_with("ASAN_OPTIONS="))
      env_text.emplace_back(v);
  }
  const char* asan = getenv("ASAN_OPTIONS");
  // A sanitizer runtime wants to come first; the library is built without one.
  env_text.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                     "verify_asan_link_order=0");
  env_text.push_back("LD_PRELOAD=" + Library());
  env_text.push_back("NAVO_FAULT=" + faults);
  env_text.push_back(std::string("NAVO_FAULT_LOG=") + log_path);
  std::vector<char*> envp, args;
  for (std::string& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (std::string& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  Result result;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  close(pipe_fds[0]);
  std::ifstream in(log_path);
  for (std::string line; std::getline(in, line);) result.log.push_back(line);
  unlink(log_path);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result;
}

}  // namespace faultinject
