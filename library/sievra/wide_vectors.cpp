#include "sievra/wide_vectors.h"

#include <cstdlib>

#ifdef SIEVRA_WIDE_VECTORS
namespace sievra {

bool detect_wide_vectors() {
    // The plain paths serve most processors: tests run them here too.
    if (const char* plain = std::getenv("SIEVRA_PLAIN_VECTORS"); plain && *plain) return false;
    // The features are read here first: this may run before start-up code has read them.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vbmi") &&
           __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
}

}  // namespace sievra
#endif
