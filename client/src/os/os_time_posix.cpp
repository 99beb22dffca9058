/*
 * Reads the system clocks as wall time in whole milliseconds, as calendar fields in UTC or local
 * time, and as a monotonic millisecond count.
 */
#include "os/os_time.h"

#include <time.h>

namespace os {

namespace {

CivilTime FromTm(const tm& t) {
  // tm counts years from 1900 and months from 0, so both are shifted to calendar numbers.
  return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
}

}  // namespace

int64_t UtcNowMs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Nanoseconds are truncated, not rounded: tv_nsec 999999999 adds 999 ms.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

CivilTime UtcNow() {
  time_t now = time(nullptr);
  tm t{};
  gmtime_r(&now, &t);
  return FromTm(t);
}

CivilTime LocalNow() {
  time_t now = time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  return FromTm(t);
}

uint64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

}  // namespace os
