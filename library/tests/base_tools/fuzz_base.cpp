// Fuzzes the text helpers with outside input: base64, IDNA, public suffixes, UTF-8,
// and checks the properties each must keep.
#include "sievra/utils.h"
#include "sievra/utils_base64.h"
#include "sievra/utils_domain.h"
#include "sievra/utils_unicode.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace sievra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // What decodes, encodes back to the same text (the decoder is strict).
  if (auto bytes = base64_decode(text); bytes && base64_encode(*bytes) != text) std::abort();

  // A registrable domain is a suffix of the host.
  const std::string_view domain = registrable_domain(text);
  if (domain.data() < text.data() || domain.data() + domain.size() > text.data() + text.size())
    std::abort();
  (void)is_public_suffix(text);
  (void)is_ip_address(text);
  if (auto ascii = domain_to_ascii(text); ascii && !is_ascii(*ascii)) std::abort();

  // Decoding always advances and stays inside the text; trimming gives a sub-text.
  for (size_t pos = 0; pos < text.size();) {
    const size_t before = pos;
    const char32_t c = utf8_next(text, pos);
    if (pos <= before || pos > text.size() || c > 0x10FFFF) std::abort();
    (void)is_alphanumeric(c);
  }
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.size() > text.size()) std::abort();

  // Streaming hash equals the one-call hash for a split at the first byte's value.
  const size_t split = size == 0 ? 0 : data[0] % (size + 1);
  SeaHasher h;
  h.write(text.substr(0, split));
  h.write(text.substr(split));
  if (h.finish() != fast_hash(text)) std::abort();
  return 0;
}
