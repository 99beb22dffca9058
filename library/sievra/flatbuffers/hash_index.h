// Open-addressing hash index of texts, written slot by slot into the rule store.
//
// The capacity is a power of two (at least 4); an empty text marks a free slot, so keys
// are never empty; the table doubles whenever it would be more than half full. Slot
// positions come from an FxHash of the key and triangular probing (steps 1, 2, 3, ...),
// and the written vectors keep that layout, so hash_index_find can probe them in place.
// Builders own their keys and values and belong to one thread; hash_index_find
// allocates nothing.
#pragma once

#include "sievra/flatbuffers/engine_generated.h"
#include "sievra/flatbuffers/flat_serialize.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sievra {

namespace hash_index {

// FxHash of the key as a hashed text (its bytes, then the word 0xff).
uint64_t get_hash(std::string_view key);

// Probes a table of `size` slots (a power of two) for key; key_at(i) gives the key of
// slot i as a string_view. Gives the slot holding key, or else the first free slot on
// its path (the insertion point); nothing when a full table lacks the key.
template <typename KeyAt>
std::optional<size_t> find_slot(size_t size, std::string_view key, KeyAt&& key_at) {
  const size_t mask = size - 1;
  size_t slot = get_hash(key) & mask;
  // Triangular steps visit every slot of a power-of-two table within `size` probes.
  for (size_t step = 1; step <= size; ++step) {
    const std::string_view k = key_at(slot);
    if (k.empty() || k == key) return slot;
    slot = (slot + step) & mask;
  }
  return std::nullopt;
}

}  // namespace hash_index

// A key table in slot order; every free slot points to the same empty text.
StringVectorOffset serialize_hash_index_keys(flatbuffers::FlatBufferBuilder& fbb,
                                             const std::vector<std::string>& keys);

template <typename V>
class HashIndexBuilder {
 public:
  HashIndexBuilder() : HashIndexBuilder(4) {}
  static HashIndexBuilder new_with_capacity(size_t capacity) { return HashIndexBuilder(capacity); }

  // Set semantics: an existing key stays as it is. Empty keys are ignored.
  void insert(std::string_view key, V value = V()) {
    if (key.empty()) return;
    const size_t slot = find_slot(key);
    if (!keys_[slot].empty()) return;
    store(slot, key, std::move(value));
  }

  // Map semantics: the existing value, or default_value stored under the new key.
  V& get_or_insert(std::string_view key, V default_value) {
    if (key.empty()) throw std::invalid_argument("hash index keys are never empty");
    const size_t slot = find_slot(key);
    if (!keys_[slot].empty()) return values_[slot];
    if (!store(slot, key, std::move(default_value))) return values_[slot];
    return values_[find_slot(key)];
  }

  size_t capacity() const { return keys_.size(); }
  size_t size() const { return count_; }
  // Slot order; free slots hold empty keys and default values.
  const std::vector<std::string>& keys() const { return keys_; }
  std::vector<V>& values() { return values_; }

 private:
  explicit HashIndexBuilder(size_t capacity) {
    size_t c = 4;
    while (c < capacity) c *= 2;
    keys_.resize(c);
    values_.resize(c);
  }

  // At most half the slots are in use, so a free slot is always found.
  size_t find_slot(std::string_view key) const {
    return *hash_index::find_slot(keys_.size(), key,
                                  [&](size_t i) { return std::string_view(keys_[i]); });
  }

  // Stores into a free slot; true when the table then grew (slots moved).
  bool store(size_t slot, std::string_view key, V value) {
    keys_[slot] = key;
    values_[slot] = std::move(value);
    ++count_;
    return maybe_increase_capacity();
  }

  bool maybe_increase_capacity() {
    if (keys_.size() >= 2 * count_) return false;
    std::vector<std::string> old_keys(keys_.size() * 2);
    std::vector<V> old_values(keys_.size() * 2);
    old_keys.swap(keys_);
    old_values.swap(values_);
    for (size_t i = 0; i < old_keys.size(); ++i) {
      if (old_keys[i].empty()) continue;
      const size_t slot = find_slot(old_keys[i]);
      keys_[slot] = std::move(old_keys[i]);
      values_[slot] = std::move(old_values[i]);
    }
    return true;
  }

  std::vector<std::string> keys_;
  std::vector<V> values_;
  size_t count_ = 0;
};

class HashSetBuilder {
 public:
  void insert(std::string_view key) { index_.insert(key); }
  size_t capacity() const { return index_.capacity(); }
  size_t size() const { return index_.size(); }
  const std::vector<std::string>& keys() const { return index_.keys(); }

  // The key table in slot order, free slots as empty texts.
  StringVectorOffset finish(flatbuffers::FlatBufferBuilder& fbb) const {
    return serialize_hash_index_keys(fbb, index_.keys());
  }

 private:
  struct NoValue {};
  HashIndexBuilder<NoValue> index_;
};

class HashMapBuilder {
 public:
  using StringVector = std::vector<std::string>;
  using Offsets =
      std::pair<StringVectorOffset,
                flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::StringVector>>>>;

  StringVector& get_or_insert(std::string_view key, StringVector default_value) {
    return index_.get_or_insert(key, std::move(default_value));
  }
  size_t capacity() const { return index_.capacity(); }
  size_t size() const { return index_.size(); }

  // The key table and one fb::StringVector per slot (empty for free slots).
  Offsets finish(flatbuffers::FlatBufferBuilder& fbb);

 private:
  HashIndexBuilder<StringVector> index_;
};

// The slot of key in a written key table, or nothing. A table whose size is not a
// power of two holds nothing.
std::optional<size_t> hash_index_find(
    const flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>* keys,
    std::string_view key);

}  // namespace sievra
