// Hashes of the filter engine.
//
// fast_hash (SeaHash) keys tokens, domains and rule lines; FxHash gives the content
// identity of rules and places keys in the open-addressing hash index. All functions
// are pure, allocate nothing and are safe to call from any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace sievra {

using Hash = uint64_t;

// The initial state of SeaHash's four lanes.
inline constexpr uint64_t kSeaHashSeeds[4] = {0x16f11fe89b0d677cULL, 0xb480a793d8e6c86cULL,
                                              0x6fe2e5aaf078ebc9ULL, 0x14f994a4c5259381ULL};

// The pieces of SeaHash; fast_hash is inline because URL tokens are hashed by the dozen
// per request and most are a word or two long.
namespace hash_detail {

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

constexpr uint64_t diffuse(uint64_t x) {
  x *= 0x6eed0e9da4d94a4fULL;
  x ^= (x >> 32) >> (x >> 60);
  x *= 0x6eed0e9da4d94a4fULL;
  return x;
}

// The last 0 to 31 bytes of a text of `total` bytes into lanes that have taken its
// 32-byte blocks, and the final mix. Spelled out lane by lane (no lane pointer, so the
// lanes stay in registers): most keys are short, and this is most of their cost.
[[gnu::always_inline]] inline uint64_t finish_sea_hash(uint64_t a, uint64_t b, uint64_t c, uint64_t d, const char* p,
                                size_t n, size_t total) {
  // Word by word into the lanes in order; a final short word is zero-padded.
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
  return diffuse(a ^ b ^ c ^ d ^ uint64_t(total));
}

// Per length 0 to 16, what sea_hash_short takes of the length: the bytes of the first
// word that are the text's, those of the second word, and the words the final mix adds
// (the length, two seeds and, for a text without a second word, what turns the second
// lane's hash of no bytes back into its seed).
struct ShortHashTable {
  uint64_t low[17];
  uint64_t high[17];
  uint64_t fold[17];
};
constexpr ShortHashTable make_short_hash_table() {
  ShortHashTable t{};
  for (size_t len = 0; len <= 16; ++len) {
    t.low[len] = len >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * len)) - 1;
    t.high[len] = len >= 16 ? ~uint64_t(0) : len <= 8 ? 0 : (uint64_t(1) << (8 * (len - 8))) - 1;
    t.fold[len] = kSeaHashSeeds[2] ^ kSeaHashSeeds[3] ^ uint64_t(len) ^
                  (len > 8 ? 0 : diffuse(kSeaHashSeeds[1]) ^ kSeaHashSeeds[1]);
  }
  return t;
}
inline constexpr ShortHashTable kShortHashTable = make_short_hash_table();

// fast_hash of the 1 to 16 bytes at `p`, reading 16 bytes: for a text with room after
// it. Without a branch on the length, which for the tokens of a URL is unpredictable:
// what depends on it comes from a table.
inline uint64_t sea_hash_short(const char* p, size_t len) {
  const uint64_t a = diffuse(kSeaHashSeeds[0] ^ (load64(p) & kShortHashTable.low[len]));
  const uint64_t b = diffuse(kSeaHashSeeds[1] ^ (load64(p + 8) & kShortHashTable.high[len]));
  return diffuse(a ^ b ^ kShortHashTable.fold[len]);
}

// fast_hash of a text of 32 bytes or more.
uint64_t sea_hash_long(std::string_view bytes);

}  // namespace hash_detail

// SeaHash of a byte string. Short texts are hashed inline.
[[gnu::always_inline]] inline Hash fast_hash(std::string_view bytes) {
  using namespace hash_detail;
  if (bytes.size() >= 32) [[unlikely]]
    return sea_hash_long(bytes);
  return finish_sea_hash(kSeaHashSeeds[0], kSeaHashSeeds[1], kSeaHashSeeds[2], kSeaHashSeeds[3],
                         bytes.data(), bytes.size(), bytes.size());
}

// SeaHash fed in pieces: any split of a text gives the same result as fast_hash of the
// whole text.
class SeaHasher {
 public:
  void write(std::string_view bytes);
  Hash finish() const;

 private:
  void push(uint64_t word);

  uint64_t state_[4] = {kSeaHashSeeds[0], kSeaHashSeeds[1], kSeaHashSeeds[2],
                        kSeaHashSeeds[3]};
  uint64_t pending_ = 0;        // bytes not yet forming a full word, little-endian
  unsigned pending_len_ = 0;    // 0..7
  unsigned next_lane_ = 0;      // lane the next word goes into
  uint64_t total_len_ = 0;
};

// FxHash's byte hash: folds a byte string into one 64-bit word.
uint64_t fx_hash_bytes(std::string_view bytes);

// The FxHash state: words are mixed in one after another.
class FxHasher {
 public:
  static constexpr uint64_t kMultiplier = 0xf1357aea2e62a9c5ULL;

  void add_word(uint64_t word) { hash_ = (hash_ + word) * kMultiplier; }
  // The bytes folded by fx_hash_bytes, as one word.
  void write_bytes(std::string_view bytes) { add_word(fx_hash_bytes(bytes)); }
  // A text as a hashed value: its bytes, then the terminator word 0xff.
  void write_str(std::string_view text) {
    write_bytes(text);
    add_word(0xff);
  }
  uint64_t finish() const { return (hash_ << 26) | (hash_ >> 38); }

 private:
  uint64_t hash_ = 0;
};

}  // namespace sievra
