/*
 * Encodes and decodes UTF-8 one code point at a time and builds the conversions on that.
 * utf8_to_utf16 walks the input with utf8_next and splits code points above U+FFFF into surrogate
 * pairs. utf16_to_utf8 joins ordered pairs and hands every unit to utf8_append, which substitutes
 * U+FFFD for surrogates. Command-line splitting converts each finished argument the same way.
 */
#include "std_utf8.h"

// Worked case: for C3 A9, lead & 0x1F = 3, then 3 * 64 + (0xA9 & 0x3F) = 192 + 41 = 233, which is
// U+00E9.
bool utf8_next(std::string_view s, size_t& i, uint32_t& cp) {
  auto byte = [&](size_t at) { return static_cast<unsigned char>(s[at]); };
  unsigned lead = byte(i);
  if (lead < 0x80) {
    cp = lead;
    ++i;
    return true;
  }
  int count;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
  // Lone continuation bytes (80..BF), C0 and C1 (which could only encode ASCII) and F5..FF all
  // fail here after consuming one byte.
  if (lead < 0xC2 || lead > 0xF4) {
    cp = REPLACEMENT_CHAR;
    ++i;
    return false;
  } else if (lead <= 0xDF) {
    count = 1;
    cp = lead & 0x1F;
  } else if (lead <= 0xEF) {
    count = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else {
    count = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  }
  ++i;
  for (int k = 0; k < count; ++k) {
    // A bad continuation byte is not consumed. For E0 80 80, the bound 0xA0 rejects the first 80
    // and i stops at it, so each 80 is then reread as a lone byte, giving three U+FFFD in all.
    if (i >= s.size() || byte(i) < lo || byte(i) > hi) {
      cp = REPLACEMENT_CHAR;
      return false;
    }
    cp = cp * 64 + (byte(i) & 0x3F);
    ++i;
    lo = 0x80;
    hi = 0xBF;
  }
  return true;
}

void utf8_append(std::string& s, uint32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = REPLACEMENT_CHAR;
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    s.append(b, 2);
  } else if (cp < 0x10000) {
    char b[3] = {static_cast<char>(0xE0 | (cp >> 12)),
                 static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (cp & 0x3F))};
    s.append(b, 3);
  } else {
    char b[4] = {static_cast<char>(0xF0 | (cp >> 18)),
                 static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                 static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (cp & 0x3F))};
    s.append(b, 4);
  }
}

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string w;
  w.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    utf8_next(s, i, cp);  // an ill-formed part already reads as U+FFFD
    // For U+1F600, cp - 0x10000 = 0xF600. Its top 10 bits, 0x3D, give D83D, and its low 10 bits,
    // 0x200, give DE00. cp & 0x3FF equals those low bits because 0x10000 has none set.
    if (cp >= 0x10000) {
      w.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      w.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      w.push_back(static_cast<char16_t>(cp));
    }
  }
  return w;
}

std::string utf16_to_utf8(std::u16string_view w) {
  std::string s;
  s.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    uint32_t u = w[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 &&
        w[i + 1] <= 0xDFFF) {
      utf8_append(s, 0x10000 + ((u - 0xD800) << 10) + (w[i + 1] - 0xDC00));
      ++i;
    } else {
      utf8_append(s, u);  // a lone surrogate appends U+FFFD
    }
  }
  return s;
}

bool utf8_has_bom(std::string_view s) { return s.substr(0, 3) == UTF8_BOM; }

std::string utf8_strip_bom(std::string_view s) {
  return std::string(utf8_has_bom(s) ? s.substr(3) : s);
}

std::string text_mode_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 16 + 1);
  for (char c : s) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

TStringArray parse_command_line(std::u16string_view line) {
  TStringArray args;
  size_t i = 0;
  // at returns 0 past the end, so the backslash scan and the lookahead at i + 1 never index out of
  // range.
  auto at = [&](size_t k) -> char16_t { return k < line.size() ? line[k] : 0; };
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };

  // The program name: quotes toggle and vanish, backslashes are plain.
  std::u16string arg;
  bool quoted = false;
  for (; i < line.size(); ++i) {
    char16_t c = line[i];
    if (c == u'"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && blank(c)) break;
    arg.push_back(c);
  }
  args.push_back(utf16_to_utf8(arg));

  for (;;) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i >= line.size()) break;
    arg.clear();
    quoted = false;
    for (;;) {
      size_t slashes = 0;
      // Backslashes matter only before a quote. Take a, three backslashes, a double quote, b:
      // slashes is 3, so one backslash is kept and the odd one makes the quote literal, giving
      // a\"b. Two backslashes would keep one and toggle quoting.
      while (at(i) == u'\\') {
        ++slashes;
        ++i;
      }
      if (at(i) == u'"') {
        arg.append(slashes / 2, u'\\');
        if (slashes % 2 == 1) {
          arg.push_back(u'"');
          ++i;
          continue;
        }
        if (quoted && at(i + 1) == u'"') {
          arg.push_back(u'"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.append(slashes, u'\\');
      // An unclosed quote runs the argument to the end of the line.
      if (i >= line.size() || (!quoted && blank(line[i]))) break;
      arg.push_back(line[i]);
      ++i;
    }
    args.push_back(utf16_to_utf8(arg));
  }
  return args;
}

int compare_bytes(std::string_view a, std::string_view b) {
  // string_view compares through char_traits<char>, which orders as unsigned char.
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}
