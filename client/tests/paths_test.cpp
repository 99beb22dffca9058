#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nvo_base.h"

TEST(SafeRelPath, ReasonsInOrder) {
  struct Case {
    std::string path;
    const char* why;  // "" = accepted
  };
  const std::string seg(99, 'x');  // 10 of them and "/" between: 999 bytes
  std::string p1024;
  for (int i = 0; i < 10; ++i) p1024 += seg + "/";
  p1024 += std::string(1024 - p1024.size(), 'y');
  const Case cases[] = {
      {"a/b.txt", ""},
      {p1024, ""},
      {p1024 + "y", "empty or too long"},
      {"", "empty or too long"},
      {"/a", "absolute"},
      {"/a/../b", "absolute"},  // absolute is judged before the segments
      {"a\\b", "character not allowed"},
      {"c:/x", "character not allowed"},
      {"a/\x01", "character not allowed"},
      {"a/b\x7f", ""},  // only bytes below 0x20 are control characters here
      {"a?/../b", "character not allowed"},  // every byte is tested before any segment
      {"..\"", "character not allowed"},
      {"\xc3\xa4/\xff", ""},  // bytes of 0x80 and above are allowed
      {"a//b", "empty, . or .. segment"},
      {"a/", "empty, . or .. segment"},
      {"./a", "empty, . or .. segment"},
      {"a/../b", "empty, . or .. segment"},
      {"a./b", "segment ends in a dot or space"},
      {"a /b", "segment ends in a dot or space"},
      {"a./con", "segment ends in a dot or space"},  // segments in order: the first decides
      {"con/a.", "device name"},
      {"x/Aux.json", "device name"},
      {"CON", "device name"},
      {"lpt9.tar.gz", "device name"},
      {"conx", ""},
      {"com0", ""},
      {"x.con", ""},  // only the text before the first dot counts
      {"navo.key", "navo's own file"},
      {"NAVO.KEY", "navo's own file"},
      {".navo", "navo's own file"},
      {".NAVO/state.toml", "navo's own file"},
      {".navo2", ""},
      {"sub/navo.key", ""},
      {"data/.navo/x", ""},
      {".navo/nul", "device name"},  // segment checks come before the own-file check
  };
  for (const Case& c : cases) {
    std::string why = "stale";
    EXPECT_EQ(SafeRelPath(c.path, why), *c.why == 0) << c.path;
    EXPECT_EQ(why, c.why) << c.path;
  }
}

TEST(Glob, Match) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"*.json", "a.json", true},
      {"*.json", "A.JSON", true},
      {"*.json", "d/a.json", false},
      {"**/*.json", "a.json", true},
      {"**/*.json", "d/e/a.json", true},
      {"d/**", "d/x", true},
      {"d/**", "d", true},
      {"d/**", "dx", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "a/c", false},  // "?" never crosses a segment
      {"*", "", true},
      {"*", "a/b", false},
      {"a*b*c", "aXbYbZc", true},  // backtracking to the last star
      {"a*bc", "abcbd", false},
      {"**", "x/y/z", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/x/y/c", false},
      {"\xc3\xa4", "\xc3\x84", false},  // non-ASCII bytes compare exactly
      {"?", "\xc3\xa4", false},         // "?" is one byte, not one character
      {"??", "\xc3\xa4", true},
      {"**/**/**/**/**/**/**/**/**/**/x", "a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/y", false},
      // A "*" of the pattern is a wildcard even where the name holds a "*" (or "?") itself.
      {"*.tmp", "*x.tmp", true},
      {"j*", "j*\xafc.bin", true},
      {"a*", "a*", true},
      {"*?", "**", true},
      {"?*b", "?*xb", true},
  };
  for (const Case& c : cases) EXPECT_EQ(GlobMatch(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
}

TEST(Glob, Under) {
  struct Case {
    const char* pattern;
    const char* dir;
    bool under;
  };
  const Case cases[] = {
      {"**", "any/folder", true},
      {"src/**", "src", true},
      {"src/*.txt", "src", true},
      {"src/*.txt", "src/x", false},
      {"src/*.txt", "src/y.txt", false},
      {"*/a", "anything", true},
      {"*/a", "x/y", false},
      {"a/b/c.txt", "a", true},
      {"a/b/c.txt", "A/B", true},
      {"a/b/c.txt", "a/b/c.txt", false},
      {"a/b/c.txt", "x", false},
      {"a/**/z", "a/q/r/s", true},
  };
  for (const Case& c : cases) EXPECT_EQ(GlobUnder(c.pattern, c.dir), c.under) << c.pattern << " under " << c.dir;
}

TEST(Glob, Lists) {
  const std::vector<std::string> none, some = {"*.txt", "docs/**"};
  EXPECT_FALSE(MatchesAny(none, "a"));
  EXPECT_FALSE(AnyUnder(none, "a"));
  EXPECT_TRUE(MatchesAny(some, "docs/x/y.bin"));
  EXPECT_TRUE(MatchesAny(some, "A.TXT"));
  EXPECT_FALSE(MatchesAny(some, "src/a.txt"));
  EXPECT_TRUE(AnyUnder(some, "docs/x"));
  EXPECT_FALSE(AnyUnder(some, "src"));
}
