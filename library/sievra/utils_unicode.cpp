/*
 * Answers Unicode property questions and reads and writes UTF-8. Code points below 0x80 are
 * settled by direct ASCII tests, and the rest by a binary search over the range tables in the
 * included file. utf8_next is the only decoder. trim_white_space uses it forward from the front
 * and, through white_space_before, backward from the back, so both ends split the text into the
 * same characters.
 */
#include "sievra/utils_unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace sievra {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

#include "sievra/unicode_tables.inc"

// lower_bound needs each table sorted and its ranges not overlapping. For example, with the ranges
// {0x100,0x17F} and {0x200,0x24F}, c=0x180 lands on the second range, whose first value 0x200 is
// above c, so the result is false.
template <size_t N>
bool in_table(const CodePointRange (&table)[N], char32_t c) {
  // The first range whose end is not below c.
  auto it = std::lower_bound(std::begin(table), std::end(table), c,
                             [](const CodePointRange& r, char32_t v) { return r.last < v; });
  return it != std::end(table) && it->first <= c;
}

// OR-ing with 0x20 folds ASCII capitals onto lower case, so one range test covers both. For c
// below 0x80 no other byte maps into a..z; for example '[' maps to '{'.
inline bool ascii_alpha(char32_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// Whether a White_Space character ends at text[end - 1]: returns its start, or end.
size_t white_space_before(std::string_view text, size_t end) {
  // Steps back over at most three continuation bytes, the longest UTF-8 sequence being four bytes.
  // end must be above 0.
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (uint8_t(text[start]) & 0xC0) == 0x80) --start;
  // A character ends at end only if decoding from start lands exactly there. A stray continuation
  // byte decodes as a one-byte U+FFFD, which is not White_Space, so the back trim stops.
  size_t pos = start;
  char32_t c = utf8_next(text, pos);
  return (pos == end && is_white_space(c)) ? start : end;
}

}  // namespace

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return ascii_alpha(c);
  return in_table(kAlphabetic, c);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return ascii_digit(c);
  return in_table(kNumeric, c);
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return ascii_alpha(c) || ascii_digit(c);
  return in_table(kAlphabetic, c) || in_table(kNumeric, c);
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return in_table(kWhiteSpace, c);
}

// The code point's range picks the byte count. For example, U+00E9 gives 0xC0|(0xE9>>6)=0xC3, then
// 0x80|(0xE9&0x3F)=0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

char32_t utf8_next(std::string_view text, size_t& pos) {
  const auto byte = [&](size_t i) { return uint8_t(text[i]); };
  const uint8_t b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  size_t len;
  char32_t c;
  char32_t min;
  // C0 and C1 are left out because they only begin overlong forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return 0xFFFD;
  }
  // When too few bytes remain, the lead byte alone counts as ill-formed.
  if (text.size() - pos < len) {
    ++pos;
    return 0xFFFD;
  }
  for (size_t i = 1; i < len; ++i) {
    const uint8_t b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // min rejects overlong forms; for example, E0 80 80 gives 0, which is below 0x800. Each failure
  // moves pos by only one byte, so the next byte is read as a fresh start.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return c;
}

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    if (!is_white_space(utf8_next(text, next))) break;
    begin = next;
  }
  size_t end = text.size();
  // end > begin stops the back scan at the trimmed front, so an all-space text gives an empty
  // view.
  while (end > begin) {
    size_t start = white_space_before(text, end);
    if (start == end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace sievra
