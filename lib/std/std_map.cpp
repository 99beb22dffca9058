/*
 * Maps keys to their insertion positions in TKeyIndex, where keys compare bytewise and hash by an
 * xor-then-multiply over each byte. Small key sets are searched linearly. Past LINEAR_KEYS, an
 * open-addressing table with linear probing holds each position plus one, so zero marks an empty
 * slot. A bytewise-sorted order of positions is built lazily, and each add drops it.
 */
#include "std_map.h"

#include <algorithm>

#include "std_utf8.h"

// Keys order like paths and every other byte string of the agent.
int key_compare(std::string_view a, std::string_view b) { return compare_bytes(a, b); }

uint64_t key_hash(std::string_view key) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

int64_t TKeyIndex::index_of(std::string_view key) const {
  if (table_.empty()) {
    for (size_t k = 0; k < keys_.size(); ++k)
      if (keys_[k] == key) return static_cast<int64_t>(k);
    return -1;
  }
  size_t mask = table_.size() - 1;
  for (size_t slot = key_hash(key) & mask;; slot = (slot + 1) & mask) {
    int64_t v = table_[slot];
    // The table holds at least twice as many slots as keys, so a probe always meets an empty slot
    // and ends.
    if (v == 0) return -1;
    if (keys_[static_cast<size_t>(v - 1)] == key) return v - 1;
  }
}

void TKeyIndex::add(std::string key) {
  keys_.push_back(std::move(key));
  sorted_ok_ = false;
  int64_t n = count();
  if (n <= LINEAR_KEYS) return;
  if (!table_.empty() && static_cast<int64_t>(table_.size()) >= 2 * n)
    table_add(n - 1);
  else
    rebuild_table();
}

void TKeyIndex::table_add(int64_t k) {
  size_t mask = table_.size() - 1;
  size_t slot = key_hash(keys_[static_cast<size_t>(k)]) & mask;
  while (table_[slot] != 0) slot = (slot + 1) & mask;
  table_[slot] = k + 1;
}

void TKeyIndex::rebuild_table() {
  table_.clear();
  int64_t n = count();
  if (n <= LINEAR_KEYS) return;
  size_t cap = 16;
  while (cap < static_cast<size_t>(2 * n)) cap *= 2;
  table_.assign(cap, 0);
  for (int64_t k = 0; k < n; ++k) table_add(k);
}

void TKeyIndex::ensure_sorted() const {
  if (sorted_ok_) return;
  sorted_.resize(keys_.size());
  for (size_t k = 0; k < sorted_.size(); ++k) sorted_[k] = static_cast<int64_t>(k);
  // Keys are unique, so any correct sort gives the one bytewise order.
  std::sort(sorted_.begin(), sorted_.end(), [this](int64_t a, int64_t b) {
    return key_compare(keys_[static_cast<size_t>(a)], keys_[static_cast<size_t>(b)]) < 0;
  });
  sorted_ok_ = true;
}
