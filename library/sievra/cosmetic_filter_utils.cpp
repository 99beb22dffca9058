/*
 * Derives the cosmetic store's lookup keys: the leading class or id name of a selector, two hex
 * digits of permission bits appended to a scriptlet text, and the hashes of a host's label
 * suffixes. Selector keys are read by hand while every byte they could include is ASCII, and by
 * the RE2 expressions otherwise; both paths decode CSS escapes the same way. Both hash lists are
 * built by one walker, get_hashes_from_labels.
 */
#include "sievra/cosmetic_filter_utils.h"

#include "sievra/utils.h"
#include "sievra/utils_domain.h"
#include "sievra/utils_search.h"
#include "sievra/utils_unicode.h"

#include <re2/re2.h>

#include <cstdlib>

namespace sievra {
namespace {

// A word character as Unicode defines \w: letters, marks, decimal digits, letter
// numbers, connector punctuation and the two joiners. RE2's own \w is ASCII only.
#define SIEVRA_WORD R"(\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D})"

// A class or id sigil followed by word characters, backslashes or hyphens; a backslash anywhere in
// the match sends the caller on to the escape-aware expression.
const RE2& re_plain_selector() {
  static const RE2 re("^[#.][" SIEVRA_WORD R"(\\\-]+)");
  return re;
}
// Each escape is a backslash with hex digits and one space, or a backslash with one character;
// RE2's dot takes no line feed, so a backslash before one ends the name.
const RE2& re_plain_selector_escaped() {
  static const RE2 re(R"(^[#.](?:\\[0-9A-Fa-f]+ |\\.|[)" SIEVRA_WORD R"(]|-)+)");
  return re;
}
const RE2& re_escape_sequence() {
  // Group 1 is the escape without its backslash: hex digits with their space, or the one escaped
  // character.
  static const RE2 re(R"(\\([0-9A-Fa-f]+ |.))");
  return re;
}
#undef SIEVRA_WORD

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// An ASCII byte that \\w of the selector expressions takes: letters, digits and "_".
bool is_ascii_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// key_from_selector for a key of ASCII bytes, read by hand: the expressions' compiled
// Unicode classes and match caches would stay in memory for the life of the process.
// Nothing when a byte the key might take is not ASCII (the expressions decide then).
std::optional<std::optional<std::string>> ascii_key_from_selector(std::string_view s) {
  // The outer optional is the verdict: empty defers to the expressions, and an empty inner value
  // means no key, as for a selector without a leading sigil.
  if (s.empty() || (s[0] != '#' && s[0] != '.')) return std::optional<std::string>();
  size_t plain = 1;
  while (plain < s.size() && (is_ascii_word(s[plain]) || s[plain] == '-' || s[plain] == '\\'))
    ++plain;
  // A non-ASCII byte right after the plain run may be a Unicode word character that the expression
  // would take, so it decides.
  if (plain < s.size() && !is_ascii(s[plain])) return std::nullopt;
  if (plain == 1) return std::optional<std::string>();
  // Without escapes the run is the key: «.ad > div» stops at the space at index 3, giving ".ad".
  if (s.substr(0, plain).find('\\') == std::string_view::npos)
    return std::optional<std::string>(std::string(s.substr(0, plain)));

  // Escapes: a backslash and hex digits ended by one space (a code point), or a
  // backslash and any one character but a line feed (that character).
  std::string key(1, s[0]);
  size_t i = 1;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\') {
      size_t hex = i + 1;
      while (hex < s.size() && is_hex_digit(s[hex])) ++hex;
      // A hex escape needs at least one digit and the space after them; «\31» with no space falls
      // through and gives "3", then "1" as a plain byte, as the expression's «\\.» does.
      if (hex > i + 1 && hex < s.size() && s[hex] == ' ') {
        uint64_t value = 0;
        for (size_t d = i + 1; d < hex; ++d) {
          value = value * 16 + uint64_t(hex_value(s[d]));
          // Values past 32 bits, past U+10FFFF or among the surrogates give no key, the same
          // verdict as the expression path.
          if (value > UINT32_MAX) return std::optional<std::string>();
        }
        if (value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
          return std::optional<std::string>();
        append_utf8(key, char32_t(value));
        // For «#\31 23» the digits make 0x31, appended as "1"; i skips the space and "23" follows,
        // giving "#123".
        i = hex + 1;
        continue;
      }
      // A trailing backslash, or one before a line feed, ends the name with what was read so far.
      if (i + 1 >= s.size() || s[i + 1] == '\n') break;
      if (!is_ascii(s[i + 1])) return std::nullopt;
      key += s[i + 1];
      i += 2;
      continue;
    }
    if (!is_ascii(c)) return std::nullopt;
    if (!is_ascii_word(c) && c != '-') break;
    key += c;
    ++i;
  }
  if (key.size() == 1) return std::optional<std::string>();
  return std::optional<std::string>(std::move(key));
}

}  // namespace

std::optional<std::string> key_from_selector(std::string_view selector) {
  // Any outer value, with or without a key, is final; only an undecided hand read runs the
  // expressions.
  if (std::optional<std::optional<std::string>> key = ascii_key_from_selector(selector))
    return std::move(*key);
  return key_from_selector_by_expressions(selector);
}

std::optional<std::string> key_from_selector_by_expressions(std::string_view selector) {
  re2::StringPiece input(selector.data(), selector.size());
  re2::StringPiece match;
  if (!re_plain_selector().Match(input, 0, input.size(), RE2::ANCHOR_START, &match, 1))
    return std::nullopt;
  if (std::string_view(match.data(), match.size()).find('\\') == std::string_view::npos)
    return std::string(match.data(), match.size());

  if (!re_plain_selector_escaped().Match(input, 0, input.size(), RE2::ANCHOR_START, &match, 1))
    return std::nullopt;
  std::string key;
  re2::StringPiece rest = match;
  const char* copied = match.data();
  re2::StringPiece escape[2];
  // Text between escapes is copied unchanged and each escape is replaced by its decoded form; the
  // tail after the last escape is added after the loop.
  while (re_escape_sequence().Match(rest, 0, rest.size(), RE2::UNANCHORED, escape, 2)) {
    key.append(copied, size_t(escape[0].data() - copied));
    const std::string_view body(escape[1].data(), escape[1].size());
    // A lone escaped space or any single escaped character stays literal; only hex digits closed
    // by a space are decoded as a code point.
    const bool hex = body.size() >= 2 && body.back() == ' ' && is_hex_digit(body[0]);
    if (!hex) {
      key.append(body.data(), body.size());
    } else {
      uint64_t value = 0;
      for (char c : body.substr(0, body.size() - 1)) {
        value = value * 16 + uint64_t(hex_value(c));
        if (value > UINT32_MAX) return std::nullopt;
      }
      if (value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return std::nullopt;
      append_utf8(key, char32_t(value));
    }
    copied = escape[0].data() + escape[0].size();
    rest = re2::StringPiece(copied, size_t(match.data() + match.size() - copied));
  }
  key.append(copied, size_t(match.data() + match.size() - copied));
  return key;
}

std::string encode_script_with_permission(std::string_view text, PermissionMask permission) {
  std::string out;
  out.reserve(text.size() + 2);
  out.append(text);
  // High nibble first, then low: bits 0x5a give the suffix "5a".
  out += kHexDigits[permission.bits >> 4];
  out += kHexDigits[permission.bits & 0xf];
  return out;
}

std::pair<std::string_view, PermissionMask> decode_script_with_permission(std::string_view stored) {
  if (stored.size() < 2) return {{}, PermissionMask()};
  auto digit = [](char c) {
    return (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
  };
  const int high = digit(stored[stored.size() - 2]);
  const int low = digit(stored[stored.size() - 1]);
  // Upper-case digits are refused, so «xFF» decodes to an empty text and the default mask.
  if (high < 0 || low < 0) return {{}, PermissionMask()};
  return {stored.substr(0, stored.size() - 2), PermissionMask(uint8_t(high << 4 | low))};
}

void get_hashes_from_labels(std::string_view text, size_t end, size_t start, PageHashes& out) {
  if (end == 0) return;
  size_t p = start;
  while (true) {
    const size_t dot = find_last_byte(text, '.', p);
    // Longer texts than a DNS name name no rule; hashing each would make a host of many
    // labels cost the square of its length.
    if (dot == std::string_view::npos || end - dot - 1 > kMaxDnsNameLength) break;
    p = dot;
    out.push_back(fast_hash(text.substr(p + 1, end - p - 1)));
  }
  out.push_back(fast_hash(text.substr(0, end)));
}

void get_hostname_hashes_from_labels(std::string_view hostname, std::string_view domain,
                                     PageHashes& out) {
  // start is where the domain begins inside hostname, so the domain must not be longer than the
  // host.
  get_hashes_from_labels(hostname, hostname.size(), hostname.size() - domain.size(), out);
}

void get_entity_hashes_from_labels(std::string_view hostname, std::string_view domain,
                                   PageHashes& out) {
  const size_t dot = domain.find('.');
  if (dot == std::string_view::npos) return;
  const std::string_view suffix = domain.substr(dot + 1);
  const std::string_view base = hostname.substr(0, hostname.size() - suffix.size() - 1);
  get_hashes_from_labels(base, base.size(), base.size(), out);
  out.push_back(fast_hash(suffix));
}

std::pair<PageHashes, PageHashes> hostname_domain_hashes(std::string_view hostname,
                                                         std::string_view domain) {
  std::pair<PageHashes, PageHashes> hashes;
  get_hostname_hashes_from_labels(hostname, domain, hashes.first);
  get_entity_hashes_from_labels(hostname, domain, hashes.second);
  return hashes;
}

}  // namespace sievra
