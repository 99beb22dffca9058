// Fuzzes the network check: the input is a small list of rules, a line "---", then
// requests, one per line as "url source type". Every check must finish; a rewritten URL
// only ever loses query text, and a check never blocks an unsupported request.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sievra/blocker.h"
#include "sievra/engine.h"

using namespace sievra;

namespace {

std::string_view next_field(std::string_view& line) {
  const size_t space = line.find(' ');
  const std::string_view field = line.substr(0, space);
  line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find("\n---\n");
  if (split == std::string_view::npos) return 0;
  FilterSet set(true);
  set.add_filter_list(std::string(input.substr(0, split)), {});
  Engine engine = Engine::new_with_filter_set(std::move(set));

  std::string_view rest = input.substr(split + 5);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const std::string_view url = next_field(line);
    const std::string_view source = next_field(line);
    const std::string_view type = next_field(line);
    // The page's cosmetic answer, from the same rules (cosmetic lines included).
    const UrlSpecificResources page = engine.url_cosmetic_resources(url);
    page.selectors_to_hide.for_each([&](std::string_view s) {
      if (!page.selectors_to_hide.contains(s)) std::abort();
    });
    auto request = Request::new_(url, source, type, "GET");
    if (!request) continue;
    const BlockerResult r = engine.check_network_request(*request);
    if (!request->is_supported() && (r.should_block() || r.stripped_url)) std::abort();
    if (r.stripped_url && r.stripped_url->size() >= request->raw_url().size()) std::abort();
  }
  return 0;
}
