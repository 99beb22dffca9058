#include "sievra/utils.h"

#include <bit>
#include <cstring>

namespace sievra {
namespace {

inline uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline uint32_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

// Up to 7 bytes as a little-endian word, zero-padded.
inline uint64_t load_tail(const char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t(uint8_t(p[i])) << (8 * i);
  return v;
}

// 1 to 7 bytes as a little-endian word, zero-padded, with at most two loads.
inline uint64_t load_short(const char* p, size_t n) {
  if (n >= 4) {
    const uint64_t low = load32(p);
    const uint64_t high = load32(p + n - 4);
    return low | (high << (8 * (n - 4)));
  }
  uint64_t v = uint8_t(p[0]);
  if (n >= 2) v |= uint64_t(uint8_t(p[1])) << 8;
  if (n == 3) v |= uint64_t(uint8_t(p[2])) << 16;
  return v;
}

inline uint64_t diffuse(uint64_t x) {
  x *= 0x6eed0e9da4d94a4fULL;
  x ^= (x >> 32) >> (x >> 60);
  x *= 0x6eed0e9da4d94a4fULL;
  return x;
}

inline uint64_t multiply_mix(uint64_t x, uint64_t y) {
  unsigned __int128 full = (unsigned __int128)x * y;
  return uint64_t(full) ^ uint64_t(full >> 64);
}

}  // namespace

Hash fast_hash(std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  uint64_t a = kSeaHashSeeds[0], b = kSeaHashSeeds[1], c = kSeaHashSeeds[2], d = kSeaHashSeeds[3];
  // Four independent lanes over 32-byte blocks.
  for (; n >= 32; p += 32, n -= 32) {
    a = diffuse(a ^ load64(p));
    b = diffuse(b ^ load64(p + 8));
    c = diffuse(c ^ load64(p + 16));
    d = diffuse(d ^ load64(p + 24));
  }
  // The rest, word by word, into the lanes in order; a final short word is zero-padded.
  // Spelled out lane by lane (no lane pointer, so the lanes stay in registers): most
  // keys are short, and this path is most of their cost.
  const size_t words = n / 8;
  const size_t rest = n % 8;
  const uint64_t last = rest > 0 ? load_short(p + 8 * words, rest) : 0;
  switch (words) {
    case 0:
      if (rest > 0) a = diffuse(a ^ last);
      break;
    case 1:
      a = diffuse(a ^ load64(p));
      if (rest > 0) b = diffuse(b ^ last);
      break;
    case 2:
      a = diffuse(a ^ load64(p));
      b = diffuse(b ^ load64(p + 8));
      if (rest > 0) c = diffuse(c ^ last);
      break;
    default:
      a = diffuse(a ^ load64(p));
      b = diffuse(b ^ load64(p + 8));
      c = diffuse(c ^ load64(p + 16));
      if (rest > 0) d = diffuse(d ^ last);
      break;
  }
  return diffuse(a ^ b ^ c ^ d ^ uint64_t(bytes.size()));
}

void SeaHasher::push(uint64_t word) {
  state_[next_lane_] = diffuse(state_[next_lane_] ^ word);
  next_lane_ = (next_lane_ + 1) & 3;
}

void SeaHasher::write(std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  total_len_ += n;
  if (pending_len_ > 0) {
    while (n > 0 && pending_len_ < 8) {
      pending_ |= uint64_t(uint8_t(*p)) << (8 * pending_len_);
      ++pending_len_;
      ++p;
      --n;
    }
    if (pending_len_ < 8) return;
    push(pending_);
    pending_ = 0;
    pending_len_ = 0;
  }
  for (; n >= 8; p += 8, n -= 8) push(load64(p));
  pending_ = load_tail(p, n);
  pending_len_ = unsigned(n);
}

Hash SeaHasher::finish() const {
  uint64_t s[4] = {state_[0], state_[1], state_[2], state_[3]};
  if (pending_len_ > 0) s[next_lane_] = diffuse(s[next_lane_] ^ pending_);
  return diffuse(s[0] ^ s[1] ^ s[2] ^ s[3] ^ total_len_);
}

uint64_t fx_hash_bytes(std::string_view bytes) {
  constexpr uint64_t kSeed1 = 0x243f6a8885a308d3ULL;
  constexpr uint64_t kSeed2 = 0x13198a2e03707344ULL;
  // Keeps runs of zero bytes from collapsing the state to zero.
  constexpr uint64_t kZeroGuard = 0xa4093822299f31d0ULL;
  const char* p = bytes.data();
  const size_t len = bytes.size();
  uint64_t s0 = kSeed1, s1 = kSeed2;
  if (len <= 16) {
    if (len >= 8) {
      s0 ^= load64(p);
      s1 ^= load64(p + len - 8);
    } else if (len >= 4) {
      s0 ^= load32(p);
      s1 ^= load32(p + len - 4);
    } else if (len > 0) {
      s0 ^= uint8_t(p[0]);
      s1 ^= (uint64_t(uint8_t(p[len - 1])) << 8) | uint8_t(p[len / 2]);
    }
  } else {
    // 16-byte blocks; the last (possibly overlapping) 16 bytes are folded in after.
    for (size_t off = 0; off < len - 16; off += 16) {
      uint64_t t = multiply_mix(s0 ^ load64(p + off), kZeroGuard ^ load64(p + off + 8));
      s0 = s1;
      s1 = t;
    }
    s0 ^= load64(p + len - 16);
    s1 ^= load64(p + len - 8);
  }
  return multiply_mix(s0, s1) ^ uint64_t(len);
}

}  // namespace sievra
