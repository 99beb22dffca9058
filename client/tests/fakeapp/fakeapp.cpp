// navo-fakeapp: plays the host application for end-to-end tests, as the application does its
// part of the agent's contract on Linux. Copied into an app folder as the configured "exe", so
// the agent sees it running from that folder.
//
//   navo-fakeapp --navo PATH [--dir D] [--watch] [--exit-out FILE] [--max-restarts N]
//
// It creates the semaphores "/navo-exit-PID" and "/navo-sync-PID" for its own pid, runs
// "navo start --pid PID" (exit code 10: it starts itself again, as the real application does
// after an update), runs "navo watch --pid PID" beside itself with --watch, and runs
// "navo sync --live" each time its sync semaphore is posted. It then reads commands from its
// standard input, one per line, and answers each with one JSON line on standard output:
//   write REL TEXT   writes TEXT (rest of the line; "\n" stands for a line feed) to D/REL
//   read REL         {"event":"read","path":REL,"text":...} or "missing": true
//   delete REL       removes D/REL
//   sync             runs "navo sync --live" now
//   idle             {"event":"idle"} once no post of the sync semaphore waits or is being
//                    answered by a "sync --live" (every earlier post has its "synclive")
//   exit [--restart] runs "navo exit --wait-pid PID [--restart]" (its output to --exit-out),
//                    waits until the exit semaphore is posted (10 s at most), says
//                    {"event":"exiting","posted":BOOL}, removes its semaphores and ends
// End of input acts as "exit". Every run of navo is reported as
// {"event":"start"|"synclive"|"watch","code":N,"out":TEXT}; watch's lines one by one.
#include <fcntl.h>
#include <semaphore.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::mutex OutLock;
std::string Navo, Dir, ExitOut = "/dev/null";

std::string JsonText(const std::string& s) {
  std::string r = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      r += '\\';
      r += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      r += buf;
    } else {
      r += static_cast<char>(c);
    }
  }
  return r + "\"";
}

void Say(const std::string& line) {
  std::lock_guard<std::mutex> g(OutLock);
  std::cout << line << "\n" << std::flush;
}

// Starts navo with ARGS; its standard output goes to OUTFD (or a pipe whose read end is
// returned through PIPEOUT), standard input from /dev/null, standard error inherited.
pid_t Spawn(const std::vector<std::string>& args, int* pipeOut, const std::string& outFile = "", bool newSession = false) {
  std::vector<std::string> full = {Navo, "--dir", Dir};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  int p[2] = {-1, -1};
  if (pipeOut) {
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  if (newSession) posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, Navo.c_str(), &fa, &at, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (pipeOut) {
    close(p[1]);
    *pipeOut = p[0];
  }
  return rc == 0 ? pid : -1;
}

std::string ReadAll(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

int WaitCode(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Runs navo to its end and reports it as EVENT; returns its exit code.
int RunReported(const std::string& event, const std::vector<std::string>& args) {
  int fd = -1;
  pid_t pid = Spawn(args, &fd);
  if (pid < 0) {
    Say("{\"event\":" + JsonText(event) + ",\"code\":-1,\"out\":\"\"}");
    return -1;
  }
  std::string out = ReadAll(fd);
  int code = WaitCode(pid);
  Say("{\"event\":" + JsonText(event) + ",\"code\":" + std::to_string(code) + ",\"out\":" + JsonText(out) + "}");
  return code;
}

std::string Unescape(const std::string& s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      r += '\n';
      ++i;
    } else {
      r += s[i];
    }
  }
  return r;
}

bool WaitPosted(sem_t* sem, int ms) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += (ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  while (sem_timedwait(sem, &ts) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool watch = false;
  int maxRestarts = 3;
  std::vector<std::string> self(argv, argv + argc);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--navo" && i + 1 < argc) Navo = argv[++i];
    else if (a == "--dir" && i + 1 < argc) Dir = argv[++i];
    else if (a == "--exit-out" && i + 1 < argc) ExitOut = argv[++i];
    else if (a == "--max-restarts" && i + 1 < argc) maxRestarts = std::atoi(argv[++i]);
    else if (a == "--watch") watch = true;
    else {
      std::cerr << "navo-fakeapp: unknown argument " << a << "\n";
      return 2;
    }
  }
  if (Navo.empty()) {
    std::cerr << "navo-fakeapp: --navo PATH is needed\n";
    return 2;
  }
  if (Dir.empty()) Dir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();

  const std::string pid = std::to_string(getpid());
  const std::string exitName = "/navo-exit-" + pid, syncName = "/navo-sync-" + pid;
  sem_t* exitSem = sem_open(exitName.c_str(), O_CREAT | O_EXCL, 0600, 0);
  sem_t* syncSem = sem_open(syncName.c_str(), O_CREAT | O_EXCL, 0600, 0);
  if (exitSem == SEM_FAILED || syncSem == SEM_FAILED) {
    std::cerr << "navo-fakeapp: cannot create its semaphores: " << std::strerror(errno) << "\n";
    return 1;
  }
  auto removeSems = [&] {
    sem_unlink(exitName.c_str());
    sem_unlink(syncName.c_str());
  };
  Say("{\"event\":\"pid\",\"pid\":" + pid + "}");

  if (RunReported("start", {"start", "--pid", pid}) == 10) {
    removeSems();
    if (maxRestarts <= 0) return 10;
    // The application starts again after an update that replaced files.
    std::vector<std::string> again;
    for (size_t i = 0; i < self.size(); ++i) {
      if (self[i] == "--max-restarts") {
        ++i;
        continue;
      }
      again.push_back(self[i]);
    }
    again.push_back("--max-restarts");
    again.push_back(std::to_string(maxRestarts - 1));
    std::vector<char*> av;
    for (std::string& a : again) av.push_back(a.data());
    av.push_back(nullptr);
    Say("{\"event\":\"restart\"}");
    execv("/proc/self/exe", av.data());
    return 1;
  }

  std::atomic<bool> ending{false};
  std::thread watcher;
  if (watch) {
    int fd = -1;
    pid_t wpid = Spawn({"watch", "--pid", pid}, &fd);
    watcher = std::thread([fd, wpid] {
      FILE* f = fdopen(fd, "r");
      char* line = nullptr;
      size_t cap = 0;
      ssize_t n;
      while (f && (n = getline(&line, &cap, f)) > 0) {
        std::string l(line, static_cast<size_t>(n));
        if (!l.empty() && l.back() == '\n') l.pop_back();
        Say("{\"event\":\"watch\",\"line\":" + JsonText(l) + "}");
      }
      std::free(line);
      if (f) std::fclose(f);
      int code = WaitCode(wpid);
      Say("{\"event\":\"watch-ended\",\"code\":" + std::to_string(code) + "}");
    });
  }
  std::mutex syncLock;  // one sync --live at a time, as the application runs it
  // Taking a post and marking it taken are one step, so that "idle" never misses a post
  // that was taken but whose run has not begun.
  std::mutex postLock;
  bool taken = false;  // under postLock: a post was taken and its run has not ended
  std::thread syncer([&] {
    while (!ending) {
      bool took;
      {
        std::lock_guard<std::mutex> p(postLock);
        took = taken = sem_trywait(syncSem) == 0;
      }
      if (!took) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      {
        std::lock_guard<std::mutex> g(syncLock);
        RunReported("synclive", {"sync", "--live"});
      }
      std::lock_guard<std::mutex> p(postLock);
      taken = false;
    }
  });

  std::string line, exitFlags;
  bool restart = false;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, rel;
    in >> cmd >> rel;
    std::string path = Dir + "/" + rel;
    if (cmd == "write") {
      std::string text;
      std::getline(in, text);
      if (!text.empty() && text[0] == ' ') text.erase(0, 1);
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      std::ofstream(path, std::ios::binary | std::ios::trunc) << Unescape(text);
      Say("{\"event\":\"ok\"}");
    } else if (cmd == "read") {
      std::ifstream f(path, std::ios::binary);
      if (!f) {
        Say("{\"event\":\"read\",\"path\":" + JsonText(rel) + ",\"missing\":true}");
      } else {
        std::stringstream ss;
        ss << f.rdbuf();
        Say("{\"event\":\"read\",\"path\":" + JsonText(rel) + ",\"text\":" + JsonText(ss.str()) + "}");
      }
    } else if (cmd == "delete") {
      std::error_code ec;
      std::filesystem::remove(path, ec);
      Say("{\"event\":\"ok\"}");
    } else if (cmd == "sync") {
      std::lock_guard<std::mutex> g(syncLock);
      RunReported("synclive", {"sync", "--live"});
    } else if (cmd == "idle") {
      for (;;) {
        {
          std::lock_guard<std::mutex> p(postLock);
          int posted = 0;
          sem_getvalue(syncSem, &posted);
          if (posted == 0 && !taken) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      Say("{\"event\":\"idle\"}");
    } else if (cmd == "exit") {
      restart = rel == "--restart";
      break;
    } else if (!cmd.empty()) {
      Say("{\"event\":\"error\",\"error\":" + JsonText("unknown command " + cmd) + "}");
    }
  }

  ending = true;
  syncer.join();
  // The last act: hand over to "navo exit", which waits for this process to end.
  std::vector<std::string> args = {"exit", "--wait-pid", pid};
  if (restart) args.push_back("--restart");
  pid_t epid = Spawn(args, nullptr, ExitOut, true);
  bool posted = epid > 0 && WaitPosted(exitSem, 10000);
  Say(std::string("{\"event\":\"exiting\",\"posted\":") + (posted ? "true" : "false") + "}");
  removeSems();
  sem_close(exitSem);
  sem_close(syncSem);
  // watch ends by itself once this process is gone; its reader thread must not hold us up.
  if (watcher.joinable()) watcher.detach();
  // Not fflush(nullptr): that waits for the lock of the watch reader's stream, which its
  // thread holds while it waits for watch's next line, so the application would never end.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}
