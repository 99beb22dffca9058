// std_map: the member index of a JSON object. It keeps the member names in insertion
// order, a hash index for lookups once the object holds more than LINEAR_KEYS members,
// and the bytewise key order, computed lazily and cached until the next insertion.
// Not thread-safe: an index belongs to the one object node that holds it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Objects up to this many members are searched linearly; the index starts above it.
inline constexpr int64_t LINEAR_KEYS = 8;

// Bytewise order of keys (unsigned bytes, the shorter first when one is a prefix):
// -1, 0 or 1.
int key_compare(std::string_view a, std::string_view b);
// 64-bit FNV-1a of the key bytes.
uint64_t key_hash(std::string_view key);

class TKeyIndex {
public:
  int64_t count() const { return static_cast<int64_t>(keys_.size()); }
  const std::string& key(int64_t k) const { return keys_[static_cast<size_t>(k)]; }

  // The position of KEY, or -1 when absent.
  int64_t index_of(std::string_view key) const;
  // Appends KEY at position count(). The caller has made sure it is absent.
  void add(std::string key);
  // Capacity for at least CAP keys.
  void reserve(int64_t cap) { keys_.reserve(static_cast<size_t>(cap)); }

  // The position of the K-th key in bytewise key order.
  int64_t sorted_at(int64_t k) const {
    ensure_sorted();
    return sorted_[static_cast<size_t>(k)];
  }
  void ensure_sorted() const;

private:
  void table_add(int64_t k);
  void rebuild_table();

  std::vector<std::string> keys_;
  // Open addressing with linear probing: slot value k + 1 names position k, 0 is empty.
  // Kept at most half full; empty while there are at most LINEAR_KEYS keys.
  std::vector<int64_t> table_;
  // Positions in key order, a cache rebuilt by ensure_sorted after an insertion.
  mutable std::vector<int64_t> sorted_;
  mutable bool sorted_ok_ = false;
};
