// The 64-byte vector instructions that the URL reader and the tokenizer use where the
// processor has them: byte masks (AVX-512 BW), byte permutes and compresses (VBMI,
// VBMI2) and 64-bit multiplies (DQ). Code built for them is marked SIEVRA_WIDE_TARGET and
// runs only after has_wide_vectors() said yes; elsewhere the plain paths run. The
// environment variable SIEVRA_PLAIN_VECTORS (not empty) makes the plain paths run anyway.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

#define SIEVRA_WIDE_VECTORS 1
#define SIEVRA_WIDE_TARGET \
    __attribute__((target("avx512f,avx512bw,avx512dq,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt")))

// Code built for the wide vectors stands between these two. GCC 12's own 512-bit
// intrinsics start from an "undefined" vector that it then warns about.
#if defined(__GNUC__) && !defined(__clang__)
#define SIEVRA_WIDE_CODE_BEGIN                                   \
    _Pragma("GCC diagnostic push")                               \
    _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"") \
    _Pragma("GCC diagnostic ignored \"-Wuninitialized\"")
#define SIEVRA_WIDE_CODE_END _Pragma("GCC diagnostic pop")
#else
#define SIEVRA_WIDE_CODE_BEGIN
#define SIEVRA_WIDE_CODE_END
#endif

namespace sievra {

// Whether this processor (and its system) runs SIEVRA_WIDE_TARGET code, and
// SIEVRA_PLAIN_VECTORS is not set.
bool detect_wide_vectors();

// detect_wide_vectors(), asked once (inline: it is asked for every request). Thread-safe.
inline bool has_wide_vectors() {
    static const bool has = detect_wide_vectors();
    return has;
}

// SeaHash's diffuse (hash_detail::diffuse, utils.h) of eight words at once.
SIEVRA_WIDE_TARGET inline __m512i diffuse_words(__m512i x) {
    const __m512i k = _mm512_set1_epi64(int64_t(0x6eed0e9da4d94a4fULL));
    x = _mm512_mullo_epi64(x, k);
    x = _mm512_xor_si512(x, _mm512_srlv_epi64(_mm512_srli_epi64(x, 32), _mm512_srli_epi64(x, 60)));
    return _mm512_mullo_epi64(x, k);
}

// The bytes 0, 1, ..., 63: each byte's place, to be compressed by a mask of places.
SIEVRA_WIDE_TARGET inline __m512i byte_places() {
    return _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47,
                           46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30,
                           29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13,
                           12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
}

// In each word, its byte 0 plus 0, 1, ..., 7 in its eight bytes: the places of eight
// bytes from where each word says (which must be below 248).
SIEVRA_WIDE_TARGET inline __m512i eight_places_from(__m512i start) {
    const __m512i spread = _mm512_set_epi64(0x0808080808080808LL, 0, 0x0808080808080808LL, 0,
                                            0x0808080808080808LL, 0, 0x0808080808080808LL, 0);
    return _mm512_add_epi8(_mm512_shuffle_epi8(start, spread),
                           _mm512_set1_epi64(0x0706050403020100LL));
}

}  // namespace sievra
#endif
