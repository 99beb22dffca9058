// Fuzzes the page scripts' text builders and the host script:
// - js_string gives a literal that a JSON reader turns back into exactly the input bytes;
// - css_rules, given the input's lines, gives one rule per line in byte order;
// - host_script for the input as host, on an engine of a few rules, either gives "" or
//   the guard around the host's literal.
#include <rapidjson/document.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sievra/engine.h"
#include "sievra/page_scripts.h"

using namespace sievra;

namespace {

struct Fixture {
  Engine engine;
  GenericSelectors generic;
};

Fixture& fixture() {
  static Fixture* f = [] {
    constexpr std::string_view kRules =
        "##div.ad\n##a[href*=x]\nexample.com##.own\nexcept.test#@#div.ad\n"
        "@@||ghide.test^$generichide\n*##.any\n";
    FilterSet set(false);
    set.add_filter_list(kRules, {});
    auto* out = new Fixture{Engine::new_with_filter_set(std::move(set)), {}};
    out->engine.url_cosmetic_resources("https://placeholder.invalid/")
        .selectors_to_hide.for_each([&](std::string_view s) { out->generic.emplace(s); });
    return out;
  }();
  return *f;
}

void check_js_string(std::string_view input) {
  const std::string literal = js_string(input);
  rapidjson::Document d;
  d.Parse(literal.data(), literal.size());
  if (d.HasParseError() || !d.IsString() ||
      std::string_view(d.GetString(), d.GetStringLength()) != input) {
    std::abort();
  }
}

void check_css_rules(std::string_view input) {
  std::vector<std::string_view> lines;
  for (size_t at = 0; at <= input.size();) {
    size_t end = input.find('\n', at);
    if (end == std::string_view::npos) end = input.size();
    lines.push_back(input.substr(at, end - at));
    at = end + 1;
  }
  std::vector<std::string> sorted(lines.begin(), lines.end());
  std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return uint8_t(x) < uint8_t(y); });
  });
  std::string want;
  for (const std::string& s : sorted) want += s + "{display:none!important}\n";
  if (css_rules(lines) != want) std::abort();
}

void check_host_script(std::string_view host) {
  Fixture& f = fixture();
  const LargeString script = host_script(f.engine, f.generic, host);
  if (script.empty()) return;
  const std::string head = "(()=>{if(location.hostname!==" + js_string(host) + ")return;\n";
  if (!script.starts_with(head) || !script.ends_with("\n})();")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_js_string(input);
  check_css_rules(input);
  check_host_script(input);
  return 0;
}
