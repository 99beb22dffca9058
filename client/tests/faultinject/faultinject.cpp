// A preloaded library (LD_PRELOAD) that makes chosen system calls fail, for tests of the
// failure paths that a root-run test cannot provoke otherwise. See README.md for its use.
// Only calls that a program makes through the C library's public symbols are seen; the C
// library's own internal calls (stdio, posix_spawn) are not.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace {

enum Call { kOpen, kRead, kWrite, kFsync, kClose, kRename, kUnlink, kRmdir, kMkdir, kUtime, kCalls };
const char* const kCallNames[kCalls] = {"open",   "read",   "write", "fsync", "close",
                                        "rename", "unlink", "rmdir", "mkdir", "utime"};

struct ErrName {
  const char* name;
  int code;
};
const ErrName kErrNames[] = {
    {"EIO", EIO},         {"ENOSPC", ENOSPC},   {"EACCES", EACCES},     {"EPERM", EPERM},
    {"EINTR", EINTR},     {"ENOENT", ENOENT},   {"EEXIST", EEXIST},     {"EXDEV", EXDEV},
    {"EROFS", EROFS},     {"EMFILE", EMFILE},   {"ENFILE", ENFILE},     {"EBUSY", EBUSY},
    {"EISDIR", EISDIR},   {"ENOTDIR", ENOTDIR}, {"ENOTEMPTY", ENOTEMPTY}, {"EINVAL", EINVAL},
    {"EDQUOT", EDQUOT},   {"EBADF", EBADF},     {"ETXTBSY", ETXTBSY},   {"EAGAIN", EAGAIN},
    {"ENAMETOOLONG", ENAMETOOLONG}, {"ELOOP", ELOOP}, {"EFBIG", EFBIG}, {"ENOMEM", ENOMEM},
};

struct Rule {
  Call call;
  long n;     // the N-th matching call fails (0: none, only counted)
  bool from;  // and every later one
  int err;    // kKill: the process is killed instead
  char pattern[PATH_MAX];  // empty: every path
  std::atomic<long> count;
};

constexpr int kMaxRules = 32;
Rule g_rules[kMaxRules];
int g_nrules = 0;
bool g_calls_named[kCalls];
char g_log[PATH_MAX];
pthread_once_t g_once = PTHREAD_ONCE_INIT;

template <class F>
F Real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using RwFn = ssize_t (*)(int, void*, size_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using FdFn = int (*)(int);
using Path2Fn = int (*)(const char*, const char*);
using Path2AtFn = int (*)(int, const char*, int, const char*);
using Rename2Fn = int (*)(int, const char*, int, const char*, unsigned);
using PathFn = int (*)(const char*);
using UnlinkatFn = int (*)(int, const char*, int);
using MkdirFn = int (*)(const char*, mode_t);
using MkdiratFn = int (*)(int, const char*, mode_t);
using UtimensatFn = int (*)(int, const char*, const timespec*, int);
using FutimensFn = int (*)(int, const timespec*);

// The "errno" KILL: the due call kills the process with SIGKILL before it is made, as a
// crash or a power cut would stop it at that exact point.
constexpr int kKill = -1;
// The "errno" LINK: just before the due call is made, its path is replaced by a symbolic link
// to the file that NAVO_FAULT_LINK names, as another user could swap it; the call then goes
// on and does what it does with the link.
constexpr int kLink = -2;
char g_link_to[PATH_MAX];
// The "errno" SHORT (write only): the due call writes only the first half of its bytes (at
// least one) and returns that count, as a write to a disk that fills up midway does.
constexpr int kShort = -3;

int ParseErrno(const char* s, size_t len) {
  if (len == 4 && strncmp(s, "KILL", 4) == 0) return kKill;
  if (len == 4 && strncmp(s, "LINK", 4) == 0) return kLink;
  if (len == 5 && strncmp(s, "SHORT", 5) == 0) return kShort;
  for (const ErrName& e : kErrNames)
    if (strlen(e.name) == len && strncmp(e.name, s, len) == 0) return e.code;
  return static_cast<int>(strtol(s, nullptr, 10));
}

// NAVO_FAULT = RULE[,RULE...]; RULE = CALL:N[+][:ERRNO[:PATTERN]].
void Init() {
  const char* log = getenv("NAVO_FAULT_LOG");
  if (log != nullptr) snprintf(g_log, sizeof g_log, "%s", log);
  const char* link_to = getenv("NAVO_FAULT_LINK");
  if (link_to != nullptr) snprintf(g_link_to, sizeof g_link_to, "%s", link_to);
  const char* spec = getenv("NAVO_FAULT");
  if (spec == nullptr) return;
  while (*spec != 0 && g_nrules < kMaxRules) {
    const char* end = strchr(spec, ',');
    if (end == nullptr) end = spec + strlen(spec);
    const char* fields[4] = {spec, nullptr, nullptr, nullptr};
    size_t lens[4] = {0, 0, 0, 0};
    int nf = 0;
    for (const char* p = spec;; ++p) {
      if (p == end || (*p == ':' && nf < 3)) {
        lens[nf] = static_cast<size_t>(p - fields[nf]);
        if (p == end) break;
        fields[++nf] = p + 1;
      }
    }
    Rule& r = g_rules[g_nrules];
    int call = -1;
    for (int c = 0; c < kCalls; ++c)
      if (strlen(kCallNames[c]) == lens[0] && strncmp(kCallNames[c], fields[0], lens[0]) == 0) call = c;
    if (call < 0 || nf < 1) {
      fprintf(stderr, "NAVO_FAULT: bad rule %.*s\n", static_cast<int>(end - spec), spec);
      abort();
    }
    r.call = static_cast<Call>(call);
    r.n = strtol(fields[1], nullptr, 10);
    r.from = lens[1] > 0 && fields[1][lens[1] - 1] == '+';
    r.err = nf >= 2 && lens[2] > 0 ? ParseErrno(fields[2], lens[2]) : EIO;
    if (r.err == kShort && r.call != kWrite) {
      fprintf(stderr, "NAVO_FAULT: SHORT is for write only: %.*s\n", static_cast<int>(end - spec), spec);
      abort();
    }
    if (nf >= 3) snprintf(r.pattern, sizeof r.pattern, "%.*s", static_cast<int>(lens[3]), fields[3]);
    g_calls_named[r.call] = true;
    ++g_nrules;
    spec = *end != 0 ? end + 1 : end;
  }
}

// The absolute path of AT relative to folder DIRFD (or the working folder).
void AbsPath(int dirfd, const char* at, char* out, size_t size) {
  if (at == nullptr) {
    snprintf(out, size, "?");
    return;
  }
  if (at[0] == '/') {
    snprintf(out, size, "%s", at);
    return;
  }
  char base[PATH_MAX] = "";
  if (dirfd == AT_FDCWD) {
    if (getcwd(base, sizeof base) == nullptr) base[0] = 0;
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = readlink(link, base, sizeof base - 1);
    base[n > 0 ? n : 0] = 0;
  }
  snprintf(out, size, "%s/%s", base, at);
}

void FdPath(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, size - 1);
  if (n < 0) n = snprintf(out, size, "fd:%d", fd);
  out[n] = 0;
}

void Log(const Rule& r, long count, bool failed, const char* path) {
  static auto real_open = Real<OpenFn>("open");
  static auto real_write = Real<WriteFn>("write");
  static auto real_close = Real<FdFn>("close");
  char line[PATH_MAX * 2 + 64];
  int n = !failed          ? snprintf(line, sizeof line, "%s %ld ok %s\n", kCallNames[r.call], count, path)
          : r.err == kKill ? snprintf(line, sizeof line, "%s %ld kill %s\n", kCallNames[r.call], count, path)
          : r.err == kLink ? snprintf(line, sizeof line, "%s %ld link %s\n", kCallNames[r.call], count, path)
          : r.err == kShort ? snprintf(line, sizeof line, "%s %ld short %s\n", kCallNames[r.call], count, path)
                           : snprintf(line, sizeof line, "%s %ld fail %d %s\n", kCallNames[r.call], count, r.err, path);
  int fd = real_open(g_log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  real_write(fd, line, static_cast<size_t>(n < static_cast<int>(sizeof line) ? n : sizeof line - 1));
  real_close(fd);
}

// Replaces PATH by a symbolic link to g_link_to in one step (a link made beside it, renamed
// over it), with the real calls, so that no rule counts them.
void SwapForLink(const char* path) {
  static auto real_rename = Real<Path2Fn>("rename");
  char tmp[PATH_MAX + 16];
  snprintf(tmp, sizeof tmp, "%s.fault-link", path);
  if (symlink(g_link_to, tmp) != 0 || real_rename(tmp, path) != 0) {
    fprintf(stderr, "NAVO_FAULT: cannot put a link at %s\n", path);
    abort();
  }
}

// Counts the call for every rule that names it and matches one of its paths; returns the
// errno to fail it with, or 0. PATH2 (a rename's destination) may be null.
template <class PathOf>
int Decide(Call call, PathOf path_of) {
  pthread_once(&g_once, Init);
  if (!g_calls_named[call]) return 0;
  int saved = errno;
  char path1[PATH_MAX] = "", path2[PATH_MAX] = "";
  path_of(path1, path2);
  int fail = 0;
  for (int i = 0; i < g_nrules; ++i) {
    Rule& r = g_rules[i];
    if (r.call != call) continue;
    if (r.pattern[0] != 0 && fnmatch(r.pattern, path1, 0) != 0 &&
        (path2[0] == 0 || fnmatch(r.pattern, path2, 0) != 0))
      continue;
    long count = r.count.fetch_add(1) + 1;
    bool failed = fail == 0 && r.n > 0 && (count == r.n || (r.from && count > r.n));
    if (failed) fail = r.err;
    if (g_log[0] != 0) Log(r, count, failed, path1);
  }
  if (fail == kKill) kill(getpid(), SIGKILL);
  if (fail == kLink) {
    SwapForLink(path1);
    fail = 0;
  }
  errno = saved;
  return fail;
}

int Fail(int err) {
  errno = err;
  return -1;
}

int OpenCommon(int dirfd, const char* path, int flags, mode_t mode) {
  static auto real = Real<OpenatFn>("openat");
  int err = Decide(kOpen, [&](char* p1, char*) { AbsPath(dirfd, path, p1, PATH_MAX); });
  if (err != 0) return Fail(err);
  return real(dirfd, path, flags, mode);
}

mode_t ModeArg(int flags, va_list ap) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  return OpenCommon(AT_FDCWD, path, flags, mode);
}

// The 64-bit names are the same calls on a 64-bit system.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  return OpenCommon(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) __attribute__((alias("openat")));

ssize_t read(int fd, void* buf, size_t n) {
  static auto real = Real<RwFn>("read");
  int err = Decide(kRead, [&](char* p1, char*) { FdPath(fd, p1, PATH_MAX); });
  return err != 0 ? Fail(err) : real(fd, buf, n);
}

ssize_t write(int fd, const void* buf, size_t n) {
  static auto real = Real<WriteFn>("write");
  int err = Decide(kWrite, [&](char* p1, char*) { FdPath(fd, p1, PATH_MAX); });
  if (err == kShort) return real(fd, buf, n > 1 ? n / 2 : n);
  return err != 0 ? Fail(err) : real(fd, buf, n);
}

int fsync(int fd) {
  static auto real = Real<FdFn>("fsync");
  int err = Decide(kFsync, [&](char* p1, char*) { FdPath(fd, p1, PATH_MAX); });
  return err != 0 ? Fail(err) : real(fd);
}

int fdatasync(int fd) {
  static auto real = Real<FdFn>("fdatasync");
  int err = Decide(kFsync, [&](char* p1, char*) { FdPath(fd, p1, PATH_MAX); });
  return err != 0 ? Fail(err) : real(fd);
}

// Like Linux itself, a failing close still releases the descriptor.
int close(int fd) {
  static auto real = Real<FdFn>("close");
  int err = Decide(kClose, [&](char* p1, char*) { FdPath(fd, p1, PATH_MAX); });
  int r = real(fd);
  return err != 0 ? Fail(err) : r;
}

int rename(const char* from, const char* to) {
  static auto real = Real<Path2Fn>("rename");
  int err = Decide(kRename, [&](char* p1, char* p2) {
    AbsPath(AT_FDCWD, from, p1, PATH_MAX);
    AbsPath(AT_FDCWD, to, p2, PATH_MAX);
  });
  return err != 0 ? Fail(err) : real(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  static auto real = Real<Path2AtFn>("renameat");
  int err = Decide(kRename, [&](char* p1, char* p2) {
    AbsPath(fromfd, from, p1, PATH_MAX);
    AbsPath(tofd, to, p2, PATH_MAX);
  });
  return err != 0 ? Fail(err) : real(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  static auto real = Real<Rename2Fn>("renameat2");
  int err = Decide(kRename, [&](char* p1, char* p2) {
    AbsPath(fromfd, from, p1, PATH_MAX);
    AbsPath(tofd, to, p2, PATH_MAX);
  });
  return err != 0 ? Fail(err) : real(fromfd, from, tofd, to, flags);
}

int unlink(const char* path) {
  static auto real = Real<PathFn>("unlink");
  int err = Decide(kUnlink, [&](char* p1, char*) { AbsPath(AT_FDCWD, path, p1, PATH_MAX); });
  return err != 0 ? Fail(err) : real(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  static auto real = Real<UnlinkatFn>("unlinkat");
  Call call = (flags & AT_REMOVEDIR) != 0 ? kRmdir : kUnlink;
  int err = Decide(call, [&](char* p1, char*) { AbsPath(dirfd, path, p1, PATH_MAX); });
  return err != 0 ? Fail(err) : real(dirfd, path, flags);
}

int rmdir(const char* path) {
  static auto real = Real<PathFn>("rmdir");
  int err = Decide(kRmdir, [&](char* p1, char*) { AbsPath(AT_FDCWD, path, p1, PATH_MAX); });
  return err != 0 ? Fail(err) : real(path);
}

int mkdir(const char* path, mode_t mode) {
  static auto real = Real<MkdirFn>("mkdir");
  int err = Decide(kMkdir, [&](char* p1, char*) { AbsPath(AT_FDCWD, path, p1, PATH_MAX); });
  return err != 0 ? Fail(err) : real(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  static auto real = Real<MkdiratFn>("mkdirat");
  int err = Decide(kMkdir, [&](char* p1, char*) { AbsPath(dirfd, path, p1, PATH_MAX); });
  return err != 0 ? Fail(err) : real(dirfd, path, mode);
}

int utimensat(int dirfd, const char* path, const timespec* times, int flags) {
  static auto real = Real<UtimensatFn>("utimensat");
  int err = Decide(kUtime, [&](char* p1, char*) {
    // The kernel takes a null path as "the descriptor itself", though the header says nonnull.
    if (reinterpret_cast<uintptr_t>(path) == 0) FdPath(dirfd, p1, PATH_MAX);
    else AbsPath(dirfd, path, p1, PATH_MAX);
  });
  return err != 0 ? Fail(err) : real(dirfd, path, times, flags);
}

int futimens(int fd, const timespec* times) {
  static auto real = Real<FutimensFn>("futimens");
  int err = Decide(kUtime, [&](char* p1, char*) { FdPath(fd, p1, PATH_MAX); });
  return err != 0 ? Fail(err) : real(fd, times);
}

}  // extern "C"
