// The network decision for one request: Blocker::check consults the stored rule lists in
// a fixed order (important, tagged, then plain blocking rules; exceptions only for a
// block that is not important; redirects; query-parameter removal) and answers with a
// BlockerResult.
//
// A Blocker shares the engine's read-only rule store and owns the engine's regex cache.
// One check at a time may run on a Blocker: a check holds the cache for its whole run,
// and a check that finds it held (an overlapping or re-entrant call, a caller error) is
// refused with the default result. Results own their texts.
#pragma once

#include <absl/functional/function_ref.h>

#include <atomic>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sievra/filter_data_context.h"
#include "sievra/network_filter_list.h"
#include "sievra/network_filter_list_match.h"
#include "sievra/regex_manager.h"
#include "sievra/request.h"

namespace sievra {

struct BlockerResult {
  std::optional<FilterRuleDebugInfo> blocking_rule;  // present when a block matched
  std::optional<FilterRuleDebugInfo> exception_rule;
  bool is_important = false;
  std::optional<std::string> redirect_data_url;
  std::optional<LargeString> stripped_url;  // may run to megabytes, as the URL
  // The chosen redirect resource name; the data URL is only there when the resource
  // store knows it.
  std::optional<std::string> redirect_name;

  bool should_block() const { return is_important || (blocking_rule && !exception_rule); }
};

// The redirect lookup of the resource store: a "data:" URL for a resource name, or
// nothing when no usable resource has that name.
using RedirectLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The same borrowed for one call: nothing to make or destroy per check.
using RedirectLookupRef =
    absl::FunctionRef<std::optional<std::string>(std::string_view name)>;

// A redirect value's resource name and priority (0 unless it ends in ":" and a valid
// signed 32-bit number).
struct RedirectChoice {
  std::string_view name;
  int32_t priority = 0;
};
RedirectChoice parse_redirect_value(std::string_view value);

class Blocker {
 public:
  static Blocker from_context(FilterDataContextRef context,
                              RegexManager::Clock clock = {});

  Blocker(Blocker&& other) noexcept;
  Blocker(const Blocker&) = delete;
  Blocker& operator=(const Blocker&) = delete;

  BlockerResult check(const Request& request, const RedirectLookup& resources = {});
  // The same with a lookup that lives at least as long as the call.
  BlockerResult check_with(const Request& request, RedirectLookupRef resources);
  BlockerResult check_parameterised(const Request& request, RegexManager& regex_manager,
                                    const RedirectLookup& resources) const;
  // Whether a generic-hide exception rule matches the page: generic cosmetic rules then
  // stay off it. Holds the regex cache like a check; false when it is held already.
  bool check_generic_hide(const Request& page);
  // The URL without the query parameters the matching removeparam rules name.
  static std::optional<LargeString> apply_removeparam(std::string_view url,
                                                      const std::vector<CheckResult>& removals);
  // The same from the names themselves, in rule order.
  static std::optional<LargeString> apply_removeparam(std::string_view url,
                                                      std::span<const std::string_view> names);

  NetworkFilterList get_list(NetworkListId id) const {
    if (size_t(id) >= context_->rule_index().list_count()) throw_no_list();
    return NetworkFilterList(*context_, size_t(id));
  }
  NetworkFilterList exceptions() const { return get_list(NetworkListId::Exceptions); }
  NetworkFilterList importants() const { return get_list(NetworkListId::Importants); }
  NetworkFilterList redirects() const { return get_list(NetworkListId::Redirects); }
  NetworkFilterList removeparam() const { return get_list(NetworkListId::RemoveParam); }
  NetworkFilterList filters() const { return get_list(NetworkListId::Filters); }
  NetworkFilterList generic_hide() const { return get_list(NetworkListId::GenericHide); }
  NetworkFilterList tagged_filters_all() const {
    return get_list(NetworkListId::TaggedFiltersAll);
  }

  const RegexManager& regex_manager() const { return regex_manager_; }

 private:
  Blocker(FilterDataContextRef context, RegexManager::Clock clock)
      : context_(std::move(context)), regex_manager_(std::move(clock)) {}

  // `resources` is null when there is no lookup.
  BlockerResult check_held(const Request& request, const RedirectLookupRef* resources);
  BlockerResult check_lists(const Request& request, RegexManager& regex_manager,
                            const RedirectLookupRef* resources) const;
  [[noreturn]] static void throw_no_list();

  FilterDataContextRef context_;
  TagSet enabled_tags_;  // nothing in the library enables a tag
  RegexManager regex_manager_;
  std::atomic<bool> in_use_{false};
};

}  // namespace sievra
