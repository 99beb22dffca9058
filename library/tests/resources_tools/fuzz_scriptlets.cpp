// Fuzzes scriptlet argument splitting and template filling. The input is a scriptlet
// argument text. Its arguments fill a template holding one single-quoted, one
// double-quoted and one backtick string literal; whatever the arguments, the result must
// still be exactly those three literals (no argument leaves its string or interpolates),
// and it never grows past the size limit. The same text also runs through a small store
// with a template, a function-style scriptlet and a dependency cycle through aliases.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sievra/resources/resource_storage.h"
#include "sievra/resources/scriptlets.h"
#include "sievra/utils_base64.h"

using namespace sievra;

namespace {

// Scans one JavaScript string literal opened by `quote` at text[pos]; false when it is
// not closed, holds a raw line break or control character, or (backtick) interpolates.
bool skip_literal(std::string_view text, size_t& pos, char quote) {
  if (pos >= text.size() || text[pos] != quote) return false;
  for (++pos; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '\\') {
      if (++pos == text.size()) return false;
      continue;
    }
    if (c == quote) {
      ++pos;
      return true;
    }
    if (uint8_t(c) < 0x20) return false;
    if (quote == '`' && c == '$' && pos + 1 < text.size() && text[pos + 1] == '{') return false;
  }
  return false;
}

const ResourceStorage& storage() {
  static const ResourceStorage store = [] {
    const auto record = [](std::string name, ResourceType kind, std::string_view text,
                           std::vector<std::string> aliases, std::vector<std::string> deps) {
      return Resource{std::move(name), std::move(aliases), kind, base64_encode(text),
                      std::move(deps), PermissionMask()};
    };
    const ResourceType js = ResourceType::mime(MimeType::ApplicationJavascript);
    const ResourceType fn = ResourceType::mime(MimeType::FnJavascript);
    return ResourceStorage::from_resources({
        record("t.js", ResourceType::template_kind(), "x('{{1}}', \"{{2}}\", `{{3}}`, {{4}})", {"t"},
               {}),
        record("f.js", js, "function f(a) { return a; }", {"fn"}, {"a.fn"}),
        record("a.fn", fn, "function a() {}", {"a-alias.fn"}, {"b-alias.fn"}),
        record("b.fn", fn, "function b() {}", {"b-alias.fn"}, {"a-alias.fn"}),
    });
  }();
  return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto args = parse_scriptlet_args(input);
  if (args) {
    const auto filled = patch_template_scriptlet("'{{1}}'\"{{2}}\"`{{3}}`", *args);
    if (filled) {
      if (filled->size() > kMaxTemplateSize) std::abort();
      size_t pos = 0;
      if (!skip_literal(*filled, pos, '\'') || !skip_literal(*filled, pos, '"') ||
          !skip_literal(*filled, pos, '`') || pos != filled->size()) {
        std::abort();
      }
    }
    for (const std::string& arg : *args) {
      std::string quoted = stringify_arg(arg, true);
      size_t pos = 0;
      if (!skip_literal(quoted, pos, '"') || pos != quoted.size()) std::abort();
    }
  }
  const std::pair<std::string_view, PermissionMask> scripts[] = {{input, PermissionMask()}};
  const std::string script = storage().get_scriptlet_resources(scripts);
  if (!args && !script.empty()) std::abort();
  return 0;
}
