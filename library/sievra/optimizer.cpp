#include "sievra/optimizer.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sievra::optimizer {
namespace {

namespace F = NetworkFilterFeaturesMask;

// Rules fuse only when they agree on everything but the pattern. The tag is part of
// it: a fused rule carries one tag, so an untagged rule fused with a tagged one would
// come and go with the tag.
using GroupKey = std::pair<uint32_t, std::optional<std::string_view>>;

GroupKey group_key(const NetworkFilter& rule) {
  GroupKey key{rule.mask, std::nullopt};
  if (rule.tag) key.second = rule.tag->view();
  return key;
}

}  // namespace

bool is_filter_optimizable_by_patterns(const NetworkFilter& filter) {
  return !filter.opt_domains && !filter.opt_not_domains && !filter.opt_to_domains &&
         !filter.opt_not_to_domains && !filter.is_hostname_anchor() &&
         !(filter.features & (F::REDIRECT | F::CSP));
}

NetworkFilter fusion(std::vector<NetworkFilter>& group) {
  NetworkFilter fused = group.front();

  // Members share one mask, so the wildcard and complete-expression bits already agree.
  bool any_raw_line = false;
  bool any_empty = false;
  for (const NetworkFilter& rule : group) {
    any_raw_line |= rule.raw_line.has_value();
    any_empty |= rule.pattern.is_empty();
  }

  if (any_raw_line) {
    std::string joined;
    for (const NetworkFilter& rule : group) {
      if (!rule.raw_line) continue;
      if (!joined.empty()) joined += " <+> ";
      joined += rule.raw_line->view();
    }
    fused.raw_line = CowStr::owned(std::move(joined));
  }

  // An empty member matches every URL that passes the options, and so does the union.
  if (any_empty) {
    fused.pattern = FilterPart();
    return fused;
  }
  std::vector<CowStr> patterns;
  for (NetworkFilter& rule : group) {
    if (rule.pattern.kind() == FilterPart::Kind::Simple) {
      // The member may own its text and goes away after fusing: copy it.
      patterns.push_back(CowStr::owned(std::string(rule.pattern.text())));
    } else {
      for (const CowStr& text : rule.pattern.texts()) patterns.push_back(text);
    }
  }
  if (patterns.empty()) {
    fused.pattern = FilterPart();
  } else if (patterns.size() == 1) {
    fused.pattern = FilterPart::simple(std::move(patterns.front()));
  } else {
    fused.pattern = FilterPart::any_of(std::move(patterns));
  }
  return fused;
}

std::vector<NetworkFilter> optimize(std::vector<NetworkFilter> rules) {
  std::vector<NetworkFilter> result;
  std::vector<NetworkFilter> rest;
  // Groups in order of their first member.
  std::vector<std::vector<NetworkFilter>> groups;
  absl::flat_hash_map<GroupKey, size_t> group_of;
  for (NetworkFilter& rule : rules) {
    if (!is_filter_optimizable_by_patterns(rule)) {
      rest.push_back(std::move(rule));
      continue;
    }
    auto [it, inserted] = group_of.try_emplace(group_key(rule), groups.size());
    if (inserted) groups.emplace_back();
    groups[it->second].push_back(std::move(rule));
  }

  for (auto& members : groups) {
    if (members.size() >= 2) {
      result.push_back(fusion(members));
    } else {
      rest.push_back(std::move(members.front()));
    }
  }
  for (NetworkFilter& rule : rest) result.push_back(std::move(rule));
  std::stable_sort(result.begin(), result.end(),
                   [](const NetworkFilter& a, const NetworkFilter& b) { return a.id < b.id; });
  return result;
}

}  // namespace sievra::optimizer
