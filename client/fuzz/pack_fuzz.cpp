// Fuzzes the pack reader and the zlib reader: any bytes end in records or an ENavo.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "nvo_base.h"
#include "nvo_pack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path =
      std::filesystem::temp_directory_path() / ("fuzz-pack-" + std::to_string(getpid()));
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  try {
    TPackReader r(path);
    std::string id, blob;
    while (r.Next(id, blob)) {
    }
  } catch (const ENavo&) {
  }
  try {
    ZDecompress(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const ENavo&) {
  }
  return 0;
}
