// Fuzzes the pack readers and the zlib reader: any bytes end in records or an ENavo, and
// the streaming reader, fed in pieces, agrees with the file reader on every pack both read.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "nvo_base.h"
#include "nvo_pack.h"

namespace {

// Records as "id=data" lines.
struct Lines final : TPackSink {
  void Begin(const std::string& idhex, uint64_t) override { text += idhex + "="; }
  void Data(const char* data, size_t n) override { text.append(data, n); }
  void End() override { text += "\n"; }
  std::string text;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path =
      std::filesystem::temp_directory_path() / ("fuzz-pack-" + std::to_string(getpid()));
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  std::string lines;
  bool read = false;
  try {
    TPackReader r(path);
    std::string id, blob;
    while (r.Next(id, blob)) lines += id + "=" + blob + "\n";
    read = true;
  } catch (const ENavo&) {
  }
  Lines streamed;
  bool piped = false;
  try {
    TPackStream s(streamed);
    // Pieces of 1 to 64 bytes, the sizes taken from the input itself.
    for (size_t i = 0, n = 0; i < size; i += n) {
      n = std::min<size_t>(size - i, 1 + data[i] % 64);
      s.Feed(reinterpret_cast<const char*>(data) + i, n);
    }
    s.Finish();
    piped = true;
  } catch (const ENavo&) {
  }
  if (read != piped || (read && streamed.text != lines)) std::abort();
  try {
    ZDecompress(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const ENavo&) {
  }
  return 0;
}
