// Writing vectors into the rule store's FlatBuffers builder.
//
// write_vector writes scalars or offsets from any sized range without a temporary
// copy; serialize_vec / serialize_vec_opt write vectors of texts (nothing for an
// absent optional vector). Builders belong to one thread.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <optional>
#include <string_view>
#include <vector>

namespace sievra {

// Writes f(0) .. f(n - 1) as a vector; f gives a scalar or a flatbuffers::Offset.
template <typename T, typename F>
flatbuffers::Offset<flatbuffers::Vector<T>> write_vector(flatbuffers::FlatBufferBuilder& fbb,
                                                         size_t n, F&& f) {
  fbb.StartVector(n, sizeof(T));
  // The builder grows downwards: the last element goes in first.
  for (size_t i = n; i > 0; --i) fbb.PushElement(T(f(i - 1)));
  return flatbuffers::Offset<flatbuffers::Vector<T>>(fbb.EndVector(n));
}

using StringVectorOffset = flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>>;

// A vector of texts, in the range's order.
template <typename Range>
StringVectorOffset serialize_vec(flatbuffers::FlatBufferBuilder& fbb, const Range& texts) {
  std::vector<flatbuffers::Offset<flatbuffers::String>> offsets;
  offsets.reserve(std::size(texts));
  for (const auto& t : texts) {
    const std::string_view text(t);
    offsets.push_back(fbb.CreateString(text.data(), text.size()));
  }
  return fbb.CreateVector(offsets);
}

// Nothing (a null offset, leaving the field absent) when the vector is absent.
template <typename Range>
StringVectorOffset serialize_vec_opt(flatbuffers::FlatBufferBuilder& fbb,
                                     const std::optional<Range>& texts) {
  if (!texts) return 0;
  return serialize_vec(fbb, *texts);
}

}  // namespace sievra
