#include "sievra/flatbuffers/flat_multimap.h"

#include <array>

namespace sievra {
namespace {

// Below this, the radix sort's counting costs more than it saves.
constexpr size_t kRadixMinWords = 2048;

// Three passes of 11 bits cover the 32 key bits of a word.
constexpr unsigned kDigitBits = 11;
constexpr unsigned kPasses = 3;
constexpr size_t kBuckets = size_t(1) << kDigitBits;

size_t digit(uint64_t word, unsigned pass) {
  return size_t(word >> (32 + pass * kDigitBits)) & (kBuckets - 1);
}

}  // namespace

PackedOrder::PackedOrder(size_t n) : n_(n), words_(new uint64_t[n]) {
  prefault_for_write(words_.get(), n * sizeof(uint64_t));
  if (n >= kRadixMinWords) {
    scratch_.reset(new uint64_t[n]);
    prefault_for_write(scratch_.get(), n * sizeof(uint64_t));
  }
}

const uint64_t* PackedOrder::sort() {
  if (!scratch_) {
    std::sort(words_.get(), words_.get() + n_);
    return words_.get();
  }
  std::array<std::array<uint32_t, kBuckets>, kPasses> counts{};
  for (size_t i = 0; i < n_; ++i)
    for (unsigned pass = 0; pass < kPasses; ++pass) ++counts[pass][digit(words_[i], pass)];

  // Least significant digit first; each pass keeps the order of equal digits, so equal
  // keys stay in position order.
  uint64_t* from = words_.get();
  uint64_t* to = scratch_.get();
  for (unsigned pass = 0; pass < kPasses; ++pass) {
    auto& count = counts[pass];
    if (count[digit(from[0], pass)] == n_) continue;  // one digit for all: nothing moves
    uint32_t at = 0;
    for (uint32_t& c : count) {
      const uint32_t here = c;
      c = at;
      at += here;
    }
    for (size_t i = 0; i < n_; ++i) to[count[digit(from[i], pass)]++] = from[i];
    std::swap(from, to);
  }
  return from;
}

}  // namespace sievra
