// Flat set of texts: a hash set at build time, written as a vector of the texts sorted
// ascending by bytes. Owns its texts; one thread at a time.
#pragma once

#include "sievra/flatbuffers/flat_serialize.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace sievra {

class FlatSetBuilder {
 public:
  void insert(std::string_view text) { texts_.emplace(text); }
  size_t size() const { return texts_.size(); }

  // Writes the sorted vector; the builder is left empty.
  StringVectorOffset finish(flatbuffers::FlatBufferBuilder& fbb) {
    std::vector<std::string> sorted;
    sorted.reserve(texts_.size());
    while (!texts_.empty()) sorted.push_back(std::move(texts_.extract(texts_.begin()).value()));
    // std::string compares as unsigned bytes (char_traits<char>::compare).
    std::sort(sorted.begin(), sorted.end());
    return serialize_vec(fbb, sorted);
  }

 private:
  absl::flat_hash_set<std::string> texts_;
};

}  // namespace sievra
