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
