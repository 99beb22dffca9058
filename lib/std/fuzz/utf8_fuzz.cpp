// UTF-8 decoding, conversion to UTF-16 and back, the printable form of text, command-line
// splitting and the line reader on arbitrary bytes.
#include "std_stream.h"
#include "std_utf8.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

class BytesStream : public TStream {
public:
  BytesStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int32_t read(void* buffer, int32_t count) override {
    // Short reads of varying length, so CR LF also falls across buffer ends.
    size_t n = std::min<size_t>({size_ - pos_, static_cast<size_t>(count), 1 + pos_ % 7000});
    std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    return static_cast<int32_t>(n);
  }
  int32_t write(const void*, int32_t) override { return -1; }

private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

bool well_formed(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    if (!utf8_next(s, i, cp)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  bool valid = true;
  for (size_t i = 0; i < s.size();) {
    size_t before = i;
    uint32_t cp;
    valid &= utf8_next(s, i, cp);
    if (i <= before || i > s.size() || cp > 0x10FFFF) std::abort();
  }
  std::string again = utf16_to_utf8(utf8_to_utf16(s));
  if (!well_formed(again) || (valid && again != s)) std::abort();

  // Printable text is well-formed, holds no control character but TAB, and is the input
  // itself when there was nothing to escape or replace.
  std::string printable = utf8_printable(s);
  if (!well_formed(printable)) std::abort();
  bool plain = valid;
  for (size_t i = 0; i < printable.size();) {
    uint32_t cp;
    utf8_next(printable, i, cp);
    if ((cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp <= 0x9F)) std::abort();
  }
  for (size_t i = 0; plain && i < s.size();) {
    uint32_t cp;
    utf8_next(s, i, cp);
    plain = !((cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp <= 0x9F));
  }
  if (plain != (printable == s) && plain) std::abort();

  std::u16string w(size / 2, u'\0');
  std::memcpy(w.data(), data, w.size() * 2);
  for (const std::string& arg : parse_command_line(w))
    if (!well_formed(arg)) std::abort();

  TTextInput in(new BytesStream(data, size), true, size % 2 == 0);
  std::string line;
  size_t total = 0;
  while (in.read_line(line)) total += line.size() + 1;
  if (total > size + 1) std::abort();
  return 0;
}
