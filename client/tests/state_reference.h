// The state a state file holds as the general TOML reader reads it: the reference against
// which the state reader's own fast path is checked (state tests and the state fuzz target).
#pragma once

#include <string>

#include "nvo_config.h"
#include "nvo_state.h"

inline TState ReadByToml(const std::string& text) {
  TState s;
  const toml::table t = ParseText(text, "state.toml");
  if (const toml::node* v = t.get("installed_seq"); v && v->is_integer()) s.InstalledSeq = v->as_integer()->get();
  if (const toml::node* v = t.get("installed_version"); v && v->is_string()) s.InstalledVersion = v->as_string()->get();
  if (const toml::node* v = t.get("space"); v && v->is_table() && !v->as_table()->is_inline())
    for (const auto& [name, value] : *v->as_table())
      if (value.is_integer()) {
        s.SpaceNames.emplace_back(name.str());
        s.SpaceRevs.push_back(value.as_integer()->get());
      }
  return s;
}
