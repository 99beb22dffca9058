/*
 * Splits a network rule line and checks the options after its last "$".
 * AbstractNetworkFilter::parse takes off "@@", hands the option text to parse_filter_options, then
 * reads the anchors around the pattern. parse_filter_options splits that text at "," and sends
 * each piece to parse_option, which looks the name up in kOptions and applies that row's rules for
 * "~" and for the value. validate_options then checks the finished list as a whole. Every result
 * borrows from the line.
 */
#include "sievra/filters/network_options.h"

#include "sievra/filters/network.h"

namespace sievra {
namespace {

namespace M = NetworkFilterMask;
using Kind = NetworkFilterOptionKind;

// What "~" before an option name does.
enum class Negation : uint8_t { Rejected, Ignored, Allowed };
// What the option does with a value after "=".
enum class Value : uint8_t { None, Text, NonEmpty, Domains, Methods, Param };

// One row per accepted spelling. Aliases share kind and bits, so later stages cannot tell "xhr"
// from "xmlhttprequest".
struct OptionSpec {
  std::string_view name;
  Kind kind;
  Negation negation;
  Value value;
  uint32_t bits;  // type bits of a type option
};

// Names are matched exactly as written here, all lowercase, so "Image" is unrecognised.
// "document", "doc" and "all" reject "~", while the other type options accept it.
constexpr OptionSpec kOptions[] = {
    {"domain", Kind::Domain, Negation::Ignored, Value::Domains, 0},
    {"from", Kind::Domain, Negation::Ignored, Value::Domains, 0},
    {"to", Kind::To, Negation::Ignored, Value::Domains, 0},
    {"badfilter", Kind::Badfilter, Negation::Rejected, Value::None, 0},
    {"important", Kind::Important, Negation::Rejected, Value::None, 0},
    {"match-case", Kind::MatchCase, Negation::Rejected, Value::None, 0},
    {"third-party", Kind::ThirdParty, Negation::Allowed, Value::None, 0},
    {"3p", Kind::ThirdParty, Negation::Allowed, Value::None, 0},
    {"first-party", Kind::FirstParty, Negation::Allowed, Value::None, 0},
    {"1p", Kind::FirstParty, Negation::Allowed, Value::None, 0},
    {"tag", Kind::Tag, Negation::Rejected, Value::Text, 0},
    {"redirect", Kind::Redirect, Negation::Rejected, Value::NonEmpty, 0},
    {"rewrite", Kind::Redirect, Negation::Rejected, Value::NonEmpty, 0},
    {"redirect-rule", Kind::RedirectRule, Negation::Rejected, Value::NonEmpty, 0},
    {"csp", Kind::Csp, Negation::Ignored, Value::Text, 0},
    {"removeparam", Kind::Removeparam, Negation::Rejected, Value::Param, 0},
    {"generichide", Kind::Generichide, Negation::Rejected, Value::None, 0},
    {"ghide", Kind::Generichide, Negation::Rejected, Value::None, 0},
    {"document", Kind::Type, Negation::Rejected, Value::None, M::FROM_DOCUMENT},
    {"doc", Kind::Type, Negation::Rejected, Value::None, M::FROM_DOCUMENT},
    {"image", Kind::Type, Negation::Allowed, Value::None, M::FROM_IMAGE},
    {"media", Kind::Type, Negation::Allowed, Value::None, M::FROM_MEDIA},
    {"object", Kind::Type, Negation::Allowed, Value::None, M::FROM_OBJECT},
    {"object-subrequest", Kind::Type, Negation::Allowed, Value::None, M::FROM_OBJECT},
    {"other", Kind::Type, Negation::Allowed, Value::None, M::FROM_OTHER},
    {"ping", Kind::Type, Negation::Allowed, Value::None, M::FROM_PING},
    {"beacon", Kind::Type, Negation::Allowed, Value::None, M::FROM_PING},
    {"script", Kind::Type, Negation::Allowed, Value::None, M::FROM_SCRIPT},
    {"stylesheet", Kind::Type, Negation::Allowed, Value::None, M::FROM_STYLESHEET},
    {"css", Kind::Type, Negation::Allowed, Value::None, M::FROM_STYLESHEET},
    {"subdocument", Kind::Type, Negation::Allowed, Value::None, M::FROM_SUBDOCUMENT},
    {"frame", Kind::Type, Negation::Allowed, Value::None, M::FROM_SUBDOCUMENT},
    {"xmlhttprequest", Kind::Type, Negation::Allowed, Value::None, M::FROM_XMLHTTPREQUEST},
    {"xhr", Kind::Type, Negation::Allowed, Value::None, M::FROM_XMLHTTPREQUEST},
    {"websocket", Kind::Type, Negation::Allowed, Value::None, M::FROM_WEBSOCKET},
    {"font", Kind::Type, Negation::Allowed, Value::None, M::FROM_FONT},
    {"all", Kind::Type, Negation::Rejected, Value::None, M::FROM_ALL_TYPES_AND_DOCUMENT},
    {"method", Kind::Method, Negation::Rejected, Value::Methods, 0},
};

// A linear scan in table order that returns the first match. An unknown or empty name gives
// nullptr.
const OptionSpec* find_option(std::string_view name) {
  for (const OptionSpec& spec : kOptions)
    if (spec.name.size() == name.size() && spec.name == name) return &spec;
  return nullptr;
}

// The second argument must already be lowercase. Only ASCII A-Z is folded, so "GeT" matches "get".
bool equals_ignoring_ascii_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
    if (c != lower[i]) return false;
  }
  return true;
}

// Zero means an unknown name, which parse_methods skips.
uint32_t method_bit(std::string_view name) {
  if (equals_ignoring_ascii_case(name, "get")) return M::FROM_GET;
  if (equals_ignoring_ascii_case(name, "head")) return M::FROM_HEAD;
  if (equals_ignoring_ascii_case(name, "post")) return M::FROM_POST;
  return 0;
}

// "|"-separated method names, each optionally with one "~"; unknown names are skipped.
bool parse_methods(std::string_view value, NetworkFilterOption& option) {
  // Example: "GET|~post|put" sets bits to FROM_GET and negated_bits to FROM_POST, skips "put" and
  // returns true. "put" alone returns false, which parse_option reports as UnrecognisedOption.
  bool recognised = false;
  for_each_piece(value, '|', [&](std::string_view entry) {
    bool negated = entry.starts_with('~');
    if (negated) entry.remove_prefix(1);
    if (uint32_t bit = method_bit(entry)) {
      (negated ? option.negated_bits : option.bits) |= bit;
      recognised = true;
    }
    return true;
  });
  return recognised;
}

std::variant<NetworkFilterOption, NetworkFilterError> parse_option(std::string_view piece) {
  // The flag comes from the first character, but the loop strips every leading "~", so "~~3p"
  // reads as a negated third-party option.
  bool negated = !piece.empty() && piece.front() == '~';
  while (!piece.empty() && piece.front() == '~') piece.remove_prefix(1);
  // Without "=", the whole piece is the name and the value stays empty. A value on a Value::None
  // option is dropped, so "image=x" parses as plain image.
  size_t eq = piece.find('=');
  std::string_view name = piece.substr(0, eq);
  std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);

  const OptionSpec* spec = find_option(name);
  if (spec == nullptr) return NetworkFilterError::UnrecognisedOption;
  // Ignored options accept "~", but their negated flag stays false, as set below.
  if (negated && spec->negation == Negation::Rejected) return NetworkFilterError::NegatedOption;

  NetworkFilterOption option{spec->kind, negated && spec->negation == Negation::Allowed,
                             spec->bits, 0, {}};
  switch (spec->value) {
    case Value::None:
      break;
    case Value::Text:
      option.value = value;
      break;
    case Value::NonEmpty:
      if (value.empty()) return NetworkFilterError::EmptyRedirection;
      option.value = value;
      break;
    case Value::Param:
      if (!is_valid_param(value)) return NetworkFilterError::InvalidRemoveparam;
      option.value = value;
      break;
    // This checks only that some entry is not /regex/, so "domain=/a/" fails. The raw list is kept
    // in value for the second stage to hash.
    case Value::Domains:
      if (!parse_pipe_delimited_domains(value, [](std::string_view, bool) {}))
        return NetworkFilterError::NoSupportedDomains;
      option.value = value;
      break;
    // No value is stored here; the method bits carry it.
    case Value::Methods:
      if (!parse_methods(value, option)) return NetworkFilterError::UnrecognisedOption;
      break;
  }
  return option;
}

}  // namespace

// For example, "utm_source" passes, while "a.b" and "" fail.
bool is_valid_param(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Stops at the first bad piece and returns its error. Empty pieces are parsed too, so "image,"
// fails with UnrecognisedOption. The options keep their written order.
std::variant<NetworkFilterOptions, NetworkFilterError> parse_filter_options(
    std::string_view text) {
  NetworkFilterOptions options;
  // Read only when ok is false, and on that path the lambda has always set it.
  NetworkFilterError error{};
  bool ok = for_each_piece(text, ',', [&](std::string_view piece) {
    auto parsed = parse_option(piece);
    if (auto* refused = std::get_if<NetworkFilterError>(&parsed)) {
      error = *refused;
      return false;
    }
    options.push_back(std::get<NetworkFilterOption>(parsed));
    return true;
  });
  if (!ok) return error;
  return options;
}

// Type options are counted once however many there are, while each modifier kind adds one.
// Example: "redirect=x,csp=y" counts 2 and fails with MultipleModifierOptions. With "csp,image"
// the CspWithContentType check runs first, so a list with both problems reports that one.
std::optional<NetworkFilterError> validate_options(const NetworkFilterOptions& options) {
  bool has_type = false;
  bool has_csp = false;
  int modifiers = 0;
  for (const NetworkFilterOption& option : options) {
    switch (option.kind) {
      case Kind::Type:
        has_type = true;
        break;
      case Kind::Csp:
        has_csp = true;
        ++modifiers;
        break;
      case Kind::Redirect:
      case Kind::RedirectRule:
      case Kind::Removeparam:
        ++modifiers;
        break;
      default:
        break;
    }
  }
  if (has_type && has_csp) return NetworkFilterError::CspWithContentType;
  if (modifiers > 1) return NetworkFilterError::MultipleModifierOptions;
  return std::nullopt;
}

// The steps run in this order: "@@", then options, then anchors, so a "|" inside an option value
// is never read as an anchor. Trace: "@@||a.com^$image" gives exception, options "image", a host
// name anchor and pattern "a.com^".
std::variant<AbstractNetworkFilter, NetworkFilterError> AbstractNetworkFilter::parse(
    std::string_view line) {
  AbstractNetworkFilter filter;
  std::string_view pattern = line;
  if (pattern.starts_with("@@")) {
    filter.exception = true;
    pattern.remove_prefix(2);
  }
  // The last "$" starts the options, even inside a regular expression. Found forwards:
  // most lines hold none or one, and a forward search is the fast one.
  size_t dollar = pattern.find('$');
  // Moves to each later "$". For "/a$/$script" it stops at the second one, so the options are
  // "script" and the pattern is "/a$/".
  for (size_t next = dollar; next != std::string_view::npos; next = pattern.find('$', next + 1))
    dollar = next;
  if (dollar != std::string_view::npos) {
    auto options = parse_filter_options(pattern.substr(dollar + 1));
    if (auto* error = std::get_if<NetworkFilterError>(&options)) return *error;
    filter.options = std::move(std::get<NetworkFilterOptions>(options));
    pattern = pattern.substr(0, dollar);
  }
  // "||" is tested first because it also starts with "|". At most one left anchor form is taken.
  if (pattern.starts_with("||")) {
    filter.hostname_anchor = true;
    pattern.remove_prefix(2);
  } else if (pattern.starts_with('|')) {
    filter.left_anchor = true;
    pattern.remove_prefix(1);
  }
  // Tested after the left strip, so the line "|" gives a left anchor and an empty pattern, not
  // both anchors.
  if (pattern.ends_with('|')) {
    filter.right_anchor = true;
    pattern.remove_suffix(1);
  }
  filter.pattern = pattern;
  return filter;
}

}  // namespace sievra
