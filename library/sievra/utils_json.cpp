/*
 * Escapes text into JSON string literals. plain_run_end finds the next byte that needs escaping,
 * sixteen bytes at a time with SSE2 and then byte by byte. The run before that byte is appended
 * whole, and append_escaped_to writes the byte's escape. One template serves both std::string and
 * LargeString.
 */
#include "sievra/utils_json.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace sievra {

namespace {

bool needs_escape(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

// The end of the run of bytes from `i` on that go into a string literal as they are.
size_t plain_run_end(std::string_view text, size_t i) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    // A control byte is one that the unsigned maximum with 0x20 changes.
    const __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
        _mm_xor_si128(_mm_cmpeq_epi8(_mm_max_epu8(v, space), v), _mm_set1_epi8(-1)));
    // The lowest set mask bit is the first special byte of the chunk. A tail shorter than 16 bytes
    // goes to the byte loop below.
    if (const int bits = _mm_movemask_epi8(special)) return i + size_t(__builtin_ctz(unsigned(bits)));
  }
#endif
  while (i < text.size() && !needs_escape(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

template <typename Text>
void append_escaped_to(Text& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (byte) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\f': out += "\\f"; break;
    case '\r': out += "\\r"; break;
    default:
      if (byte < 0x20) {
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xf];
      } else {
        out += char(byte);
      }
  }
}

template <typename Text>
void append_json_string_to(Text& out, std::string_view text) {
  // This reserve is only a lower bound, since each escape adds bytes.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const size_t end = plain_run_end(text, i);
    out.append(text.data() + i, end - i);
    // When end equals the size, no byte needs escaping; otherwise text[end] is escaped and the
    // scan resumes after it.
    if (end == text.size()) break;
    append_escaped_to(out, static_cast<unsigned char>(text[end]));
    i = end + 1;
  }
  out += '"';
}

}  // namespace

void append_json_escaped(std::string& out, unsigned char byte) { append_escaped_to(out, byte); }

void append_json_string(std::string& out, std::string_view text) { append_json_string_to(out, text); }

void append_json_string(LargeString& out, std::string_view text) { append_json_string_to(out, text); }

}  // namespace sievra
