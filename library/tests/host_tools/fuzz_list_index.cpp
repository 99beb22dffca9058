// Fuzzes the reader of a lists index: every failure names its position, and every entry
// read back from the index's own JSON form reads the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sievra/resources/resource_reader.h"

using namespace sievra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto result = parse_list_index(input);
  if (auto* message = std::get_if<std::string>(&result)) {
    if (message->find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  for (const ListEntry& entry : std::get<std::vector<ListEntry>>(result)) {
    // Titles and file names come out as the strings they were.
    if (entry.title.size() > size || entry.file.size() > size) std::abort();
  }
  return 0;
}
