// The read side of the cosmetic store: what the cosmetic rules ask of one page.
//
// CosmeticFilterCache::hostname_cosmetic_resources gathers, for a host, its hiding
// selectors, its excepted selectors, its rules with an action (as their JSON form) and
// its scriptlet JavaScript, from the rules filed under the host's page hashes (the host,
// its parents down to its registrable domain, and its entities "name.*"). The store is
// read in place: the answer's texts are views into it, and the answer keeps the store
// alive. The generic selectors are not copied per page either: HideSelectors reads them
// from the store when asked.
//
// A cache shares the engine's read-only store; lookups change nothing and are safe from
// any thread. An answer belongs to its caller.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "sievra/filter_data_context.h"
#include "sievra/resources/resource_storage.h"

namespace sievra {

using TextSet = absl::flat_hash_set<std::string_view>;
using StringOffsetVector = flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>;

// The selectors a page must hide: its own hiding rules and, unless generic hiding is off
// for it, every generic selector it does not except. Each selector counts once.
class HideSelectors {
 public:
  bool contains(std::string_view selector) const;
  size_t size() const;
  bool empty() const { return size() == 0; }
  // Calls f(std::string_view) once per selector: the generic ones in bytewise order,
  // then the page's own ones in no particular order.
  template <typename F>
  void for_each(F&& f) const {
    if (generic_ != nullptr) {
      for (const auto* s : *generic_) {
        const std::string_view text = s->string_view();
        if (!excepted_.contains(text) && !specific_.contains(text)) f(text);
      }
    }
    for (std::string_view text : specific_) f(text);
  }
  // Every selector, sorted bytewise.
  std::vector<std::string> sorted() const;
  // The page's own hiding selectors, without the generic ones.
  const TextSet& specific() const { return specific_; }

 private:
  friend class CosmeticFilterCache;
  bool is_generic(std::string_view selector) const;

  TextSet specific_;
  const StringOffsetVector* generic_ = nullptr;  // sorted; null when generic hiding is off
  TextSet excepted_;
};

struct UrlSpecificResources {
  std::string script_text;  // "" when the page has no scriptlet
  HideSelectors selectors_to_hide;
  TextSet procedural_rules;  // JSON texts of the page's rules with an action
  TextSet excepted_selectors;
  bool generic_hide_active = false;  // a generic-hide rule matched the page
  FilterDataContextRef store;  // the texts above are views into it; null when empty

  static UrlSpecificResources empty() { return {}; }
};

class CosmeticFilterCache {
 public:
  explicit CosmeticFilterCache(FilterDataContextRef context) : context_(std::move(context)) {}

  // The answer for a page of this host (ASCII, lower case; trailing dots are ignored).
  UrlSpecificResources hostname_cosmetic_resources(const ResourceStorage& resources,
                                                   std::string_view hostname,
                                                   bool generic_hide) const;

 private:
  FilterDataContextRef context_;
};

}  // namespace sievra
