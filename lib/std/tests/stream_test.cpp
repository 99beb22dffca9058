/*
 * Tests line reading, newline-converting output and startup helpers over scripted sources, pipes
 * and a pseudo-terminal. ChunkStream hands TTextInput a fixed sequence of reads, so line breaks
 * and Ctrl-Z bytes can land on read boundaries. all_lines drains a reader and checks that the end
 * stays the end. The device flag given to TTextInput decides whether Ctrl-Z ends input, and a pipe
 * whose read end is closed takes writes without error.
 */
#include "std_stream.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <optional>
#include <vector>

namespace {

// A source that hands out its data in the given pieces, one per read.
class ChunkStream : public TStream {
public:
  explicit ChunkStream(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  // Gives out at most count bytes of the current piece and erases them. A piece longer than count
  // spans several reads, and the reader moves to the next piece only once this one is empty. Past
  // the last piece, or at an empty piece, it returns 0, which reads as the end.
  int32_t read(void* buffer, int32_t count) override {
    if (next_ >= chunks_.size()) return 0;
    std::string& c = chunks_[next_];
    int32_t n = std::min<int32_t>(count, static_cast<int32_t>(c.size()));
    memcpy(buffer, c.data(), n);
    c.erase(0, n);
    if (c.empty()) ++next_;
    return n;
  }
  // The source is read-only, so every write fails with -1.
  int32_t write(const void*, int32_t) override { return -1; }

private:
  std::vector<std::string> chunks_;
  size_t next_ = 0;
};

std::vector<std::string> all_lines(TTextInput& in) {
  std::vector<std::string> lines;
  std::string line;
  while (in.read_line(line)) lines.push_back(line);
  EXPECT_FALSE(in.read_line(line));  // the end stays the end
  EXPECT_EQ(line, "");
  return lines;
}

std::string read_all(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

}  // namespace

TEST(TextInput, Lines) {
  std::string full(4095, 'x');
  struct Case {
    std::vector<std::string> chunks;
    bool device;
    std::vector<std::string> lines;
  } cases[] = {
      {{"x\r\ny"}, false, {"x", "y"}},
      {{"x\r"}, false, {"x\r"}},
      {{"x\r", "\ny"}, false, {"x", "y"}},
      {{full + "\r\nz"}, false, {full, "z"}},  // CR LF across the 4096-byte buffer
      {{full + "\r" + "q\n"}, false, {full + "\rq"}},
      {{"a\nlast"}, false, {"a", "last"}},
      {{"\n", "\n"}, false, {"", ""}},
      {{""}, false, {}},
      {{"x\r\r\n"}, false, {"x\r"}},
      {{"pq\x1arest\n", "more\n"}, false, {"pq"}},
      {{"pq\x1arest\n", "more\n"}, true, {"pq\x1amore"}},  // the rest of that read is dropped
      {{"\x1a"}, false, {}},
  };
  for (const Case& c : cases) {
    TTextInput in(new ChunkStream(c.chunks), true, c.device);
    EXPECT_EQ(all_lines(in), c.lines) << testing::PrintToString(c.chunks).substr(0, 40);
  }
}

TEST(TextInput, CtrlZOnPipeAndTerminal) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_FALSE(is_char_device(p[0]));
  // The pipe is not a character device, so the Ctrl-Z ends input and "after" is never read.
  ASSERT_EQ(write(p[1], "pq\x1a" "after\n", 9), 9);
  close(p[1]);
  {
    THandleStream source(p[0]);
    TTextInput in(&source, false, is_char_device(p[0]));
    EXPECT_EQ(all_lines(in), std::vector<std::string>{"pq"});
  }
  close(p[0]);

  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios raw;
  ASSERT_EQ(tcgetattr(slave, &raw), 0);
  cfmakeraw(&raw);  // bytes as typed, no signals for Ctrl-Z
  raw.c_cc[VMIN] = 0;  // a read with nothing typed for 0.1 s reads as the end
  raw.c_cc[VTIME] = 1;
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
  EXPECT_TRUE(is_char_device(slave));
  ASSERT_EQ(write(master, "pq\x1a", 3), 3);
  {
    THandleStream source(slave);
    TTextInput in(&source, false, is_char_device(slave));
    // On a terminal the same byte stays in the line.
    EXPECT_EQ(all_lines(in), std::vector<std::string>{"pq\x1a"});
  }
  close(slave);
  close(master);
}

TEST(StdHandleStream, NewlinesAndClosedPipe) {
  utf8_startup();  // SIGPIPE off, as in the agent
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  TStdHandleStream out(p[1]);
  write_string(out, "a\nb\r\n");
  write_string(out, "");
  close(p[1]);
  // Each LF is written as CR LF, so an existing CR LF becomes CR CR LF. An empty string writes
  // nothing.
  EXPECT_EQ(read_all(p[0]), "a\r\nb\r\r\n");
  close(p[0]);

  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  TStdHandleStream closed(p[1]);
  EXPECT_EQ(closed.write("gone\n", 5), 5);  // neither an error nor a signal
  // A large write to the closed pipe also returns without stopping the process.
  write_string(closed, std::string(100000, 'z'));
  close(p[1]);
}

TEST(Startup, ArgumentsAreUtf8) {
  char prog[] = "navo", ok[] = "\xC3\xA9t\xC3\xA9", bad[] = "a\xFF" "b";
  char* argv[] = {prog, ok, bad};
  // Well-formed arguments pass unchanged, while the 0xFF byte is replaced by a three-byte
  // sequence. The snprintf check shows the decimal point is still '.'.
  EXPECT_EQ(utf8_argv(3, argv), (TStringArray{"navo", "\xC3\xA9t\xC3\xA9", "a\xEF\xBF\xBD" "b"}));
  char text[16];
  snprintf(text, sizeof text, "%.2f", 2.5);
  EXPECT_STREQ(text, "2.50");
}
