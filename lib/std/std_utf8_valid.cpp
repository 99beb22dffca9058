/*
 * Rebuilds byte strings as well-formed UTF-8. ASCII bytes are copied directly, and each longer
 * sequence goes through utf8_next: it is copied unchanged when well-formed or replaced by one
 * U+FFFD when not. utf8_printable does the same walk and also escapes ASCII controls other than
 * TAB, and DEL.
 */
#include "std_utf8.h"

std::string utf8_valid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII need no decoding.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    size_t start = i;
    uint32_t cp;
    if (utf8_next(s, i, cp))
      out.append(s.substr(start, i - start));
    else
      utf8_append(out, REPLACEMENT_CHAR);
  }
  return out;
}

std::string utf8_printable(std::string_view s) {
  static const char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  auto escape = [&out](uint32_t c) {
    if (c == '\r') return void(out += "\\r");
    if (c == '\n') return void(out += "\\n");
    out += "\\u00";
    out += HEX[c >> 4];
    out += HEX[c & 15];
  };
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if ((b < 0x20 && b != '\t') || b == 0x7F)
        escape(b);
      else
        out += s[i];
      ++i;
      continue;
    }
    size_t start = i;
    uint32_t cp;
    if (!utf8_next(s, i, cp))
      utf8_append(out, REPLACEMENT_CHAR);
    else if (cp >= 0x80 && cp <= 0x9F)
      escape(cp);
    else
      out.append(s.substr(start, i - start));
  }
  return out;
}
