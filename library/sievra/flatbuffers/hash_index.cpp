#include "sievra/flatbuffers/hash_index.h"

#include "sievra/utils.h"

namespace sievra {

uint64_t hash_index::get_hash(std::string_view key) {
  FxHasher h;
  h.write_str(key);
  return h.finish();
}

HashMapBuilder::Offsets HashMapBuilder::finish(flatbuffers::FlatBufferBuilder& fbb) {
  auto keys = serialize_vec(fbb, index_.keys());
  std::vector<flatbuffers::Offset<fb::StringVector>> lists;
  lists.reserve(index_.capacity());
  for (const StringVector& list : index_.values())
    lists.push_back(fb::CreateStringVector(fbb, serialize_vec(fbb, list)));
  return {keys, fbb.CreateVector(lists)};
}

std::optional<size_t> hash_index_find(
    const flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>* keys,
    std::string_view key) {
  if (keys == nullptr || key.empty()) return std::nullopt;
  const size_t size = keys->size();
  if (size == 0 || (size & (size - 1)) != 0) return std::nullopt;
  const auto key_at = [&](size_t i) { return keys->Get(flatbuffers::uoffset_t(i))->string_view(); };
  const auto slot = hash_index::find_slot(size, key, key_at);
  if (!slot || key_at(*slot).empty()) return std::nullopt;
  return slot;
}

}  // namespace sievra
