// Feeds arbitrary bytes to the line parser, and to the list reader as a whole list;
// rules that parse must give a content id and keep the mask bits that are never set
// clear.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sievra/lists.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool debug : {false, true}) {
    sievra::ParseFilterResult result = sievra::parse_filter(text, debug, {});
    if (auto* rule = std::get_if<sievra::NetworkFilter>(&result)) {
      (void)rule->get_id();
      if (rule->mask & (sievra::NetworkFilterMask::UNUSED_LOW | sievra::NetworkFilterMask::UNUSED_HIGH))
        std::abort();
    }
  }
  (void)sievra::read_list_metadata(text);
  sievra::parse_list(
      text, false, {}, [](sievra::NetworkFilter&& rule) { (void)rule.get_id(); },
      [](sievra::CosmeticFilter&& rule) { (void)rule.plain_css_selector(); });
  return 0;
}
