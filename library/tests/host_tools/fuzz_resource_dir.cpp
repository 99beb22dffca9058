// Fuzzes the loading of a resource directory through the C exports, and the handle it
// gives. The input is a directory image, sections that each begin with a line
// "=== PATH": the file PATH (relative to the directory) holds the bytes up to the next
// "\n=== ", and a PATH ending in "/" is a folder. Two names stand for no file: "@checks"
// holds requests to check, one a line as "url source type", and "@hosts" host names for
// sv_host_script. The directory is one folder of the process (in memory, on /dev/shm,
// where there is one), emptied for each input and removed at exit.
//
// A load either gives a handle and a summary, or fails with the path of what it read or
// with one of the known failures of the redirect resources' assembly; the handle's
// scripts and checks then answer by the rules of jov_sievra.h.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "jov_sievra.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarker = "=== ";

struct Image {
  std::vector<std::pair<std::string_view, std::string_view>> files;  // path, bytes
  std::string_view checks, hosts;
};

// Relative, below the directory, and nameable: no empty, "." or ".." segment, no NUL.
bool is_inside(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  for (size_t start = 0; start < path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

Image read_image(std::string_view input) {
  Image image;
  if (!input.starts_with(kMarker)) return image;
  while (!input.empty()) {
    input.remove_prefix(kMarker.size());
    const size_t eol = input.find('\n');
    const std::string_view path = input.substr(0, eol);
    input = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);
    const size_t next = input.find("\n=== ");
    const std::string_view bytes = input.substr(0, next);
    input = next == std::string_view::npos ? std::string_view() : input.substr(next + 1);
    if (path == "@checks") {
      image.checks = bytes;
    } else if (path == "@hosts") {
      image.hosts = bytes;
    } else {
      image.files.emplace_back(path, bytes);
    }
  }
  return image;
}

// The folder of the process: made at the first input, removed at exit (before the path
// itself is destroyed, as its handler is registered after it).
const fs::path& root() {
  static const fs::path made = [] {
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/fuzz-resource-dir-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  static const int removed_at_exit = std::atexit([] {
    std::error_code ignored;
    fs::remove_all(made, ignored);
  });
  (void)removed_at_exit;
  return made;
}

// Writes the image into the emptied folder. A file whose place is taken (a folder of its
// name, a file where its folder should be) is left out, as a disk would refuse it.
void write_image(const Image& image) {
  std::error_code ignored;
  for (const fs::directory_entry& e : fs::directory_iterator(root())) fs::remove_all(e.path(), ignored);
  for (const auto& [path, bytes] : image.files) {
    const bool folder = path.ends_with('/');
    const std::string_view name = folder ? path.substr(0, path.size() - 1) : path;
    if (!is_inside(name)) continue;
    const fs::path p = root() / std::string(name);
    std::error_code error;
    fs::create_directories(folder ? p : p.parent_path(), error);
    if (error || folder) continue;
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
  }
}

// The known fatal failures of the redirect resources' assembly.
bool is_assembly_failure(std::string_view text) {
  for (std::string_view known : {"read aliases path: ", "assertion failed: ", "a result expected to succeed failed: ",
                                 "Expected \"", "open resource file for reading: ", "read resource file contents: ",
                                 "resource file \""}) {
    if (text.starts_with(known)) return true;
  }
  return false;
}

std::string_view next_line(std::string_view& text) {
  const size_t eol = text.find('\n');
  const std::string_view line = text.substr(0, eol);
  text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
  return line;
}

std::string_view next_field(std::string_view& line) {
  const size_t space = line.find(' ');
  const std::string_view field = line.substr(0, space);
  line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  return field;
}

void check_requests(Handle* handle, std::string_view lines) {
  while (!lines.empty()) {
    std::string_view line = next_line(lines);
    const std::string url(next_field(line)), source(next_field(line)), type(next_field(line));
    CheckOutput out{};
    const int32_t ran = sv_check(handle, url.c_str(), source.c_str(), type.c_str(), "GET", &out);
    if (ran != 0 && ran != 1) std::abort();
    if (ran == 0 && (out.blocked != 0 || out.redirect != nullptr || out.rewritten != nullptr)) std::abort();
    if (out.blocked && out.rewritten != nullptr) std::abort();
    if (!out.blocked && out.redirect != nullptr) std::abort();
    if (out.redirect != nullptr && std::strncmp(out.redirect, "data:", 5) != 0) std::abort();
    sv_free(out.redirect);
    sv_free(out.rewritten);
  }
}

void script_hosts(Handle* handle, std::string_view lines) {
  while (!lines.empty()) {
    // Texts that are not UTF-8 count as missing (NULL); others always get a script.
    const std::string host(next_line(lines));
    char* script = sv_host_script(handle, host.c_str());
    char* site = sv_site(host.c_str());
    if ((script == nullptr) != (site == nullptr)) std::abort();
    sv_free(script);
    sv_free(site);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Image image = read_image(std::string_view(reinterpret_cast<const char*>(data), size));
  write_image(image);
  const std::string dir = root().string();
  char* msg = nullptr;
  Handle* handle = sv_create(dir.c_str(), &msg);
  if (msg == nullptr) std::abort();
  const std::string_view message = msg;
  if (handle != nullptr) {
    if (!message.starts_with("lists=") || message.find("] resources=") == std::string_view::npos) std::abort();
  } else if (message.starts_with("sievrakern panicked while loading: ")) {
    if (!is_assembly_failure(message.substr(std::strlen("sievrakern panicked while loading: ")))) std::abort();
  } else if (!message.starts_with(dir + "/")) {
    std::abort();
  }
  sv_free(msg);
  if (handle == nullptr) return 0;

  char* generic = sv_generic_script(handle);
  if (generic == nullptr) std::abort();
  sv_free(generic);
  check_requests(handle, image.checks);
  script_hosts(handle, image.hosts);
  sv_destroy(handle);
  return 0;
}
