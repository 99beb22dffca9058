// std_utf8: the agent's UTF-8 primitives. Every string inside the agent is a byte string
// holding UTF-8; UTF-16 appears only at the edges (the command line as a platform gives it).
// Strict decoding of one code point, appending one, UTF-8 <-> UTF-16 with U+FFFD for
// ill-formed input, the byte order mark, LF -> CR LF, splitting a command line into arguments
// and the bytewise string order. All functions are pure and thread-safe; positions are 0-based.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
inline constexpr uint32_t REPLACEMENT_CHAR = 0xFFFD;

using TStringArray = std::vector<std::string>;

// Decodes the code point starting at byte i of s (i < s.size()) into cp and advances i.
// False for an ill-formed sequence: cp is U+FFFD and i stops at the first byte that does not
// belong to it (the lead byte plus any valid continuation bytes are consumed), so the next
// call starts there. Overlong forms, surrogates and values above U+10FFFF are ill-formed.
bool utf8_next(std::string_view s, size_t& i, uint32_t& cp);

// Appends cp as UTF-8; a surrogate or a value above U+10FFFF appends U+FFFD.
void utf8_append(std::string& s, uint32_t cp);

// Each ill-formed UTF-8 part becomes one U+FFFD.
std::u16string utf8_to_utf16(std::string_view s);
// A lone surrogate becomes U+FFFD (a high one not followed by a low one leaves the next unit
// to be read on its own).
std::string utf16_to_utf8(std::u16string_view w);

// s with every ill-formed part replaced by U+FFFD: text that can go into a JSON document.
std::string utf8_valid(std::string_view s);
// utf8_valid(s) that can neither break a line nor drive a terminal: the control characters
// (C0 but TAB, DEL, C1) become "\r", "\n" or "\u00xx"; everything else stays as it is.
std::string utf8_printable(std::string_view s);

bool utf8_has_bom(std::string_view s);
// s without a leading byte order mark.
std::string utf8_strip_bom(std::string_view s);
// The same bytes, as UTF-8 text (kept for callers that mark raw bytes as text).
inline std::string utf8_bytes(std::string_view s) { return std::string(s); }

// s with CR put before every LF (an existing CR LF becomes CR CR LF).
std::string text_mode_newlines(std::string_view s);

// Splits a UTF-16 command line into UTF-8 arguments; element 0 is the program. Backslashes
// count only before a double quote; inside quotes "" is a literal double quote.
TStringArray parse_command_line(std::u16string_view line);

// Bytewise order (unsigned bytes, a prefix first): -1, 0 or 1.
int compare_bytes(std::string_view a, std::string_view b);
