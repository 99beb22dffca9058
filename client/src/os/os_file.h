// os_file: files and folders at the operating-system boundary. Paths are UTF-8 with "/" as
// separator. Every descriptor is close-on-exec; EINTR is retried wherever a call is looped.
// Functions returning bool set the thread's last error (os_error.h) when they fail and
// never throw. Only files are opened: a pipe, device or socket in a file's place fails
// ("not a regular file") and never blocks. The one state kept is the list of guarded
// folders (GuardFolder), set before other threads start; everything may be called from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace os {

inline constexpr char PATH_SEP = '/';

struct FileInfo;

// One open file. Owns its descriptor: the destructor closes it (result ignored); call
// Close() where a failing close matters. Move-only, since two owners would close twice.
class File {
public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool IsOpen() const { return fd_ >= 0; }

  // An existing regular file (or folder) for reading.
  bool OpenRead(const std::string& path);
  // The regular file REL ("/" path) below the folder ROOT for reading, reached without
  // following a symbolic link: ROOT is taken as it is (it may lie behind a link), every
  // folder of REL and the file itself must be what they are named. A link fails (ELOOP), as
  // does anything but a regular file ("not a regular file").
  bool OpenReadBelow(const std::string& root, const std::string& rel);
  // For writing, created when missing and emptied when present, with MODE set exactly
  // (not reduced by the umask). A symbolic link in the last place is refused.
  bool CreateTruncate(const std::string& path, unsigned mode);
  // For appending only; created with MODE set exactly (not reduced by the umask) when
  // missing, while an existing file keeps its bits.
  bool OpenAppend(const std::string& path, unsigned mode);

  // Size of a regular file; fails (EISDIR) for a folder.
  bool Size(int64_t& size);
  // What the open file is now: kind, size, last-write time and permission bits.
  bool Info(FileInfo& info);
  // One read of up to N bytes into BUF; GOT = 0 at the end.
  bool Read(char* buf, size_t n, size_t& got);
  // N bytes into BUF, continuing after short reads; GOT is less than N only at the end.
  bool ReadFull(char* buf, size_t n, size_t& got);
  // All N bytes, continuing after short writes.
  bool WriteAll(const char* data, size_t n);
  // Exactly one write call; true when it wrote all N bytes. Appending writers use it so
  // that one record is one write.
  bool WriteOnce(const char* data, size_t n);
  // Flushes the file's data to the disk.
  bool Sync();
  // Starts writing the file's data to the disk without waiting for it, so that a later
  // flush (Sync, or one of the whole file system) has less left to wait for.
  void StartSync();
  // Sets the last-write time, milliseconds since 1970 UTC (negative allowed).
  bool SetModTime(int64_t ms);
  // Waits for the exclusive lock of the file, held until it is closed. Two open files
  // exclude each other whether they belong to two processes or to two threads of one.
  bool Lock();
  // Whether PATH (links followed) names this open file now, not another one put in its place.
  bool IsAt(const std::string& path);
  // Closes; a failing close is reported (its data may be lost). The file is closed in any case.
  bool Close();

private:
  int fd_ = -1;
};

struct FileInfo {
  bool exists = false;
  bool is_dir = false;
  bool is_regular = false;
  int64_t size = 0;      // bytes; 0 for a folder
  int64_t mtime_ms = 0;  // last-write time, milliseconds since 1970 UTC
  unsigned mode = 0;     // permission bits
};

// From now on nothing below DIR (an app folder) is created, moved, replaced or deleted
// through a symbolic link or anything else that is not a plain folder: every folder between
// DIR and the name a call changes is opened without following links, and the name itself
// is never followed. Such a call fails (ELOOP, ENOTDIR) and changes nothing. Reading is
// not confined. Several folders may be guarded; DIR itself may lie behind links.
void GuardFolder(const std::string& dir);
// Whether every existing folder between the guarded folder holding PATH and PATH is a
// plain folder (missing ones are fine; always true for a path below no guarded folder).
// False with BAD naming the first one that is not, and the last error set.
bool PlainParents(const std::string& path, std::string& bad);

// Follows symbolic links. False (all fields cleared) when PATH cannot be queried.
bool StatFile(const std::string& path, FileInfo& info);
// StatFile of PATH's last component itself: a symbolic link there is neither a folder nor a
// regular file.
bool StatNoFollow(const std::string& path, FileInfo& info);
// One folder (not its parents), with MODE's permission bits whatever the umask.
bool MakeDir(const std::string& path, unsigned mode);
// The process's file-creation mask (umask), read without changing it where the system can.
unsigned CreationMask();
// An empty folder.
bool RemoveDir(const std::string& path);
// A file or a symbolic link; never a folder.
bool RemoveFile(const std::string& path);
// Renames SRC to DST. With REPLACE an existing DST is replaced atomically; without, an
// existing DST is never overwritten (the call fails with EEXIST).
bool Rename(const std::string& src, const std::string& dst, bool replace);
// Makes the entries of folder DIR durable (after a rename into it).
bool SyncDir(const std::string& dir);
// Sets the last-write time of PATH (following links, except below a guarded folder);
// other times stay.
bool SetModTime(const std::string& path, int64_t ms);
// Sets the permission bits of PATH (following links, except below a guarded folder).
bool ChangeMode(const std::string& path, unsigned mode);
// Copies SRC's content, permission bits and last-write time to DST, replacing DST's
// content when it exists. A partly written DST is removed on failure.
bool CopyFile(const std::string& src, const std::string& dst);
// Removes DIR and everything below it as far as possible; never follows a symbolic link
// (a link, also DIR itself, is removed as a link). Failures leave what cannot go.
void RemoveTree(const std::string& dir);
// The absolute path of PATH with every symbolic link resolved; false when it cannot.
bool RealPath(const std::string& path, std::string& out);
// The current working folder; empty when it cannot be read.
std::string CurrentDir();

// The longest name (one path component) and the longest whole path, in bytes, that the file
// system of folder DIR takes; the system's usual limits when DIR cannot be asked.
struct PathLimits {
  size_t name = 255;
  size_t path = 4095;
};
PathLimits LimitsOf(const std::string& dir);

// One entry of a folder listing. A symbolic link is neither a file nor a folder: listings
// never follow links.
struct DirEntry {
  enum Kind { REGULAR, FOLDER, OTHER };
  std::string name;
  Kind kind = OTHER;
};
// The entries of DIR except "." and ".." in the order the system gives; false when DIR
// cannot be listed.
bool ListDir(const std::string& dir, std::vector<DirEntry>& out);

// A listing entry with the size and last-write time of a regular file, read through the
// folder's own descriptor without following links (0 for other kinds).
struct DirEntryStat {
  std::string name;
  DirEntry::Kind kind = DirEntry::OTHER;
  int64_t size = 0;
  int64_t mtime_ms = 0;
};
// ListDir with sizes and times. NOFOLLOW refuses a DIR whose last component is a symbolic
// link (ELOOP), so a folder swapped for a link after it was listed is not entered.
bool ListDirStat(const std::string& dir, bool nofollow, std::vector<DirEntryStat>& out);

}  // namespace os
