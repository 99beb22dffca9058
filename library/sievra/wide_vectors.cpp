#include "sievra/wide_vectors.h"

#ifdef SIEVRA_WIDE_VECTORS
namespace sievra {

bool detect_wide_vectors() {
    // The features are read here first: this may run before start-up code has read them.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vbmi") &&
           __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
}

}  // namespace sievra
#endif
