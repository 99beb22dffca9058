// Event lines written at once by several threads (watch's release loop and its live worker
// and listener): every line comes out whole on standard output, even when it is far longer
// than what a pipe writes in one piece.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nvo_output.h"

namespace {

TEST(EmitLine, LinesOfThreadsWritingAtOnceStayWhole) {
  constexpr int THREADS = 3, LINES = 60;
  constexpr size_t SIZE = 100000;  // far beyond the pipe's atomic write size
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  fflush(stdout);
  const int saved = dup(1);
  ASSERT_GE(saved, 0);
  dup2(p[1], 1);
  {
    std::latch go(THREADS);
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t)
      writers.emplace_back([&, t] {
        go.arrive_and_wait();
        for (int k = 0; k < LINES; ++k) {
          TJson ev = TJson::ordered_object();
          ev.set_item("space", std::string(SIZE, static_cast<char>('a' + t)));
          ev.set_item("event", "incoming");
          ev.set_item("rev", int64_t{t * 1000 + k});
          EmitLine(ev);
        }
      });
    for (std::thread& w : writers) w.join();
  }
  dup2(saved, 1);
  close(saved);
  close(p[1]);
  reader.join();
  close(p[0]);

  std::set<int64_t> seen;
  size_t start = 0, lines = 0;
  while (start < got.size()) {
    const size_t nl = got.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << "the output ends inside a line";
    const std::string line = got.substr(start, nl - start);
    start = nl + 1;
    ++lines;
    TJson ev = TJson::parse(line, false, true);
    ASSERT_TRUE(ev.is_object()) << "line " << lines << " is broken: " << line.substr(0, 80) << "...";
    const int64_t rev = ev.at("rev").get_int64();
    const std::string space = ev.at("space").get_string();
    EXPECT_EQ(space, std::string(SIZE, static_cast<char>('a' + rev / 1000)));
    EXPECT_TRUE(seen.insert(rev).second) << rev;
  }
  EXPECT_EQ(lines, static_cast<size_t>(THREADS * LINES));
}

}  // namespace
