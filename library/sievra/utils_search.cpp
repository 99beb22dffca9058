#include "sievra/utils_search.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sievra {
namespace {

// Whether the needle, whose first and last bytes are known to be in place, is at `at`.
bool middle_matches(const char* at, std::string_view needle) {
  return needle.size() <= 2 || std::memcmp(at + 1, needle.data() + 1, needle.size() - 2) == 0;
}

}  // namespace

size_t find_text(std::string_view text, std::string_view needle, size_t from) {
  constexpr size_t npos = std::string_view::npos;
  if (from > text.size()) return npos;
  const size_t k = needle.size();
  if (k == 0) return from;
  if (k > text.size() - from) return npos;
  const char* s = text.data();
  const size_t last_start = text.size() - k;  // the last position a match can start at
  if (k == 1) {
    const void* found = std::memchr(s + from, needle[0], text.size() - from);
    return found ? size_t(static_cast<const char*>(found) - s) : npos;
  }
  size_t i = from;
#if defined(__SSE2__)
  // Sixteen starts at a time: a start is looked at only when both the needle's first and
  // last bytes are in place, which in a URL is rare for all but a few starts.
  const __m128i first = _mm_set1_epi8(needle.front());
  const __m128i last = _mm_set1_epi8(needle.back());
  for (; i + 16 <= last_start + 1; i += 16) {
    const __m128i at_first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i at_last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + k - 1));
    unsigned bits = unsigned(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(first, at_first),
                                        _mm_cmpeq_epi8(last, at_last))));
    while (bits != 0) {
      const size_t at = i + size_t(std::countr_zero(bits));
      if (middle_matches(s + at, needle)) return at;
      bits &= bits - 1;
    }
  }
#endif
  for (; i <= last_start; ++i) {
    if (s[i] == needle.front() && s[i + k - 1] == needle.back() && middle_matches(s + i, needle))
      return i;
  }
  return npos;
}

size_t find_last_byte(std::string_view text, char byte, size_t end) {
  end = std::min(end, text.size());
#if defined(__GLIBC__)
  const void* found = memrchr(text.data(), static_cast<unsigned char>(byte), end);
  return found == nullptr ? std::string_view::npos
                          : size_t(static_cast<const char*>(found) - text.data());
#else
  while (end > 0)
    if (text[--end] == byte) return end;
  return std::string_view::npos;
#endif
}

}  // namespace sievra
