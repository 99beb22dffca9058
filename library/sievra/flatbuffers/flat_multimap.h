// Flat multimap: collected at build time, written as two parallel vectors (keys sorted
// ascending, equal keys in insertion order), searched in place by binary search.
//
// FlatMultiMapBuilder owns its pairs and belongs to one thread. FlatMultiMapView reads
// the finished vectors of a buffer it does not own; it allocates nothing and is safe
// to share between threads while the buffer lives.
#pragma once

#include "sievra/flatbuffers/engine_generated.h"
#include "sievra/flatbuffers/flat_serialize.h"
#include "sievra/prefault.h"

#include <algorithm>
#include <cstdint>
#include <cstddef>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace sievra {

// A value whose written form is a FlatBuffers offset: the offset itself ...
template <typename T>
flatbuffers::Offset<T> flat_offset(flatbuffers::Offset<T> offset) {
  return offset;
}

// A 64-bit value kept in two 4-byte halves, so it needs only 4-byte alignment.
class PackedU64 {
 public:
  PackedU64(uint64_t value = 0) : low_(uint32_t(value)), high_(uint32_t(value >> 32)) {}
  operator uint64_t() const { return uint64_t(high_) << 32 | low_; }

 private:
  uint32_t low_, high_;
};

// ... or, for the network rule lists, the rule's table; the content id only serves to
// drop cancelled rules before writing. 12 bytes, so a list's key and entry pairs take 16.
struct NetworkFilterFlatEntry {
  PackedU64 id;
  flatbuffers::Offset<fb::NetworkFilter> offset;
};
static_assert(sizeof(std::pair<uint32_t, NetworkFilterFlatEntry>) == 16);
inline flatbuffers::Offset<fb::NetworkFilter> flat_offset(const NetworkFilterFlatEntry& entry) {
  return entry.offset;
}

template <typename V>
using FlatOffsetOf = decltype(flat_offset(std::declval<const V&>()));

// Words of the form key << 32 | position, sorted by key and then position: a radix sort
// by the key's bits, which for the hash keys of large rule lists is several times faster
// than comparison sorts. Owns its two buffers; one thread.
class PackedOrder {
 public:
  explicit PackedOrder(size_t n);
  // The n words to fill, in any order of positions.
  uint64_t* words() { return words_.get(); }
  // Sorts them; the result lives as long as this object.
  const uint64_t* sort();

 private:
  size_t n_;
  std::unique_ptr<uint64_t[]> words_;
  std::unique_ptr<uint64_t[]> scratch_;  // only for radix sorting
};

template <typename K, typename V>
class FlatMultiMapBuilder {
 public:
  using Offsets = std::pair<flatbuffers::Offset<flatbuffers::Vector<K>>,
                            flatbuffers::Offset<flatbuffers::Vector<FlatOffsetOf<V>>>>;

  FlatMultiMapBuilder() = default;
  static FlatMultiMapBuilder with_capacity(size_t n) {
    FlatMultiMapBuilder b;
    b.pairs_.reserve(n);
    return b;
  }

  void insert(K key, V value) { pairs_.emplace_back(key, std::move(value)); }

  // Keeps the pairs whose value passes, in their order.
  template <typename Pred>
  void retain_by_value(Pred&& keep) {
    std::erase_if(pairs_, [&](const std::pair<K, V>& p) { return !keep(p.second); });
  }

  size_t size() const { return pairs_.size(); }
  bool empty() const { return pairs_.empty(); }

  // Writes the key vector and the value vector; the builder is left empty.
  Offsets finish(flatbuffers::FlatBufferBuilder& fbb) {
    Offsets offsets;
    if (!finish_by_packed_order(fbb, offsets)) {
      std::stable_sort(pairs_.begin(), pairs_.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      offsets.first =
          write_vector<K>(fbb, pairs_.size(), [&](size_t i) { return pairs_[i].first; });
      offsets.second = write_vector<FlatOffsetOf<V>>(
          fbb, pairs_.size(), [&](size_t i) { return flat_offset(pairs_[i].second); });
    }
    pairs_.clear();
    pairs_.shrink_to_fit();
    return offsets;
  }

 private:
  // For keys of up to 32 bits: key and position packed in one word, so sorting those
  // words is a stable sort by key, without moving the pairs. False (nothing written) for
  // other keys.
  bool finish_by_packed_order(flatbuffers::FlatBufferBuilder& fbb, Offsets& offsets) {
    if constexpr (std::is_unsigned_v<K> && sizeof(K) <= 4) {
      const size_t n = pairs_.size();
      if (n > UINT32_MAX) return false;
      PackedOrder order(n);
      uint64_t* words = order.words();
      for (size_t i = 0; i < n; ++i) words[i] = uint64_t(pairs_[i].first) << 32 | uint64_t(i);
      const uint64_t* sorted = order.sort();
      offsets.first = write_vector<K>(fbb, n, [&](size_t i) { return K(sorted[i] >> 32); });
      offsets.second = write_vector<FlatOffsetOf<V>>(fbb, n, [&](size_t i) {
        return flat_offset(pairs_[uint32_t(sorted[i])].second);
      });
      return true;
    } else {
      return false;
    }
  }

  // Reserved at about its final size by its user, then filled.
  std::vector<std::pair<K, V>, PrefaultingAllocator<std::pair<K, V>>> pairs_;
};

// Element type E of the value vector: flatbuffers::Offset<fb::NetworkFilter>,
// flatbuffers::Offset<flatbuffers::String>, ...
template <typename K, typename E>
class FlatMultiMapView {
 public:
  using Keys = flatbuffers::Vector<K>;
  using Values = flatbuffers::Vector<E>;
  using Value = typename Values::return_type;

  // The values stored under one key, in stored order.
  class Range {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = Value;
      using difference_type = std::ptrdiff_t;
      using pointer = void;
      using reference = Value;

      iterator(const Values* values, flatbuffers::uoffset_t i) : values_(values), i_(i) {}
      Value operator*() const { return values_->Get(i_); }
      iterator& operator++() {
        ++i_;
        return *this;
      }
      iterator operator++(int) {
        iterator old = *this;
        ++i_;
        return old;
      }
      bool operator==(const iterator& o) const { return i_ == o.i_; }

     private:
      const Values* values_;
      flatbuffers::uoffset_t i_;
    };

    Range(const Values* values, flatbuffers::uoffset_t begin, flatbuffers::uoffset_t end)
        : values_(values), begin_(begin), end_(end) {}
    iterator begin() const { return {values_, begin_}; }
    iterator end() const { return {values_, end_}; }
    size_t size() const { return end_ - begin_; }
    bool empty() const { return begin_ == end_; }

   private:
    const Values* values_;
    flatbuffers::uoffset_t begin_, end_;
  };

  // Null vectors read as an empty map.
  FlatMultiMapView(const Keys* keys, const Values* values) : keys_(keys), values_(values) {}

  Range get(K key) const {
    if (keys_ == nullptr || values_ == nullptr) return {values_, 0, 0};
    // Values beyond the end of a short value vector are never read.
    const flatbuffers::uoffset_t n = std::min(keys_->size(), values_->size());
    const auto first = keys_->begin();
    const auto last = first + n;
    const auto lo = std::lower_bound(first, last, key);
    auto hi = lo;
    while (hi != last && *hi == key) ++hi;
    return {values_, flatbuffers::uoffset_t(lo - first), flatbuffers::uoffset_t(hi - first)};
  }

 private:
  const Keys* keys_;
  const Values* values_;
};

}  // namespace sievra
