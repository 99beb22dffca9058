// The writer of the cosmetic store: files every parsed cosmetic rule under the location
// hashes it names (hiding, exceptions, scriptlets, rules with an action) or among the
// generic rules, and at the end of the engine build writes them as the table
// fb::CosmeticFilters of the rule store.
//
// Located rules' texts go into the store's buffer as soon as they are filed. Generic
// class and id rules are written too, though no lookup reads them: only the other
// generic selectors (misc_generic_selectors) reach a page. A rule that cannot be filed
// is dropped without a trace. Filed rules' texts (the list texts they were parsed from)
// must outlive serialize(). One builder per engine build, on one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "sievra/engine_flat_builder.h"
#include "sievra/filters/cosmetic.h"
#include "sievra/flatbuffers/flat_map.h"
#include "sievra/flatbuffers/flat_multimap.h"
#include "sievra/flatbuffers/flat_set.h"
#include "sievra/prefault.h"
#include "sievra/flatbuffers/hash_index.h"

namespace sievra {

using StringOffset = flatbuffers::Offset<flatbuffers::String>;

// The kind of one located rule, with its payload.
struct SpecificFilterType {
  enum class Kind : uint8_t {
    Hide,
    Unhide,
    InjectScript,
    UninjectScript,
    ProceduralAction,
    ProceduralActionException,
  };
  Kind kind;
  std::string_view text;  // selector, scriptlet text, or JSON of a rule with an action
  PermissionMask permission;  // scriptlets only

  SpecificFilterType negated() const;
};

// The rules of one location hash other than hiding and scriptlets, in filing order.
struct HostnameRule {
  std::vector<StringOffset> unhide;
  std::vector<StringOffset> uninject_script;
  std::vector<StringOffset> procedural_action;
  std::vector<StringOffset> procedural_action_exception;
};

class CosmeticFilterCacheBuilder {
 public:
  void add_filter(CosmeticFilter rule, EngineFlatBuilder& builder);
  void add_generic_filter(const CosmeticFilter& rule);

  // Writes fb::CosmeticFilters; the builder is left empty.
  flatbuffers::Offset<fb::CosmeticFilters> serialize(EngineFlatBuilder& builder);

 private:
  void store_hostname_rule(const CosmeticFilter& rule, EngineFlatBuilder& builder);
  void store_hostname_filter(std::span<const uint64_t> first, std::span<const uint64_t> second,
                             const SpecificFilterType& kind, EngineFlatBuilder& builder);
  // The text written into the buffer, once however often it is filed: a view of a rule's
  // own text, or (made) of one made while filing, which is kept when new.
  StringOffset shared_string(std::string_view text, bool made, EngineFlatBuilder& builder);

  HashSetBuilder simple_class_rules_;
  HashSetBuilder simple_id_rules_;
  HashMapBuilder complex_class_rules_;
  HashMapBuilder complex_id_rules_;
  FlatSetBuilder misc_generic_selectors_;
  FlatMultiMapBuilder<uint64_t, StringOffset> hostname_hide_;
  FlatMultiMapBuilder<uint64_t, StringOffset> hostname_inject_script_;
  FlatMapBuilder<uint64_t, HostnameRule> hostname_rules_;
  // Keys are views of the rules' texts or of made_texts_, which keeps its strings in
  // place: no text is copied only to be looked up.
  // Megabytes for large lists: prefaulted, in huge pages when large (prefault.h).
  absl::flat_hash_map<std::string_view, StringOffset, absl::Hash<std::string_view>,
                      std::equal_to<std::string_view>,
                      PrefaultingAllocator<std::pair<const std::string_view, StringOffset>>>
      written_;
  std::deque<std::string> made_texts_;
};

}  // namespace sievra
