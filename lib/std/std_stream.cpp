/*
 * Wraps file descriptors as byte streams and builds the process-wide standard streams on them.
 * TStdHandleStream converts LF to CR LF, loops until every converted byte is written or the
 * descriptor fails, and always reports the caller's count. TTextInput pulls 4096-byte blocks
 * through fill, folds CR LF in next_byte and assembles lines in read_line. std_in builds one such
 * reader over descriptor 0 on its first call, and utf8_argv runs utf8_startup before converting
 * the arguments.
 */
#include "std_stream.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

// EINTR means a signal arrived before any byte moved, so the call is repeated; any other error
// gives -1.
int32_t THandleStream::read(void* buffer, int32_t count) {
  for (;;) {
    ssize_t n = ::read(handle_, buffer, static_cast<size_t>(count));
    if (n >= 0) return static_cast<int32_t>(n);
    if (errno != EINTR) return -1;
  }
}

int32_t THandleStream::write(const void* buffer, int32_t count) {
  for (;;) {
    ssize_t n = ::write(handle_, buffer, static_cast<size_t>(count));
    if (n >= 0) return static_cast<int32_t>(n);
    if (errno != EINTR) return -1;
  }
}

// Reports count even when the tail is dropped: "a\nb" with count 3 is written as the 4 bytes
// "a\r\nb", and 3 is returned.
int32_t TStdHandleStream::write(const void* buffer, int32_t count) {
  if (count <= 0) return count;
  std::string text =
      text_mode_newlines(std::string_view(static_cast<const char*>(buffer), count));
  size_t done = 0;
  while (done < text.size()) {
    int32_t n = THandleStream::write(text.data() + done,
                                     static_cast<int32_t>(std::min<size_t>(text.size() - done,
                                                                           INT32_MAX)));
    if (n <= 0) break;  // a closed pipe or a full disk: the output is dropped
    done += static_cast<size_t>(n);
  }
  return count;
}

TTextInput::TTextInput(TStream* source, bool owns_source, bool device)
    : source_(source), owns_(owns_source), device_(device) {}

TTextInput::~TTextInput() {
  if (owns_) delete source_;
}

// ended_ latches, so once the source gives 0 or -1 it is never read again; pos_ and len_ are
// zeroed first, so a failed fill leaves an empty buffer.
bool TTextInput::fill() {
  pos_ = len_ = 0;
  if (ended_) return false;
  int32_t n = source_->read(buf_, sizeof buf_);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  len_ = n;
  return true;
}

int TTextInput::next_byte() {
  if (pos_ >= len_ && !fill()) return -1;
  int b = buf_[pos_++];
  if (b == CTRL_Z) {
    pos_ = len_;  // the rest of this buffer is dropped
    if (device_) return b;
    ended_ = true;
    return -1;
  }
  if (b == '\r') {
    // The LF of a CR LF may lie in the next block, so the buffer is refilled to look at it; a CR
    // at the very end of the input comes back as CR.
    if (pos_ >= len_ && !fill()) return '\r';
    if (buf_[pos_] == '\n') {
      ++pos_;
      return '\n';
    }
  }
  return b;
}

bool TTextInput::read_line(std::string& line) {
  line.clear();
  if (ended_ && pos_ >= len_) return false;
  line.reserve(64);
  bool any = false;
  for (;;) {
    int b = next_byte();
    // Input that ends after "ab" with no LF still yields true with "ab"; the next call returns
    // false.
    if (b < 0) return any;
    any = true;
    if (b == '\n') return true;
    line.push_back(static_cast<char>(b));
  }
}

void utf8_startup() {
  // Text conversions in UTF-8, numbers with the decimal point, whatever the user's settings.
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "C.utf8");
  std::setlocale(LC_NUMERIC, "C");
  // A reader that went away shows as EPIPE to the writers, which drop the output.
  std::signal(SIGPIPE, SIG_IGN);
}

TStringArray utf8_argv(int argc, char** argv) {
  utf8_startup();
  TStringArray args;
  for (int i = 0; i < argc; ++i) args.push_back(utf16_to_utf8(utf8_to_utf16(argv[i])));
  return args;
}

TStdHandleStream& std_out() {
  // It is never deleted, so the stream stays usable during static destruction.
  static TStdHandleStream* out = new TStdHandleStream(STDOUT_FILENO);
  return *out;
}

TStdHandleStream& std_err() {
  static TStdHandleStream* err = new TStdHandleStream(STDERR_FILENO);
  return *err;
}

void write_string(TStream& stream, std::string_view s) {
  // One request per piece the stream's 32-bit count can carry.
  while (!s.empty()) {
    size_t n = std::min<size_t>(s.size(), INT32_MAX / 2);
    stream.write(s.data(), static_cast<int32_t>(n));
    s.remove_prefix(n);
  }
}

bool is_char_device(int handle) {
  struct stat st;
  return fstat(handle, &st) == 0 && S_ISCHR(st.st_mode);
}

TTextInput& std_in() {
  static TTextInput* in =
      new TTextInput(new THandleStream(STDIN_FILENO), true, is_char_device(STDIN_FILENO));
  return *in;
}

bool read_line(std::string& line) { return std_in().read_line(line); }
