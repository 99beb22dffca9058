// Feeds arbitrary bytes to the cosmetic rule parser. An accepted rule must hold what the
// store relies on: one css-selector operator whose text lies within the line, sorted
// hash lists that are absent rather than empty, only the two mask bits, no generic
// exception, scriptlet or action, and a JSON form that reads back to its selector and
// action texts. The same bytes as a selector give the same class or id key both ways.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sievra/cosmetic_filter_utils.h"
#include "sievra/filters/cosmetic.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool within(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// Reads the JSON string literal at json[pos] (which must be '"') and moves pos past it.
std::string read_json_string(const std::string& json, size_t& pos) {
  check(json.at(pos) == '"');
  std::string out;
  for (++pos;; ++pos) {
    const char c = json.at(pos);
    if (c == '"') break;
    check(static_cast<unsigned char>(c) >= 0x20);
    if (c != '\\') {
      out += c;
      continue;
    }
    const char e = json.at(++pos);
    switch (e) {
      case '"': case '\\': out += e; break;
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case 'u':
        check(json.compare(pos + 1, 2, "00") == 0);
        out += char(std::stoi(json.substr(pos + 3, 2), nullptr, 16));
        pos += 4;
        break;
      default: check(false);
    }
  }
  ++pos;
  return out;
}

// Reads an expected piece of text at json[pos].
void expect(const std::string& json, size_t& pos, std::string_view text) {
  check(json.compare(pos, text.size(), text) == 0);
  pos += text.size();
}

void check_list(const sievra::HashList& list) {
  if (!list) return;
  check(!list->empty());
  check(std::is_sorted(list->begin(), list->end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  // The class or id key read by hand equals the expressions' for any bytes.
  check(sievra::key_from_selector(line) == sievra::key_from_selector_by_expressions(line));
  auto parsed = sievra::CosmeticFilter::parse(line, size % 2 == 1, 0x21);
  auto* rule = std::get_if<sievra::CosmeticFilter>(&parsed);
  if (rule == nullptr) {
    (void)sievra::cosmetic_filter_error_name(std::get<sievra::CosmeticFilterError>(parsed));
    return 0;
  }
  check(rule->selector.size() == 1);
  const std::optional<std::string_view> selector = rule->plain_css_selector();
  check(selector && within(*selector, line));
  check((rule->mask & ~3) == 0);
  check(rule->permission == sievra::PermissionMask(0x21));
  check(!rule->raw_line || *rule->raw_line == line);
  for (const auto* list : {&rule->host_hashes, &rule->excluded_host_hashes, &rule->entity_hashes,
                           &rule->excluded_entity_hashes})
    check_list(*list);
  if (!rule->has_hostname_constraint())
    check(!rule->is_exception() && !rule->is_scriptlet() && !rule->action);
  if (rule->is_scriptlet()) check(!rule->action);
  if (rule->hidden_generic_rule()) check(!rule->hidden_generic_rule()->has_hostname_constraint());

  if (rule->action) {
    check(within(rule->action->arg, line));
    const std::string json =
        sievra::ProceduralOrActionFilter{rule->selector, rule->action}.to_json();
    size_t pos = 0;
    expect(json, pos, "{\"selector\":[{\"type\":\"css-selector\",\"arg\":");
    check(read_json_string(json, pos) == *selector);
    expect(json, pos, "}],\"action\":{\"type\":");
    (void)read_json_string(json, pos);
    if (rule->action->kind != sievra::CosmeticFilterAction::Kind::Remove) {
      expect(json, pos, ",\"arg\":");
      check(read_json_string(json, pos) == rule->action->arg);
    }
    expect(json, pos, "}}");
    check(pos == json.size());
  }
  return 0;
}
