// Hashes of the filter engine.
//
// fast_hash (SeaHash) keys tokens, domains and rule lines; FxHash gives the content
// identity of rules and places keys in the open-addressing hash index. All functions
// are pure, allocate nothing and are safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sievra {

using Hash = uint64_t;

// The initial state of SeaHash's four lanes.
inline constexpr uint64_t kSeaHashSeeds[4] = {0x16f11fe89b0d677cULL, 0xb480a793d8e6c86cULL,
                                              0x6fe2e5aaf078ebc9ULL, 0x14f994a4c5259381ULL};

// SeaHash of a byte string.
Hash fast_hash(std::string_view bytes);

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
