// The optimiser of token-less rules: plain rules of one list that share every option
// are fused into one rule with several patterns, so the matcher tries one rule where it
// would try many. Pure functions over values; safe from any thread.
#pragma once

#include "sievra/filters/network.h"

#include <vector>

namespace sievra::optimizer {

// Whether a rule may take part: no domain or "to" lists, no host-name anchor, neither a
// redirect nor a csp rule.
bool is_filter_optimizable_by_patterns(const NetworkFilter& filter);

// The rules with every group of two or more fusable rules that share mask and tag
// replaced by one fused rule, sorted by id (stable). Fused rules borrow what their
// members borrowed.
std::vector<NetworkFilter> optimize(std::vector<NetworkFilter> rules);

// One rule matching what any of `group` (two or more rules of one mask) matches; it
// keeps the first member's id and options.
NetworkFilter fusion(std::vector<NetworkFilter>& group);

}  // namespace sievra::optimizer
