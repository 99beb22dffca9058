/*
 * Encodes and strictly decodes base64. Encoding writes four alphabet characters per three bytes,
 * with "=" padding after a final one or two bytes, into a buffer sized by base64_encoded_size.
 * Decoding checks the length and padding first, then shifts six bits per character into an
 * accumulator and emits a byte whenever eight are available.
 */
#include "sievra/utils_base64.h"

#include <array>
#include <cstdint>

namespace sievra {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_decode_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  // Every other byte, "=" included, stays -1 and is refused by the decoder.
  for (int i = 0; i < 64; ++i) t[uint8_t(kAlphabet[i])] = int8_t(i);
  return t;
}
constexpr std::array<int8_t, 256> kDecode = make_decode_table();

}  // namespace

void base64_encode_to(std::string& out, std::string_view bytes) {
  const size_t start = out.size();
  // Resizes first because base64_encode_into writes through a raw pointer and expects the room.
  out.resize(start + base64_encoded_size(bytes.size()));
  base64_encode_into(out.data() + start, bytes);
}

char* base64_encode_into(char* o, std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  for (; n >= 3; p += 3, n -= 3) {
    const uint32_t v = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (n > 0) {
    // One byte 0x4D gives "TQ=="; two bytes give three characters and one "=".
    const uint32_t v = (uint32_t(p[0]) << 16) | (n == 2 ? uint32_t(p[1]) << 8 : 0);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = n == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return o;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_to(out, bytes);
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  // The size is a nonzero multiple of 4 here, so text.size() - 2 is in range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const size_t data_len = text.size() - padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  // For "TQ==", the two data characters give 12 bits: one byte, 0x4D, is emitted, and the 4
  // leftover bits, the low bits of 'Q' (16), are zero.
  for (size_t i = 0; i < data_len; ++i) {
    const int8_t v = kDecode[uint8_t(text[i])];
    if (v < 0) return std::nullopt;  // also a "=" before the padding
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    // Bits stays below 8 after each step; the high bits of acc shift out, and only the low `bits`
    // are read afterwards.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits of the last character must be zero.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace sievra
