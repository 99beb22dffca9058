// Unicode properties (Alphabetic, Numeric, White_Space), UTF-8 decoding and encoding.
//
// The tables are generated from the Unicode character database by
// scripts/gen-unicode-tables. Pure functions, no allocation, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sievra {

bool is_alphabetic(char32_t c);
// General category Nd, Nl or No.
bool is_numeric(char32_t c);
bool is_alphanumeric(char32_t c);
bool is_white_space(char32_t c);

// Decodes the UTF-8 character at text[pos] and moves pos past it. An ill-formed
// sequence gives U+FFFD and moves pos by one byte. pos must be < text.size().
char32_t utf8_next(std::string_view text, size_t& pos);
// Appends the UTF-8 encoding of the code point C (at most U+10FFFF) to OUT.
void append_utf8(std::string& out, char32_t c);

// The text without White_Space characters at both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace sievra
