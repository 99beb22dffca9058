// The first stage of network rule parsing: the line split into exception marker,
// anchors, pattern and the options after the last "$".
//
// Everything here borrows from the parsed line, which must outlive the results.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "absl/container/inlined_vector.h"

namespace sievra {

// Why a network rule line gives no rule.
enum class NetworkFilterError {
  UnrecognisedOption,         // unknown or empty name, or "method" without a known method
  NegatedOption,              // "~" before an option that cannot be negated
  EmptyRedirection,           // "redirect", "rewrite" or "redirect-rule" without a value
  InvalidRemoveparam,         // "removeparam" value empty or not a plain parameter name
  NoSupportedDomains,         // a domain list of regular expressions only
  CspWithContentType,         // "csp" together with a type option
  MultipleModifierOptions,    // more than one redirect/rewrite/redirect-rule/removeparam/csp
  MatchCaseWithoutFullRegex,  // "match-case" on a pattern that is not /.../
  PunycodeError,              // the host name cannot be made ASCII
  GenericHideWithoutException,
  GenericHideWithMethod,
  RemoveparamWithException,
};

enum class NetworkFilterOptionKind : uint8_t {
  Domain,  // "domain" and "from"
  To,
  Badfilter,
  Important,
  MatchCase,
  ThirdParty,  // also "3p"
  FirstParty,  // also "1p"
  Tag,
  Redirect,  // also "rewrite"
  RedirectRule,
  Csp,
  Removeparam,
  Generichide,  // also "ghide"
  Type,         // a request type, "document" or "all": see NetworkFilterOption::bits
  Method,
};

// HTTP methods of the "method" option, as mask bits.
enum class HttpMethod : uint8_t { Get = 0, Head = 1, Post = 2 };

struct NetworkFilterOption {
  NetworkFilterOptionKind kind;
  bool negated = false;
  // Type: the mask bits of the type(s). Method: the methods given plainly.
  uint32_t bits = 0;
  // Method: the methods given with "~".
  uint32_t negated_bits = 0;
  // The text after "=": the whole domain list, or the value of tag, redirect, csp...
  std::string_view value;
  bool is_type() const { return kind == NetworkFilterOptionKind::Type; }
};

using NetworkFilterOptions = absl::InlinedVector<NetworkFilterOption, 6>;

// The text after the last "$", split at "," and checked option by option.
std::variant<NetworkFilterOptions, NetworkFilterError> parse_filter_options(
    std::string_view text);

// Calls fn(piece) for each piece of the text between separators, empty ones included,
// until fn returns false; returns false when it stopped early.
template <typename Fn>
bool for_each_piece(std::string_view text, char separator, Fn&& fn) {
  while (true) {
    size_t at = text.find(separator);
    if (!fn(text.substr(0, at))) return false;
    if (at == std::string_view::npos) return true;
    text.remove_prefix(at + 1);
  }
}

// Calls fn(entry, is_exclude) for each entry of a "|"-separated domain value, with one
// leading "~" taken off exclude entries; entries written /like a regex/ are dropped.
// Returns whether any entry was kept.
template <typename Fn>
bool parse_pipe_delimited_domains(std::string_view value, Fn&& fn) {
  bool kept = false;
  for_each_piece(value, '|', [&](std::string_view entry) {
    bool exclude = entry.starts_with('~');
    if (exclude) entry.remove_prefix(1);
    if (!(entry.size() > 0 && entry.front() == '/' && entry.back() == '/')) {
      fn(entry, exclude);
      kept = true;
    }
    return true;
  });
  return kept;
}

// Rejects option lists that contradict themselves: "csp" with a type option, or more
// than one option that sets the rule's option value.
std::optional<NetworkFilterError> validate_options(const NetworkFilterOptions& options);

// The parameter names "removeparam" accepts: ASCII letters, digits, "_" and "-", at
// least one (the set of VALID_PARAM, "^[a-zA-Z0-9_\-]+$").
bool is_valid_param(std::string_view name);

// The line split up, before the options are applied.
struct AbstractNetworkFilter {
  bool exception = false;
  bool hostname_anchor = false;  // "||"
  bool left_anchor = false;      // "|"
  bool right_anchor = false;     // trailing "|"
  std::string_view pattern;
  std::optional<NetworkFilterOptions> options;  // absent without "$"

  static std::variant<AbstractNetworkFilter, NetworkFilterError> parse(std::string_view line);
};

}  // namespace sievra
