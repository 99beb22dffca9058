/*
 * Tests shortest_digits and decimal_to_double. Fixed examples come first, then long randomized
 * comparisons with std::to_chars and std::from_chars as the reference. reference and from_text
 * reshape the library's text into the digits-and-exponent form used here. midpoint_above builds
 * the exact decimal of a tie between two doubles, so rounding at and around halfway points is
 * exercised.
 */
#include "std_charconv.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <random>

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Fewer rounds run when AddressSanitizer is on, detected through either GCC's macro or Clang's
// __has_feature.
constexpr int ROUNDS = 40000;  // the sanitizer build is many times slower
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int ROUNDS = 40000;
#else
constexpr int ROUNDS = 1000000;
#endif
#else
constexpr int ROUNDS = 1000000;
#endif

// digits holds the significant digits without sign or point, and exponent is the power of ten of
// the first digit, so 123.456 is "123456", 2.
struct Shortest {
  std::string digits;
  int exponent;
};

Shortest ours(double v) {
  Shortest s;
  shortest_digits(v, s.digits, s.exponent);
  return s;
}

// The standard library's shortest round-trip form, split like ours.
Shortest reference(double v) {
  char buf[64];
  // With no precision, to_chars in scientific form prints the shortest text that reads back to v,
  // such as "1.23456e+02". The point is then dropped, and stoi reads "+02" as 2.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string text(buf, r.ptr);
  size_t e = text.find('e');
  Shortest s;
  for (char c : text.substr(0, e))
    if (c != '.') s.digits.push_back(c);
  while (s.digits.size() > 1 && s.digits.back() == '0') s.digits.pop_back();
  s.exponent = std::stoi(text.substr(e + 1));
  return s;
}

double from_text(const std::string& digits, int64_t exponent, bool negative) {
  std::string text = (negative ? "-" : "") + (digits.empty() ? "0" : digits) + "e" +
                     std::to_string(exponent);
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Out of range means infinity or zero; the magnitude tells which.
    size_t first = digits.find_first_not_of('0');
    // Significant digits plus exponent is the count of digits before the point: "1" with 400 gives
    // 401 > 0, so infinity; "1" with -400 gives -399, so zero.
    bool large = static_cast<int64_t>(digits.size() - first) + exponent > 0;
    v = large ? HUGE_VAL : 0.0;
    if (negative) v = -v;
  }
  return v;
}

uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

// Decimal digits of a big natural (test helper; short division by 10^9).
std::string to_decimal(TBigNat a) {
  std::string out;
  while (!a.empty()) {
    uint64_t rem = 0;
    // Limbs are read from the top index down, with the running remainder as the high 32 bits. Each
    // pass yields nine digits, least significant first, and the string is reversed at the end. For
    // {0, 1}, which is 2^32, 4294967296 / 10^9 gives 4 remainder 294967296, and the next pass
    // gives 4.
    for (size_t i = a.size(); i-- > 0;) {
      uint64_t cur = (rem << 32) | a[i];
      a[i] = static_cast<uint32_t>(cur / 1000000000);
      rem = cur % 1000000000;
    }
    big_trim(a);
    for (int k = 0; k < 9; ++k, rem /= 10) out.push_back(static_cast<char>('0' + rem % 10));
  }
  while (out.size() > 1 && out.back() == '0') out.pop_back();
  return std::string(out.rbegin(), out.rend());
}

// The exact decimal value halfway between v and the next double up: digits, exponent.
std::pair<std::string, int64_t> midpoint_above(double v) {
  uint64_t f;
  int e, biased;
  decompose(v, f, e, biased);
  TBigNat m = big_from(2 * f + 1);  // (2f + 1) * 2^(e-1)
  if (e - 1 >= 0) {
    big_shl(m, e - 1);
    return {to_decimal(m), 0};
  }
  big_mul_pow(m, 5, 1 - e);  // (2f + 1) * 5^(1-e) * 10^(e-1)
  return {to_decimal(m), e - 1};
}

}  // namespace

TEST(ShortestDigits, Examples) {
  struct Case {
    double v;
    const char* digits;
    int exponent;
  } cases[] = {
      {1.0, "1", 0},
      {0.1, "1", -1},
      {0.3, "3", -1},
      {5e-324, "5", -324},
      {1.7976931348623157e308, "17976931348623157", 308},
      {9223372036854775808.0, "9223372036854776", 18},
      {1e23, "1", 23},
      {9007199254740992.0, "9007199254740992", 15},
      {123.456, "123456", 2},
      {2.2250738585072014e-308, "22250738585072014", -308},
      {-2.5, "25", 0},
      {0.0, "0", 0},
  };
  for (const Case& c : cases) {
    Shortest s = ours(c.v);
    EXPECT_EQ(s.digits, c.digits) << c.v;
    EXPECT_EQ(s.exponent, c.exponent) << c.v;
  }
}

TEST(DecimalToDouble, Examples) {
  std::string tail(900, '0');
  // With exponent -899 these 900 digits read as 1 plus a 3 at the 851st digit. The expected value
  // uses the first 800 digits plus a final 1, so the test requires that digits past the 800th
  // count only as being non-zero.
  tail[0] = '1';
  tail[850] = '3';  // a non-zero digit after the 800th
  std::string tail_as_one = tail.substr(0, 800) + "1";
  struct Case {
    std::string digits;
    int64_t exponent;
    bool negative;
    double want;
  } cases[] = {
      {"17976931348623157", 292, false, DBL_MAX},
      {"17976931348623159", 292, false, HUGE_VAL},
      {"1", -400, false, 0.0},
      {"2", -324, false, 0.0},
      {"3", -324, false, 5e-324},
      {"4", -324, false, 5e-324},
      {"9007199254740993", 0, false, 9007199254740992.0},
      {"9007199254740995", 0, true, -9007199254740996.0},
      {"000", 5, true, -0.0},
      {"0", 0, true, -0.0},
      {"", 0, false, 0.0},
      {"00012500", -5, false, 0.125},
      {"1", INT64_MAX, false, HUGE_VAL},
      {"100", INT64_MAX, false, HUGE_VAL},  // trailing zeros at the top of the range
      {"1", INT64_MIN, true, -0.0},
      {"0001", INT64_MIN + 1, false, 0.0},
      {tail, -899, false, decimal_to_double(tail_as_one, -800, false)},
  };
  // Worked ties: the smallest subnormal is about 4.94e-324, so 2e-324 falls under the halfway
  // point 2.47e-324 and gives zero, while 3e-324 gives 5e-324. 2^53 + 1 lies halfway between 2^53
  // and 2^53 + 2 and goes to the even 2^53, and ...995 goes to ...996.
  for (const Case& c : cases) {
    double got = decimal_to_double(c.digits, c.exponent, c.negative);
    EXPECT_EQ(bits(got), bits(c.want)) << c.digits.substr(0, 20) << "e" << c.exponent;
  }
}

TEST(ShortestDigits, AgreesWithStandardLibrary) {
  std::mt19937_64 rng(20261214);
  std::vector<double> special = {DBL_MAX, DBL_MIN, DBL_TRUE_MIN, std::nextafter(DBL_MIN, 0.0),
                                 1.0, 0.1, 1e23, 5e-324, 9007199254740993.0};
  for (int p = -323; p <= 308; ++p) {
    double t = from_text("1", p, false);
    special.push_back(t);
    special.push_back(std::nextafter(t, 0.0));
    special.push_back(std::nextafter(t, HUGE_VAL));
  }
  auto check = [](double v) {
    Shortest a = ours(v), b = reference(v);
    ASSERT_EQ(a.digits, b.digits) << std::hexfloat << v;
    ASSERT_EQ(a.exponent, b.exponent) << std::hexfloat << v;
  };
  for (double v : special) check(v);
  for (int i = 0; i < ROUNDS; ++i) {
    uint64_t r = rng();
    double v;
    switch (i % 5) {
      case 0:  // any finite positive double
      case 1:
        v = make_double(false, static_cast<int>(r % 2047), r >> 11);
        break;
      case 2:  // subnormal
        v = make_double(false, 0, (r >> 12) | 1);
        break;
      case 3:  // power of two, or a double that a short decimal reads as
        if (r & 1) {
          v = make_double(false, static_cast<int>((r >> 1) % 2046) + 1, 0);
        } else {
          // Integers from 1 to 10^11, scaled by 10^-25 through 10^14.
          std::string d = std::to_string((r >> 8) % 100000000000ull + 1);
          v = from_text(d, static_cast<int>(r & 0xFF) % 40 - 25, false);
        }
        break;
      default:  // common magnitudes
        v = make_double(false, static_cast<int>(r % 360) + 1023 - 240, r >> 11);
        break;
    }
    if (v == 0) continue;
    check(v);
    if (HasFailure()) return;  // one counterexample is enough
  }
}

TEST(DecimalToDouble, AgreesWithStandardLibrary) {
  std::mt19937_64 rng(1214);
  auto random_digits = [&](size_t n) {
    std::string d(n, '0');
    for (char& c : d) c = static_cast<char>('0' + rng() % 10);
    return d;
  };
  auto check = [](const std::string& digits, int64_t exponent, bool negative) {
    double got = decimal_to_double(digits, exponent, negative);
    double want = from_text(digits, exponent, negative);
    ASSERT_EQ(bits(got), bits(want)) << digits << "e" << exponent;
  };
  for (int i = 0; i < ROUNDS; ++i) {
    uint64_t r = rng();
    bool negative = (r & 1) != 0;
    switch (i % 10) {
      case 0: {  // long texts, up to 900 digits
        size_t n = 1 + (r >> 8) % 900;
        // The -n/2 offset makes n + e, the count of digits before the point, run from n/2 - 400 to
        // n/2 + 400; for 900 digits the value lies between about 10^50 and 10^850.
        check(random_digits(n), static_cast<int64_t>((r >> 20) % 801) - 400 - n / 2, negative);
        break;
      }
      case 1:
      case 2: {  // halfway between two doubles, and just above or below that
        double v = make_double(false, static_cast<int>((r >> 1) % 2046),
                               (r >> 12) | 1);  // odd and even neighbours both occur
        if (r & 2) v = make_double(false, static_cast<int>((r >> 1) % 2046), r >> 14 << 1);
        auto [mid, e] = midpoint_above(v);
        check(mid, e, negative);
        switch ((r >> 2) % 4) {
          case 0:  // the sticky digit past the kept digits
            // For a mid shorter than 800 digits, the text is exactly MAX_DIGITS + 21 digits long.
            // The exponent falls by the count appended, so the value is the midpoint plus a single
            // 1 in the last place.
            check(mid + std::string(MAX_DIGITS + 20 - mid.size() % 800, '0') + "1",
                  e - static_cast<int64_t>(MAX_DIGITS + 21 - mid.size() % 800), negative);
            break;
          case 1: {  // just below
            std::string below = mid;
            // Lowering the last digit to 4 and appending 999 three places down gives a value a
            // thousandth of a last-place unit below a midpoint that ends in 5.
            below.back() = '4';
            check(below + "999", e - 3, negative);
            break;
          }
          default:  // zeros after the midpoint change nothing
            check(mid + std::string(850, '0'), e - 850, negative);
        }
        break;
      }
      default: {  // 1 to 25 digits with exponents from -400 to 400
        size_t n = 1 + (r >> 8) % 25;
        // Even rounds span exponents -400 to 400; odd ones span -40 to 19, which keeps values far
        // from overflow and underflow.
        int64_t e = (i % 2 == 0) ? static_cast<int64_t>((r >> 20) % 801) - 400
                                 : static_cast<int64_t>((r >> 20) % 60) - 40;
        check(random_digits(n), e, negative);
      }
    }
    if (HasFailure()) return;  // one counterexample is enough
  }
}
