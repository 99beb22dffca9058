/*
 * Reads whole files into a std::string or LargeString through one template, which opens the path,
 * uses fstat to refuse anything but a regular file, and then reads 64 KiB chunks until end of
 * file. Failures come back as text from describe_os_error. The file also has a UTF-8 validator
 * that skips ASCII eight bytes at a time, and the path helpers join_path and is_name_inside.
 */
#include "sievra/utils_file.h"

#include "sievra/prefault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace sievra {

std::string describe_os_error(int error_number) {
  char buffer[256];
  // The GNU form returns the text, which may or may not be in the buffer.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  // With glibc, for example, error 2 gives "No such file or directory (os error 2)".
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

namespace {

template <typename Text>
std::optional<Text> read_file_as(const std::string& path, std::string& error, bool* opened) {
  // Cleared first, so a failure before the regular-file check reports false.
  if (opened != nullptr) *opened = false;
  // Non-blocking: opening a FIFO without a writer would otherwise wait for one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = describe_os_error(errno);
    return std::nullopt;
  }
  struct stat st {};
  std::optional<Text> bytes;
  if (::fstat(fd, &st) != 0) {
    error = describe_os_error(errno);
  } else if (S_ISDIR(st.st_mode)) {
    // A directory gets the system's EISDIR text; other kinds of file get a fixed message and are
    // never read.
    error = describe_os_error(EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    error = "not a regular file";
  } else {
    if (opened != nullptr) *opened = true;
    Text data;
    // st_size is only a hint: the loop reads until read returns 0, so a file whose size changes
    // still gives exactly the bytes read.
    data.reserve(size_t(st.st_size));
    // A list runs to megabytes of fresh memory: mapped in one call, not page by page.
    prefault_for_write(data.data(), data.capacity());
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = describe_os_error(errno);
        break;
      }
      // Only end of file sets `bytes`. A read error leaves nullopt with `opened` already true.
      if (n == 0) {
        bytes = std::move(data);
        break;
      }
      data.append(chunk, size_t(n));
    }
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::optional<std::string> read_file(const std::string& path, std::string& error, bool* opened) {
  return read_file_as<std::string>(path, error, opened);
}

std::optional<LargeString> read_large_file(const std::string& path, std::string& error,
                                           bool* opened) {
  return read_file_as<LargeString>(path, error, opened);
}

std::optional<size_t> first_invalid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // URLs and names are mostly ASCII: eight bytes at a time while they are.
    if (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, s + i, 8);
      // No high bit in any of the eight bytes means all eight are ASCII.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    // For example, E0 9F is overlong (lo becomes A0), ED A0 starts a surrogate and F4 90 is above
    // U+10FFFF. C0, C1, F5 to FF and lone continuation bytes fall to the else branch.
    uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    // The length is checked before s[i + 1] is read, so a sequence cut off by the end returns its
    // start without reading past the text.
    if (i + len > n || s[i + 1] < lo || s[i + 1] > hi) return i;
    for (size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return i;
    }
    i += len;
  }
  return std::nullopt;
}

bool is_name_inside(std::string_view name) {
  if (name.starts_with('/') || name.find('\0') != std::string_view::npos) return false;
  // The bound includes size() so that the empty segment after a trailing slash is visited. For
  // example, "a/.." splits into "a" and "..", which gives false.
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string path(dir);
  // An empty dir returns the name unchanged.
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace sievra
