#include "sievra/utils_tokenizer.h"

#include <bit>
#include <cstring>

#include "sievra/url_parser/host_facts.h"
#include "sievra/utils.h"
#include "sievra/utils_unicode.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace sievra {
namespace {

// ASCII letters and digits; every byte from 0x80 on is false and takes the slow path.
constexpr std::array<bool, 256> make_ascii_token_chars() {
    std::array<bool, 256> table{};
    for (int c = 0; c < 128; ++c) {
        table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    return table;
}
constexpr std::array<bool, 256> kAsciiTokenChars = make_ascii_token_chars();

// Whether the character at text[i] is a token character; `len` gets its length in bytes.
inline bool token_char_at(std::string_view text, size_t i, size_t& len) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
        len = 1;
        return kAsciiTokenChars[byte];
    }
    // An ill-formed sequence reads as one U+FFFD, which is not alphanumeric.
    size_t next = i;
    const bool token = is_alphanumeric(utf8_next(text, next));
    len = next - i;
    return token;
}

// Texts up to this length take the two-step path of tokenize_to.
constexpr size_t kMaxTwoStepText = 2048;

// ALNUM without its runs of one byte, which give no token: a host of many one-letter
// labels then costs a pass of bit operations, not a turn of the run loop per label.
// `carry` tells whether the byte before bit 0 is a letter or digit; a run at bit 63 may
// go on in the next block and stays.
inline uint64_t without_single_runs(uint64_t alnum, uint64_t carry) {
    const uint64_t starts = alnum & ~((alnum << 1) | carry);
    const uint64_t singles = starts & ~(alnum >> 1) & ~(uint64_t(1) << 63);
    return alnum & ~singles;
}

// The 64 bytes at `in`, ASCII letters lowered, go to `out` when it is not null. Bit i of
// the result is set when byte i is an ASCII letter or digit; `high` gets the bits of the
// bytes from 0x80 on, and `stars` (when not null) those of the bytes "*".
inline uint64_t scan_block(const char* in, char* out, uint64_t& high, uint64_t* stars = nullptr) {
    uint64_t alnum = 0;
    high = 0;
    if (stars) *stars = 0;
#ifdef __SSE2__
    const __m128i before_a = _mm_set1_epi8('A' - 1), after_z = _mm_set1_epi8('Z' + 1);
    const __m128i before_la = _mm_set1_epi8('a' - 1), after_lz = _mm_set1_epi8('z' + 1);
    const __m128i before_0 = _mm_set1_epi8('0' - 1), after_9 = _mm_set1_epi8('9' + 1);
    const __m128i bit = _mm_set1_epi8(0x20);
    const __m128i star = _mm_set1_epi8('*');
    for (int k = 0; k < 4; ++k) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * k));
        // Signed compares: bytes from 0x80 on are negative and fall in no range.
        const __m128i upper =
            _mm_and_si128(_mm_cmpgt_epi8(v, before_a), _mm_cmplt_epi8(v, after_z));
        v = _mm_or_si128(v, _mm_and_si128(upper, bit));
        if (out) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * k), v);
        const __m128i letter =
            _mm_and_si128(_mm_cmpgt_epi8(v, before_la), _mm_cmplt_epi8(v, after_lz));
        const __m128i digit =
            _mm_and_si128(_mm_cmpgt_epi8(v, before_0), _mm_cmplt_epi8(v, after_9));
        const auto shift = 16 * k;
        alnum |= uint64_t(uint16_t(_mm_movemask_epi8(_mm_or_si128(letter, digit)))) << shift;
        high |= uint64_t(uint16_t(_mm_movemask_epi8(v))) << shift;
        if (stars) *stars |= uint64_t(uint16_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, star)))) << shift;
    }
#else
    for (int i = 0; i < 64; ++i) {
        const auto byte = static_cast<unsigned char>(in[i]);
        if (out) out[i] = (byte >= 'A' && byte <= 'Z') ? char(byte + ('a' - 'A')) : char(byte);
        alnum |= uint64_t(kAsciiTokenChars[byte]) << i;
        high |= uint64_t(byte >> 7) << i;
        if (stars) *stars |= uint64_t(byte == '*') << i;
    }
#endif
    return alnum;
}

// tokenize_to for an ASCII text of at most kMaxTwoStepText bytes, with `lowered` (when
// not null) receiving the text with ASCII letters lowered, whose tokens are then taken.
// First the bounds of every run of letters and digits, from the bits of 64 bytes at a
// time, then the tokens, whose hashes do not wait on each other. False, with nothing
// appended (but `lowered` filled), when the text has a byte from 0x80 on.
bool tokenize_ascii_two_step(std::string_view text, char* lowered, TokenBuffer& tokens) {
    const size_t n = text.size();
    // Starts and ends of the runs, alternating: where a byte differs in kind from the
    // one before it.
    uint16_t bounds[kMaxTwoStepText + 1];
    size_t count = 0;
    uint64_t high = 0;
    uint64_t stars = 0;
    uint64_t carry = 0;  // the last byte of the block before is a letter or digit
    for (size_t base = 0; base < n; base += 64) {
        uint64_t alnum, block_high, block_stars;
        if (base + 64 <= n) {
            alnum = scan_block(text.data() + base, lowered ? lowered + base : nullptr, block_high,
                               &block_stars);
        } else {
            // The last bytes through a zero-padded copy: zero is no letter, so a run that
            // reaches the end of the text ends there.
            char in[64] = {}, out[64];
            std::memcpy(in, text.data() + base, n - base);
            alnum = scan_block(in, out, block_high, &block_stars);
            if (lowered) std::memcpy(lowered + base, out, n - base);
        }
        high |= block_high;
        stars |= block_stars;
        const uint64_t runs = without_single_runs(alnum, carry);
        for (uint64_t edges = runs ^ ((runs << 1) | carry); edges != 0; edges &= edges - 1)
            bounds[count++] = static_cast<uint16_t>(base + size_t(std::countr_zero(edges)));
        carry = alnum >> 63;
    }
    if (high) return false;
    if (count % 2) bounds[count++] = static_cast<uint16_t>(n);

    const char* hashed = lowered ? lowered : text.data();
    auto hash = [&](size_t start, size_t len) __attribute__((always_inline)) {
        return len <= 16 && start + 16 <= n ? hash_detail::sea_hash_short(hashed + start, len)
                                            : fast_hash(std::string_view(hashed + start, len));
    };
    if (stars == 0 && tokens.size() + count / 2 <= kMaxTokenizerTokens) {
        // Most URLs: no "*" to look at beside a run, and room for every run.
        for (size_t k = 0; k < count; k += 2) {
            const size_t start = bounds[k], len = bounds[k + 1] - start;
            if (len >= 2) tokens.push_back(hash(start, len));
        }
        return true;
    }
    for (size_t k = 0; k < count; k += 2) {
        const size_t start = bounds[k], end = bounds[k + 1];
        const size_t len = end - start;
        // A run touching a "*" on either side is no token.
        if (len < 2 || (start > 0 && text[start - 1] == '*') || (end < n && text[end] == '*'))
            continue;
        tokens.push_back(hash(start, len));
        if (tokens.size() >= kMaxTokenizerTokens) break;
    }
    return true;
}

// tokenize_ascii_two_step for a longer text: each run's token is taken as the run ends,
// so no bounds are kept, and once the buffer is full the rest is only lowered. False,
// with nothing appended and `lowered` filled in part, when a byte from 0x80 on comes
// before the buffer is full.
bool tokenize_ascii_streaming(std::string_view text, char* lowered, TokenBuffer& tokens) {
    const size_t n = text.size();
    TokenBuffer found = tokens;  // given back only if the text holds no such byte
    const char* hashed = lowered ? lowered : text.data();
    auto take = [&](size_t start, size_t end) {
        const size_t len = end - start;
        if (len < 2 || (start > 0 && text[start - 1] == '*') || (end < n && text[end] == '*'))
            return;
        found.push_back(len <= 16 && start + 16 <= n
                            ? hash_detail::sea_hash_short(hashed + start, len)
                            : fast_hash(std::string_view(hashed + start, len)));
    };
    constexpr size_t kNoRun = ~size_t(0);
    size_t run_start = kNoRun;
    uint64_t carry = 0;  // the last byte of the block before is a letter or digit
    size_t base = 0;
    for (; base < n && found.size() < kMaxTokenizerTokens; base += 64) {
        uint64_t alnum, high;
        if (base + 64 <= n) {
            alnum = scan_block(text.data() + base, lowered ? lowered + base : nullptr, high);
        } else {
            char in[64] = {}, out[64];
            std::memcpy(in, text.data() + base, n - base);
            alnum = scan_block(in, out, high);
            if (lowered) std::memcpy(lowered + base, out, n - base);
        }
        if (high) return false;
        const uint64_t runs = without_single_runs(alnum, carry);
        for (uint64_t edges = runs ^ ((runs << 1) | carry); edges != 0; edges &= edges - 1) {
            const size_t at = base + size_t(std::countr_zero(edges));
            if (run_start == kNoRun) {
                run_start = at;
                continue;
            }
            take(run_start, at);
            run_start = kNoRun;
            if (found.size() >= kMaxTokenizerTokens) break;
        }
        carry = alnum >> 63;
    }
    if (found.size() < kMaxTokenizerTokens) {
        if (run_start != kNoRun) take(run_start, n);
    } else if (lowered && base < n) {
        // Bytes past the last token change no token: they are only lowered.
        std::memcpy(lowered + base, text.data() + base, n - base);
        ascii_lower_in_place(lowered + base, n - base);
    }
    tokens = found;
    return true;
}

}  // namespace

void tokenize_to(std::string_view text, TokenBuffer& tokens) {
    if (tokens.size() >= kMaxTokenizerTokens) return;
    if (text.size() <= kMaxTwoStepText ? tokenize_ascii_two_step(text, nullptr, tokens)
                                       : tokenize_ascii_streaming(text, nullptr, tokens))
        return;
    fast_tokenizer_no_regex(text, false, false, tokens);
}

void lower_and_tokenize_to(std::string_view text, char* lowered, TokenBuffer& tokens) {
    if (text.size() <= kMaxTwoStepText && tokens.size() < kMaxTokenizerTokens) {
        if (tokenize_ascii_two_step(text, lowered, tokens)) return;
    } else {
        if (tokens.size() < kMaxTokenizerTokens && tokenize_ascii_streaming(text, lowered, tokens))
            return;
        std::memcpy(lowered, text.data(), text.size());
        ascii_lower_in_place(lowered, text.size());
        fast_tokenizer_no_regex(std::string_view(lowered, text.size()), false, false, tokens);
        return;
    }
    tokenize_to(std::string_view(lowered, text.size()), tokens);
}

void fast_tokenizer_no_regex(std::string_view text, bool skip_first_token, bool skip_last_token,
                             TokenBuffer& tokens) {
    // The size of the buffer changes only when a run ends, so testing the limit on entry
    // and after each added token is the same as testing it before every character.
    if (tokens.size() >= kMaxTokenizerTokens) return;
    const size_t n = text.size();
    bool after_star = false;  // the last non-token character was "*"
    size_t i = 0;
    size_t len = 0;
    while (i < n) {
        if (!token_char_at(text, i, len)) {
            after_star = text[i] == '*';
            i += len;
            continue;
        }
        // A run: ASCII letters and digits on the fast path.
        const size_t start = i;
        i += len;
        bool ended = false;
        while (i < n) {
            if (kAsciiTokenChars[static_cast<unsigned char>(text[i])]) {
                ++i;
            } else if (token_char_at(text, i, len)) {
                i += len;
            } else {
                ended = true;
                break;
            }
        }
        const size_t run_len = i - start;
        if (!ended) {
            if (!skip_last_token && !(skip_first_token && start == 0) && run_len >= 2 &&
                !after_star) {
                tokens.push_back(fast_hash(text.substr(start, run_len)));
            }
            return;
        }
        // text[i] ends the run; `len` is its length.
        const bool star = text[i] == '*';
        if (!(skip_first_token && start == 0) && run_len >= 2 && !star && !after_star) {
            tokens.push_back(fast_hash(text.substr(start, run_len)));
            if (tokens.size() >= kMaxTokenizerTokens) return;
        }
        after_star = star;
        i += len;
    }
}

}  // namespace sievra
