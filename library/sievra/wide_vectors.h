// The 64-byte vector instructions that the URL reader and the tokenizer use where the
// processor has them: byte masks (AVX-512 BW), byte permutes and compresses (VBMI,
// VBMI2) and 64-bit multiplies (DQ). Code built for them is marked SIEVRA_WIDE_TARGET and
// runs only after has_wide_vectors() said yes; elsewhere the plain paths run.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

#define SIEVRA_WIDE_VECTORS 1
#define SIEVRA_WIDE_TARGET \
    __attribute__((target("avx512f,avx512bw,avx512dq,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt")))

namespace sievra {

// Whether this processor (and its system) runs SIEVRA_WIDE_TARGET code.
bool detect_wide_vectors();

// detect_wide_vectors(), asked once (inline: it is asked for every request). Thread-safe.
inline bool has_wide_vectors() {
    static const bool has = detect_wide_vectors();
    return has;
}

}  // namespace sievra
#endif
