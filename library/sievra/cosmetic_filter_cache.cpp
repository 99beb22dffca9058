/*
 * Answers which cosmetic rules apply to the pages of one host, reading the flat store in place.
 * hostname_cosmetic_resources hashes the host's labels and, for each hash, gathers hiding
 * selectors, scriptlets and the host's other rules from three flat maps. It then applies the
 * exceptions from those rules in a second pass, so an exception filed under any hash undoes what
 * any other hash added. HideSelectors joins the page's own selectors with the store's sorted
 * generic list when asked: lookups use binary search, and iteration skips excepted or duplicate
 * selectors.
 */
#include "sievra/cosmetic_filter_cache.h"

#include "sievra/cosmetic_filter_utils.h"
#include "sievra/flatbuffers/flat_map.h"
#include "sievra/flatbuffers/flat_multimap.h"
#include "sievra/utils_domain.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>

namespace sievra {
namespace {

using StringOffset = flatbuffers::Offset<flatbuffers::String>;

// The registrable domain of the host as a suffix of it, or the whole host.
std::string_view host_domain(std::string_view hostname) {
  // When the registrable domain is not a suffix of the host, the whole host is used instead.
  const std::string_view domain = registrable_domain(hostname);
  if (domain.size() > hostname.size() ||
      hostname.substr(hostname.size() - domain.size()) != domain)
    return hostname;
  return domain;
}

template <typename F>
void for_each_text(const StringOffsetVector* texts, F&& f) {
  // A null vector is an absent field in the store and holds no texts.
  if (texts == nullptr) return;
  for (const auto* s : *texts) f(s->string_view());
}

}  // namespace

bool HideSelectors::is_generic(std::string_view selector) const {
  // An excepted selector counts as absent even when it is in the generic list. The binary search
  // relies on generic_ being sorted.
  if (generic_ == nullptr || excepted_.contains(selector)) return false;
  auto it = std::lower_bound(generic_->begin(), generic_->end(), selector,
                             [](const flatbuffers::String* s, std::string_view key) {
                               return s->string_view() < key;
                             });
  return it != generic_->end() && it->string_view() == selector;
}

bool HideSelectors::contains(std::string_view selector) const {
  return specific_.contains(selector) || is_generic(selector);
}

// Walks the whole generic list to skip excepted and duplicate selectors, so size and empty are
// linear in it.
size_t HideSelectors::size() const {
  size_t n = 0;
  for_each([&](std::string_view) { ++n; });
  return n;
}

std::vector<std::string> HideSelectors::sorted() const {
  std::vector<std::string> out;
  for_each([&](std::string_view s) { out.emplace_back(s); });
  std::sort(out.begin(), out.end());
  return out;
}

UrlSpecificResources CosmeticFilterCache::hostname_cosmetic_resources(
    const ResourceStorage& resources, std::string_view hostname, bool generic_hide) const {
  while (hostname.ends_with('.')) hostname.remove_suffix(1);
  const fb::CosmeticFilters& store = *context_->root()->cosmetic_filters();

  // Entity hashes first, then the host's own.
  PageHashes hashes;
  const std::string_view domain = host_domain(hostname);
  get_entity_hashes_from_labels(hostname, domain, hashes);
  get_hostname_hashes_from_labels(hostname, domain, hashes);

  const FlatMultiMapView<uint64_t, StringOffset> hide(store.hostname_hide_index(),
                                                      store.hostname_hide_values());
  const FlatMultiMapView<uint64_t, StringOffset> inject(store.hostname_inject_script_index(),
                                                        store.hostname_inject_script_values());
  const FlatMapView<uint64_t, flatbuffers::Offset<fb::HostnameSpecificRules>> rules(
      store.hostname_index(), store.hostname_values());

  UrlSpecificResources answer;
  answer.store = context_;
  answer.generic_hide_active = generic_hide;
  TextSet& hidden = answer.selectors_to_hide.specific_;
  absl::flat_hash_map<std::string_view, PermissionMask> scripts;

  // The rules of each hash other than hiding and scriptlets, looked up once.
  absl::InlinedVector<const fb::HostnameSpecificRules*, 8> found;
  // The same scriptlet text filed under several hashes is kept once, and its permissions are
  // combined with OR.
  for (uint64_t hash : hashes) {
    for (const flatbuffers::String* s : hide.get(hash)) hidden.insert(s->string_view());
    for (const flatbuffers::String* s : inject.get(hash)) {
      const auto [text, permission] = decode_script_with_permission(s->string_view());
      scripts[text] |= permission;
    }
    if (const auto entry = rules.get(hash)) {
      found.push_back(*entry);
      for_each_text((*entry)->procedural_action(),
                    [&](std::string_view t) { answer.procedural_rules.insert(t); });
    }
  }

  // Exceptions are applied only after every hash has added its rules, so the order of the hashes
  // does not decide the outcome.
  bool scripts_cleared = false;
  for (const fb::HostnameSpecificRules* entry : found) {
    for_each_text(entry->unhide(), [&](std::string_view t) {
      // An unhidden selector also goes into the excepted set, which keeps the generic copy of it
      // hidden from the page too.
      hidden.erase(t);
      answer.excepted_selectors.insert(t);
    });
    for_each_text(entry->procedural_action_exception(),
                  [&](std::string_view t) { answer.procedural_rules.erase(t); });
    for_each_text(entry->uninject_script(), [&](std::string_view t) {
      // After an empty uninject has cleared every scriptlet, further uninjects have nothing left
      // to remove.
      if (scripts_cleared) return;
      if (t.empty()) {
        // «#@#+js()»: no scriptlet at all on these pages.
        scripts.clear();
        scripts_cleared = true;
      } else {
        scripts.erase(t);
      }
    });
  }

  // Generic selectors are attached only when generic hiding is on for the page, together with the
  // page's exceptions that filter them.
  if (!generic_hide) {
    answer.selectors_to_hide.generic_ = store.misc_generic_selectors();
    answer.selectors_to_hide.excepted_ = answer.excepted_selectors;
  }
  // With no scriptlet left, script_text stays "".
  if (!scripts.empty()) answer.script_text = resources.get_scriptlet_resources(scripts);
  return answer;
}

}  // namespace sievra
