/*
 * Builds a NetworkFilter from the parts that AbstractNetworkFilter::parse splits out of a rule
 * line. Options fold into a 32-bit mask of types, schemes, parties, methods and flags, plus a
 * features mask. Domain options become sorted, de-duplicated hash lists. The pattern is cut into a
 * host name and a rest, trimmed of edge wildcards and lower-cased unless match-case is set. Order
 * matters: type and method bits are widened first and negated ones are cleared near the end, and
 * the regex bit is recomputed whenever the pattern changes. get_id hashes the parsed fields, while
 * parse sets id from the raw line.
 */
#include "sievra/filters/network.h"

#include <algorithm>

#include "sievra/utils.h"
#include "sievra/utils_domain.h"

namespace sievra {
namespace {

namespace M = NetworkFilterMask;
namespace F = NetworkFilterFeaturesMask;
using Kind = NetworkFilterOptionKind;

bool has_ascii_upper(std::string_view text) { return byte_scan::has_capital(text); }

// Copies only when there is something to lower.
CowStr cow_ascii_lowercase(std::string_view text) {
  if (!has_ascii_upper(text)) return CowStr::borrowed(text);
  return CowStr::owned(ascii_lowercase(text));
}

// An expression in lower case, except the character after each backslash: "\W" and
// "\D" are classes of their own, not "\w" and "\d".
CowStr cow_regex_lowercase(std::string_view text) {
  if (!has_ascii_upper(text)) return CowStr::borrowed(text);
  // When capitals are present, the text is copied and every A-Z byte outside an escape is lowered.
  std::string lowered(text);
  for (size_t i = 0; i < lowered.size(); ++i) {
    // A backslash skips itself and the next byte, so "\D[A-Z]" becomes "\D[a-z]". An escaped
    // backslash "\\" uses up both bytes, so a letter after it is still lowered.
    if (lowered[i] == '\\') {
      ++i;
      continue;
    }
    if (lowered[i] >= 'A' && lowered[i] <= 'Z') lowered[i] = char(lowered[i] - 'A' + 'a');
  }
  return CowStr::owned(std::move(lowered));
}

// The host name in ASCII; borrowed when it already is lower-case ASCII.
std::optional<CowStr> decode_hostname(std::string_view host) {
  // A Punycode label ("xn--") must be checked, like any non-ASCII one.
  if (!byte_scan::has_capital(host, /*or_non_ascii=*/true) &&
      host.find("xn--") == std::string_view::npos)
    return CowStr::borrowed(host);
  // A failed conversion gives nullopt, which parse reports as PunycodeError.
  std::optional<std::string> ascii = domain_to_ascii(host);
  if (!ascii) return std::nullopt;
  return CowStr::owned(std::move(*ascii));
}

void hash_pipe_delimited_domains(std::string_view value, std::optional<std::vector<uint64_t>>& out_include,
                                 std::optional<std::vector<uint64_t>>& out_exclude) {
  std::vector<uint64_t> include, exclude;
  // Through finish_hashed_domains, a non-empty list replaces whatever the out parameter held,
  // while an empty list leaves it unchanged.
  parse_pipe_delimited_domains(value, [&](std::string_view entry, bool is_exclude) {
    (is_exclude ? exclude : include).push_back(lowercase_host_hash(entry));
  });
  finish_hashed_domains(std::move(include), std::move(exclude), out_include, out_exclude);
}

// Include entries that are public suffixes only count when no specific site is named.
void hash_pipe_delimited_to_domains(std::string_view value, NetworkFilter& filter) {
  std::vector<uint64_t> specific, broad, exclude;
  parse_pipe_delimited_domains(value, [&](std::string_view entry, bool is_exclude) {
    uint64_t hash = lowercase_host_hash(entry);
    if (is_exclude)
      exclude.push_back(hash);
    else
      (is_broad_to_domain(entry) ? broad : specific).push_back(hash);
  });
  // Broad entries (empty or public suffixes) count only when no specific entry exists, and then
  // broad_to_domains is set. Entries "com" and "example.org" keep only example.org; "com" alone is
  // kept and sets the flag.
  if (specific.empty()) {
    if (!broad.empty()) filter.broad_to_domains = true;
    specific = std::move(broad);
  }
  finish_hashed_domains(std::move(specific), std::move(exclude), filter.opt_to_domains,
                        filter.opt_not_to_domains);
}

// A text as FxHash takes it: its length, then its bytes folded into one word.
void write_str_to_hasher(FxHasher& hasher, std::string_view text) {
  // The length goes first so that texts written one after another stay apart: "ab" then "c"
  // differs from "a" then "bc".
  hasher.add_word(text.size());
  hasher.write_bytes(text);
}

void write_domains(FxHasher& hasher, uint64_t which, const std::optional<std::vector<uint64_t>>& list) {
  if (!list) return;
  // The tag keeps equal hashes in different lists apart. An absent list adds nothing, not even its
  // tag.
  hasher.add_word(which);
  hasher.add_word(list->size());
  for (uint64_t hash : *list) hasher.add_word(hash);
}

}  // namespace

const std::vector<CowStr>& FilterPart::texts() const {
  // A static empty vector lets a part that is not a list still return a reference that stays
  // valid.
  static const std::vector<CowStr> kNone;
  auto* list = std::get_if<std::vector<CowStr>>(&value_);
  return list ? *list : kNone;
}

bool is_broad_to_domain(std::string_view entry) {
  return entry.empty() || is_public_suffix(entry);
}

void finish_hashed_domains(std::vector<uint64_t> include, std::vector<uint64_t> exclude,
                           std::optional<std::vector<uint64_t>>& out_include,
                           std::optional<std::vector<uint64_t>>& out_exclude) {
  // Sorting and then unique removes duplicates. An empty list leaves out unchanged.
  auto finish = [](std::vector<uint64_t>& list, std::optional<std::vector<uint64_t>>& out) {
    if (list.empty()) return;
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    out = std::move(list);
  };
  finish(include, out_include);
  finish(exclude, out_exclude);
}

std::variant<NetworkFilter, NetworkFilterError> NetworkFilter::parse(std::string_view line,
                                                                     bool debug) {
  auto split = AbstractNetworkFilter::parse(line);
  if (auto* error = std::get_if<NetworkFilterError>(&split)) return *error;
  AbstractNetworkFilter& parts = std::get<AbstractNetworkFilter>(split);

  NetworkFilter filter;
  // Every scheme and every party is allowed at first; options and the pattern then clear bits.
  uint32_t mask = M::FROM_ANY_SCHEME | M::FROM_ANY_PARTY;
  if (parts.exception) mask |= M::IS_EXCEPTION;

  uint32_t types = 0, not_types = 0, methods = 0, not_methods = 0;
  bool has_method = false;
  if (parts.options) {
    // All options are validated before any is applied.
    if (auto error = validate_options(*parts.options)) return *error;
    for (const NetworkFilterOption& option : *parts.options) {
      switch (option.kind) {
        case Kind::Domain:
          hash_pipe_delimited_domains(option.value, filter.opt_domains, filter.opt_not_domains);
          break;
        case Kind::To:
          hash_pipe_delimited_to_domains(option.value, filter);
          break;
        case Kind::Badfilter:
          filter.features |= F::BADFILTER;
          break;
        case Kind::Important:
          mask |= M::IS_IMPORTANT;
          break;
        case Kind::MatchCase:
          mask |= M::MATCH_CASE;
          break;
        case Kind::ThirdParty:
          // A party option clears the opposite bit: ThirdParty clears FIRST_PARTY, and its
          // negation clears THIRD_PARTY. The clears add up across options.
          mask &= option.negated ? ~M::THIRD_PARTY : ~M::FIRST_PARTY;
          break;
        case Kind::FirstParty:
          mask &= option.negated ? ~M::FIRST_PARTY : ~M::THIRD_PARTY;
          break;
        case Kind::Tag:
          filter.tag = CowStr::borrowed(option.value);
          break;
        case Kind::Redirect:
          // Redirect sets REDIRECT and REDIRECT_BLOCKS, while RedirectRule sets only REDIRECT.
          // Each modifier option overwrites modifier_option, so the last one stays.
          filter.features |= F::REDIRECT | F::REDIRECT_BLOCKS;
          filter.modifier_option = CowStr::borrowed(option.value);
          break;
        case Kind::RedirectRule:
          filter.features |= F::REDIRECT;
          filter.modifier_option = CowStr::borrowed(option.value);
          break;
        case Kind::Csp:
          filter.features |= F::CSP;
          // CSP rules also match documents. An empty value leaves modifier_option unset.
          mask |= M::FROM_DOCUMENT;
          if (!option.value.empty()) filter.modifier_option = CowStr::borrowed(option.value);
          break;
        case Kind::Removeparam:
          filter.features |= F::REMOVEPARAM;
          filter.modifier_option = CowStr::borrowed(option.value);
          break;
        case Kind::Generichide:
          filter.features |= F::GENERIC_HIDE;
          break;
        case Kind::Type:
          (option.negated ? not_types : types) |= option.bits;
          break;
        case Kind::Method:
          has_method = true;
          methods |= option.bits;
          not_methods |= option.negated_bits;
          break;
      }
    }
  }
  const bool removeparam = filter.is_removeparam();

  // With no type option, removeparam rules cover documents, subdocuments and XHR, and all others
  // cover every type. Rules with only negated types also take this path and lose those types at
  // the end.
  if (types == 0) {
    mask |= removeparam ? (M::FROM_DOCUMENT | M::FROM_SUBDOCUMENT | M::FROM_XMLHTTPREQUEST)
                        : M::FROM_ALL_TYPES;
  } else {
    mask |= types;
    if (not_types != 0 && !removeparam) mask |= M::FROM_ALL_TYPES;
  }

  if (parts.hostname_anchor) mask |= M::IS_HOSTNAME_ANCHOR;
  if (parts.left_anchor) mask |= M::IS_LEFT_ANCHOR;
  if (parts.right_anchor) mask |= M::IS_RIGHT_ANCHOR;

  std::string_view pattern = parts.pattern;
  if (check_is_regex(pattern)) mask |= M::IS_REGEX;
  if (pattern.size() > 1 && pattern.front() == '/' && pattern.back() == '/')
    mask |= M::IS_COMPLETE_REGEX;
  // MATCH_CASE is accepted only for a pattern written as "/.../".
  if ((mask & M::MATCH_CASE) && !(mask & M::IS_COMPLETE_REGEX))
    return NetworkFilterError::MatchCaseWithoutFullRegex;

  // "||host^" alone: the rule stands for the whole site, documents included.
  bool bare_host_caret = false;
  std::optional<std::string_view> hostname;
  if (parts.hostname_anchor) {
    if (mask & M::IS_REGEX) {
      // SEPARATOR: the first "/", "^" or "*" ends the host name; the wildcard bit
      // says there is a "*" or "^".
      const size_t cut = byte_scan::find_first_of<'/', '^', '*'>(pattern);
      hostname = pattern.substr(0, cut);
      // "||ex*.com/ads" cuts at the '*', giving hostname "ex", IS_HOSTNAME_REGEX, and a
      // left-anchored "*.com/ads". Trimming below then leaves an unanchored ".com/ads".
      if (cut < pattern.size() && pattern[cut] == '*') mask |= M::IS_HOSTNAME_REGEX;
      std::string_view rest = pattern.substr(cut);
      // A host followed only by '^' keeps no pattern: "||ads.example.com^" gives hostname
      // "ads.example.com", sets the right anchor and clears the regex bit.
      if (rest == "^") {
        pattern = {};
        mask = (mask | M::IS_RIGHT_ANCHOR) & ~M::IS_REGEX;
        bare_host_caret = true;
      } else {
        pattern = rest;
        mask |= M::IS_LEFT_ANCHOR;
        // The regex bit is recomputed for the rest alone, since the host part may have set it.
        mask = check_is_regex(rest) ? (mask | M::IS_REGEX) : (mask & ~M::IS_REGEX);
      }
    } else {
      // Without wildcards the host runs to the first '/'. "||example.com/ads" gives "example.com"
      // and a left-anchored "/ads"; with no '/' the pattern is empty.
      size_t slash = pattern.find('/');
      hostname = pattern.substr(0, slash);
      if (slash == std::string_view::npos) {
        pattern = {};
      } else {
        pattern = pattern.substr(slash);
        mask |= M::IS_LEFT_ANCHOR;
      }
    }
  }

  // One wildcard is trimmed from each end. A leading one also means the start is not anchored.
  if (pattern.ends_with('*')) pattern.remove_suffix(1);
  if (pattern.starts_with('*')) {
    pattern.remove_prefix(1);
    mask &= ~M::IS_LEFT_ANCHOR;
  }

  if (mask & M::IS_LEFT_ANCHOR) {
    bool scheme_only = true;
    if (pattern == "ws://") {
      mask = (mask | M::FROM_WEBSOCKET) & ~M::FROM_ANY_SCHEME;
    } else if (pattern == "http://") {
      mask &= ~M::FROM_HTTPS;
    } else if (pattern == "https://") {
      mask &= ~M::FROM_HTTP;
    } else if (pattern != "http*://") {
      scheme_only = false;
    }
    if (scheme_only) {
      pattern = {};
      mask &= ~M::IS_LEFT_ANCHOR;
    }
  }

  if (!pattern.empty()) {
    // Trimming may have removed the only wildcard, so the regex bit is taken again from the final
    // pattern. Match case keeps the text as written, a complete regex gets escape-aware lowering,
    // and any other pattern gets plain lowering.
    mask = check_is_regex(pattern) ? (mask | M::IS_REGEX) : (mask & ~M::IS_REGEX);
    filter.pattern = FilterPart::simple((mask & M::MATCH_CASE) ? CowStr::borrowed(pattern)
                                        : (mask & M::IS_COMPLETE_REGEX)
                                            ? cow_regex_lowercase(pattern)
                                            : cow_ascii_lowercase(pattern));
  }

  if (hostname) {
    filter.hostname = decode_hostname(*hostname);
    if (!filter.hostname) return NetworkFilterError::PunycodeError;
  }

  // These checks need the final features and the exception flag.
  if (filter.is_generic_hide() && !parts.exception)
    return NetworkFilterError::GenericHideWithoutException;
  if (removeparam && parts.exception) return NetworkFilterError::RemoveparamWithException;

  if (types == 0 && not_types == 0 && bare_host_caret && !removeparam)
    mask |= M::FROM_ALL_TYPES_AND_DOCUMENT;

  // Negated types are cleared only now, after every widening above.
  mask &= ~not_types;
  mask &= ~(M::UNUSED_LOW | M::UNUSED_HIGH);

  if (has_method) {
    mask |= methods;
    // With only negated methods, all methods are set first and the negated ones are then cleared.
    // Without a method option this block is skipped.
    if (not_methods != 0 && methods == 0) mask |= M::FROM_ALL_METHODS;
    mask &= ~not_methods;
  }
  if (filter.is_generic_hide() && (mask & M::FROM_ALL_METHODS))
    return NetworkFilterError::GenericHideWithMethod;

  if (filter.opt_to_domains || filter.opt_not_to_domains) mask |= M::HAS_TO_DOMAINS;

  filter.mask = mask;
  // id hashes the raw line, while get_id hashes the parsed fields instead.
  filter.id = fast_hash(line);
  if (debug) filter.raw_line = CowStr::borrowed(line);
  return filter;
}

uint64_t NetworkFilter::get_id() const {
  FxHasher hasher;
  hasher.add_word(mask);
  // The BADFILTER bit is left out, so a rule and a badfilter rule that otherwise parses the same
  // get equal ids.
  hasher.add_word(features & ~F::BADFILTER);
  if (modifier_option) write_str_to_hasher(hasher, modifier_option->view());
  write_domains(hasher, 1, opt_domains);
  write_domains(hasher, 2, opt_not_domains);
  write_domains(hasher, 3, opt_to_domains);
  write_domains(hasher, 4, opt_not_to_domains);
  // An empty pattern adds nothing. AnyOf writes its count first, just as write_str_to_hasher
  // writes a length.
  switch (pattern.kind()) {
    case FilterPart::Kind::Empty:
      break;
    case FilterPart::Kind::Simple:
      write_str_to_hasher(hasher, pattern.text());
      break;
    case FilterPart::Kind::AnyOf:
      hasher.add_word(pattern.texts().size());
      for (const CowStr& text : pattern.texts()) write_str_to_hasher(hasher, text.view());
      break;
  }
  // Fields not written here, such as tag, raw_line and id, do not change the result.
  if (hostname) write_str_to_hasher(hasher, hostname->view());
  return hasher.finish();
}

}  // namespace sievra
