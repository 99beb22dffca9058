// Byte scans of rule texts, eight bytes at a time: every network rule line goes through
// a few of them, and most are a few dozen bytes long. Pure functions.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sievra/utils.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace sievra::byte_scan {

inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighs = 0x8080808080808080ULL;

// The high bit of each byte of `word` that equals `byte`: exact for the lowest such
// byte, while bytes above a match may be marked too.
constexpr uint64_t equal_bytes(uint64_t word, uint8_t byte) {
  const uint64_t x = word ^ (kOnes * byte);
  return (x - kOnes) & ~x & kHighs;
}

// The high bit of each byte of `word` that is an ASCII capital letter (exact).
constexpr uint64_t capital_bytes(uint64_t word) {
  // On bytes below 0x80 the sums carry into no other byte: the high bit of the first
  // sum is set from 'A' up, that of the second from 'Z' + 1 up.
  const uint64_t low = word & ~kHighs;
  const uint64_t from_a = low + kOnes * (0x80 - 'A');
  const uint64_t above_z = low + kOnes * (0x80 - 'Z' - 1);
  return from_a & ~above_z & ~word & kHighs;
}

// The position of the first byte of `text` that is one of `Bytes`, else text.size().
template <char... Bytes>
size_t find_first_of(std::string_view text) {
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    const uint64_t word = hash_detail::load64(text.data() + i);
    // The lowest mark of each mask is a true match, so the lowest of all is the first.
    const uint64_t marks = (equal_bytes(word, uint8_t(Bytes)) | ...);
    if (marks != 0) return i + size_t(std::countr_zero(marks)) / 8;
  }
  for (; i < text.size(); ++i)
    if (((text[i] == Bytes) || ...)) return i;
  return text.size();
}

template <char... Bytes>
bool contains_any_of(std::string_view text) {
  return find_first_of<Bytes...>(text) != text.size();
}

// Whether `text` holds an ASCII capital letter, or (with `or_non_ascii`) a byte of
// 0x80 or above.
inline bool has_capital(std::string_view text, bool or_non_ascii = false) {
  const uint64_t high = or_non_ascii ? kHighs : 0;
  size_t i = 0;
#ifdef __SSE2__
  // Sixteen bytes at a time: expression sets scan whole URLs, which may run to megabytes.
  if (text.size() >= 16) {
    const __m128i before_a = _mm_set1_epi8('A' - 1);
    const __m128i after_z = _mm_set1_epi8('Z' + 1);
    const __m128i high_bits = _mm_set1_epi8(or_non_ascii ? char(0x80) : 0);
    for (; i + 16 <= text.size(); i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      // Signed compares: bytes from 0x80 on are negative and so never capitals.
      const __m128i capitals = _mm_and_si128(_mm_cmpgt_epi8(v, before_a), _mm_cmplt_epi8(v, after_z));
      if (_mm_movemask_epi8(_mm_or_si128(capitals, _mm_and_si128(v, high_bits))) != 0) return true;
    }
  }
#endif
  for (; i + 8 <= text.size(); i += 8) {
    const uint64_t word = hash_detail::load64(text.data() + i);
    if ((capital_bytes(word) | (word & high)) != 0) return true;
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c >= 'A' && c <= 'Z') || (or_non_ascii && c >= 0x80)) return true;
  }
  return false;
}

}  // namespace sievra::byte_scan
