// Test helper: builds engines from list texts and reads their rule lists back as plain
// records, so tests can say where a rule was filed.
#pragma once

#include "sievra/engine.h"
#include "sievra/network_filter_list.h"

#include <string>
#include <string_view>
#include <vector>

namespace sievra::testing {

inline Engine build_engine(const std::vector<std::string>& lists, bool debug = true) {
  FilterSet set(debug);
  for (const std::string& text : lists) set.add_filter_list(text, {});
  return Engine::new_with_filter_set(std::move(set));
}

enum class MapKind { Tokens, Domains, ToDomains };

// One entry of one of the three multimaps of a list.
struct StoredEntry {
  MapKind map;
  uint32_t key;
  const fb::NetworkFilter* rule;
  std::string raw_line() const { return rule->raw_line() ? rule->raw_line()->str() : ""; }
  std::vector<std::string> patterns() const {
    std::vector<std::string> out;
    if (rule->single_pattern()) out.push_back(rule->single_pattern()->str());
    if (rule->multi_patterns())
      for (const auto* p : *rule->multi_patterns()) out.push_back(p->str());
    return out;
  }
};

inline std::vector<StoredEntry> stored_entries(const Engine& engine, NetworkListId id) {
  const fb::NetworkFilterList* list = engine.root().network_rules()->Get(uint32_t(id));
  std::vector<StoredEntry> out;
  auto add = [&](MapKind kind, const auto* keys, const auto* values) {
    for (uint32_t i = 0; i < keys->size(); ++i) out.push_back({kind, keys->Get(i), values->Get(i)});
  };
  add(MapKind::Tokens, list->filter_map_index(), list->filter_map_values());
  add(MapKind::Domains, list->opt_domains_map_index(), list->opt_domains_map_values());
  add(MapKind::ToDomains, list->opt_to_domains_map_index(), list->opt_to_domains_map_values());
  return out;
}

// The raw lines stored in a list, one per entry, in stored order.
inline std::vector<std::string> stored_lines(const Engine& engine, NetworkListId id) {
  std::vector<std::string> out;
  for (const StoredEntry& e : stored_entries(engine, id)) out.push_back(e.raw_line());
  return out;
}

inline uint32_t key_of(std::string_view word) { return uint32_t(fast_hash(word)); }

}  // namespace sievra::testing
