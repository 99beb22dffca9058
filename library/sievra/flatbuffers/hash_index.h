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
#include <functional>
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

// A key table in slot order (`size` slots, key_at(i) the key of slot i); every free slot
// points to the same empty text.
StringVectorOffset serialize_hash_index_keys(flatbuffers::FlatBufferBuilder& fbb, size_t size,
                                             const std::function<std::string_view(size_t)>& key_at);

template <typename V>
class HashIndexBuilder {
 public:
  HashIndexBuilder() : HashIndexBuilder(4) {}
  static HashIndexBuilder new_with_capacity(size_t capacity) { return HashIndexBuilder(capacity); }

  // Set semantics: an existing key stays as it is. Empty keys are ignored.
  void insert(std::string_view key, V value = V()) {
    if (key.empty()) return;
    const size_t slot = find_slot(key);
    if (slots_[slot] != 0) return;
    store(slot, key, std::move(value));
  }

  // Map semantics: the existing value, or default_value stored under the new key. The
  // reference holds until the next insertion.
  V& get_or_insert(std::string_view key, V default_value) {
    if (key.empty()) throw std::invalid_argument("hash index keys are never empty");
    const size_t slot = find_slot(key);
    if (slots_[slot] != 0) return values_[slots_[slot] - 1];
    store(slot, key, std::move(default_value));
    return values_.back();
  }

  size_t capacity() const { return slots_.size(); }
  size_t size() const { return keys_.size(); }
  // By slot; a free slot has the empty key and no value.
  std::string_view key_at(size_t slot) const {
    return slots_[slot] == 0 ? std::string_view() : std::string_view(keys_[slots_[slot] - 1]);
  }
  const V& value_at(size_t slot) const { return values_[slots_[slot] - 1]; }

 private:
  explicit HashIndexBuilder(size_t capacity) {
    size_t c = 4;
    while (c < capacity) c *= 2;
    slots_.resize(c);
  }

  // At most half the slots are in use, so a free slot is always found.
  size_t find_slot(std::string_view key) const {
    return *hash_index::find_slot(slots_.size(), key, [&](size_t i) { return key_at(i); });
  }

  void store(size_t slot, std::string_view key, V value) {
    keys_.emplace_back(key);
    values_.push_back(std::move(value));
    slots_[slot] = uint32_t(keys_.size());
    if (slots_.size() < 2 * keys_.size()) grow();
  }

  // Doubles the table, moving the keys over in the order of their old slots (which
  // decides where colliding keys land).
  void grow() {
    std::vector<uint32_t> old_slots(slots_.size() * 2);
    old_slots.swap(slots_);
    for (uint32_t entry : old_slots) {
      if (entry != 0) slots_[find_slot(keys_[entry - 1])] = entry;
    }
  }

  // Keys and values in insertion order; per slot, 0 when free, else one past the
  // position of its key. The slots stay small however long the keys are, so a table
  // that doubles writes little fresh memory.
  std::vector<uint32_t> slots_;
  std::vector<std::string> keys_;
  std::vector<V> values_;
};

class HashSetBuilder {
 public:
  void insert(std::string_view key) { index_.insert(key); }
  size_t capacity() const { return index_.capacity(); }
  size_t size() const { return index_.size(); }
  std::string_view key_at(size_t slot) const { return index_.key_at(slot); }

  // The key table in slot order, free slots as empty texts.
  StringVectorOffset finish(flatbuffers::FlatBufferBuilder& fbb) const {
    return serialize_hash_index_keys(fbb, index_.capacity(),
                                     [&](size_t i) { return index_.key_at(i); });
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
