#include "text_args.h"

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sievra/utils_file.h"

namespace sievra {
namespace {

// A NUL-terminated text's length, and whether a byte of it is above 0x7F.
struct TextScan {
  size_t size;
  bool ascii;
};

#if defined(__SSE2__)
// One pass of aligned 16-byte blocks for the NUL and the high bits at once. An aligned
// block never crosses into another page, so reading the bytes of the first and last
// blocks that lie outside the text cannot fault; their bits are shifted or masked off.
// The sanitizers would count those reads as reads outside the text: they are told not to.
__attribute__((no_sanitize("address", "thread"))) TextScan scan_text(const char* text) {
  const __m128i zero = _mm_setzero_si128();
  // Addresses as integers: the first block may begin before the text.
  const uintptr_t start = reinterpret_cast<uintptr_t>(text);
  uintptr_t block = start & ~uintptr_t(15);
  const unsigned skip = unsigned(start - block);
  __m128i bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
  // Bit j of both masks stands for the byte at base + j.
  uintptr_t base = start;
  unsigned nul = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero))) >> skip;
  unsigned high = unsigned(_mm_movemask_epi8(bytes)) >> skip;
  unsigned any_high = 0;
  while (nul == 0) {
    any_high |= high;
    block += 16;
    base = block;
    bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
    nul = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero)));
    high = unsigned(_mm_movemask_epi8(bytes));
  }
  const unsigned at = unsigned(__builtin_ctz(nul));
  any_high |= high & ((1u << at) - 1);
  return {size_t(base - start) + at, any_high == 0};
}
#else
TextScan scan_text(const char* text) {
  const std::string_view view(text);
  uint8_t any = 0;
  for (const char c : view) any |= uint8_t(c);
  return {view.size(), any < 0x80};
}
#endif

}  // namespace

std::optional<std::string_view> text_arg(const char* text) {
  if (text == nullptr) return std::nullopt;
  const TextScan scan = scan_text(text);
  const std::string_view view(text, scan.size);
  // URLs and host names are ASCII nearly always: the full check only for the rest.
  if (!scan.ascii && first_invalid_utf8(view)) return std::nullopt;
  return view;
}

std::optional<CheckArgs> check_args(const char* url, const char* source_url, const char* request_type,
                                    const char* method) {
  const auto u = text_arg(url), s = text_arg(source_url), t = text_arg(request_type), m = text_arg(method);
  if (!u || !s || !t || !m) return std::nullopt;
  return CheckArgs{*u, *s, *t, *m};
}

}  // namespace sievra
