// Whole-file reading and the UTF-8 check of the resource directory's texts.
#include "sievra/utils_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace sievra {
namespace {

TEST(FirstInvalidUtf8, Table) {
  struct Case {
    std::string text;
    std::optional<size_t> bad;
  } cases[] = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {"b\xC3\xBC" "cher \xE2\x80\x93 \xF0\x9F\x98\x80", std::nullopt},
      {std::string("nul\0inside", 10), std::nullopt},
      {"\xFF", 0},
      {"ab\x80", 2},                      // a lone continuation byte
      {"a\xC0\x80", 1},                   // overlong NUL
      {"a\xC1\xBF", 1},                   // overlong
      {"a\xE0\x80\x80", 1},               // overlong three-byte
      {"a\xED\xA0\x80", 1},               // a surrogate
      {"a\xF0\x80\x80\x80", 1},           // overlong four-byte
      {"a\xF4\x90\x80\x80", 1},           // past U+10FFFF
      {"a\xF5\x80\x80\x80", 1},
      {"ok\xE2\x82", 2},                  // cut short at the end
      {"ok\xE2\x82z", 2},                 // cut short by another character
      {"\xEF\xBB\xBF[]", std::nullopt},   // a byte order mark is valid UTF-8
      // past runs of eight ASCII bytes, which are skipped a word at a time
      {"0123456789\xFF", 10},
      {"01234567\xC3\xBC" "89abcdefghijklmn\x80", 26},
      {"0123456789abcdef0123456\xE2\x82", 23},
  };
  for (const Case& c : cases) EXPECT_EQ(first_invalid_utf8(c.text), c.bad) << c.text;
}

TEST(JoinPath, OneSeparator) {
  EXPECT_EQ(join_path("dir", "a"), "dir/a");
  EXPECT_EQ(join_path("dir/", "a"), "dir/a");
  EXPECT_EQ(join_path("/", "a"), "/a");
  EXPECT_EQ(join_path("", "a"), "a");
}

TEST(ReadFile, BytesAndFailures) {
  char tmpl[] = "/tmp/sievra-read-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const std::string bytes("a\0\xFF\r\nb", 6);
  std::ofstream(dir / "f", std::ios::binary) << bytes;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

  // A file of megabytes (a large block for read_large_file), with a byte that differs
  // on every page, and an empty one.
  std::string big((size_t(3) << 20) + 5, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = char('a' + (i / 4096) % 26);
  std::ofstream(dir / "big", std::ios::binary) << big;
  std::ofstream(dir / "empty", std::ios::binary).flush();

  // Both readers give the same answers.
  const auto readers = {
      +[](const std::string& path, std::string& error, bool* opened) {
        return read_file(path, error, opened);
      },
      +[](const std::string& path, std::string& error, bool* opened) {
        std::optional<LargeString> text = read_large_file(path, error, opened);
        return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
      }};
  for (const auto& read : readers) {
    std::string error;
    bool opened = false;
    EXPECT_EQ(read((dir / "f").string(), error, &opened), bytes);
    EXPECT_TRUE(opened);
    EXPECT_EQ(read((dir / "big").string(), error, nullptr), big);
    EXPECT_EQ(read((dir / "empty").string(), error, nullptr), "");
    EXPECT_EQ(read((dir / "none").string(), error, &opened), std::nullopt);
    EXPECT_EQ(error, "No such file or directory (os error 2)");
    EXPECT_FALSE(opened);
    EXPECT_EQ(read(dir.string(), error, &opened), std::nullopt);
    EXPECT_EQ(error, "Is a directory (os error 21)");
    // A FIFO without a writer is refused at once instead of blocking the reader.
    EXPECT_EQ(read((dir / "fifo").string(), error, nullptr), std::nullopt);
    EXPECT_EQ(error, "not a regular file");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sievra
