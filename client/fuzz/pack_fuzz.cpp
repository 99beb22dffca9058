// Fuzzes the pack readers and the zlib reader: any bytes end in records or an ENavo. The
// streaming reader, fed in pieces, and the pipe, fed the same pieces, agree with the file
// reader on every pack all of them read, given a sink that refuses records above a size
// (taken from the input) by their head: a pack with such a record fails in both, after no
// more records than the file reader read before it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "nvo_base.h"
#include "nvo_pack.h"

namespace {

// Records as "id=data" lines; a head announcing more than MAX bytes is refused.
struct Lines final : TPackSink {
  explicit Lines(uint64_t max) : Max(max) {}
  void Head(const std::string&, uint64_t size) override {
    if (size > Max) throw ENavo("record too large");
  }
  void Begin(const std::string& idhex, uint64_t) override { text += idhex + "="; }
  void Data(const char* data, size_t n) override { text.append(data, n); }
  void End() override { text += "\n"; }
  const uint64_t Max;
  std::string text;
};

// DATA fed to a TReader in pieces of 1 to 64 bytes, the sizes taken from the input itself;
// whether it read a whole pack.
template <class TReader>
bool Feed(const uint8_t* data, size_t size, Lines& sink) {
  try {
    TReader s(sink);
    for (size_t i = 0, n = 0; i < size; i += n) {
      n = std::min<size_t>(size - i, 1 + data[i] % 64);
      s.Feed(reinterpret_cast<const char*>(data) + i, n);
    }
    s.Finish();
    return true;
  } catch (const ENavo&) {
    return false;
  }
}

// The input as a file that lives in memory, named as the file reader opens files.
const std::string& InMemoryFile(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("fuzz-pack", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size) || ftruncate(fd, static_cast<off_t>(size)) != 0)
    std::abort();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = InMemoryFile(data, size);
  std::string lines;
  bool read = false;
  size_t largest = 0;
  try {
    TPackReader r(path);
    std::string id, blob;
    while (r.Next(id, blob)) {
      lines += id + "=" + blob + "\n";
      largest = std::max(largest, blob.size());
    }
    read = true;
  } catch (const ENavo&) {
  }
  const uint64_t max = size == 0 ? 0 : data[size - 1] * 8u;
  const bool whole = read && largest <= max;
  Lines streamed(max), piped(max);
  if (Feed<TPackStream>(data, size, streamed) != whole || (whole && streamed.text != lines)) std::abort();
  if (read && !lines.starts_with(streamed.text)) std::abort();
  // A pipe starts a thread, which costs some thirty times the rest of a run under the
  // sanitizers (mapping and unmapping its memory): one input size in 64 goes through one.
  if (size % 64 == 0) {
    if (Feed<TPackPipe>(data, size, piped) != whole || !streamed.text.starts_with(piped.text)) std::abort();
    if (whole && piped.text != lines) std::abort();
  }
  try {
    ZDecompress(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const ENavo&) {
  }
  return 0;
}
