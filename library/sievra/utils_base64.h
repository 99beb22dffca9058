// Base64 with the standard alphabet and "=" padding (RFC 4648), no line breaks.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sievra {

std::string base64_encode(std::string_view bytes);
// Appends the encoding to out (one allocation for, say, a "data:" URL).
void base64_encode_to(std::string& out, std::string_view bytes);
// The length of the encoding of `size` bytes.
constexpr size_t base64_encoded_size(size_t size) { return (size + 2) / 3 * 4; }
// Writes the encoding at `out`, which has room for base64_encoded_size(bytes.size());
// returns the end of what it wrote.
char* base64_encode_into(char* out, std::string_view bytes);

// Strict decoding: canonical "=" padding, no characters outside the alphabet (line
// breaks included) and no set bits in the unused low bits of the last character.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace sievra
