// Fuzzes the reading of the redirect module's map literal: any text either gives entries
// or fails with a runtime_error of a known text; kept names hold white space only when
// the text has a JSON escape (the conversion deletes every white-space character).
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sievra/resources/redirect_resources.h"

using namespace sievra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Most inputs would miss the declaration line; give it to half of them.
  std::string text(reinterpret_cast<const char*>(data), size);
  if (size > 0 && data[0] % 2 == 0) text = std::string(REDIRECTABLE_RESOURCES_DECLARATION) + "\n" + text.substr(1);
  try {
    for (const ResourceProperties& entry : read_redirectable_resource_mapping(text)) {
      if (entry.name.find_first_of(" \t\r\n") != std::string::npos && text.find('\\') == std::string::npos) {
        std::abort();
      }
    }
  } catch (const std::runtime_error& e) {
    const std::string_view message = e.what();
    if (!message.starts_with("assertion failed: ") && !message.starts_with("a result expected to succeed failed: ")) {
      std::abort();
    }
  }
  return 0;
}
