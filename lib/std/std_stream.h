// std_stream: process start-up to UTF-8, the command line, and the standard streams.
// `std_out`/`std_err` turn LF into CR LF and never fail visibly (a closed pipe drops the
// output); `std_in`/`read_line` read standard input line by line, where byte 26 (Ctrl-Z) ends
// a pipe or file but is plain data from a character device.
// Thread-safety: the standard writers may be called from any thread, but whole lines are
// serialised by the caller; standard input belongs to one thread. `utf8_startup` runs once,
// before any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "std_utf8.h"

// A byte stream. read gives the bytes read (0 at the end, -1 on failure); write gives the
// bytes written (-1 on failure).
class TStream {
public:
  virtual ~TStream() = default;
  virtual int32_t read(void* buffer, int32_t count) = 0;
  virtual int32_t write(const void* buffer, int32_t count) = 0;
};

// A stream over a file descriptor that it borrows (never closes).
class THandleStream : public TStream {
public:
  explicit THandleStream(int handle) : handle_(handle) {}
  int32_t read(void* buffer, int32_t count) override;
  int32_t write(const void* buffer, int32_t count) override;
  int handle() const { return handle_; }

private:
  int handle_;
};

// Standard output or error: LF becomes CR LF, and every byte counts as written, so a failing
// or closed standard stream never raises.
class TStdHandleStream : public THandleStream {
public:
  using THandleStream::THandleStream;
  int32_t write(const void* buffer, int32_t count) override;
};

// A buffered byte and line reader. Not thread-safe.
class TTextInput {
public:
  static constexpr int CTRL_Z = 26;

  // device: the source is a character device (a terminal), where Ctrl-Z is data.
  // With owns_source the reader deletes the source.
  TTextInput(TStream* source, bool owns_source, bool device);
  ~TTextInput();
  TTextInput(const TTextInput&) = delete;
  TTextInput& operator=(const TTextInput&) = delete;

  // Refills the buffer; false at the end of the input.
  bool fill();
  // The next byte (CR LF reads as LF), or -1 at the end of the input.
  int next_byte();
  // The next line without its LF; false only when the input ended before any byte of it.
  bool read_line(std::string& line);

private:
  TStream* source_;
  bool owns_;
  unsigned char buf_[4096];
  int32_t pos_ = 0;
  int32_t len_ = 0;
  bool ended_ = false;
  bool device_;
};

// Switches the process to UTF-8 text and the decimal point, and lets writes to a closed pipe
// fail with an error instead of ending the process.
void utf8_startup();
// utf8_startup, then the arguments as UTF-8 (ill-formed bytes become U+FFFD); element 0 is the
// program.
TStringArray utf8_argv(int argc, char** argv);

// The process-wide standard output and error streams (never destroyed).
TStdHandleStream& std_out();
TStdHandleStream& std_err();
// Hands all of s to the stream.
void write_string(TStream& stream, std::string_view s);

// True when the descriptor is a character device.
bool is_char_device(int handle);
// The standard-input reader, made on first use.
TTextInput& std_in();
// The next line of standard input (see TTextInput::read_line).
bool read_line(std::string& line);
