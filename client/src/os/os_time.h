// os_time: the clocks. Thread-safe.
#pragma once

#include <cstdint>

namespace os {

struct CivilTime {
  int year, month, day, hour, minute, second;
};

// Milliseconds since 1970-01-01 00:00 UTC.
int64_t UtcNowMs();
// The current time as calendar fields, in UTC and in the local time zone.
CivilTime UtcNow();
CivilTime LocalNow();
// A monotonic clock in milliseconds (unaffected by changes of the wall clock).
uint64_t MonotonicMs();

}  // namespace os
