// nvo_base: the agent's base operations: its exception class, hex text, and (growing)
// times, paths and files. Everything here is thread-safe unless a function says otherwise.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

// The agent's exception: a message only. Every failure the agent's own code raises is an
// ENavo with an English sentence, or a subclass of it.
class ENavo : public std::runtime_error {
public:
  explicit ENavo(const std::string& message) : std::runtime_error(message) {}
};

inline constexpr std::string_view HEXDIGITS = "0123456789abcdef";

// Two lower-case hex digits per byte, high nibble first.
std::string ToHex(std::string_view bytes);
// The value of one hex digit (0-9, A-F, a-f), or -1.
int HexVal(char c);
// Bytes of hex text, either case. Raises ENavo "hex text of odd length" / "not hex text".
std::string FromHex(std::string_view hex);
// True when S is exactly LEN characters of 0-9 and a-f (upper case refused).
bool IsHex(std::string_view s, size_t len);
