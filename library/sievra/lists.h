// Filter lists as the engine receives them: a FilterSet of ListSource texts, the header
// metadata of a list, its division into lines, and the parsing of one line.
//
// A FilterSet owns the list texts; rules parsed from them borrow from those texts, so
// the set must outlive them (the engine build keeps it until it is done). Reading the
// metadata and parsing lines are pure functions, safe from any thread.
//
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sievra/filters/cosmetic.h"
#include "sievra/filters/network.h"
#include "sievra/large_block.h"
#include "sievra/resources/permission_mask.h"

namespace sievra {

// The only syntax the engine reads: the common filter-list syntax.
enum class ListSyntax : uint8_t { Standard = 0 };

enum class RuleTypes : uint8_t { All = 0, NetworkOnly = 1, CosmeticOnly = 2 };
inline bool loads_network_rules(RuleTypes types) { return types != RuleTypes::CosmeticOnly; }
inline bool loads_cosmetic_rules(RuleTypes types) { return types != RuleTypes::NetworkOnly; }

struct ListParseOptions {
  ListSyntax syntax = ListSyntax::Standard;
  RuleTypes rule_types = RuleTypes::All;
  PermissionMask permissions = 0;
};

// How often a list wants to be fetched again.
struct ExpiresInterval {
  enum class Unit : uint8_t { Hours, Days };
  Unit unit;
  uint16_t amount;  // hours 1-336, days 1-14
  bool operator==(const ExpiresInterval&) const = default;
};

struct FilterListMetadata {
  std::optional<std::string> title;
  std::optional<std::string> homepage;
  std::optional<ExpiresInterval> expires;
  std::optional<std::string> redirect;

  // One header comment line without its "!": "Key: value". The first value of a key wins.
  void try_add_metadata(std::string_view line);
};

// The header comments at the top of a list (within its first 1024 bytes).
FilterListMetadata read_list_metadata(std::string_view text);

struct ListSource {
  // Megabytes for large lists: a large block, in huge pages where the system allows
  // them, which a fresh list text faults in far fewer times than small pages.
  LargeString text;
  FilterListMetadata metadata;
  ListParseOptions options;
};

class FilterSet {
 public:
  // debug: keep raw lines in the parsed rules.
  explicit FilterSet(bool debug) : debug_(debug) {}

  // Appends a list (parsed later, by the engine build) and returns its header metadata.
  // A text in a large string is kept as it is; any other is copied into one.
  FilterListMetadata add_filter_list(LargeString text, ListParseOptions options);
  FilterListMetadata add_filter_list(std::string_view text, ListParseOptions options);

  const std::vector<ListSource>& lists() const { return lists_; }
  bool debug() const { return debug_; }

 private:
  std::vector<ListSource> lists_;  // a list's position is its source index
  bool debug_;
};

// The lines of a list text: split at LF, one CR before each LF dropped; text after the
// last LF is a line only when not empty.
class ListLines {
 public:
  explicit ListLines(std::string_view text) : rest_(text) {}
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
};

enum class FilterType { Network, Cosmetic, NotSupported };

// Classifies a trimmed line: a network rule, a cosmetic rule, or a comment or header
// that gives no rule.
FilterType detect_filter_type(std::string_view line);

struct FilterParseError {
  enum class Kind {
    Empty,        // nothing but white space
    Unsupported,  // a comment, a header, or a rule kind the list does not load
    Network,      // the network rule parser refused it
    Cosmetic,     // the cosmetic rule parser refused it
  };
  Kind kind;
  NetworkFilterError network{};    // when kind is Network
  CosmeticFilterError cosmetic{};  // when kind is Cosmetic
};

using ParseFilterResult = std::variant<NetworkFilter, CosmeticFilter, FilterParseError>;

// One line of a list; the result borrows from `line`.
ParseFilterResult parse_filter(std::string_view line, bool debug, const ListParseOptions& options);

// What the lines of one list gave.
struct ListCounts {
  size_t network_rules = 0;
  size_t cosmetic_rules = 0;
  size_t lines_without_rule = 0;  // blanks, comments, headers and refused rules
  // Of those, the cosmetic lines refused, by CosmeticFilterError.
  size_t cosmetic_errors[kCosmeticFilterErrorKinds] = {};
};

// Parses every line of a list and hands each network rule to on_network and each
// cosmetic rule to on_cosmetic.
template <typename OnNetwork, typename OnCosmetic>
ListCounts parse_list(std::string_view text, bool debug, const ListParseOptions& options,
                      OnNetwork&& on_network, OnCosmetic&& on_cosmetic) {
  ListCounts counts;
  ListLines lines(text);
  while (auto line = lines.next()) {
    ParseFilterResult result = parse_filter(*line, debug, options);
    if (auto* rule = std::get_if<NetworkFilter>(&result)) {
      ++counts.network_rules;
      on_network(std::move(*rule));
    } else if (auto* cosmetic = std::get_if<CosmeticFilter>(&result)) {
      ++counts.cosmetic_rules;
      on_cosmetic(std::move(*cosmetic));
    } else {
      const auto& error = std::get<FilterParseError>(result);
      if (error.kind == FilterParseError::Kind::Cosmetic)
        ++counts.cosmetic_errors[size_t(error.cosmetic)];
      ++counts.lines_without_rule;
    }
  }
  return counts;
}

}  // namespace sievra
