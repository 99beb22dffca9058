// Both conversions have an exact big-natural path that handles every input, and a fast path
// on 64/128-bit integers for the common magnitudes. The fast paths run the very same
// arithmetic on narrower integers whose bounds are proven below, so they give the same digits
// and the same rounding; the property test compares both against the standard library.
#include "std_charconv.h"

#include <array>
#include <bit>
#include <utility>

using u128 = unsigned __int128;

// ---------------------------------------------------------------------------------------------
// Big naturals

void big_trim(TBigNat& a) {
  while (!a.empty() && a.back() == 0) a.pop_back();
}

TBigNat big_from(uint64_t v) {
  TBigNat a;
  while (v != 0) {
    a.push_back(static_cast<uint32_t>(v));
    v >>= 32;
  }
  return a;
}

bool big_is_zero(const TBigNat& a) { return a.empty(); }

TBigNat big_copy(const TBigNat& a) { return a; }

void big_mul_small(TBigNat& a, uint32_t m) {
  if (m == 0) {
    a.clear();
    return;
  }
  uint32_t carry = 0;
  for (uint32_t& limb : a) {
    uint64_t p = uint64_t{limb} * m + carry;
    limb = static_cast<uint32_t>(p);
    carry = static_cast<uint32_t>(p >> 32);
  }
  if (carry != 0) a.push_back(carry);
}

void big_add_small(TBigNat& a, uint32_t m) {
  uint64_t carry = m;
  for (size_t i = 0; i < a.size() && carry != 0; ++i) {
    uint64_t s = uint64_t{a[i]} + carry;
    a[i] = static_cast<uint32_t>(s);
    carry = s >> 32;
  }
  if (carry != 0) a.push_back(static_cast<uint32_t>(carry));
}

void big_mul_pow(TBigNat& a, uint32_t base, int64_t e) {
  if (a.empty() || e <= 0) return;
  // The chunk is the largest power of base that fits in 32 bits.
  uint32_t chunk = base;
  int64_t per_chunk = 1;
  while (uint64_t{chunk} * base <= 0xFFFFFFFFu) {
    chunk *= base;
    ++per_chunk;
  }
  for (; e >= per_chunk; e -= per_chunk) big_mul_small(a, chunk);
  uint32_t rest = 1;
  for (; e > 0; --e) rest *= base;
  if (rest != 1) big_mul_small(a, rest);
}

void big_shl(TBigNat& a, int64_t bits) {
  if (bits <= 0 || a.empty()) return;
  size_t words = static_cast<size_t>(bits / 32);
  unsigned shift = static_cast<unsigned>(bits % 32);
  if (shift != 0) {
    uint32_t carry = 0;
    for (uint32_t& limb : a) {
      uint32_t next = limb >> (32 - shift);
      limb = (limb << shift) | carry;
      carry = next;
    }
    if (carry != 0) a.push_back(carry);
  }
  if (words != 0) a.insert(a.begin(), words, 0);
}

int big_cmp(const TBigNat& a, const TBigNat& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = a.size(); i-- > 0;)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

TBigNat big_add(const TBigNat& a, const TBigNat& b) {
  const TBigNat& lng = a.size() >= b.size() ? a : b;
  const TBigNat& sht = a.size() >= b.size() ? b : a;
  TBigNat r(lng.size());
  uint64_t carry = 0;
  for (size_t i = 0; i < lng.size(); ++i) {
    uint64_t s = uint64_t{lng[i]} + (i < sht.size() ? sht[i] : 0) + carry;
    r[i] = static_cast<uint32_t>(s);
    carry = s >> 32;
  }
  if (carry != 0) r.push_back(static_cast<uint32_t>(carry));
  return r;
}

void big_sub(TBigNat& a, const TBigNat& b) {
  int64_t borrow = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    int64_t d = int64_t{a[i]} - (i < b.size() ? int64_t{b[i]} : 0) - borrow;
    borrow = d < 0;
    a[i] = static_cast<uint32_t>(d + (borrow << 32));
    if (i >= b.size() && borrow == 0) break;
  }
  big_trim(a);
}

int64_t big_bitlen(const TBigNat& a) {
  if (a.empty()) return 0;
  return 32 * static_cast<int64_t>(a.size() - 1) + std::bit_width(a.back());
}

uint32_t big_digit(TBigNat& r, const TBigNat& s) {
  uint32_t q = 0;
  while (big_cmp(r, s) >= 0) {
    big_sub(r, s);
    ++q;
  }
  return q;
}

namespace {

// a >>= 1.
void big_shr1(TBigNat& a) {
  uint32_t carry = 0;
  for (size_t i = a.size(); i-- > 0;) {
    uint32_t next = a[i] << 31;
    a[i] = (a[i] >> 1) | carry;
    carry = next;
  }
  big_trim(a);
}

// Compares a + b with c.
int big_cmp_sum(const TBigNat& a, const TBigNat& b, const TBigNat& c) {
  return big_cmp(big_add(a, b), c);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Double fields

void decompose(double v, uint64_t& f, int& e, int& biased) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  biased = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  if (biased != 0) {
    f = fraction | (uint64_t{1} << 52);
    e = biased - 1075;
  } else {
    f = fraction;
    e = -1074;
  }
}

double make_double(bool negative, int biased, uint64_t mantissa) {
  uint64_t bits = (uint64_t{negative} << 63) | (uint64_t(biased & 0x7FF) << 52) |
                  (mantissa & ((uint64_t{1} << 52) - 1));
  return std::bit_cast<double>(bits);
}

// ---------------------------------------------------------------------------------------------
// Shortest digits (free-format generation with exact remainder, scale and margins)

namespace {

constexpr u128 pow10_u128(int n) {
  u128 p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}

template <int... I>
constexpr auto make_pow10(std::integer_sequence<int, I...>) {
  return std::array<u128, sizeof...(I)>{pow10_u128(I)...};
}
// 10^0 .. 10^38: every power of ten below 2^128.
constexpr auto POW10 = make_pow10(std::make_integer_sequence<int, 39>{});

// floor(log10(2^e2)), exact for |e2| <= 1650; the caller's fix-up absorbs the at most one
// unit by which it can miss floor(log10 v).
int estimate_log10(int e2) { return (e2 * 78913) >> 18; }

// The state of the digit generation: v = r / s, margins mp (high) and mm (low), all scaled.
// N is TBigNat or u128; the generation is written once for both.
struct BigOps {
  using N = TBigNat;
  static void mul10(N& a) { big_mul_small(a, 10); }
  static int cmp_sum(const N& a, const N& b, const N& c) { return big_cmp_sum(a, b, c); }
  static int cmp(const N& a, const N& b) { return big_cmp(a, b); }
  static uint32_t digit(N& r, const N& s) { return big_digit(r, s); }
  static int cmp_twice(const N& r, const N& s) {
    N r2 = r;
    big_shl(r2, 1);
    return big_cmp(r2, s);
  }
};

struct WideOps {
  using N = u128;
  static void mul10(N& a) { a *= 10; }
  static int cmp3(N x, N y) { return x < y ? -1 : x > y ? 1 : 0; }
  static int cmp_sum(N a, N b, N c) { return cmp3(a + b, c); }
  static int cmp(N a, N b) { return cmp3(a, b); }
  static uint32_t digit(N& r, N s) {
    uint32_t q = 0;
    while (r >= s) {
      r -= s;
      ++q;
    }
    return q;
  }
  static int cmp_twice(N r, N s) { return cmp3(r << 1, s); }
};

// Steps 4 to 7 of the generation: fix-up of k, the digit loop and the last digit.
template <class Ops>
size_t generate(typename Ops::N& r, typename Ops::N& s, typename Ops::N& mp,
                typename Ops::N& mm, int k, bool even, char* out, int& exponent) {
  for (;;) {
    int c = Ops::cmp_sum(r, mp, s);
    if (c < 0 || (c == 0 && !even)) break;
    Ops::mul10(s);
    ++k;
  }
  size_t n = 0;
  for (;;) {
    Ops::mul10(r);
    Ops::mul10(mp);
    Ops::mul10(mm);
    uint32_t d = Ops::digit(r, s);
    int cl = Ops::cmp(r, mm);
    bool low = cl < 0 || (cl == 0 && even);
    int ch = Ops::cmp_sum(r, mp, s);
    bool high = ch > 0 || (ch == 0 && even);
    if (!low && !high) {
      out[n++] = static_cast<char>('0' + d);
      continue;
    }
    if (high && !low) {
      ++d;
    } else if (low && high) {
      int c2 = Ops::cmp_twice(r, s);
      if (c2 > 0 || (c2 == 0 && (d & 1) != 0)) ++d;
    }
    out[n++] = static_cast<char>('0' + d);
    break;
  }
  while (n > 1 && out[n - 1] == '0') --n;
  exponent = k - 1;
  return n;
}

size_t shortest_big(uint64_t f, int e, bool asym, bool even, int k, char* out, int& exponent) {
  TBigNat r, s, mp, mm;
  if (e >= 0) {
    r = big_from(f);
    big_shl(r, e + (asym ? 2 : 1));
    s = big_from(asym ? 4 : 2);
    mp = big_from(1);
    big_shl(mp, e + (asym ? 1 : 0));
    mm = big_from(1);
    big_shl(mm, e);
  } else {
    r = big_from(f * (asym ? 4 : 2));
    s = big_from(1);
    big_shl(s, (asym ? 2 : 1) - e);
    mp = big_from(asym ? 2 : 1);
    mm = big_from(1);
  }
  if (k < 0) {
    big_mul_pow(r, 10, -k);
    big_mul_pow(mp, 10, -k);
    big_mul_pow(mm, 10, -k);
  } else {
    big_mul_pow(s, 10, k);
  }
  return generate<BigOps>(r, s, mp, mm, k, even, out, exponent);
}

// Valid for -100 <= e <= 60. After the fix-up s <= 10 (r + mp) <= 20 r, and while digits
// are generated r, mp < s before each multiplication by 10, so every value stays below
// 40 s. With r < 2^(e+55) for e >= 0, r < 2^55 for e < 0 and k >= 0, and r < 2^(9-e) for
// k < 0 (10^-k <= 100 / v), all values stay below 2^(e+66), 2^66 and 2^(20-e): below 2^128.
size_t shortest_wide(uint64_t f, int e, bool asym, bool even, int k, char* out, int& exponent) {
  u128 r, s, mp, mm;
  if (e >= 0) {
    r = u128{f} << (e + (asym ? 2 : 1));
    s = asym ? 4 : 2;
    mp = u128{1} << (e + (asym ? 1 : 0));
    mm = u128{1} << e;
  } else {
    r = u128{f} * (asym ? 4 : 2);
    s = u128{1} << ((asym ? 2 : 1) - e);
    mp = asym ? 2 : 1;
    mm = 1;
  }
  if (k < 0) {
    r *= POW10[-k];
    mp *= POW10[-k];
    mm *= POW10[-k];
  } else {
    s *= POW10[k];
  }
  return generate<WideOps>(r, s, mp, mm, k, even, out, exponent);
}

}  // namespace

size_t shortest_digits(double v, char* out, int& exponent) {
  uint64_t f;
  int e, biased;
  decompose(v, f, e, biased);
  bool even = (f & 1) == 0;
  bool asym = (f & ((uint64_t{1} << 52) - 1)) == 0 && biased >= 2;
  int k = estimate_log10(e + std::bit_width(f) - 1);
  if (e >= -100 && e <= 60)
    return shortest_wide(f, e, asym, even, k, out, exponent);
  return shortest_big(f, e, asym, even, k, out, exponent);
}

void shortest_digits(double v, std::string& digits, int& exponent) {
  char buf[SHORTEST_MAX + 8];
  size_t n = shortest_digits(v, buf, exponent);
  digits.assign(buf, n);
}

// ---------------------------------------------------------------------------------------------
// Decimal to double

namespace {

double signed_inf(bool negative) { return make_double(negative, 0x7FF, 0); }
double signed_zero(bool negative) { return make_double(negative, 0, 0); }

// Rounds q * 2^(-sh) (rest: something non-zero lies below q's last bit) to a double.
// q has 1 to 128 bits and is not zero.
double round_to_double(u128 q, int64_t sh, bool rest, bool negative) {
  int mbits = 128 - (q >> 64 != 0 ? std::countl_zero(static_cast<uint64_t>(q >> 64))
                                   : 64 + std::countl_zero(static_cast<uint64_t>(q)));
  int64_t e2 = mbits - sh - 1;
  if (e2 > 1023) return signed_inf(negative);
  int64_t width = e2 >= -1022 ? 53 : e2 + 1075;
  int64_t drop = mbits - width;
  uint64_t mantissa;
  bool up = false;
  if (drop <= 0) {
    mantissa = static_cast<uint64_t>(q) << -drop;
  } else if (drop < mbits) {
    mantissa = static_cast<uint64_t>(q >> drop);
    bool half = ((q >> (drop - 1)) & 1) != 0;
    bool below = rest || (q & ((u128{1} << (drop - 1)) - 1)) != 0;
    up = half && (below || (mantissa & 1) != 0);
  } else if (drop == mbits) {
    mantissa = 0;
    bool below = rest || (q & ((u128{1} << (mbits - 1)) - 1)) != 0;
    up = below;  // the top bit is the half bit
  } else {
    mantissa = 0;
  }
  mantissa += up;
  if (e2 < -1022) return make_double(negative, mantissa >> 52 != 0 ? 1 : 0, mantissa);
  if (mantissa >> 53 != 0) {
    mantissa >>= 1;
    if (++e2 > 1023) return signed_inf(negative);
  }
  return make_double(negative, static_cast<int>(e2 + 1023), mantissa);
}

// Digits as a number when there are at most 19 of them (below 10^19 < 2^64).
uint64_t small_value(std::string_view digits) {
  uint64_t w = 0;
  for (char c : digits) w = w * 10 + static_cast<uint64_t>(c - '0');
  return w;
}

double decimal_big(std::string_view digits, int64_t exponent, bool sticky, bool negative) {
  TBigNat num;
  size_t i = 0;
  // Nine digits at a time: 10^9 fits in a limb.
  for (; i + 9 <= digits.size(); i += 9) {
    big_mul_small(num, 1000000000);
    big_add_small(num, static_cast<uint32_t>(small_value(digits.substr(i, 9))));
  }
  if (i < digits.size()) {
    big_mul_pow(num, 10, static_cast<int64_t>(digits.size() - i));
    big_add_small(num, static_cast<uint32_t>(small_value(digits.substr(i))));
  }
  if (sticky) {
    big_mul_small(num, 10);
    big_add_small(num, 1);
  }
  TBigNat den = big_from(1);
  if (exponent < 0)
    big_mul_pow(den, 10, -exponent);
  else
    big_mul_pow(num, 10, exponent);
  int64_t sh = big_bitlen(den) - big_bitlen(num) + 63;
  if (sh > 0)
    big_shl(num, sh);
  else
    big_shl(den, -sh);
  // Shift and subtract from the highest possible quotient bit down to bit 0.
  int64_t top = big_bitlen(num) - big_bitlen(den);
  uint64_t q = 0;
  if (top >= 0) {
    TBigNat d = den;
    big_shl(d, top);
    for (int64_t bit = top; bit >= 0; --bit) {
      if (big_cmp(num, d) >= 0) {
        big_sub(num, d);
        q |= uint64_t{1} << bit;
      }
      if (bit > 0) big_shr1(d);
    }
  }
  return round_to_double(q, sh, !big_is_zero(num), negative);
}

}  // namespace

double decimal_to_double(std::string_view digits, int64_t exponent, bool negative) {
  size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return signed_zero(negative);
  size_t last = digits.find_last_not_of('0');
  exponent += static_cast<int64_t>(digits.size() - 1 - last);
  digits = digits.substr(first, last + 1 - first);
  bool sticky = false;
  if (digits.size() > static_cast<size_t>(MAX_DIGITS)) {
    // The rest is not all zeros (the last digit is not zero): it stands as one digit 1.
    exponent += static_cast<int64_t>(digits.size()) - MAX_DIGITS;
    digits = digits.substr(0, MAX_DIGITS);
    sticky = true;
    exponent -= 1;
  }
  // Clamp first so that the sum below cannot overflow; such exponents decide alone.
  if (exponent > 100000) return signed_inf(negative);
  if (exponent < -100000) return signed_zero(negative);
  int64_t n = static_cast<int64_t>(digits.size()) + sticky;
  if (n + exponent >= 311) return signed_inf(negative);
  if (n + exponent < -330) return signed_zero(negative);

  if (n <= 19) {
    uint64_t w = small_value(digits);
    if (exponent >= 0 && exponent <= 38) {
      // w * 10^exponent is exact when it stays below 2^128.
      u128 p = POW10[exponent];
      if (p <= ~u128{0} / w) return round_to_double(u128{w} * p, 0, false, negative);
    } else if (exponent < 0 && exponent >= -19) {
      // (w << sh) / 10^-exponent with sh filling 128 bits leaves a quotient of at least
      // 60 bits, more than the 55 the rounding needs; the remainder is the sticky part.
      uint64_t den = static_cast<uint64_t>(POW10[-exponent]);
      int sh = std::countl_zero(w) + 64;
      u128 numer = u128{w} << sh;
      u128 q = numer / den;
      bool rest = numer % den != 0;
      return round_to_double(q, sh, rest, negative);
    }
  }
  return decimal_big(digits, exponent, sticky, negative);
}
