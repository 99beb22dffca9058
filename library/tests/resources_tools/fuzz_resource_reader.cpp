// Fuzzes the reader of resource record files and the store built from what it reads:
// every record the store keeps answers lookups by name, and a redirect data URL carries
// exactly the bytes the record's content decodes to.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sievra/resources/resource_reader.h"
#include "sievra/resources/resource_storage.h"
#include "sievra/utils_base64.h"

using namespace sievra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto result = parse_resources(input);
  if (auto* message = std::get_if<std::string>(&result)) {
    if (message->find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  auto records = std::get<std::vector<Resource>>(std::move(result));
  InMemoryResourceStorage store;
  std::vector<std::string> added;
  for (Resource& record : records) {
    const std::string name = record.name;
    const std::optional<std::string> decoded = base64_decode(record.content);
    if (store.add_resource(std::move(record))) continue;  // refused
    const ResourceImpl* stored = store.get_resource(name);
    if (stored == nullptr || stored->name != name || stored->content.bytes() != decoded) std::abort();
    added.push_back(name);
  }
  const ResourceStorage storage(std::move(store));
  for (const std::string& name : added) {
    const auto url = storage.get_redirect_resource(name);
    if (!url) continue;
    const size_t comma = url->find(";base64,");
    if (comma == std::string::npos ||
        base64_decode(url->substr(comma + 8)) != storage.get_resource(name)->content.bytes()) {
      std::abort();
    }
  }
  return 0;
}
