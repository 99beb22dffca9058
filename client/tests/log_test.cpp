#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "nvo_base.h"
#include "test_dir.h"

namespace {

std::string LocalStamp(time_t t) {
  tm local{};
  localtime_r(&t, &local);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
    lines.push_back(text.substr(at, end - at));
  EXPECT_EQ(at, text.size()) << "text after the last CR LF";
  return lines;
}

}  // namespace

// One test, since the log file is process-wide state and the order matters.
TEST(Log, LinesRotationAndMissingFolder) {
  TestDir d;
  LogLine("before open");
  EXPECT_EQ(LogPath(), "");
  EXPECT_TRUE(std::filesystem::is_empty(d.path()));

  LogOpen(d.path());
  EXPECT_EQ(LogPath(), d / "log.txt");
  EXPECT_TRUE(std::filesystem::is_empty(d.path()));  // no file until the first line
  time_t before = time(nullptr);
  LogLine("hello");
  LogLine("two\nlines \x1b[2J\r");
  time_t after = time(nullptr);
  std::string text = ReadBytes(d / "log.txt");
  std::string pid = "[" + std::to_string(getpid()) + "] ";
  std::string stamp = text.substr(0, 19);
  EXPECT_TRUE(stamp == LocalStamp(before) || stamp == LocalStamp(after)) << stamp;
  EXPECT_EQ(text.substr(19), " " + pid + "hello\r\n" + text.substr(0, 19) + " " + pid + "two\\nlines \\u001b[2J\\r\r\n");

  // Rotation happens at open, only above 1 MiB; an older log.1.txt is replaced.
  std::ofstream(d / "log.1.txt") << "oldest";
  std::filesystem::resize_file(d / "log.txt", 1048576);
  LogOpen(d.path());
  EXPECT_EQ(StatPath(d / "log.txt").Size, 1048576);
  EXPECT_EQ(ReadBytes(d / "log.1.txt"), "oldest");
  std::filesystem::resize_file(d / "log.txt", 1048577);
  LogOpen(d.path());
  EXPECT_EQ(StatPath(d / "log.1.txt").Size, 1048577);
  EXPECT_FALSE(FileExistsU(d / "log.txt"));
  LogLine("fresh");
  EXPECT_TRUE(ReadBytes(d / "log.txt").ends_with(pid + "fresh\r\n"));

  // While the run goes on, the line that takes the log above 1 MiB moves it aside: one that
  // makes it exactly 1 MiB does not.
  const int64_t line = StatPath(d / "log.txt").Size;
  std::filesystem::resize_file(d / "log.txt", 1048576 - line);
  LogLine("fresh");
  EXPECT_EQ(StatPath(d / "log.txt").Size, 1048576);
  EXPECT_EQ(StatPath(d / "log.1.txt").Size, 1048577);
  LogLine("fresh");
  EXPECT_FALSE(FileExistsU(d / "log.txt"));
  EXPECT_EQ(StatPath(d / "log.1.txt").Size, 1048576 + line);
  EXPECT_TRUE(ReadBytes(d / "log.1.txt").ends_with(pid + "fresh\r\n"));
  LogLine("next");
  EXPECT_EQ(LinesOf(ReadBytes(d / "log.txt")).size(), 1u);
  EXPECT_TRUE(ReadBytes(d / "log.txt").ends_with(pid + "next\r\n"));

  // A folder that does not exist: no error, no file.
  LogOpen(d / "missing");
  LogLine("lost");
  EXPECT_FALSE(StatPath(d / "missing").Exists);
}

// Three processes of two threads each log LINES lines of up to 9 KB at once (line I of a
// writer: its letter 101 + I * 151 % 9000 times); the count of whole lines of each letter in
// the log files, after checking that every line is whole.
std::map<char, int> LogTogether(const TestDir& d, int lines) {
  LogOpen(d.path());
  std::vector<pid_t> children;
  for (char who : {'a', 'b', 'c'}) {
    pid_t pid = fork();
    EXPECT_GE(pid, 0);
    if (pid == 0) {
      auto write = [&] {
        for (int i = 0; i < lines; ++i) LogLine(std::string(101 + i * 151 % 9000, who));
      };
      std::thread other(write);
      write();
      other.join();
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  std::map<char, int> count;
  for (const char* name : {"log.1.txt", "log.txt"}) {
    std::string text;
    if (!TryReadBytes(d / name, text)) continue;
    for (const std::string& l : LinesOf(text)) {
      size_t body = l.find("] ") + 2;
      EXPECT_TRUE(HasShape(l.substr(0, 20), "9999-99-99 99:99:99 ")) << l.substr(0, 80);
      EXPECT_EQ(l[20], '[');
      EXPECT_EQ(l.find_first_not_of(l.back(), body), std::string::npos) << l.substr(0, 80);
      ++count[l.back()];
    }
  }
  return count;
}

TEST(Log, ConcurrentProcessesNeverTearALine) {
  TestDir d;
  const std::map<char, int> count = LogTogether(d, 40);  // about 0.7 MiB in all
  EXPECT_FALSE(FileExistsU(d / "log.1.txt"));
  EXPECT_EQ(count, (std::map<char, int>{{'a', 80}, {'b', 80}, {'c', 80}}));
}

// Writers that take the log above 1 MiB again and again move it aside as they go, each time
// once: the two files hold whole lines, each about 1 MiB at most, and nothing else is left.
TEST(Log, ConcurrentProcessesRotateAsTheyGo) {
  TestDir d;
  const std::map<char, int> count = LogTogether(d, 300);  // about 8 MiB in all
  EXPECT_GT(StatPath(d / "log.1.txt").Size, 1048576);
  for (const char* name : {"log.1.txt", "log.txt"})
    EXPECT_LE(StatPath(d / name).Size, 1048576 + 7 * 9300) << name;
  for (const auto& entry : std::filesystem::directory_iterator(d.path()))
    EXPECT_TRUE(entry.path().filename() == "log.txt" || entry.path().filename() == "log.1.txt") << entry.path();
  int total = 0;
  for (const auto& [who, n] : count) total += n;
  EXPECT_GT(total, 200);
}

// A text logged through a TLogOnce comes once while it is installed, on its own thread only;
// Clear, the end of the scope or another thread write it again.
TEST(Log, OnceWhileAScopeHoldsIt) {
  TestDir d;
  LogOpen(d.path());
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (const std::string& l : LinesOf(ReadBytes(d / "log.txt"))) n += l.ends_with("] " + text);
    return n;
  };
  TLogOnce once;
  {
    const TLogOnceScope scope(once);
    for (int k = 0; k < 3; ++k) {
      LogLine("pull skips a");
      LogLine("pull skips b");
    }
    std::thread([] { LogLine("pull skips a"); }).join();
    EXPECT_EQ(count("pull skips a"), 2u);
    EXPECT_EQ(count("pull skips b"), 1u);
    TLogOnce inner;
    {
      const TLogOnceScope nested(inner);
      LogLine("pull skips a");
    }
    LogLine("pull skips a");
    EXPECT_EQ(count("pull skips a"), 3u);
    once.Clear();
    LogLine("pull skips b");
    LogLine("pull skips b");
    EXPECT_EQ(count("pull skips b"), 2u);
  }
  LogLine("pull skips b");
  EXPECT_EQ(count("pull skips b"), 3u);
}
