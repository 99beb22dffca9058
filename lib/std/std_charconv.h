// std_charconv: exact conversion between doubles and decimal digit strings.
// `shortest_digits` gives the shortest digits that read back to a double; `decimal_to_double`
// gives the correctly rounded double (round to nearest, ties to even) of a digit string and a
// decimal exponent. No floating-point operation decides a digit or a rounding: the common cases
// run on exact 64/128/256-bit integers, everything else on exact big naturals (`TBigNat`).
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Significant decimal digits that `decimal_to_double` keeps exactly; any further digits only
// count as "something non-zero follows".
inline constexpr int MAX_DIGITS = 800;

// The longest digit string `shortest_digits` can give for a double.
inline constexpr size_t SHORTEST_MAX = 17;

// An arbitrary-size natural number: 32-bit limbs, least significant first, always trimmed
// (no zero limb at the top); zero is the empty array.
using TBigNat = std::vector<uint32_t>;

void big_trim(TBigNat& a);
TBigNat big_from(uint64_t v);
bool big_is_zero(const TBigNat& a);
TBigNat big_copy(const TBigNat& a);
void big_mul_small(TBigNat& a, uint32_t m);              // a *= m
void big_add_small(TBigNat& a, uint32_t m);              // a += m
void big_mul_pow(TBigNat& a, uint32_t base, int64_t e);  // a *= base^e (e >= 0, base >= 2)
void big_shl(TBigNat& a, int64_t bits);                  // a *= 2^bits (nothing for bits <= 0)
int big_cmp(const TBigNat& a, const TBigNat& b);         // -1, 0 or 1
TBigNat big_add(const TBigNat& a, const TBigNat& b);
void big_sub(TBigNat& a, const TBigNat& b);              // a -= b, requires b <= a
int64_t big_bitlen(const TBigNat& a);
// The quotient r / s, which must be below 10; r keeps the remainder.
uint32_t big_digit(TBigNat& r, const TBigNat& s);

// The fields of a double: v = f * 2^e; biased is the 11-bit exponent field.
void decompose(double v, uint64_t& f, int& e, int& biased);
// The double with the given sign, exponent field (11 bits) and the low 52 bits of mantissa.
double make_double(bool negative, int biased, uint64_t mantissa);

// For a finite v > 0: the shortest decimal digits (no leading or trailing zero, at least one
// digit) such that digits[0].digits[1..] * 10^exponent reads back to v; of two shortest
// candidates the nearer, on an exact tie the even last digit. The sign is ignored; zero gives
// the digit 0 with exponent 0.
// This form writes at most SHORTEST_MAX digits into `out` and returns their count.
size_t shortest_digits(double v, char* out, int& exponent);
void shortest_digits(double v, std::string& digits, int& exponent);

// The double nearest to +-digits * 10^exponent (digits: decimal digits only, possibly empty or
// with leading/trailing zeros): infinite when too large, a signed zero when too small.
double decimal_to_double(std::string_view digits, int64_t exponent, bool negative);
