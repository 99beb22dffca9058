#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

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

  // A folder that does not exist: no error, no file.
  LogOpen(d / "missing");
  LogLine("lost");
  EXPECT_FALSE(StatPath(d / "missing").Exists);
}

TEST(Log, ConcurrentProcessesNeverTearALine) {
  TestDir d;
  LogOpen(d.path());
  constexpr int kLines = 400;
  std::vector<pid_t> children;
  for (char who : {'a', 'b', 'c'}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kLines; ++i) LogLine(std::string(1, who) + std::string(100 + i * 37 % 9000, who));
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  std::map<char, int> count;
  for (const std::string& l : LinesOf(ReadBytes(d / "log.txt"))) {
    size_t body = l.find("] ") + 2;
    ASSERT_TRUE(HasShape(l.substr(0, 20), "9999-99-99 99:99:99 ")) << l.substr(0, 80);
    ASSERT_EQ(l[20], '[');
    ASSERT_EQ(l.find_first_not_of(l.back(), body), std::string::npos) << l.substr(0, 80);
    ++count[l.back()];
  }
  EXPECT_EQ(count['a'], kLines);
  EXPECT_EQ(count['b'], kLines);
  EXPECT_EQ(count['c'], kLines);
}
