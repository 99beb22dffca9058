// The tree a push commits: files up to the hub's limit as scanned, larger ones left out or,
// where the base holds an earlier version under any spelling, that version in their place.
#include "nvo_push.h"

#include <gtest/gtest.h>

#include "nvo_sync_transfer.h"

namespace {

TEntry E(const std::string& path, int64_t size, char id) { return TEntry{path, size, 1000, std::string(64, id)}; }

std::string Paths(const TTree& t) {
  std::string out;
  for (const TEntry& e : t) out += e.Path + ":" + std::to_string(e.Size) + ":" + e.Id.substr(0, 1) + " ";
  return out;
}

}  // namespace

TEST(Pushable, FilesPastTheLimitAreLeftOutOrKeepTheBasesVersion) {
  constexpr int64_t MAX = MAXSYNCFILEBYTES;
  const TTree base = {E("Big.bin", 9, 'b'), E("kept.txt", 4, 'k'), E("same.bin", 5, 's')};
  struct Case {
    const char* name;
    TTree local;
    std::string pushed;
  } cases[] = {
      {"at the limit, sent", {E("a.txt", 1, 'a'), E("edge.bin", MAX, 'e')}, "a.txt:1:a edge.bin:2147483614:e "},
      {"past it, new: left out", {E("a.txt", 1, 'a'), E("huge.bin", MAX + 1, 'h')}, "a.txt:1:a "},
      {"past it, in the base: the base's version",
       {E("kept.txt", 4, 'k'), E("same.bin", MAX + 1, 'n')},
       "kept.txt:4:k same.bin:5:s "},
      // The base's spelling sorts before "a.txt"; the local one after it.
      {"past it, in the base under another spelling", {E("a.txt", 1, 'a'), E("big.bin", MAX + 1, 'n')},
       "Big.bin:9:b a.txt:1:a "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Paths(Pushable(c.local, base, "")), c.pushed);
  }
}
