// Flat map over 64-bit keys: a hash map at build time, written as a sorted key vector
// and a parallel vector of serialised values, searched in place by binary search.
//
// FlatMapBuilder owns its entries and belongs to one thread. FlatMapView reads the
// vectors of a buffer it does not own, allocates nothing and may be shared between
// threads while the buffer lives.
#pragma once

#include "sievra/flatbuffers/flat_serialize.h"
#include "sievra/prefault.h"

#include <absl/container/flat_hash_map.h>
#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace sievra {

template <typename K, typename V>
class FlatMapBuilder {
 public:
  // The value under key, made from default_value when the key is new.
  V& get_or_insert(K key, V default_value) {
    return entries_.try_emplace(key, std::move(default_value)).first->second;
  }
  void insert(K key, V value) { entries_.insert_or_assign(key, std::move(value)); }

  size_t size() const { return entries_.size(); }

  // Writes the keys in ascending order, then serialize(fbb, value) of each value in
  // key order as the value vector; the builder is left empty. serialize returns a
  // flatbuffers::Offset of the value's table.
  template <typename Serialize>
  auto finish(flatbuffers::FlatBufferBuilder& fbb, Serialize&& serialize) {
    std::vector<std::pair<K, V>> sorted(std::make_move_iterator(entries_.begin()),
                                        std::make_move_iterator(entries_.end()));
    entries_.clear();
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    using ValueOffset = decltype(serialize(fbb, sorted.front().second));
    std::vector<ValueOffset> values;
    values.reserve(sorted.size());
    for (auto& entry : sorted) values.push_back(serialize(fbb, entry.second));
    auto keys = write_vector<K>(fbb, sorted.size(), [&](size_t i) { return sorted[i].first; });
    auto value_vector = fbb.CreateVector(values);
    return std::make_pair(keys, value_vector);
  }

 private:
  // Megabytes for large lists: prefaulted, in huge pages when large (prefault.h).
  absl::flat_hash_map<K, V, absl::Hash<K>, std::equal_to<K>, PrefaultingAllocator<std::pair<const K, V>>>
      entries_;
};

// Element type E of the value vector, e.g. flatbuffers::Offset<fb::HostnameSpecificRules>.
template <typename K, typename E>
class FlatMapView {
 public:
  using Keys = flatbuffers::Vector<K>;
  using Values = flatbuffers::Vector<E>;
  using Value = typename Values::return_type;

  // Null vectors read as an empty map.
  FlatMapView(const Keys* keys, const Values* values) : keys_(keys), values_(values) {}

  // The value stored under key. A value vector shorter than the key vector is a broken
  // buffer: std::out_of_range.
  std::optional<Value> get(K key) const {
    if (keys_ == nullptr) return std::nullopt;
    const auto first = keys_->begin();
    const auto it = std::lower_bound(first, keys_->end(), key);
    if (it == keys_->end() || *it != key) return std::nullopt;
    const auto idx = flatbuffers::uoffset_t(it - first);
    if (values_ == nullptr || idx >= values_->size())
      throw std::out_of_range("assertion failed: idx < self.len()");
    return values_->Get(idx);
  }

 private:
  const Keys* keys_;
  const Values* values_;
};

}  // namespace sievra
