#include "sievra/utils_tokenizer.h"

#include <bit>
#include <cstring>

#include "sievra/url_parser/host_facts.h"
#include "sievra/utils.h"
#include "sievra/utils_unicode.h"
#include "sievra/wide_vectors.h"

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

// Whether any byte scanned so far is from 0x80 on, whether any is an ASCII capital, and
// whether any is "*": only whether, so the chunks' bytes are merged as they come, with no
// mask per chunk.
class AnyBytes {
public:
#ifdef __SSE2__
    // `lowered` is the chunk with its letters lowered; `upper` and `star` have 0xFF at its
    // capitals and at its "*".
    void add(__m128i lowered, __m128i upper, __m128i star) {
        high_ = _mm_or_si128(high_, lowered);
        upper_ = _mm_or_si128(upper_, upper);
        star_ = _mm_or_si128(star_, star);
    }
    bool high() const { return _mm_movemask_epi8(high_) != 0; }
    bool upper() const { return _mm_movemask_epi8(upper_) != 0; }
    bool star() const { return _mm_movemask_epi8(star_) != 0; }

private:
    __m128i high_ = _mm_setzero_si128();
    __m128i upper_ = _mm_setzero_si128();
    __m128i star_ = _mm_setzero_si128();
#else
    void add(bool high, bool upper, bool star) {
        high_ |= high;
        upper_ |= upper;
        star_ |= star;
    }
    bool high() const { return high_; }
    bool upper() const { return upper_; }
    bool star() const { return star_; }

private:
    bool high_ = false;
    bool upper_ = false;
    bool star_ = false;
#endif
};

#ifdef __SSE2__
// 0xFF at the bytes of `v` from `first` to first + count - 1. Adding 0x80 - first takes
// `first` to -128 and, wrapping, every byte to another, so one signed compare bounds it.
[[gnu::always_inline]] inline __m128i bytes_in_range(__m128i v, char first, int count) {
    const __m128i moved = _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - first)));
    return _mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<char>(-128 + count)));
}
#endif

// The 16 bytes at `in`, ASCII letters lowered, go to `out` and `also` when they are not
// null; `any` takes them in. Bit i of the result is set when byte i is an ASCII letter or
// digit.
[[gnu::always_inline]] inline uint32_t scan_chunk(const char* in, char* out, char* also,
                                                  AnyBytes& any) {
#ifdef __SSE2__
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i upper = bytes_in_range(v, 'A', 26);
    v = _mm_or_si128(v, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
    if (out) _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    if (also) _mm_storeu_si128(reinterpret_cast<__m128i*>(also), v);
    any.add(v, upper, _mm_cmpeq_epi8(v, _mm_set1_epi8('*')));
    const __m128i letter = bytes_in_range(v, 'a', 26);
    const __m128i digit = bytes_in_range(v, '0', 10);
    return uint32_t(_mm_movemask_epi8(_mm_or_si128(letter, digit)));
#else
    uint32_t alnum = 0;
    for (int i = 0; i < 16; ++i) {
        const auto byte = static_cast<unsigned char>(in[i]);
        const char lowered = (byte >= 'A' && byte <= 'Z') ? char(byte + ('a' - 'A')) : char(byte);
        if (out) out[i] = lowered;
        if (also) also[i] = lowered;
        alnum |= uint32_t(kAsciiTokenChars[byte]) << i;
        any.add(byte >= 0x80, byte >= 'A' && byte <= 'Z', byte == '*');
    }
    return alnum;
#endif
}

// The `len` bytes at `in` (1 to 64), ASCII letters lowered, go to `out` and `also` when
// not null, and `any` takes them in. Bit i of the result is set when byte i is an ASCII
// letter or digit; bits from `len` on are clear. When `len` is not a multiple of 16, the
// last 16 bytes before in + len are read (and written) whole, so they must be there: a
// block ends no sooner than 16 bytes into its text.
[[gnu::always_inline]] inline uint64_t scan_block(const char* in, size_t len, char* out,
                                                  AnyBytes& any, char* also = nullptr) {
    uint64_t alnum = 0;
    size_t k = 0;
    for (; k + 16 <= len; k += 16)
        alnum |= uint64_t(scan_chunk(in + k, out ? out + k : nullptr,
                                     also ? also + k : nullptr, any))
                 << k;
    if (k < len) {
        // The last bytes as the end of 16 whose first ones are read (and lowered, to the
        // same bytes) again; shifted out, they leave their bits to the chunks before. Taken
        // in by `any` again, they change nothing there.
        const size_t back = k + 16 - len;
        const uint32_t bits = scan_chunk(in + len - 16, out ? out + len - 16 : nullptr,
                                         also ? also + len - 16 : nullptr, any);
        alnum |= uint64_t(bits >> back) << k;
    }
    return alnum;
}

// tokenize_to for an ASCII text of at most kMaxTwoStepText bytes, with `lowered` (when
// not null) receiving the text with ASCII letters lowered, whose tokens are then taken.
// First the bounds of every run of letters and digits, from the bits of 64 bytes at a
// time, then the tokens, whose hashes do not wait on each other. False, with nothing
// appended (but `lowered` filled), when the text has a byte from 0x80 on. `capitals`
// (when not null) is set to whether the text has an ASCII capital.
bool tokenize_ascii_two_step(std::string_view text, char* lowered, TokenBuffer& tokens,
                             bool* capitals = nullptr) {
    const size_t n = text.size();
    if (n == 0) {  // no token; and an empty text's data may be null
        if (capitals) *capitals = false;
        return true;
    }
    // Starts and ends of the runs, alternating: where a byte differs in kind from the
    // one before it.
    uint16_t bounds[kMaxTwoStepText + 1];
    // The bytes hashed: the lowered text (or, without `lowered`, the text), with room
    // after it, so a token of up to 16 bytes is hashed by reading 16 bytes from its start
    // wherever it is.
    char hashed[kMaxTwoStepText + 32];
    size_t count = 0;
    AnyBytes any;
    uint64_t carry = 0;  // the last byte of the block before is a letter or digit
    for (size_t base = 0; base < n; base += 64) {
        uint64_t alnum;
        if (base + 64 <= n) {
            alnum = scan_block(text.data() + base, 64, hashed + base, any,
                               lowered ? lowered + base : nullptr);
        } else if (n >= 16) {
            // Bits past the text are clear: no letter there, so a run that reaches the end
            // of the text ends there.
            alnum = scan_block(text.data() + base, n - base, hashed + base, any,
                               lowered ? lowered + base : nullptr);
        } else {
            // A text too short to be read 16 bytes at a time, through a zero-padded copy:
            // zero is no letter either.
            char in[16] = {};
            std::memcpy(in, text.data(), n);
            alnum = scan_block(in, 16, hashed, any);
            if (lowered) std::memcpy(lowered, hashed, n);
        }
        const uint64_t runs = without_single_runs(alnum, carry);
        for (uint64_t edges = runs ^ ((runs << 1) | carry); edges != 0; edges &= edges - 1)
            bounds[count++] = static_cast<uint16_t>(base + size_t(std::countr_zero(edges)));
        carry = alnum >> 63;
    }
    if (capitals) *capitals = any.upper();
    if (any.high()) return false;
    if (count % 2) bounds[count++] = static_cast<uint16_t>(n);
    if (!lowered) std::memcpy(hashed, text.data(), n);
    std::memset(hashed + n, 0, 16);  // read past a token's end, then masked off

    auto hash = [&](size_t start, size_t len) __attribute__((always_inline)) {
        return len <= 16 ? hash_detail::sea_hash_short(hashed + start, len)
                         : fast_hash(std::string_view(hashed + start, len));
    };
    if (!any.star() && tokens.size() + count / 2 <= kMaxTokenizerTokens) {
        // Most URLs: no "*" to look at beside a run, and room for every run, so each is
        // written and a run of one byte (a block's last byte) is then written over.
        uint64_t* const first = tokens.unused();
        uint64_t* out = first;
        for (size_t k = 0; k < count; k += 2) {
            const size_t start = bounds[k], len = bounds[k + 1] - start;
            *out = hash(start, len);
            out += len >= 2;
        }
        tokens.grow(size_t(out - first));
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
        // The text is longer than 64 bytes, so each block can be read as scan_block does.
        AnyBytes any;
        const uint64_t alnum = scan_block(text.data() + base, std::min<size_t>(64, n - base),
                                          lowered ? lowered + base : nullptr, any);
        if (any.high()) return false;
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

#ifdef SIEVRA_WIDE_VECTORS
SIEVRA_WIDE_CODE_BEGIN
// The bytes of `v` from `first` to first + count - 1.
SIEVRA_WIDE_TARGET inline __mmask64 bytes_in_range64(__m512i v, char first, int count) {
    return _mm512_cmplt_epu8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8(first)),
                                  _mm512_set1_epi8(char(count)));
}

// lower_and_tokenize_to for a text of 1 to 128 bytes, in two 64-byte vectors: the text
// is read and lowered at once, the bounds of its runs are its edge bits compressed, and
// the tokens are hashed eight at a time (hash_detail::sea_hash_short of eight texts, the
// bytes taken from the vectors by a permute). False, with nothing appended, when the text
// has a byte from 0x80 on or a "*", has more than 63 run bounds, or the buffer is nearly
// full: the general paths then take it whole. `lowered` gets the text with its ASCII
// letters lowered either way (when the text has no such byte).
SIEVRA_WIDE_TARGET bool lower_and_tokenize_short_wide(std::string_view text, char* lowered,
                                                      TokenBuffer& tokens, bool& capitals) {
    const size_t n = text.size();
    // The second block is empty for a text of up to 64 bytes: its masks are 0, so its
    // (unread, unwritten) place may lie past the text.
    const size_t second = n > 64 ? 64 : n;
    const __mmask64 in_first = _bzhi_u64(~uint64_t(0), unsigned(second));
    const __mmask64 in_second = _bzhi_u64(~uint64_t(0), unsigned(n - second));
    // Bytes past the text read as 0, which is no letter, digit, capital or "*".
    __m512i v0 = _mm512_maskz_loadu_epi8(in_first, text.data());
    __m512i v1 = _mm512_maskz_loadu_epi8(in_second, text.data() + second);
    const __mmask64 upper0 = bytes_in_range64(v0, 'A', 26);
    const __mmask64 upper1 = bytes_in_range64(v1, 'A', 26);
    v0 = _mm512_mask_add_epi8(v0, upper0, v0, _mm512_set1_epi8(0x20));
    v1 = _mm512_mask_add_epi8(v1, upper1, v1, _mm512_set1_epi8(0x20));
    _mm512_mask_storeu_epi8(lowered, in_first, v0);
    _mm512_mask_storeu_epi8(lowered + second, in_second, v1);
    capitals = (upper0 | upper1) != 0;
    const __m512i star = _mm512_set1_epi8('*');
    if ((_mm512_movepi8_mask(_mm512_or_si512(v0, v1)) | _mm512_cmpeq_epi8_mask(v0, star) |
         _mm512_cmpeq_epi8_mask(v1, star)) != 0)
        return false;
    const uint64_t alnum0 = bytes_in_range64(v0, 'a', 26) | bytes_in_range64(v0, '0', 10);
    const uint64_t alnum1 = bytes_in_range64(v1, 'a', 26) | bytes_in_range64(v1, '0', 10);
    const uint64_t carry = alnum0 >> 63;
    const uint64_t runs0 = without_single_runs(alnum0, 0);
    const uint64_t runs1 = without_single_runs(alnum1, carry);
    const uint64_t edges0 = runs0 ^ (runs0 << 1);
    const uint64_t edges1 = runs1 ^ ((runs1 << 1) | carry);
    // A run that reaches the end of a text of 64 or 128 bytes has no bit for its end.
    const size_t count0 = size_t(_mm_popcnt_u64(edges0));
    const size_t bound_count = count0 + size_t(_mm_popcnt_u64(edges1));
    if (bound_count > 63) return false;
    const size_t run_count = (bound_count + 1) / 2;
    // Each batch writes eight tokens' room; those of dropped runs are written over.
    if (tokens.size() + run_count + 8 > TokenBuffer::kCapacity) return false;

    const __m512i positions = byte_places();
    // Starts and ends, alternating: the first block's, then the second's after them
    // (bound i >= count0 is bound i - count0 of the second block, byte 64 + i - count0 of
    // the pair).
    const __m512i bounds0 = _mm512_maskz_compress_epi8(edges0, positions);
    const __m512i bounds1 =
        _mm512_maskz_compress_epi8(edges1, _mm512_add_epi8(positions, _mm512_set1_epi8(64)));
    const __m512i joined = _mm512_mask_add_epi8(
        positions, ~_bzhi_u64(~uint64_t(0), unsigned(count0)), positions,
        _mm512_set1_epi8(char(64 - count0)));
    __m512i bounds = _mm512_permutex2var_epi8(bounds0, joined, bounds1);
    if (bound_count % 2)
        bounds = _mm512_mask_mov_epi8(bounds, __mmask64(1) << bound_count,
                                      _mm512_set1_epi8(char(n)));

    // Byte 0 of word j picks bound 2j; the other bytes are cleared by the mask below.
    const __m512i first_pick = _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0);
    constexpr __mmask64 kLowBytes = 0x0101010101010101ULL;
    const __m512i one = _mm512_set1_epi64(1);
    const __m512i seed0 = _mm512_set1_epi64(int64_t(kSeaHashSeeds[0]));
    const __m512i seed1 = _mm512_set1_epi64(int64_t(kSeaHashSeeds[1]));
    const __m512i fold = _mm512_set1_epi64(int64_t(kSeaHashSeeds[2] ^ kSeaHashSeeds[3]));
    // What turns the second lane's hash of no bytes back into its seed (one word at most).
    const __m512i no_second =
        _mm512_set1_epi64(int64_t(hash_detail::diffuse(kSeaHashSeeds[1]) ^ kSeaHashSeeds[1]));

    uint64_t* const first = tokens.unused();
    uint64_t* out = first;
    for (size_t k = 0; k < run_count; k += 8) {
        const __m512i pick = _mm512_add_epi8(first_pick, _mm512_set1_epi8(char(2 * k)));
        const __m512i start = _mm512_maskz_permutexvar_epi8(kLowBytes, pick, bounds);
        const __m512i end = _mm512_maskz_permutexvar_epi8(
            kLowBytes, _mm512_add_epi8(pick, _mm512_set1_epi8(1)), bounds);
        const __m512i len = _mm512_sub_epi64(end, start);
        const __mmask8 in_batch = __mmask8(_bzhi_u32(0xff, unsigned(run_count - k)));
        // Runs of one byte (one at byte 63 can stay) give no token.
        const __mmask8 kept = _mm512_mask_cmpge_epu64_mask(in_batch, len, _mm512_set1_epi64(2));

        // The token's bytes 0-7 and 8-15; places past the text wrap, and are masked off.
        const __m512i places = eight_places_from(start);
        const __m512i low = _mm512_permutex2var_epi8(v0, places, v1);
        const __m512i high =
            _mm512_permutex2var_epi8(v0, _mm512_add_epi8(places, _mm512_set1_epi8(8)), v1);
        const __m512i bits = _mm512_slli_epi64(len, 3);
        // (1 << 8 * len) - 1, all ones from 8 bytes on: a shift by 64 or more gives 0.
        const __m512i low_mask = _mm512_sub_epi64(_mm512_sllv_epi64(one, bits), one);
        const __mmask8 two_words = _mm512_cmpgt_epu64_mask(len, _mm512_set1_epi64(8));
        const __m512i high_mask = _mm512_maskz_sub_epi64(
            two_words, _mm512_sllv_epi64(one, _mm512_sub_epi64(bits, _mm512_set1_epi64(64))),
            one);
        const __m512i a = diffuse_words(_mm512_xor_si512(seed0, _mm512_and_si512(low, low_mask)));
        const __m512i b = diffuse_words(_mm512_xor_si512(seed1, _mm512_and_si512(high, high_mask)));
        const __m512i folded = _mm512_mask_xor_epi64(_mm512_xor_si512(fold, len), ~two_words,
                                                     _mm512_xor_si512(fold, len), no_second);
        __m512i hashes = diffuse_words(_mm512_ternarylogic_epi64(a, b, folded, 0x96));

        // Tokens longer than 16 bytes (few) are hashed one by one.
        if (const __mmask8 longer = _mm512_mask_cmpgt_epu64_mask(kept, len, _mm512_set1_epi64(16))) {
            alignas(64) uint64_t h[8], s[8], l[8];
            _mm512_store_si512(h, hashes);
            _mm512_store_si512(s, start);
            _mm512_store_si512(l, len);
            for (unsigned m = longer; m != 0; m &= m - 1) {
                const unsigned j = unsigned(std::countr_zero(m));
                h[j] = fast_hash(std::string_view(lowered + s[j], l[j]));
            }
            hashes = _mm512_load_si512(h);
        }
        _mm512_storeu_si512(out, _mm512_maskz_compress_epi64(kept, hashes));
        out += _mm_popcnt_u32(kept);
    }
    tokens.grow(size_t(out - first));
    return true;
}
SIEVRA_WIDE_CODE_END
#endif

}  // namespace

void tokenize_to(std::string_view text, TokenBuffer& tokens) {
    if (tokens.size() >= kMaxTokenizerTokens) return;
    if (text.size() <= kMaxTwoStepText ? tokenize_ascii_two_step(text, nullptr, tokens)
                                       : tokenize_ascii_streaming(text, nullptr, tokens))
        return;
    fast_tokenizer_no_regex(text, false, false, tokens);
}

bool lower_and_tokenize_to(std::string_view text, char* lowered, TokenBuffer& tokens) {
    if (text.size() <= kMaxTwoStepText && tokens.size() < kMaxTokenizerTokens) {
        bool capitals = false;
#ifdef SIEVRA_WIDE_VECTORS
        // (An empty text's size - 1 is past 128.)
        if (text.size() - 1 < 128 && has_wide_vectors() &&
            lower_and_tokenize_short_wide(text, lowered, tokens, capitals))
            return capitals;
#endif
        if (!tokenize_ascii_two_step(text, lowered, tokens, &capitals))
            tokenize_to(std::string_view(lowered, text.size()), tokens);
        return capitals;
    }
    if (tokens.size() >= kMaxTokenizerTokens || !tokenize_ascii_streaming(text, lowered, tokens)) {
        std::memcpy(lowered, text.data(), text.size());
        ascii_lower_in_place(lowered, text.size());
        fast_tokenizer_no_regex(std::string_view(lowered, text.size()), false, false, tokens);
    }
    return std::memcmp(lowered, text.data(), text.size()) != 0;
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
