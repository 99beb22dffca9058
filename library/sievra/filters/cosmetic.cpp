/*
 * Parses one cosmetic list line into a CosmeticFilter. parse finds the first two '#' bytes and
 * reads the marker between them. It hands the text before the first '#' to parse_before_sharp,
 * which turns it into sorted location hash lists. It then reads the text after the second '#'
 * either as a "+js(...)" scriptlet or, through parse_after_sharp_nonscript, as a selector with an
 * optional action. Checks run in a fixed order and the first that fails decides the error. Name
 * tables map error kinds and operator or action kinds to text for cosmetic_filter_error_name and
 * to_json.
 */
#include "sievra/filters/cosmetic.h"

#include "sievra/resources/scriptlets.h"
#include "sievra/utils.h"
#include "sievra/utils_domain.h"
#include "sievra/utils_json.h"
#include "sievra/utils_unicode.h"

#include <algorithm>
#include <stdexcept>

namespace sievra {
namespace {

using ParseResult = std::variant<CosmeticFilter, CosmeticFilterError>;

// Cuts only trailing white space and keeps any leading white space: "  div  " gives "  div". The
// end offset is where trimmed starts inside text plus its length, so trimmed must be a view into
// text. An all-blank text gives an empty view.
std::string_view trim_end(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return {};
  return text.substr(0, size_t(trimmed.data() - text.data()) + trimmed.size());
}

// The hash of a location name as pages are hashed: ASCII lower-cased whatever it holds
// (an "XN--" label too, like its lower-case twin), IDNA for the rest.
std::optional<uint64_t> location_hash(std::string_view name) {
  if (is_ascii(name)) return lowercase_host_hash(name);
  // Only non-ASCII names reach the conversion. A failed or empty result becomes nullopt, which
  // parse_before_sharp turns into LocationConversion for the whole line.
  const std::optional<std::string> ascii = domain_to_ascii(name);
  if (!ascii || ascii->empty()) return std::nullopt;
  return fast_hash(*ascii);
}

// An empty list becomes absent, so has_hostname_constraint can test presence alone. The vector is
// moved out of the caller's list. Duplicates are kept, unlike finish_hashed_domains, which removes
// them.
HashList finish_list(std::vector<uint64_t>& hashes) {
  if (hashes.empty()) return std::nullopt;
  std::stable_sort(hashes.begin(), hashes.end());
  return std::move(hashes);
}

// Both the selector view and any action argument point into the body given to
// parse_after_sharp_nonscript.
struct SelectorAndAction {
  std::string_view selector;
  std::optional<CosmeticFilterAction> action;
};

std::variant<SelectorAndAction, CosmeticFilterError> parse_after_sharp_nonscript(
    std::string_view body) {
  if (body.starts_with('^')) return CosmeticFilterError::HtmlFilter;

  // A "{ ... }" body splits at the last '{', so braces inside the selector stay with it. "div {
  // remove: true; }" gives selector "div" and a remove action. "remove: false" is refused. Any
  // other text, such as "color: red", becomes a style action holding the trimmed declarations.
  if (body.ends_with('}')) {
    const size_t open = body.rfind('{');
    // With no '{', or with '{' as the first byte, nothing is left for a selector.
    if (open == std::string_view::npos || open == 0) return CosmeticFilterError::BraceSyntax;
    const std::string_view selector = trim_end(body.substr(0, open));
    if (selector.empty()) return CosmeticFilterError::BraceSyntax;
    const std::string_view declarations =
        trim_white_space(body.substr(open + 1, body.size() - open - 2));
    const size_t colon = declarations.find(':');
    if (colon != std::string_view::npos &&
        trim_white_space(declarations.substr(0, colon)) == "remove") {
      std::string_view value = trim_white_space(declarations.substr(colon + 1));
      if (value.ends_with(';')) value.remove_suffix(1);
      if (value == "true") return SelectorAndAction{selector, CosmeticFilterAction::remove()};
      if (value == "false") return CosmeticFilterError::BraceSyntax;
    }
    return SelectorAndAction{selector, CosmeticFilterAction::new_style(declarations)};
  }

  using Make = std::variant<CosmeticFilterAction, CosmeticFilterError> (*)(std::string_view);
  // Markers are tried in table order, each at its first occurrence anywhere in the body, so
  // ":style(" wins even when ":remove-class(" comes earlier in the line. The lambda lifts
  // new_style's plain result into the variant type that Make requires.
  static constexpr std::pair<std::string_view, Make> kMarkers[] = {
      {":style(",
       [](std::string_view t) -> std::variant<CosmeticFilterAction, CosmeticFilterError> {
         return CosmeticFilterAction::new_style(t);
       }},
      {":remove-attr(", &CosmeticFilterAction::new_remove_attr},
      {":remove-class(", &CosmeticFilterAction::new_remove_class},
  };
  for (const auto& [marker, make] : kMarkers) {
    const size_t at = body.find(marker);
    if (at == std::string_view::npos) continue;
    // The body's last byte must close the marker. The argument runs from the end of the marker to
    // that ')', and the selector is everything before the marker, untrimmed: "a:style(color: red)"
    // gives "a" and "color: red".
    if (!body.ends_with(')')) return CosmeticFilterError::BraceSyntax;
    const size_t arg_start = at + marker.size();
    auto action = make(body.substr(arg_start, body.size() - 1 - arg_start));
    if (auto* error = std::get_if<CosmeticFilterError>(&action)) return *error;
    return SelectorAndAction{body.substr(0, at), std::get<CosmeticFilterAction>(action)};
  }

  constexpr std::string_view kRemove = ":remove()";
  // ":remove()" counts only at the very end of the body.
  if (body.ends_with(kRemove))
    return SelectorAndAction{body.substr(0, body.size() - kRemove.size()),
                             CosmeticFilterAction::remove()};
  // With no action, the whole trimmed body is the selector.
  return SelectorAndAction{body, std::nullopt};
}

std::variant<CosmeticFilterAction, CosmeticFilterError> checked_name(
    CosmeticFilterAction::Kind kind, std::string_view text) {
  // Only the first byte is examined, so an empty name passes.
  if (!text.empty() && (text[0] == '"' || text[0] == '\'' || text[0] == '/'))
    return CosmeticFilterError::UnsupportedMarker;
  return CosmeticFilterAction{kind, text};
}

// Indexed by CosmeticFilterOperator::Kind, so the order must match that enum. kActionTypes follows
// CosmeticFilterAction::Kind in the same way.
constexpr std::string_view kOperatorTypes[] = {
    "css-selector",       "has-text",          "matches-attr",  "matches-css",
    "matches-css-before", "matches-css-after", "matches-path",  "min-text-length",
    "upward",             "xpath",
};
constexpr std::string_view kActionTypes[] = {"remove", "style", "remove-attr", "remove-class"};

}  // namespace

std::string_view cosmetic_filter_error_name(CosmeticFilterError error) {
  // Indexed by the enum value, so the entries must follow the declaration order of
  // CosmeticFilterError.
  static constexpr std::string_view kNames[kCosmeticFilterErrorKinds] = {
      "NoSharp",         "UnsupportedMarker", "LocationConversion",
      "BracketPrefix",   "BraceSyntax",       "GenericException",
      "GenericScriptlet", "GenericAction",    "ExcludedLocationInException",
      "EmptySelector",   "HtmlFilter",        "ScriptletArguments",
  };
  return kNames[size_t(error)];
}

std::variant<CosmeticFilterAction, CosmeticFilterError> CosmeticFilterAction::new_remove_attr(
    std::string_view text) {
  return checked_name(Kind::RemoveAttr, text);
}

std::variant<CosmeticFilterAction, CosmeticFilterError> CosmeticFilterAction::new_remove_class(
    std::string_view text) {
  return checked_name(Kind::RemoveClass, text);
}

std::string ProceduralOrActionFilter::to_json() const {
  std::string out = "{\"selector\":[";
  for (size_t i = 0; i < selector.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"type\":\"";
    out += kOperatorTypes[size_t(selector[i].kind)];
    out += "\",\"arg\":";
    append_json_string(out, selector[i].arg);
    out += '}';
  }
  out += ']';
  if (action) {
    out += ",\"action\":{\"type\":\"";
    out += kActionTypes[size_t(action->kind)];
    out += '"';
    // Remove has no argument, so only its type is written.
    if (action->kind != CosmeticFilterAction::Kind::Remove) {
      out += ",\"arg\":";
      append_json_string(out, action->arg);
    }
    out += '}';
  }
  out += '}';
  return out;
}

std::variant<CosmeticFilterLocations, CosmeticFilterError> parse_before_sharp(
    std::string_view line, size_t sharp) {
  // A line opening with '[' is refused before any location is read.
  if (line.starts_with('[')) return CosmeticFilterError::BracketPrefix;

  std::vector<uint64_t> lists[4];  // hostnames, not_hostnames, entities, not_entities
  bool unsupported = false;
  std::string_view rest = line.substr(0, sharp);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // Empty parts from ",," or a trailing comma are skipped, so a list of commas alone yields no
    // locations.
    if (part.empty()) continue;

    std::string_view name = part;
    const bool negated = name.starts_with('~');
    if (negated) name.remove_prefix(1);
    const bool entity = name.ends_with(".*");
    if (entity) name.remove_suffix(2);
    // For a regex location the whole part is hashed below, including any '~' and ".*".
    const bool regex = !name.empty() && name[0] == '/';

    // Even a location that is dropped must convert.
    const std::optional<uint64_t> hash = location_hash(regex ? part : name);
    // One location that fails to convert fails the whole line.
    if (!hash) return CosmeticFilterError::LocationConversion;
    // Regex locations are dropped, and the rule stands on its other locations.
    if (regex) {
      unsupported = true;
      continue;
    }
    // The slot index adds 2 for an entity and 1 for a negation: "~a.com" goes to slot 1 and "b.*"
    // goes to slot 2.
    lists[(entity ? 2 : 0) + (negated ? 1 : 0)].push_back(*hash);
  }
  // The line fails only when every location was a regex. "/ads/,example.com##.x" keeps
  // example.com, while "/ads/##.x" is refused.
  if (unsupported && std::all_of(std::begin(lists), std::end(lists),
                                 [](const auto& l) { return l.empty(); }))
    return CosmeticFilterError::UnsupportedMarker;
  return CosmeticFilterLocations{finish_list(lists[0]), finish_list(lists[1]),
                                 finish_list(lists[2]), finish_list(lists[3])};
}

ParseResult CosmeticFilter::parse(std::string_view line, bool debug, PermissionMask permission) {
  // The first '#' ends the locations and the next '#' ends the marker, so "##" has an empty
  // marker.
  const size_t sharp = line.find('#');
  if (sharp == std::string_view::npos) return CosmeticFilterError::NoSharp;
  const size_t second = line.find('#', sharp + 1);
  if (second == std::string_view::npos) return CosmeticFilterError::UnsupportedMarker;

  CosmeticFilter rule;
  std::string_view marker = line.substr(sharp + 1, second - sharp - 1);
  // '@' must come before '?'. "#@?#" passes, while "#?@#" leaves "@" in the marker and is refused.
  // A "#@#" with no locations before it fails at once.
  if (marker.starts_with('@')) {
    if (sharp == 0) return CosmeticFilterError::GenericException;
    rule.mask |= CosmeticFilterMask::EXCEPTION;
    marker.remove_prefix(1);
  }
  if (marker.starts_with('?')) marker.remove_prefix(1);
  if (!marker.empty()) return CosmeticFilterError::UnsupportedMarker;

  if (sharp > 0) {
    auto locations = parse_before_sharp(line, sharp);
    if (auto* error = std::get_if<CosmeticFilterError>(&locations)) return *error;
    auto& l = std::get<CosmeticFilterLocations>(locations);
    rule.host_hashes = std::move(l.hostnames);
    rule.excluded_host_hashes = std::move(l.not_hostnames);
    rule.entity_hashes = std::move(l.entities);
    rule.excluded_entity_hashes = std::move(l.not_entities);
  }
  // A location list of nothing but commas names no location: such a rule is as generic
  // as one without a list, and must not pass as a generic exception, scriptlet or action.
  const bool generic = !rule.has_hostname_constraint();
  if (generic && rule.is_exception()) return CosmeticFilterError::GenericException;

  const std::string_view rest = line.substr(second + 1);
  // The scriptlet test below reads the untrimmed rest, while selectors use the trimmed body.
  const std::string_view body = trim_white_space(rest);
  if (body.empty()) return CosmeticFilterError::EmptySelector;

  constexpr std::string_view kScriptlet = "+js(";
  // rest is a suffix of line, so it also ends in ')'. Requiring rest to be longer than "+js("
  // keeps the length below from going negative. "a.com##+js(foo, 1)" gives args "foo, 1".
  if (rest.size() > kScriptlet.size() && rest.starts_with(kScriptlet) && line.ends_with(')')) {
    if (generic) return CosmeticFilterError::GenericScriptlet;
    const std::string_view args = rest.substr(kScriptlet.size(), rest.size() - kScriptlet.size() - 1);
    if (!parse_scriptlet_args(args)) return CosmeticFilterError::ScriptletArguments;
    // A scriptlet keeps its argument text in the single css-selector operator and is told apart by
    // the SCRIPTLET bit.
    rule.selector.push_back({CosmeticFilterOperator::Kind::CssSelector, args});
    rule.mask |= CosmeticFilterMask::SCRIPTLET;
  } else {
    auto parsed = parse_after_sharp_nonscript(body);
    if (auto* error = std::get_if<CosmeticFilterError>(&parsed)) return *error;
    auto& [selector, action] = std::get<SelectorAndAction>(parsed);
    if (generic && action) return CosmeticFilterError::GenericAction;
    rule.selector.push_back({CosmeticFilterOperator::Kind::CssSelector, selector});
    rule.action = action;
  }

  // This check runs after the body is parsed, so a line with several problems reports whichever
  // check comes first in this order.
  if (rule.is_exception() && (rule.excluded_host_hashes || rule.excluded_entity_hashes))
    return CosmeticFilterError::ExcludedLocationInException;
  // emplace builds an owned std::string, so raw_line does not borrow from line.
  if (debug) rule.raw_line.emplace(line);
  if (!rule.has_hostname_constraint() && !rule.plain_css_selector())
    return CosmeticFilterError::GenericAction;
  rule.permission = permission;
  return rule;
}

std::optional<std::string_view> CosmeticFilter::plain_css_selector() const {
  if (selector.empty()) throw std::logic_error("assertion failed: !self.selector.is_empty()");
  if (selector.size() != 1 || selector[0].kind != CosmeticFilterOperator::Kind::CssSelector)
    return std::nullopt;
  return selector[0].arg;
}

std::optional<CosmeticFilter> CosmeticFilter::hidden_generic_rule() const {
  // Only rules with excluded locations and no included ones qualify, and never rules with an
  // action or a scriptlet. The copy's selector views still borrow from the parsed line.
  if (host_hashes || entity_hashes) return std::nullopt;
  if (!excluded_host_hashes && !excluded_entity_hashes) return std::nullopt;
  if (action || is_scriptlet()) return std::nullopt;
  CosmeticFilter generic = *this;
  generic.excluded_host_hashes.reset();
  generic.excluded_entity_hashes.reset();
  return generic;
}

}  // namespace sievra
