// Both conversions have an exact big-natural path that handles every input, and fast paths
// on fixed-size integers (64, 128 and 256 bits) for the common magnitudes. The fast paths are
// exact too: each states the bounds that keep its integers from overflowing, and it gives
// the same digits and the same rounding as the big path; the property test compares both
// against the standard library.
#include "std_charconv.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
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

namespace {

// r = a + b, reusing r's storage (r is neither a nor b).
void big_add_to(TBigNat& r, const TBigNat& a, const TBigNat& b) {
  const TBigNat& lng = a.size() >= b.size() ? a : b;
  const TBigNat& sht = a.size() >= b.size() ? b : a;
  r.resize(lng.size());
  uint64_t carry = 0;
  for (size_t i = 0; i < lng.size(); ++i) {
    uint64_t s = uint64_t{lng[i]} + (i < sht.size() ? sht[i] : 0) + carry;
    r[i] = static_cast<uint32_t>(s);
    carry = s >> 32;
  }
  if (carry != 0) r.push_back(static_cast<uint32_t>(carry));
}

}  // namespace

TBigNat big_add(const TBigNat& a, const TBigNat& b) {
  TBigNat r;
  big_add_to(r, a, b);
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

// Compares a + b with c; sum is scratch space.
int big_cmp_sum(const TBigNat& a, const TBigNat& b, const TBigNat& c, TBigNat& sum) {
  big_add_to(sum, a, b);
  return big_cmp(sum, c);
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
// Shortest digits
//
// The exact path is the free-format generation with remainder r, scale s and margins mp, mm
// as big naturals. The fast path finds the same digits without a loop per digit: with
// t = 17 - k it computes the exact integer parts (and remainders) of 10^t times the rounding
// interval's bounds and of v itself, takes the largest power 10^p that has a multiple inside
// the interval, and of those multiples the one nearest to v (ties to even). That is the
// generation's result: it stops at the first length where the truncated digits or the next
// ones up lie inside the interval, and then picks the nearer of the two.

namespace {

constexpr u128 pow_u128(unsigned base, int n) {
  u128 p = 1;
  for (int i = 0; i < n; ++i) p *= base;
  return p;
}

template <unsigned BASE, int... I>
constexpr auto make_pows(std::integer_sequence<int, I...>) {
  return std::array<u128, sizeof...(I)>{pow_u128(BASE, I)...};
}
// 10^0 .. 10^38 and 5^0 .. 5^55: every such power below 2^128.
constexpr auto POW10 = make_pows<10>(std::make_integer_sequence<int, 39>{});
constexpr auto POW5 = make_pows<5>(std::make_integer_sequence<int, 56>{});

// floor(log10(2^e2)) give or take one for |e2| <= 1100 (the multiplier is log10(2) within
// 8e-7); callers need an estimate within one of floor(log10(v)).
int estimate_log10(int e2) { return (e2 * 78913) >> 18; }

// The fix-up of k (an estimate one too low), the digit loop and the last digit.
size_t generate(TBigNat& r, TBigNat& s, TBigNat& mp, TBigNat& mm, int k, bool even, char* out,
                int& exponent) {
  TBigNat sum;
  for (;;) {
    int c = big_cmp_sum(r, mp, s, sum);
    if (c < 0 || (c == 0 && !even)) break;
    big_mul_small(s, 10);
    ++k;
  }
  size_t n = 0;
  for (;;) {
    big_mul_small(r, 10);
    big_mul_small(mp, 10);
    if (&mm != &mp) big_mul_small(mm, 10);
    uint32_t d = big_digit(r, s);
    int cl = big_cmp(r, mm);
    bool low = cl < 0 || (cl == 0 && even);
    int ch = big_cmp_sum(r, mp, s, sum);
    bool high = ch > 0 || (ch == 0 && even);
    if (!low && !high) {
      out[n++] = static_cast<char>('0' + d);
      continue;
    }
    if (high && !low) {
      ++d;
    } else if (low && high) {
      int c2 = big_cmp_sum(r, r, s, sum);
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
  // Without asymmetry both margins are equal: one number serves as both.
  return generate(r, s, mp, asym ? mm : mp, k, even, out, exponent);
}

// x / 10^p for 0 <= p <= 19 through a table of divisions by constants (multiplications).
template <int P>
uint64_t div_by_pow10(uint64_t x) {
  return x / static_cast<uint64_t>(POW10[P]);
}
template <int... P>
constexpr auto make_div_table(std::integer_sequence<int, P...>) {
  return std::array<uint64_t (*)(uint64_t), sizeof...(P)>{&div_by_pow10<P>...};
}
constexpr auto DIV_POW10 = make_div_table(std::make_integer_sequence<int, 20>{});
uint64_t div_pow10(uint64_t x, int p) { return DIV_POW10[p](x); }

constexpr std::array<char, 200> make_digit_pairs() {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}
constexpr auto DIGIT_PAIRS = make_digit_pairs();

// The decimal digits of m; two per step, since each step waits for the one before.
size_t write_decimal(uint64_t m, char* out) {
  size_t n = 1;
  while (n < 20 && m >= static_cast<uint64_t>(POW10[n])) ++n;
  char* p = out + n;
  while (m >= 100) {
    uint64_t q = m / 100;
    p -= 2;
    std::memcpy(p, &DIGIT_PAIRS[2 * (m - q * 100)], 2);
    m = q;
  }
  if (m >= 10) {
    std::memcpy(p - 2, &DIGIT_PAIRS[2 * m], 2);
  } else {
    p[-1] = static_cast<char>('0' + m);
  }
  return n;
}

// A 256-bit natural, least significant limb first.
using W256 = std::array<uint64_t, 4>;

void w_mul(W256& a, uint64_t m) {
  u128 carry = 0;
  for (uint64_t& limb : a) {
    u128 p = u128{limb} * m + carry;
    limb = static_cast<uint64_t>(p);
    carry = p >> 64;
  }
}

// a /= d, giving the remainder.
uint64_t w_div(W256& a, uint64_t d) {
  u128 r = 0;
  for (size_t i = a.size(); i-- > 0;) {
    u128 cur = (r << 64) | a[i];
    a[i] = static_cast<uint64_t>(cur / d);
    r = cur % d;
  }
  return static_cast<uint64_t>(r);
}

// floor(a / 2^s) mod 2^64.
uint64_t w_bits64(const W256& a, int s) {
  size_t w = static_cast<size_t>(s / 64);
  int b = s % 64;
  uint64_t lo = w < a.size() ? a[w] >> b : 0;
  uint64_t hi = (b != 0 && w + 1 < a.size()) ? a[w + 1] << (64 - b) : 0;
  return lo | hi;
}

// a mod 2^s == 0.
bool w_low_zero(const W256& a, int s) {
  size_t w = static_cast<size_t>(s / 64);
  for (size_t i = 0; i < w && i < a.size(); ++i)
    if (a[i] != 0) return false;
  return s % 64 == 0 || w >= a.size() || (a[w] & ((uint64_t{1} << (s % 64)) - 1)) == 0;
}

// The interval and v times 10^t: the integers lo..hi inside the interval, the integer part
// of v and how v's fraction compares with 1/2 (-1, 0, 1; 0 also means exact only when
// v_exact).
struct Scaled {
  uint64_t lo, hi, v;
  bool v_exact;
  int v_half;
};

// The shortest digits from the scaled interval: the largest power 10^p with a multiple
// inside, and of those multiples the one nearest to v (ties to even).
size_t pick_shortest(const Scaled& x, int t, char* out, int& exponent) {
  // p = 0 has a multiple (lo <= hi), p = 20 has none (hi < 2^64 < 10^20), and having one is
  // monotone in p.
  int p = 0, none = 20;
  while (none - p > 1) {
    int mid = (p + none) / 2;
    if (div_pow10(x.hi, mid) * static_cast<uint64_t>(POW10[mid]) >= x.lo)
      p = mid;
    else
      none = mid;
  }
  auto unit = static_cast<uint64_t>(POW10[p]);
  uint64_t m = div_pow10(x.v, p);
  uint64_t below = x.v - m * unit;  // with v's fraction: how far v lies above m * 10^p
  int c;
  if (p == 0) {
    c = x.v_half;
  } else {
    uint64_t half = unit / 2;
    c = below < half ? -1 : below > half ? 1 : (x.v_exact ? 0 : 1);
  }
  if (c > 0 || (c == 0 && (m & 1) != 0)) ++m;
  // Of the two multiples around v at least one lies inside; the nearer unless it does not.
  if (m * unit < x.lo) ++m;
  if (m * unit > x.hi) --m;
  size_t n = write_decimal(m, out);
  exponent = static_cast<int>(n) - 1 + p - t;
  return n;
}

// The fast path; false when v lies outside its range (about 1e-70 to 1e34). With
// t = 17 - k, 10^t v lies in [10^16, 10^19): its 17 leading digits are its integer part.
bool shortest_fast(uint64_t f, int e, bool asym, bool even, int k, char* out, size_t& n,
                   int& exponent) {
  int t = 17 - k;
  uint64_t v4 = f * 4, l4 = v4 - (asym ? 1 : 2), u4 = v4 + 2;  // four times v and bounds
  Scaled x;
  auto finish = [&](uint64_t lq, bool l_exact, uint64_t hq, bool h_exact) {
    x.lo = lq + ((l_exact && even) ? 0 : 1);
    x.hi = hq - ((h_exact && !even) ? 1 : 0);
    n = pick_shortest(x, t, out, exponent);
    return true;
  };
  if (e < 0 && t >= 0 && t <= 31) {
    // x4 * 10^t / 2^(2-e) = x4 * 5^t / 2^(2-e-t), below 2^55 * 2^73.
    u128 mul = POW5[t];
    int shift = 2 - e - t;
    auto q = [&](uint64_t x4) {
      u128 n4 = u128{x4} * mul;
      return shift <= 0 ? n4 << -shift : n4 >> shift;
    };
    auto exact = [&](uint64_t x4) {
      return shift <= 0 || ((u128{x4} * mul) & ((u128{1} << shift) - 1)) == 0;
    };
    x.v = static_cast<uint64_t>(q(v4));
    u128 r = shift <= 0 ? 0 : (u128{v4} * mul) & ((u128{1} << shift) - 1);
    u128 half = shift <= 0 ? 1 : u128{1} << (shift - 1);
    x.v_exact = r == 0;
    x.v_half = r < half ? -1 : r > half ? 1 : 0;
    return finish(static_cast<uint64_t>(q(l4)), exact(l4), static_cast<uint64_t>(q(u4)),
                  exact(u4));
  }
  if (e < 0 && t > 31 && t <= 86) {
    // The same in 256 bits: 5^86 < 2^200, so x4 * 5^t < 2^255, and the shift stays below
    // 256 (v >= 1e-70 keeps -e below 290).
    int shift = 2 - e - t;
    auto scaled = [&](uint64_t x4) {
      W256 a{x4, 0, 0, 0};
      for (int left = t; left > 0; left -= 27)
        w_mul(a, static_cast<uint64_t>(POW5[std::min(left, 27)]));
      return a;
    };
    W256 nv = scaled(v4), nl = scaled(l4), nu = scaled(u4);
    x.v = w_bits64(nv, shift);
    x.v_exact = w_low_zero(nv, shift);
    bool half_bit = (w_bits64(nv, shift - 1) & 1) != 0;
    x.v_half = !half_bit ? -1 : w_low_zero(nv, shift - 1) ? 0 : 1;
    return finish(w_bits64(nl, shift), w_low_zero(nl, shift), w_bits64(nu, shift),
                  w_low_zero(nu, shift));
  }
  if (e >= 0 && e <= 60) {
    if (t >= 0) {
      // x4 * 10^t * 2^e / 4, below 2^55 * 2^70.
      u128 mul = POW10[t] << e;
      auto n4 = [&](uint64_t x4) { return u128{x4} * mul; };
      x.v = static_cast<uint64_t>(n4(v4) >> 2);
      x.v_exact = (n4(v4) & 3) == 0;
      x.v_half = (n4(v4) & 3) < 2 ? -1 : (n4(v4) & 3) > 2 ? 1 : 0;
      return finish(static_cast<uint64_t>(n4(l4) >> 2), (n4(l4) & 3) == 0,
                    static_cast<uint64_t>(n4(u4) >> 2), (n4(u4) & 3) == 0);
    }
    // x4 * 2^e / (4 * 10^-t), with -t <= 18 for e <= 60.
    uint64_t div = 4 * static_cast<uint64_t>(POW10[-t]);
    auto n4 = [&](uint64_t x4) { return u128{x4} << e; };
    x.v = static_cast<uint64_t>(n4(v4) / div);
    u128 r = n4(v4) % div;
    x.v_exact = r == 0;
    x.v_half = 2 * r < div ? -1 : 2 * r > div ? 1 : 0;
    return finish(static_cast<uint64_t>(n4(l4) / div), n4(l4) % div == 0,
                  static_cast<uint64_t>(n4(u4) / div), n4(u4) % div == 0);
  }
  return false;
}

}  // namespace

size_t shortest_digits(double v, char* out, int& exponent) {
  uint64_t f;
  int e, biased;
  decompose(v, f, e, biased);
  if (f == 0) {
    out[0] = '0';
    exponent = 0;
    return 1;
  }
  bool even = (f & 1) == 0;
  bool asym = (f & ((uint64_t{1} << 52) - 1)) == 0 && biased >= 2;
  int k = estimate_log10(e + std::bit_width(f) - 1);
  size_t n;
  if (shortest_fast(f, e, asym, even, k, out, n, exponent)) return n;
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

// w * 10^q for |q| <= 82 in 256 bits: w * 5^q stays below 2^254; (w << sh) / 5^-q, with sh
// filling 256 bits and 5^-q < 2^191, leaves a quotient of at least 64 bits. The power of
// five goes in chunks of 5^27 < 2^63.
double decimal_wide(uint64_t w, int64_t q, bool negative) {
  W256 a{};
  int64_t sh;
  bool rest = false;
  if (q >= 0) {
    a[0] = w;
    sh = -q;
    for (int64_t left = q; left > 0; left -= 27)
      w_mul(a, static_cast<uint64_t>(POW5[std::min<int64_t>(left, 27)]));
  } else {
    int z = std::countl_zero(w);
    a[3] = w << z;
    sh = 192 + z - q;
    for (int64_t left = -q; left > 0; left -= 27)
      rest |= w_div(a, static_cast<uint64_t>(POW5[std::min<int64_t>(left, 27)])) != 0;
  }
  // The top two limbs carry the rounding; the limbs under them only stick.
  size_t top = 3;
  while (top > 0 && a[top] == 0) --top;
  if (top == 0) return round_to_double(a[0], sh, rest, negative);
  for (size_t i = 0; i + 1 < top; ++i) rest |= a[i] != 0;
  u128 q2 = (u128{a[top]} << 64) | a[top - 1];
  return round_to_double(q2, sh - 64 * static_cast<int64_t>(top - 1), rest, negative);
}

// floor(a / 2^s) (a shifted left for s < 0); the caller knows that it is below 2^128.
u128 top_bits(const TBigNat& a, int64_t s) {
  auto limb = [&](size_t i) -> u128 { return i < a.size() ? a[i] : 0; };
  if (s <= 0) {
    u128 v = 0;
    for (size_t i = a.size(); i-- > 0;) v = (v << 32) | a[i];
    return v << -s;
  }
  size_t w = static_cast<size_t>(s / 32);
  unsigned bit = static_cast<unsigned>(s % 32);
  u128 hi = limb(w + 1) | limb(w + 2) << 32 | limb(w + 3) << 64 | limb(w + 4) << 96;
  return (hi << (32 - bit)) | (limb(w) >> bit);
}

// The quotient num / den, which must lie below 2^64; num keeps the remainder. The estimate
// from the top 128 bits of num and 64 of den is at most a few units low, never high; the
// loop makes it exact.
uint64_t big_quotient64(TBigNat& num, const TBigNat& den) {
  int64_t s = big_bitlen(den) - 64;
  u128 d64 = top_bits(den, s);  // at least 2^63
  auto q = static_cast<uint64_t>(top_bits(num, s) / (d64 + 1));
  TBigNat hi = den, lo = den;
  big_mul_small(hi, static_cast<uint32_t>(q >> 32));
  big_shl(hi, 32);
  big_mul_small(lo, static_cast<uint32_t>(q));
  big_sub(num, big_add(hi, lo));
  while (big_cmp(num, den) >= 0) {
    big_sub(num, den);
    ++q;
  }
  return q;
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
  // num / den * 2^exponent, with 10^|exponent| = 5^|exponent| * 2^|exponent|.
  TBigNat den = big_from(1);
  if (exponent < 0)
    big_mul_pow(den, 5, -exponent);
  else
    big_mul_pow(num, 5, exponent);
  // Scale so that the quotient lies in [2^62, 2^64).
  int64_t sh = big_bitlen(den) - big_bitlen(num) + 63;
  if (sh > 0)
    big_shl(num, sh);
  else
    big_shl(den, -sh);
  uint64_t q = big_quotient64(num, den);
  return round_to_double(q, sh - exponent, !big_is_zero(num), negative);
}

}  // namespace

double decimal_to_double(std::string_view digits, int64_t exponent, bool negative) {
  size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return signed_zero(negative);
  size_t last = digits.find_last_not_of('0');
  // Digit counts move the exponent; 128 bits keep that from overflowing at the extremes.
  __int128 exp = exponent;
  exp += digits.size() - 1 - last;
  digits = digits.substr(first, last + 1 - first);
  bool sticky = false;
  if (digits.size() > static_cast<size_t>(MAX_DIGITS)) {
    // The rest is not all zeros (the last digit is not zero): it stands as one digit 1.
    exp += digits.size() - MAX_DIGITS;
    digits = digits.substr(0, MAX_DIGITS);
    sticky = true;
    exp -= 1;
  }
  int64_t n = static_cast<int64_t>(digits.size()) + sticky;
  if (n + exp >= 311) return signed_inf(negative);
  if (n + exp < -330) return signed_zero(negative);
  exponent = static_cast<int64_t>(exp);  // now within -1131 .. 310

  if (n <= 19) {
    // w * 10^q = w * 5^q * 2^q: the power of two only moves the binary exponent.
    uint64_t w = small_value(digits);
    if (exponent >= 0 && exponent < static_cast<int64_t>(POW5.size())) {
      // w * 5^q is exact while it stays below 2^128.
      u128 p = POW5[exponent];
      if (p <= ~u128{0} / w)
        return round_to_double(u128{w} * p, -exponent, false, negative);
    } else if (exponent < 0 && exponent >= -27) {
      // (w << sh) / 5^-q, with sh filling 128 bits and 5^-q < 2^63, leaves a quotient of
      // at least 64 bits, more than the 55 the rounding needs; the remainder is the sticky
      // part.
      uint64_t den = static_cast<uint64_t>(POW5[-exponent]);
      int sh = std::countl_zero(w) + 64;
      u128 numer = u128{w} << sh;
      u128 q = numer / den;
      bool rest = numer % den != 0;
      return round_to_double(q, sh - exponent, rest, negative);
    }
    if (exponent >= -82 && exponent <= 82) return decimal_wide(w, exponent, negative);
  }
  return decimal_big(digits, exponent, sticky, negative);
}
