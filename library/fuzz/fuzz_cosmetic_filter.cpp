// Feeds arbitrary bytes to the cosmetic rule parser. An accepted rule must hold what the
// store relies on: one css-selector operator whose text lies within the line, sorted
// hash lists that are absent rather than empty, only the two mask bits, no generic
// exception, scriptlet or action, and a JSON form that reads back to its selector and
// action texts.
#include <rapidjson/document.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sievra/filters/cosmetic.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool within(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void check_list(const sievra::HashList& list) {
  if (!list) return;
  check(!list->empty());
  check(std::is_sorted(list->begin(), list->end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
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
  check(rule->permission == 0x21);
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
    rapidjson::Document doc;
    doc.Parse(json.data(), json.size());
    check(!doc.HasParseError() && doc.IsObject());
    const auto& op = doc["selector"][0];
    check(std::string_view(op["type"].GetString()) == "css-selector");
    check(std::string_view(op["arg"].GetString(), op["arg"].GetStringLength()) == *selector);
    const auto& action = doc["action"];
    if (rule->action->kind != sievra::CosmeticFilterAction::Kind::Remove)
      check(std::string_view(action["arg"].GetString(), action["arg"].GetStringLength()) ==
            rule->action->arg);
    else
      check(!action.HasMember("arg"));
  }
  return 0;
}
