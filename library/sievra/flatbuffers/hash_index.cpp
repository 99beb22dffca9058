/*
 * Writes the builders' open-addressing tables into a FlatBuffers buffer and finds keys in a
 * written table. serialize_hash_index_keys writes one string per slot in slot order, and
 * HashMapBuilder::finish adds one StringVector per slot alongside. hash_index_find then probes the
 * written key vector with the same hash and probing as the builder, so it relies on that slot
 * layout being kept.
 */
#include "sievra/flatbuffers/hash_index.h"

#include "sievra/utils.h"

namespace sievra {

// Builders and hash_index_find both hash through here, so a written table can only be searched
// while this hash stays the same.
uint64_t hash_index::get_hash(std::string_view key) {
  FxHasher h;
  h.write_str(key);
  return h.finish();
}

StringVectorOffset serialize_hash_index_keys(
    flatbuffers::FlatBufferBuilder& fbb, size_t size,
    const std::function<std::string_view(size_t)>& key_at) {
  // Free slots, often most of a table, share one empty text.
  flatbuffers::Offset<flatbuffers::String> free_slot = 0;
  std::vector<flatbuffers::Offset<flatbuffers::String>> offsets;
  offsets.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    const std::string_view key = key_at(i);
    if (key.empty()) {
      // The shared empty text is made only when the first free slot is met, so a table without
      // free slots writes none.
      if (free_slot.IsNull()) free_slot = fbb.CreateString("");
      offsets.push_back(free_slot);
    } else {
      offsets.push_back(fbb.CreateString(key.data(), key.size()));
    }
  }
  return fbb.CreateVector(offsets);
}

HashMapBuilder::Offsets HashMapBuilder::finish(flatbuffers::FlatBufferBuilder& fbb) {
  auto keys = serialize_hash_index_keys(fbb, index_.capacity(),
                                        [&](size_t i) { return index_.key_at(i); });
  // Free slots likewise share one empty StringVector, made only when the first free slot is met.
  flatbuffers::Offset<fb::StringVector> free_slot = 0;
  std::vector<flatbuffers::Offset<fb::StringVector>> lists;
  lists.reserve(index_.capacity());
  for (size_t i = 0; i < index_.capacity(); ++i) {
    if (index_.key_at(i).empty()) {
      if (free_slot.IsNull()) free_slot = fb::CreateStringVector(fbb, serialize_vec(fbb, StringVector()));
      lists.push_back(free_slot);
    } else {
      lists.push_back(fb::CreateStringVector(fbb, serialize_vec(fbb, index_.value_at(i))));
    }
  }
  return {keys, fbb.CreateVector(lists)};
}

std::optional<size_t> hash_index_find(
    const flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>* keys,
    std::string_view key) {
  if (keys == nullptr || key.empty()) return std::nullopt;
  const size_t size = keys->size();
  // The probe masks with size - 1, which needs a power of two: a size of 6 gives 6 & 5 = 4, so
  // that table is rejected.
  if (size == 0 || (size & (size - 1)) != 0) return std::nullopt;
  const auto key_at = [&](size_t i) { return keys->Get(flatbuffers::uoffset_t(i))->string_view(); };
  const auto slot = hash_index::find_slot(size, key, key_at);
  // find_slot also returns the first free slot on the key's path as an insertion point, and here
  // that means the key is absent.
  if (!slot || key_at(*slot).empty()) return std::nullopt;
  return slot;
}

}  // namespace sievra
