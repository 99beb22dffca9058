// Fuzzes the text-argument rule of the C exports against its plain reading (the text up
// to its NUL, then the UTF-8 check): four texts that start anywhere in one heap block,
// so at every alignment, amid whatever bytes lie before and after them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "sievra/utils_file.h"
#include "text_args.h"

namespace {

std::optional<std::string_view> plain(const char* text) {
  const std::string_view view(text);
  if (sievra::first_invalid_utf8(view)) return std::nullopt;
  return view;
}

// Same presence, and the same bytes at the same place.
bool same(const std::optional<std::string_view>& a, const std::optional<std::string_view>& b) {
  return a.has_value() == b.has_value() && (!a || (a->data() == b->data() && a->size() == b->size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // The first four bytes place the texts; the rest is the block, closed by a NUL.
  const size_t n = size - 4;
  const std::unique_ptr<char[]> block(new char[n + 1]);
  std::memcpy(block.get(), data + 4, n);
  block[n] = '\0';
  const char* texts[4];
  for (size_t k = 0; k < 4; ++k) texts[k] = block.get() + data[k] % (n + 1);

  bool all = true;
  for (const char* text : texts) {
    const auto expected = plain(text);
    if (!same(sievra::text_arg(text), expected)) std::abort();
    all = all && expected;
  }
  if (sievra::text_arg(nullptr)) std::abort();
  const auto args = sievra::check_args(texts[0], texts[1], texts[2], texts[3]);
  if (args.has_value() != all) std::abort();
  if (args && !(same(args->url, plain(texts[0])) && same(args->source_url, plain(texts[1])) &&
                same(args->request_type, plain(texts[2])) && same(args->method, plain(texts[3]))))
    std::abort();
  return 0;
}
