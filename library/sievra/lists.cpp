/*
 * Reads filter lists. It splits a list into lines, takes title, homepage, redirect and expiry from
 * the comment lines at the top, and classifies and parses each rule line. add_filter_list reads
 * that header when a list is added and stores the text with it. parse_filter trims a line, picks a
 * kind with detect_filter_type, and calls the network or cosmetic parser only when the list's
 * options load that kind.
 */
#include "sievra/lists.h"

#include "sievra/utils_unicode.h"

namespace sievra {
namespace {

// Header comments are only looked for at the very top of a list.
constexpr size_t kMetadataLimit = 1024;

// "[" and the first seven letters of the list format's name.
constexpr std::string_view kListHeaderMarker = "[Adblock";

// A decimal number without sign; nullopt on any other character or above `max`.
std::optional<unsigned> parse_decimal(std::string_view text, unsigned max) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
    // The check after each digit keeps the value within max, so it cannot overflow: "300" with max
    // 255 reaches 30, then 300, and is rejected.
    if (value > max) return std::nullopt;
  }
  return value;
}

// "4 days", "12 hours (update frequency)": amount and unit are the first two pieces.
std::optional<ExpiresInterval> parse_expires(std::string_view value) {
  size_t blank = value.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view amount = value.substr(0, blank);
  std::string_view unit = value.substr(blank + 1);
  // The unit stops at the next blank, so "12 hours (update frequency)" gives "hours".
  unit = unit.substr(0, unit.find(' '));

  if (unit == "hour" || unit == "hours") {
    // 336 hours is 14 days, the same limit as the day branch.
    auto hours = parse_decimal(amount, UINT16_MAX);
    if (hours && *hours >= 1 && *hours <= 336)
      return ExpiresInterval{ExpiresInterval::Unit::Hours, uint16_t(*hours)};
  } else if (unit == "day" || unit == "days") {
    auto days = parse_decimal(amount, UINT8_MAX);
    // "0 days" and "15 days" both give nullopt, as does any unit other than hour or day.
    if (days && *days >= 1 && *days <= 14)
      return ExpiresInterval{ExpiresInterval::Unit::Days, uint16_t(*days)};
  }
  return std::nullopt;
}

bool starts_with_white_space(std::string_view text) {
  if (text.empty()) return false;
  size_t pos = 0;
  // The first character is decoded from UTF-8 rather than read as a byte, so a multi-byte space
  // counts as white space.
  return is_white_space(utf8_next(text, pos));
}

}  // namespace

void FilterListMetadata::try_add_metadata(std::string_view line) {
  line = trim_white_space(line);
  // The key ends at the first ": ", so "Title: A: B" gives the key Title and the value "A: B".
  size_t separator = line.find(": ");
  if (separator == std::string_view::npos) return;
  std::string_view key = line.substr(0, separator);
  std::string_view value = line.substr(separator + 2);

  auto set_text = [&](std::optional<std::string>& field) {
    // The first value wins, so later duplicate header lines are ignored.
    if (!field) field.emplace(value);
  };
  if (key == "Title") {
    set_text(title);
  } else if (key == "Homepage") {
    set_text(homepage);
  } else if (key == "Redirect") {
    set_text(redirect);
  } else if (key == "Expires") {
    // An Expires value that fails to parse leaves expires unset, so a later Expires line can still
    // set it.
    if (!expires) expires = parse_expires(value);
  }
}

FilterListMetadata read_list_metadata(std::string_view text) {
  if (text.size() > kMetadataLimit) {
    size_t cut = kMetadataLimit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  FilterListMetadata metadata;
  ListLines lines(text);
  while (auto line = lines.next()) {
    if (line->starts_with('[')) continue;
    // The first line that is neither a "[" header nor a "!" comment ends the header.
    if (!line->starts_with('!')) break;
    metadata.try_add_metadata(line->substr(1));
  }
  return metadata;
}

FilterListMetadata FilterSet::add_filter_list(LargeString text, ListParseOptions options) {
  FilterListMetadata metadata = read_list_metadata(text);
  lists_.push_back(ListSource{std::move(text), metadata, options});
  return metadata;
}

FilterListMetadata FilterSet::add_filter_list(std::string_view text, ListParseOptions options) {
  LargeString copy;
  // The copy gets room of exactly the text's size, which is a large block for big lists.
  clear_with_room(copy, text.size());
  copy.append(text);
  return add_filter_list(std::move(copy), options);
}

std::optional<std::string_view> ListLines::next() {
  if (rest_.empty()) return std::nullopt;
  size_t lf = rest_.find('\n');
  // A final line without a line feed is returned whole. A text ending in "\n" gives no empty last
  // line, because rest_ is then empty.
  if (lf == std::string_view::npos) {
    std::string_view last = rest_;
    rest_ = {};
    return last;
  }
  std::string_view line = rest_.substr(0, lf);
  rest_.remove_prefix(lf + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

FilterType detect_filter_type(std::string_view line) {
  if (line.size() == 1) return FilterType::NotSupported;
  if (line.starts_with('!')) return FilterType::NotSupported;
  // "# text" is a comment, while "##.ad" goes on to the cosmetic check.
  if (line.starts_with('#') && starts_with_white_space(line.substr(1)))
    return FilterType::NotSupported;
  if (line.starts_with(kListHeaderMarker)) return FilterType::NotSupported;
  // A leading "|" or "@@|" means a network rule even when a "#" appears later in the URL.
  if (line.starts_with('|') || line.starts_with("@@|")) return FilterType::Network;

  size_t hash = line.find('#');
  // A second "#" within the four characters after the first marks a cosmetic rule, as in
  // "a.com##.ad" or "a.com#@#.ad".
  if (hash != std::string_view::npos &&
      line.substr(hash + 1, 4).find('#') != std::string_view::npos)
    return FilterType::Cosmetic;
  if (line.find("$$") != std::string_view::npos) return FilterType::NotSupported;
  return FilterType::Network;
}

ParseFilterResult parse_filter(std::string_view line, bool debug, const ListParseOptions& options) {
  line = trim_white_space(line);
  if (line.empty()) return FilterParseError{FilterParseError::Kind::Empty};

  switch (detect_filter_type(line)) {
    case FilterType::Network: {
      // Lists whose rule types exclude network rules report Unsupported before anything is parsed.
      if (!loads_network_rules(options.rule_types))
        return FilterParseError{FilterParseError::Kind::Unsupported};
      auto parsed = NetworkFilter::parse(line, debug);
      if (auto* error = std::get_if<NetworkFilterError>(&parsed))
        return FilterParseError{FilterParseError::Kind::Network, *error};
      return std::move(std::get<NetworkFilter>(parsed));
    }
    case FilterType::Cosmetic: {
      if (!loads_cosmetic_rules(options.rule_types))
        return FilterParseError{FilterParseError::Kind::Unsupported};
      auto parsed = CosmeticFilter::parse(line, debug, options.permissions);
      if (auto* error = std::get_if<CosmeticFilterError>(&parsed))
        return FilterParseError{FilterParseError::Kind::Cosmetic, {}, *error};
      return std::move(std::get<CosmeticFilter>(parsed));
    }
    case FilterType::NotSupported:
      break;
  }
  return FilterParseError{FilterParseError::Kind::Unsupported};
}

}  // namespace sievra
