// Decimal text against the standard library's reader, and every double through the shortest
// digits and back.
#include "std_charconv.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 8) {
    uint64_t bits;
    std::memcpy(&bits, data, 8);
    double v = std::fabs(std::bit_cast<double>(bits));
    if (std::isfinite(v) && v > 0) {
      std::string digits;
      int e;
      shortest_digits(v, digits, e);
      double back = decimal_to_double(digits, e - static_cast<int>(digits.size()) + 1, false);
      if (back != v) std::abort();
    }
  }
  if (size < 3) return 0;
  // Byte 0 and 1: the exponent; the rest: digits.
  int64_t exponent = static_cast<int16_t>(data[0] | data[1] << 8) % 500;
  std::string digits;
  for (size_t i = 2; i < size; ++i) digits.push_back(static_cast<char>('0' + data[i] % 10));
  double got = decimal_to_double(digits, exponent, false);
  std::string text = digits + "e" + std::to_string(exponent);
  double want = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), want);
  if (r.ec == std::errc::result_out_of_range) {
    // Infinity or zero; the magnitude tells which.
    size_t first = digits.find_first_not_of('0');
    want = static_cast<int64_t>(digits.size() - first) + exponent > 0 ? HUGE_VAL : 0.0;
  }
  if (std::bit_cast<uint64_t>(got) != std::bit_cast<uint64_t>(want)) std::abort();
  return 0;
}
