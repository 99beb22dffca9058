/*
 * Decides the network outcome of one request and rewrites the query of a URL. check and check_with
 * wrap the resource lookup as a borrowed reference and go through check_held. check_held takes the
 * one-at-a-time hold on the regex cache through CacheUse, starts a check on the regex manager,
 * then runs check_lists. check_parameterised skips the hold and uses the caller's regex manager
 * instead. check_lists finds a blocking rule and, for a block that is not important, an exception;
 * it then picks the highest-priority redirect that no exception cancels and, unless the block is
 * important, strips named query parameters through apply_removeparam.
 */
#include "sievra/blocker.h"

#include <cassert>
#include <charconv>
#include <stdexcept>

#include "sievra/filters/network.h"

namespace sievra {
namespace M = NetworkFilterMask;
namespace {

// A decimal with one optional sign, at least one digit and nothing else, that fits.
std::optional<int32_t> parse_priority(std::string_view text) {
  // A "+" is dropped first, so a "-" counts as the sign only when no "+" came before it. For
  // "+-5", digits becomes "-5" and the loop below refuses it; for "-12", digits is "12".
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);  // from_chars takes "-" but not "+"
  const std::string_view digits = (!plus && !text.empty() && text.front() == '-')
                                      ? text.substr(1)
                                      : text;
  // "", "+" and "-" alone have no digit and give no priority.
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  int32_t value = 0;
  // Parses from text, which still holds any "-". A value past the int32_t range, such as
  // "2147483648", sets an error and gives nullopt.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Holds the regex cache for one check.
class CacheUse {
 public:
  // Only the constructor that turns the flag from false to true holds the cache; a second check
  // running at the same time sees held_ false.
  explicit CacheUse(std::atomic<bool>& flag) : flag_(flag) {
    bool expected = false;
    held_ = flag_.compare_exchange_strong(expected, true, std::memory_order_acquire);
  }
  // A check that was refused leaves the flag alone, so it cannot release a hold it never had.
  ~CacheUse() {
    if (held_) flag_.store(false, std::memory_order_release);
  }
  bool held() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  bool held_;
};

// The query of a URL: after its first "?", up to the first "#". A "?" inside the
// fragment starts no query.
struct QueryBounds {
  size_t question;
  size_t end;  // the "#" or the end of the URL
};
// For "a?b#c?d", hash is 3 and question is 1, so the query is "b". For "a#b?c", no "?" comes
// before the "#", so there is no query.
std::optional<QueryBounds> find_query(std::string_view url) {
  const size_t hash = url.find('#');
  const size_t question = url.substr(0, hash).find('?');
  if (question == std::string_view::npos) return std::nullopt;
  return QueryBounds{question, hash == std::string_view::npos ? url.size() : hash};
}

struct QParam {
  std::string_view key;
  std::optional<std::string_view> value;  // none for a piece without "="
  // Cleared by apply_removeparam when a name removes this piece.
  bool keep = true;
};

}  // namespace

// The last ":" splits off the priority: "noop.js:10" gives {"noop.js", 10}. "a:b" and "x:" have no
// valid number after the colon, so the whole text is the name with priority 0.
RedirectChoice parse_redirect_value(std::string_view value) {
  const size_t colon = value.rfind(':');
  if (colon != std::string_view::npos) {
    if (auto priority = parse_priority(value.substr(colon + 1)))
      return {value.substr(0, colon), *priority};
  }
  return {value, 0};
}

Blocker Blocker::from_context(FilterDataContextRef context, RegexManager::Clock clock) {
  return Blocker(std::move(context), std::move(clock));
}

Blocker::Blocker(Blocker&& other) noexcept
    : context_(std::move(other.context_)),
      enabled_tags_(std::move(other.enabled_tags_)),
      regex_manager_(std::move(other.regex_manager_)) {}

// Reached from get_list when the id is at or past the store's list count.
void Blocker::throw_no_list() { throw std::logic_error("assertion failed: idx < self.len()"); }

BlockerResult Blocker::check(const Request& request, const RedirectLookup& resources) {
  // An empty std::function becomes a null pointer, so check_lists sets no data URL.
  if (!resources) return check_held(request, nullptr);
  // The reference borrows resources, which outlives the whole call to check_held.
  const RedirectLookupRef lookup(resources);
  return check_held(request, &lookup);
}

BlockerResult Blocker::check_with(const Request& request, RedirectLookupRef resources) {
  return check_held(request, &resources);
}

BlockerResult Blocker::check_held(const Request& request, const RedirectLookupRef* resources) {
  CacheUse use(in_use_);
  // A refused check answers with the default result: no block, no redirect, no stripped URL.
  // begin_check runs only for the holder.
  if (!use.held()) return {};
  regex_manager_.begin_check();
  // An unsupported request still began a check, but nothing is matched for it.
  if (!request.is_supported()) return {};
  return check_lists(request, regex_manager_, resources);
}

bool Blocker::check_generic_hide(const Request& page) {
  CacheUse use(in_use_);
  if (!use.held()) return false;
  regex_manager_.begin_check();
  // Generic-hide rules are matched with no tags enabled.
  return generic_hide().first_match(page, get_no_tags(), regex_manager_).has_value();
}

// No hold is taken on in_use_ and begin_check is not called: the caller owns regex_manager and its
// check cycle.
BlockerResult Blocker::check_parameterised(const Request& request, RegexManager& regex_manager,
                                           const RedirectLookup& resources) const {
  if (!resources) return check_lists(request, regex_manager, nullptr);
  const RedirectLookupRef lookup(resources);
  return check_lists(request, regex_manager, &lookup);
}

BlockerResult Blocker::check_lists(const Request& request, RegexManager& regex_manager,
                                   const RedirectLookupRef* resources) const {
  BlockerResult result;
  const TagSet& no_tags = get_no_tags();
  // The keys are worked out once and shared by every list lookup below.
  const RequestKeys keys(request, context_->rule_index());
  // Most lists hold no key of a given request: those are not opened.
  auto first_match = [&](NetworkListId id,
                         const TagSet& tags) -> std::optional<FlatNetworkFilter> {
    if (!keys.may_match_list(size_t(id))) return std::nullopt;
    return get_list(id).first_match(request, tags, regex_manager, &keys);
  };
  auto all_matches = [&](NetworkListId id) {
    if (!keys.may_match_list(size_t(id))) return NetworkFilterList::Matches();
    return get_list(id).all_matches(request, regex_manager, &keys);
  };

  // A rule found is copied out of the list's answer, a "none" is not: the answer, read
  // back whole right after it was written, would wait for the writes to land.
  std::optional<FlatNetworkFilter> blocking;
  auto find_blocking = [&](NetworkListId id, const TagSet& tags) {
    const std::optional<FlatNetworkFilter> found = first_match(id, tags);
    if (found) blocking.emplace(*found);
    return found.has_value();
  };
  // The || chain stops at the first list with a match, so a later list is never searched once an
  // earlier one has matched.
  find_blocking(NetworkListId::Importants, no_tags) ||
      find_blocking(NetworkListId::TaggedFiltersAll, enabled_tags_) ||
      find_blocking(NetworkListId::Filters, no_tags);

  if (blocking) {
    result.blocking_rule = blocking->get_rule_debug_info().value_or(FilterRuleDebugInfo{});
    // An important block ignores exceptions: the exception search below is skipped, and
    // should_block is true.
    result.is_important = blocking->mask() & M::IS_IMPORTANT;
    if (!result.is_important) {
      if (auto exception = first_match(NetworkListId::Exceptions, enabled_tags_))
        result.exception_rule = exception->get_rule_debug_info().value_or(FilterRuleDebugInfo{});
    }
  }

  // Rules are read in place: only the chosen name is copied out.
  const auto redirects = all_matches(NetworkListId::Redirects);
  std::optional<RedirectChoice> chosen;
  // Every non-exception redirect is compared against every match. An exception cancels it only
  // when the option texts are equal as a whole, so an exception "a" does not cancel "a:5". Given
  // "a:5", "b:7" and the exception "a:5", "b" is chosen. With equal priorities, the first one seen
  // stays, because only a strictly greater priority replaces it.
  for (const FlatNetworkFilter& r : redirects) {
    const std::optional<std::string_view> value = r.option();
    if ((r.mask() & M::IS_EXCEPTION) || !value) continue;
    bool cancelled = false;
    for (const FlatNetworkFilter& e : redirects)
      if ((e.mask() & M::IS_EXCEPTION) && e.option() == value) cancelled = true;
    if (cancelled) continue;
    const RedirectChoice candidate = parse_redirect_value(*value);
    if (!chosen || candidate.priority > chosen->priority) chosen = candidate;
  }
  if (chosen) {
    // The name is copied so the result owns its text.
    result.redirect_name = std::string(chosen->name);
    // The lookup may answer nothing, leaving redirect_name set without a data URL.
    if (resources) result.redirect_data_url = (*resources)(chosen->name);
  }

  // Most requests hold no key of a parameter-removing rule: their URL is not searched.
  if (!result.is_important && keys.may_match_list(size_t(NetworkListId::RemoveParam))) {
    const std::string_view url = request.raw_url();
    // Names are collected only when the URL has a query at all.
    if (find_query(url)) {
      absl::InlinedVector<std::string_view, 8> names;
      for (const FlatNetworkFilter& r : all_matches(NetworkListId::RemoveParam))
        if (const auto name = r.option()) names.push_back(*name);
      // This stays unset when no parameter is removed.
      result.stripped_url = apply_removeparam(url, names);
    }
  }
  return result;
}

std::optional<LargeString> Blocker::apply_removeparam(std::string_view url,
                                                      const std::vector<CheckResult>& removals) {
  std::vector<std::string_view> names;
  // Results without an option value name nothing and are skipped.
  for (const CheckResult& r : removals)
    if (r.option_value) names.push_back(*r.option_value);
  return apply_removeparam(url, names);
}

std::optional<LargeString> Blocker::apply_removeparam(std::string_view url,
                                                      std::span<const std::string_view> names) {
  // With no names, or no query, nothing changes and the answer is nullopt.
  if (names.empty()) return std::nullopt;
  const std::optional<QueryBounds> bounds = find_query(url);
  if (!bounds) return std::nullopt;
  const std::string_view query =
      url.substr(bounds->question + 1, bounds->end - bounds->question - 1);

  std::vector<QParam> params;
  // Splits on every "&": "a=1&&b" gives "a=1", an empty piece and "b", a piece without "=".
  for (size_t start = 0;;) {
    const size_t amp = query.find('&', start);
    const std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos)
      params.push_back({piece, std::nullopt});
    else
      params.push_back({piece.substr(0, eq), piece.substr(eq + 1)});
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }

  bool removed = false;
  for (std::string_view name : names) {
    for (QParam& p : params) {
      // Only pieces with a non-empty value are removed, so "utm" and "utm=" stay. The keep test
      // marks each piece once, even when a name repeats.
      if (p.value && !p.value->empty() && p.key == name && p.keep) {
        p.keep = false;
        removed = true;
      }
    }
  }
  // nullopt tells the caller that the URL is unchanged.
  if (!removed) return std::nullopt;

  // Written once, in room of just its size: the URL may run to megabytes.
  size_t size = bounds->question + 1 + (url.size() - bounds->end);
  for (const QParam& p : params) {
    if (p.keep) size += p.key.size() + 1 + (p.value ? p.value->size() + 1 : 0);
  }
  LargeString out;
  out.reserve(size);
  out.append(url.substr(0, bounds->question));
  // The position of the "?", so an empty query can be detected once every piece is written.
  const size_t question = out.size();
  out.push_back('?');
  bool first = true;
  for (const QParam& p : params) {
    if (!p.keep) continue;
    if (!first) out.push_back('&');
    first = false;
    out.append(p.key);
    if (p.value) {
      out.push_back('=');
      out.append(*p.value);
    }
  }
  // No query left (nothing kept, or only empty pieces): no "?".
  if (out.size() == question + 1) out.pop_back();
  out.append(url.substr(bounds->end));
  return out;
}

}  // namespace sievra
