// Cosmetic rules: one trimmed list line parsed into a CosmeticFilter.
//
// A line is an optional comma-separated location list, a marker ("##", "#@#", "#?#",
// "#@?#") and a CSS selector, a selector with an action (":style(...)", ":remove()",
// ":remove-attr(...)", ":remove-class(...)", or a "{ ... }" body), or a scriptlet call
// "+js(...)". Locations are kept as 64-bit hashes of their lower-cased ASCII (IDNA)
// form. No selector is checked as CSS. A line that breaks the syntax gives a
// CosmeticFilterError, which callers only count.
//
// A CosmeticFilter's selector and action texts borrow from the parsed line, which must
// outlive the filter. Parsing is pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sievra/resources/permission_mask.h"

namespace sievra {

enum class CosmeticFilterError : uint8_t {
  NoSharp,
  UnsupportedMarker,
  LocationConversion,
  BracketPrefix,
  BraceSyntax,
  GenericException,
  GenericScriptlet,
  GenericAction,
  ExcludedLocationInException,
  EmptySelector,
  HtmlFilter,
  ScriptletArguments,
};
inline constexpr size_t kCosmeticFilterErrorKinds = 12;
// The kind's name, as above ("NoSharp", ...).
std::string_view cosmetic_filter_error_name(CosmeticFilterError error);

// Bits of CosmeticFilter::mask.
namespace CosmeticFilterMask {
constexpr uint8_t EXCEPTION = 0x1;  // written with "#@#"
constexpr uint8_t SCRIPTLET = 0x2;  // a "+js(" call
}  // namespace CosmeticFilterMask

struct CosmeticFilterOperator {
  // The parser makes only CssSelector; the others exist for the JSON form.
  enum class Kind : uint8_t {
    CssSelector,
    HasText,
    MatchesAttr,
    MatchesCss,
    MatchesCssBefore,
    MatchesCssAfter,
    MatchesPath,
    MinTextLength,
    Upward,
    Xpath,
  };
  Kind kind = Kind::CssSelector;
  std::string_view arg;
  bool operator==(const CosmeticFilterOperator&) const = default;
};

struct CosmeticFilterAction {
  enum class Kind : uint8_t { Remove, Style, RemoveAttr, RemoveClass };
  Kind kind = Kind::Remove;
  std::string_view arg;  // empty for Remove

  static CosmeticFilterAction remove() { return {Kind::Remove, {}}; }
  static CosmeticFilterAction new_style(std::string_view text) { return {Kind::Style, text}; }
  // Refuse (UnsupportedMarker) a name that begins with a quotation mark, an apostrophe
  // or "/": quoted and regular-expression names are not supported.
  static std::variant<CosmeticFilterAction, CosmeticFilterError> new_remove_attr(
      std::string_view text);
  static std::variant<CosmeticFilterAction, CosmeticFilterError> new_remove_class(
      std::string_view text);
  bool operator==(const CosmeticFilterAction&) const = default;
};

// The stored form of a rule with an action: compact JSON,
// {"selector":[{"type":"css-selector","arg":...}],"action":{"type":...,"arg":...}}.
struct ProceduralOrActionFilter {
  std::vector<CosmeticFilterOperator> selector;
  std::optional<CosmeticFilterAction> action;

  std::string to_json() const;
};

// Lists of location hashes: sorted ascending (duplicates kept), absent when empty.
using HashList = std::optional<std::vector<uint64_t>>;

struct CosmeticFilterLocations {
  HashList hostnames;
  HashList not_hostnames;
  HashList entities;
  HashList not_entities;
};

// The locations before the first "#" of a line (at byte `sharp`).
std::variant<CosmeticFilterLocations, CosmeticFilterError> parse_before_sharp(
    std::string_view line, size_t sharp);

struct CosmeticFilter {
  HashList host_hashes;
  HashList excluded_host_hashes;
  HashList entity_hashes;  // "name.*" locations, hashed as "name"
  HashList excluded_entity_hashes;
  uint8_t mask = 0;
  std::vector<CosmeticFilterOperator> selector;  // one css-selector operator
  std::optional<CosmeticFilterAction> action;
  std::optional<std::string> raw_line;  // debug builds only
  PermissionMask permission = 0;  // the list's; the store keeps it for scriptlet rules

  static std::variant<CosmeticFilter, CosmeticFilterError> parse(std::string_view line,
                                                                bool debug,
                                                                PermissionMask permission);

  bool is_exception() const { return mask & CosmeticFilterMask::EXCEPTION; }
  bool is_scriptlet() const { return mask & CosmeticFilterMask::SCRIPTLET; }
  bool has_hostname_constraint() const {
    return host_hashes || excluded_host_hashes || entity_hashes || excluded_entity_hashes;
  }
  // The selector text when the selector is one css-selector operator. An empty operator
  // list is a broken rule (the parser never makes one): std::logic_error.
  std::optional<std::string_view> plain_css_selector() const;
  // For a hiding rule with only "~" locations: the same rule without locations, which
  // hides everywhere else. Nothing otherwise.
  std::optional<CosmeticFilter> hidden_generic_rule() const;
};

}  // namespace sievra
