/* jov_sievra: the ad-block library's plain C interface.
 * Every text in either direction is UTF-8 and NUL-terminated; every text the library
 * returns belongs to the caller until it is given back to the library to free. */
#ifndef JOV_SIEVRA_H
#define JOV_SIEVRA_H

#include <stdint.h>

#if defined(_WIN32)
#define SV_EXPORT __declspec(dllexport)
#else
#define SV_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* JOV_SIEVRA_H */
