/*
 * Holds the out-of-line hash code: SeaHash's 32-byte block loop for long texts, the streaming
 * SeaHasher, and FxHash's byte fold. sea_hash_long and SeaHasher both feed little-endian words
 * into four lanes in turn and end with the same mix over the lanes and the total length. SeaHasher
 * keeps a partial word in pending_ between write calls, so words land in the same lanes whatever
 * the split.
 */
#include "sievra/utils.h"

namespace sievra {
using namespace hash_detail;
namespace {

// Up to 7 bytes as a little-endian word, zero-padded.
inline uint64_t load_tail(const char* p, size_t n) {
  uint64_t v = 0;
  // Returns 0 for n == 0; byte i goes to bits 8i..8i+7.
  for (size_t i = 0; i < n; ++i) v |= uint64_t(uint8_t(p[i])) << (8 * i);
  return v;
}

inline uint64_t multiply_mix(uint64_t x, uint64_t y) {
  // The full 128-bit product, folded by XOR of its high and low halves.
  unsigned __int128 full = (unsigned __int128)x * y;
  return uint64_t(full) ^ uint64_t(full >> 64);
}

}  // namespace

uint64_t hash_detail::sea_hash_long(std::string_view bytes) {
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
  // Fewer than 32 bytes remain here; the full size, not n, enters the final mix.
  return finish_sea_hash(a, b, c, d, p, n, bytes.size());
}

void SeaHasher::push(uint64_t word) {
  state_[next_lane_] = diffuse(state_[next_lane_] ^ word);
  // Cycles lanes 0, 1, 2, 3, 0.
  next_lane_ = (next_lane_ + 1) & 3;
}

void SeaHasher::write(std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  total_len_ += n;
  // A word begun by an earlier write is completed first. With 5 bytes pending, a 2-byte write
  // leaves 7 pending and returns; a following 4-byte write completes and pushes the word, and its
  // last 3 bytes become the new pending word.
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
  // The 0 to 7 leftover bytes wait for the next write or for finish.
  pending_ = load_tail(p, n);
  pending_len_ = unsigned(n);
}

Hash SeaHasher::finish() const {
  uint64_t s[4] = {state_[0], state_[1], state_[2], state_[3]};
  // Works on a copy, so finish leaves the hasher unchanged and more writes may follow.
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
  // Two loads that may overlap: for 12 bytes s0 takes bytes 0..7 and s1 bytes 4..11; for 3 bytes
  // s1 takes the last and middle bytes.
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
      // For 40 bytes, blocks at 0 and 16 run here, and bytes 24..39 are folded in below.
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
