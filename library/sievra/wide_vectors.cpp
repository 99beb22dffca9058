#include "sievra/wide_vectors.h"

#ifdef SIEVRA_WIDE_VECTORS
namespace sievra {

bool has_wide_vectors() {
    // Initialised first, as it may be asked before the processor's features are read.
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vbmi") &&
               __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi") &&
               __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
    }();
    return has;
}

}  // namespace sievra
#endif
