#include "os/os_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

#include "os/os_error.h"
#include "os/os_file_at.h"

namespace os {

namespace {

timespec MsToTimespec(int64_t ms) {
  // Floor division, so times before 1970 keep a non-negative nanosecond part.
  int64_t sec = ms / 1000, rem = ms % 1000;
  if (rem < 0) {
    rem += 1000;
    --sec;
  }
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rem * 1000000);
  return ts;
}

int64_t TimespecToMs(const timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int OpenAtRetry(int dirfd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Closes without reporting; used where an earlier failure is what counts.
void CloseQuietly(int fd) {
  int saved = errno;
  ::close(fd);
  errno = saved;
}

// The folders whose insides are changed only through plain folders (GuardFolder).
std::mutex guardLock;
std::vector<std::string> guarded;

// The part of PATH below a guarded folder, with the guarded folder in ROOT; false when PATH
// lies below none. Of nested guarded folders the innermost holds: it may itself lie behind
// a link (a space folder linked into the app folder).
bool GuardedPart(const std::string& path, std::string& root, std::string& rel) {
  std::lock_guard<std::mutex> hold(guardLock);
  const std::string* best = nullptr;
  for (const std::string& g : guarded)
    if (path.size() > g.size() + 1 && path.compare(0, g.size(), g) == 0 && path[g.size()] == '/' &&
        (best == nullptr || g.size() > best->size()))
      best = &g;
  if (best == nullptr) return false;
  root = *best;
  rel = path.substr(best->size() + 1);
  return true;
}

// Where a call on PATH is made: the folder holding it (or AT_FDCWD) and the name in it.
// Owns the folder's descriptor. Below a guarded folder, each folder on the way is opened
// without following a link, so that a link or anything but a folder fails the walk (ELOOP,
// ENOTDIR) instead of leading elsewhere; elsewhere PATH is taken as it is.
class ParentAt {
public:
  ParentAt() = default;
  ~ParentAt() {
    if (fd_ >= 0) CloseQuietly(fd_);
  }
  ParentAt(const ParentAt&) = delete;
  ParentAt& operator=(const ParentAt&) = delete;

  // False with errno set when a folder on the way cannot be opened as a plain folder;
  // BAD (when given) then receives the path of that folder.
  bool Open(const std::string& path, std::string* bad = nullptr) {
    std::string root, rel;
    if (!GuardedPart(path, root, rel)) {
      name_ = path;
      return true;
    }
    return Walk(root, rel, bad);
  }

  // The folders of REL below ROOT, each entered without following a link; ROOT itself is
  // taken as it is. The same failures as Open.
  bool Walk(const std::string& root, const std::string& rel, std::string* bad = nullptr) {
    // O_PATH: a folder that may be passed but not listed is walked all the same.
    fd_ = OpenRetry(root.c_str(), O_PATH | O_DIRECTORY);
    if (fd_ < 0) {
      if (bad) *bad = root;
      return false;
    }
    std::string walked = root;
    size_t at = 0;
    for (;;) {
      size_t slash = rel.find('/', at);
      std::string part = rel.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
      if (slash == std::string::npos) {
        name_ = part;
        break;
      }
      at = slash + 1;
      if (part.empty() || part == ".") continue;
      walked += "/" + part;
      if (part == "..") {
        // Never climbs out of the guarded folder.
        errno = EACCES;
        if (bad) *bad = walked;
        return false;
      }
      int sub = OpenAtRetry(fd_, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
      if (sub < 0) {
        // A link fails as "not a folder" here; it is named as the link it is.
        struct stat st;
        if (errno == ENOTDIR && ::fstatat(fd_, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
          errno = ELOOP;
        if (bad) *bad = walked;
        return false;
      }
      CloseQuietly(fd_);
      fd_ = sub;
    }
    if (name_.empty() || name_ == "." || name_ == "..") {
      errno = EINVAL;
      return false;
    }
    return true;
  }

  int fd() const { return fd_ >= 0 ? fd_ : AT_FDCWD; }
  const char* name() const { return name_.c_str(); }
  bool guarded() const { return fd_ >= 0; }

private:
  int fd_ = -1;
  std::string name_;
};

}  // namespace

File::~File() {
  if (fd_ >= 0) CloseQuietly(fd_);
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) CloseQuietly(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

namespace {

// FD opened with O_NONBLOCK (so that a pipe in a file's place cannot block the open) when
// it is a regular file, or a folder with FOLDER; blocking again. Otherwise -1, FD closed
// and the last error "not a regular file".
int PlainOnly(int fd, bool folder) {
  if (fd < 0) {
    // ENXIO: a pipe that nobody reads, opened for writing.
    if (errno == ENXIO) SetLastError(Failure::kNotRegularFile);
    else Fail();
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Fail();
    CloseQuietly(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode) && !(folder && S_ISDIR(st.st_mode))) {
    CloseQuietly(fd);
    SetLastError(Failure::kNotRegularFile);
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

int GuardedOpen(const std::string& path, int flags, unsigned mode) {
  ParentAt at;
  if (!at.Open(path)) return -1;
  return OpenAtRetry(at.fd(), at.name(), flags | (at.guarded() ? O_NOFOLLOW : 0), static_cast<mode_t>(mode));
}

bool File::OpenRead(const std::string& path) {
  *this = File();
  fd_ = PlainOnly(OpenRetry(path.c_str(), O_RDONLY | O_NONBLOCK), true);
  return fd_ >= 0;
}

bool File::CreateTruncate(const std::string& path, unsigned mode) {
  *this = File();
  fd_ = PlainOnly(GuardedOpen(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, mode), false);
  if (fd_ < 0) return false;
  // The umask may have narrowed a new file, and an existing file keeps its old bits.
  if (::fchmod(fd_, mode) != 0) {
    Fail();
    *this = File();
    return false;
  }
  return true;
}

int GuardedOpenOrCreate(const std::string& path, int flags, unsigned mode) {
  for (;;) {
    int fd = GuardedOpen(path, flags & ~(O_CREAT | O_EXCL), 0);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = GuardedOpen(path, flags | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      // The umask narrowed it (to nothing under 0777, which would lock its owner out);
      // a failure leaves the file as the umask made it, still usable for this open.
      ::fchmod(fd, static_cast<mode_t>(mode));
      return fd;
    }
    // Another process made it meanwhile: open that one.
    if (errno != EEXIST) return -1;
  }
}

bool File::OpenReadBelow(const std::string& root, const std::string& rel) {
  *this = File();
  ParentAt at;
  if (!at.Walk(root, rel)) return Fail();
  // The last name is not followed either: a link there fails with ELOOP.
  fd_ = PlainOnly(OpenAtRetry(at.fd(), at.name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK), false);
  return fd_ >= 0;
}

namespace {

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.exists = true;
  info.is_dir = S_ISDIR(st.st_mode);
  info.is_regular = S_ISREG(st.st_mode);
  info.size = info.is_dir ? 0 : static_cast<int64_t>(st.st_size);
  info.mtime_ms = TimespecToMs(st.st_mtim);
  info.mode = st.st_mode & 07777;
  return info;
}

}  // namespace

bool File::OpenAppend(const std::string& path, unsigned mode) {
  *this = File();
  fd_ = PlainOnly(GuardedOpenOrCreate(path, O_WRONLY | O_APPEND | O_NONBLOCK, mode), false);
  return fd_ >= 0;
}

bool File::Info(FileInfo& info) {
  info = FileInfo();
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail();
  info = InfoOf(st);
  return true;
}

bool File::Size(int64_t& size) {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail();
  if (S_ISDIR(st.st_mode)) {
    SetLastErrorCode(EISDIR);
    return false;
  }
  size = st.st_size;
  return true;
}

bool File::Read(char* buf, size_t n, size_t& got) {
  ssize_t r;
  do r = ::read(fd_, buf, n);
  while (r < 0 && errno == EINTR);
  if (r < 0) return Fail();
  got = static_cast<size_t>(r);
  return true;
}

bool File::ReadFull(char* buf, size_t n, size_t& got) {
  got = 0;
  while (got < n) {
    size_t one = 0;
    if (!Read(buf + got, n - got, one)) return false;
    if (one == 0) break;
    got += one;
  }
  return true;
}

bool File::WriteAll(const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail();
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool File::WriteOnce(const char* data, size_t n) {
  ssize_t w;
  do w = ::write(fd_, data, n);
  while (w < 0 && errno == EINTR);
  if (w < 0) return Fail();
  if (static_cast<size_t>(w) != n) {
    SetLastErrorCode(EIO);
    return false;
  }
  return true;
}

bool File::Sync() {
  int r;
  do r = ::fsync(fd_);
  while (r < 0 && errno == EINTR);
  return r == 0 || Fail();
}

void File::StartSync() {
  // A hint: a failure here shows again at the flush that follows.
  ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool File::SetModTime(int64_t ms) {
  timespec times[2] = {{0, UTIME_OMIT}, MsToTimespec(ms)};
  return ::futimens(fd_, times) == 0 || Fail();
}

bool File::Lock() {
  int r;
  do r = ::flock(fd_, LOCK_EX);
  while (r != 0 && errno == EINTR);
  return r == 0 || Fail();
}

bool File::IsAt(const std::string& path) {
  struct stat mine, there;
  if (::fstat(fd_, &mine) != 0 || ::stat(path.c_str(), &there) != 0) return Fail();
  return mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

bool File::Close() {
  if (fd_ < 0) return true;
  int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close fails, so it is never retried; EINTR
  // means the close was interrupted after the descriptor was gone, which loses nothing.
  if (::close(fd) == 0 || errno == EINTR) return true;
  return Fail();
}

namespace {

bool StatBy(int (*call)(const char*, struct stat*), const std::string& path, FileInfo& info) {
  info = FileInfo();
  struct stat st;
  if (call(path.c_str(), &st) != 0) return Fail();
  info = InfoOf(st);
  return true;
}

}  // namespace

bool StatFile(const std::string& path, FileInfo& info) { return StatBy(::stat, path, info); }

bool StatNoFollow(const std::string& path, FileInfo& info) { return StatBy(::lstat, path, info); }

void GuardFolder(const std::string& dir) {
  std::string root = dir;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::lock_guard<std::mutex> hold(guardLock);
  for (const std::string& g : guarded)
    if (g == root) return;
  guarded.push_back(root);
}

bool PlainParents(const std::string& path, std::string& bad) {
  bad.clear();
  ParentAt at;
  if (at.Open(path, &bad)) return true;
  // A folder that does not exist yet is made plain when it is made.
  if (errno == ENOENT) {
    bad.clear();
    return true;
  }
  return Fail();
}

bool MakeDir(const std::string& path, unsigned mode) {
  ParentAt at;
  const mode_t bits = static_cast<mode_t>(mode & 0777);
  if (!at.Open(path) || ::mkdirat(at.fd(), at.name(), bits) != 0) return Fail();
  // Whatever the umask: the caller chose who may enter it.
  ::fchmodat(at.fd(), at.name(), bits, 0);
  return true;
}

unsigned CreationMask() {
  // The status file tells the umask without changing it (Linux 4.7 and later); setting it
  // and back is the fallback, under a lock since the umask is the whole process's.
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (f != nullptr) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr)
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(f);
    if (found) return mask & 0777;
  }
  static std::mutex maskLock;
  std::lock_guard<std::mutex> hold(maskLock);
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return static_cast<unsigned>(mask) & 0777;
}

bool RemoveDir(const std::string& path) {
  ParentAt at;
  return (at.Open(path) && ::unlinkat(at.fd(), at.name(), AT_REMOVEDIR) == 0) || Fail();
}

bool RemoveFile(const std::string& path) {
  ParentAt at;
  return (at.Open(path) && ::unlinkat(at.fd(), at.name(), 0) == 0) || Fail();
}

bool Rename(const std::string& src, const std::string& dst, bool replace) {
  ParentAt from, to;
  if (!from.Open(src) || !to.Open(dst)) return Fail();
  if (replace) return ::renameat(from.fd(), from.name(), to.fd(), to.name()) == 0 || Fail();
  if (::renameat2(from.fd(), from.name(), to.fd(), to.name(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL) return Fail();
  // A file system without RENAME_NOREPLACE: a hard link refuses an existing name as well.
  // (Folders cannot be linked; they fail here.)
  if (::linkat(from.fd(), from.name(), to.fd(), to.name(), 0) != 0) return Fail();
  if (::unlinkat(from.fd(), from.name(), 0) != 0) {
    Fail();
    int saved = LastErrorCode();
    ::unlinkat(to.fd(), to.name(), 0);
    SetLastErrorCode(saved);
    return false;
  }
  return true;
}

bool SyncDir(const std::string& dir) {
  int fd = OpenRetry(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return Fail();
  int r;
  do r = ::fsync(fd);
  while (r < 0 && errno == EINTR);
  // Some file systems cannot sync a folder; that is no failure of the caller's data.
  bool ok = r == 0 || errno == EINVAL;
  if (!ok) Fail();
  CloseQuietly(fd);
  return ok;
}

bool SetModTime(const std::string& path, int64_t ms) {
  timespec times[2] = {{0, UTIME_OMIT}, MsToTimespec(ms)};
  ParentAt at;
  if (!at.Open(path)) return Fail();
  return ::utimensat(at.fd(), at.name(), times, at.guarded() ? AT_SYMLINK_NOFOLLOW : 0) == 0 || Fail();
}

bool ChangeMode(const std::string& path, unsigned mode) {
  ParentAt at;
  if (!at.Open(path)) return Fail();
  if (!at.guarded()) return ::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)) == 0 || Fail();
  // fchmodat cannot refuse a link in the last place; a descriptor of the file itself can.
  int fd = OpenAtRetry(at.fd(), at.name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Fail();
  bool ok = ::fchmod(fd, static_cast<mode_t>(mode & 07777)) == 0 || Fail();
  CloseQuietly(fd);
  return ok;
}

bool CopyFile(const std::string& src, const std::string& dst) {
  FileInfo info;
  File in;
  int64_t size;
  if (!StatFile(src, info) || !in.OpenRead(src) || !in.Size(size)) return false;
  File out;
  if (!out.CreateTruncate(dst, info.mode & 0777)) return false;
  bool ok = true;
  // No larger than the file: a fresh 1 MiB buffer per small file costs more (zeroing, page
  // faults, unmapping) than copying the file itself.
  std::string buf(static_cast<size_t>(std::clamp<int64_t>(size, 4096, 1 << 20)), '\0');
  for (;;) {
    size_t got = 0;
    if (!in.Read(buf.data(), buf.size(), got) || (got > 0 && !out.WriteAll(buf.data(), got))) {
      ok = false;
      break;
    }
    if (got == 0) break;
  }
  ok = ok && out.SetModTime(info.mtime_ms) && out.Close();
  if (!ok) {
    int saved = LastErrorCode();
    out = File();
    RemoveFile(dst);
    SetLastErrorCode(saved);
  }
  return ok;
}

namespace {

// Empties the folder open as DIRFD (which this takes over) without following links.
void RemoveEntries(int dirfd) {
  DIR* d = ::fdopendir(dirfd);
  if (d == nullptr) {
    CloseQuietly(dirfd);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    // O_NOFOLLOW makes a link (to a folder or not) fail here, and the link goes by unlinkat.
    int sub = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) {
      RemoveEntries(sub);
      ::unlinkat(dirfd, name, AT_REMOVEDIR);
    } else {
      ::unlinkat(dirfd, name, 0);
    }
  }
  ::closedir(d);
}

}  // namespace

void RemoveTree(const std::string& dir) {
  ParentAt at;
  if (!at.Open(dir)) return;
  int fd = OpenAtRetry(at.fd(), at.name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    // A link in the folder's place is removed itself, never what it points to.
    struct stat st;
    if (::fstatat(at.fd(), at.name(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      ::unlinkat(at.fd(), at.name(), 0);
    return;
  }
  RemoveEntries(fd);
  ::unlinkat(at.fd(), at.name(), AT_REMOVEDIR);
}

bool RealPath(const std::string& path, std::string& out) {
  char* p = ::realpath(path.c_str(), nullptr);
  if (p == nullptr) return Fail();
  out = p;
  ::free(p);
  return true;
}

std::string CurrentDir() {
  char* p = ::getcwd(nullptr, 0);
  if (p == nullptr) return {};
  std::string out = p;
  ::free(p);
  return out;
}

PathLimits LimitsOf(const std::string& dir) {
  PathLimits out;
  // PATH_MAX counts the terminating zero.
  out.path = PATH_MAX - 1;
  const long name = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (name > 0) out.name = static_cast<size_t>(name);
  return out;
}


bool ListDir(const std::string& dir, std::vector<DirEntry>& out) {
  int fd = OpenRetry(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    CloseQuietly(fd);
    return false;
  }
  while (dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    DirEntry entry{name, DirEntry::OTHER};
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
    }
    if (type == DT_REG) entry.kind = DirEntry::REGULAR;
    else if (type == DT_DIR) entry.kind = DirEntry::FOLDER;
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  return true;
}

bool ListDirStat(const std::string& dir, bool nofollow, std::vector<DirEntryStat>& out) {
  int fd = OpenRetry(dir.c_str(), O_RDONLY | O_DIRECTORY | (nofollow ? O_NOFOLLOW : 0));
  if (fd < 0) return Fail();
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    CloseQuietly(fd);
    return Fail();
  }
  // A listing cut short by a read error must not pass for a whole one.
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    DirEntryStat entry;
    entry.name = name;
    unsigned char type = e->d_type;
    if (type == DT_REG || type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since listed
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
      if (type == DT_REG) {
        entry.size = static_cast<int64_t>(st.st_size);
        entry.mtime_ms = TimespecToMs(st.st_mtim);
      }
    }
    if (type == DT_REG) entry.kind = DirEntry::REGULAR;
    else if (type == DT_DIR) entry.kind = DirEntry::FOLDER;
    out.push_back(std::move(entry));
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) {
    errno = err;
    return Fail();
  }
  return true;
}

}  // namespace os
