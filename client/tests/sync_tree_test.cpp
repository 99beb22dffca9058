// Space trees: the text form and its refusals, the bytewise order, the case-insensitive
// index, TreesEqual, and the base files with the space's patterns.
#include <gtest/gtest.h>

#include <fstream>

#include "nvo_base.h"
#include "nvo_sync.h"
#include "test_dir.h"

namespace {

// Sixty-four copies of C, the length of id the parser accepts; the refusals below show that 63
// digits or upper-case letters fail.
std::string Id(char c) { return std::string(64, c); }

// Every field but the path has a default, so each test sets only the fields it checks.
TEntry E(std::string path, int64_t size = 1, int64_t mtime = 2, char id = 'a') {
  return TEntry{std::move(path), size, mtime, Id(id)};
}

std::vector<std::string> Paths(const TTree& t) {
  std::vector<std::string> out;
  for (const TEntry& e : t) out.push_back(e.Path);
  return out;
}

// One entry in the text form TreeText writes: id, size, time and path joined by TABs and ended by
// an LF.
std::string Line(const TEntry& e) {
  return e.Id + "\t" + std::to_string(e.Size) + "\t" + std::to_string(e.MTime) + "\t" + e.Path + "\n";
}

// The message of the ENavo that ParseTree throws for TEXT, or "" when the text parses.
std::string ErrorOf(std::string_view text) {
  try {
    ParseTree(text);
  } catch (const ENavo& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(SyncTree, TextRoundTrip) {
  // An empty tree is only the header, and the header parses with or without its LF.
  EXPECT_EQ(TreeText({}), "navo-tree 1\n");
  EXPECT_TRUE(ParseTree("navo-tree 1\n").empty());
  EXPECT_TRUE(ParseTree("navo-tree 1").empty());

  // The extremes of int64_t: the lowest time is written as -9223372036854775807 - 1 because the
  // literal 9223372036854775808 does not fit in a signed 64-bit integer.
  TTree t = {E("a/b.txt", 0, -5, 'c'), E("z", 9223372036854775807, -9223372036854775807 - 1, 'd'),
             E("\xed\x95\x9c.txt", 12, 1700000000123, 'e')};
  const std::string text = TreeText(t);
  EXPECT_EQ(text, "navo-tree 1\n" + Line(t[0]) + Line(t[1]) + Line(t[2]));
  // The header is 12 bytes, and the first line is 64 + 1 + 1 + 1 + 2 + 1 + 7 + 1 = 78 bytes.
  EXPECT_EQ(text.substr(12, 78), Id('c') + "\t0\t-5\ta/b.txt\n");
  const TTree back = ParseTree(text);
  ASSERT_EQ(back.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(back[k].Path, t[k].Path);
    EXPECT_EQ(back[k].Size, t[k].Size);
    EXPECT_EQ(back[k].MTime, t[k].MTime);
    EXPECT_EQ(back[k].Id, t[k].Id);
  }
}

// Each case gives the exact message: a bad header reads as no tree at all, a bad line is named by
// its number, and a bad number is quoted as written.
TEST(SyncTree, ParseRefusals) {
  const std::string h = "navo-tree 1\n", ok = Line(E("ok.txt"));
  const std::string id = Id('a');
  struct Case {
    const char* name;
    std::string text, error;
  } cases[] = {
      {"empty text", "", "not a navo tree"},
      {"another header", "navo-tree 2\n", "not a navo tree"},
      {"CR LF line ends", "navo-tree 1\r\n" + id + "\t1\t2\ta.txt\r\n", "not a navo tree"},
      {"CR LF after a good header", h + id + "\t1\t2\ta.txt\r\n", "tree line 1 is malformed"},
      {"three fields", h + id + "\t1\t2\n", "tree line 1 is malformed"},
      {"upper-case id", h + Id('A') + "\t1\t2\ta\n", "tree line 1 is malformed"},
      {"63-digit id", h + id.substr(1) + "\t1\t2\ta\n", "tree line 1 is malformed"},
      {"absolute path", h + id + "\t1\t2\t/a\n", "tree line 1 is malformed"},
      {"parent segment", h + id + "\t1\t2\ta/../b\n", "tree line 1 is malformed"},
      {"device name", h + id + "\t1\t2\tcon.txt\n", "tree line 1 is malformed"},
      {"navo's own file", h + id + "\t1\t2\t.navo/x\n", "tree line 1 is malformed"},
      {"blank lines keep the numbering", h + ok + "\n\n" + ok + "\n" + id + "\t1\t2\n", "tree line 6 is malformed"},
      {"size not a number", h + ok + id + "\tx1\t2\ta\n", "\"x1\" is an invalid integer"},
      {"empty time", h + id + "\t1\t\ta\n", "\"\" is an invalid integer"},
      {"size with a space", h + id + "\t 1\t2\ta\n", "\" 1\" is an invalid integer"},
      {"size past 64 bits", h + id + "\t9223372036854775808\t2\ta\n", "\"9223372036854775808\" is an invalid integer"},
      {"time past 64 bits", h + id + "\t1\t-9223372036854775809\ta\n", "\"-9223372036854775809\" is an invalid integer"},
      {"hex size", h + id + "\t0x10\t2\ta\n", "\"0x10\" is an invalid integer"},
  };
  // SCOPED_TRACE puts the case's name on any failure, so one loop covers all the cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(c.text), c.error);
  }
}

TEST(SyncTree, ParseAccepts) {
  const std::string h = "navo-tree 1\n", id = Id('b');
  // A fifth field is ignored: the text from the fourth TAB on.
  TTree t = ParseTree(h + id + "\t+7\t-3\tdir/a b.txt\textra\tmore\n\n");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].Path, "dir/a b.txt");
  // "+7" parses as 7, while " 1" and "0x10" are refused above.
  EXPECT_EQ(t[0].Size, 7);
  EXPECT_EQ(t[0].MTime, -3);
  EXPECT_EQ(t[0].Id, id);
  // No LF after the last line.
  EXPECT_EQ(ParseTree(h + id + "\t1\t2\tlast").size(), 1u);
}

TEST(SyncTree, BytewiseOrder) {
  const std::string h = "navo-tree 1\n";
  // ParseTree returns its entries sorted: 'B' (0x42) and 'C' sort before 'a' (0x61).
  TTree t = ParseTree(h + Line(E("B.txt")) + Line(E("a.txt")) + Line(E("C.txt")));
  EXPECT_EQ(Paths(t), (std::vector<std::string>{"B.txt", "C.txt", "a.txt"}));
  // Unsigned bytes, a prefix first; equal paths keep their file order.
  t = {E("\xc3\xa9"), E("z"), E("a/b"), E("a"), E("a-b"), E("dup", 1, 1, '1'), E("dup", 1, 1, '2'), E("A")};
  SortTree(t);
  // '-' (0x2D) sorts before '/' (0x2F), so "a-b" comes before "a/b", and "\xc3\xa9" comes last
  // because 0xC3 is above 'z' as an unsigned byte.
  EXPECT_EQ(Paths(t), (std::vector<std::string>{"A", "a", "a-b", "a/b", "dup", "dup", "z", "\xc3\xa9"}));
  EXPECT_EQ(t[4].Id, Id('1'));
  EXPECT_EQ(t[5].Id, Id('2'));
  // The result is exactly -1, 0 or 1, not just its sign.
  EXPECT_EQ(ComparePaths(E("a"), E("b")), -1);
  EXPECT_EQ(ComparePaths(E("b"), E("a")), 1);
  EXPECT_EQ(ComparePaths(E("a"), E("a")), 0);
}

TEST(SyncTree, CaseInsensitiveIndexLaterWins) {
  // The two notes entries differ only in case; after sorting, "Notes.txt" is at 0 and "notes.txt"
  // at 1.
  const TTree t = ParseTree("navo-tree 1\n" + Line(E("notes.txt", 2)) + Line(E("Notes.txt", 1)) + Line(E("x/Y.md")));
  ASSERT_EQ(Paths(t), (std::vector<std::string>{"Notes.txt", "notes.txt", "x/Y.md"}));
  const TTreeIndex index = IndexOf(t);
  // Case twins share one lowered key, so three entries give two keys, and the key maps to position
  // 1, the later one.
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at(LowerKey("Notes.txt")), 1u);
  EXPECT_EQ(index.at(LowerKey("notes.txt")), 1u);
  EXPECT_EQ(index.at(LowerKey("X/y.MD")), 2u);
  EXPECT_EQ(index.count("other"), 0u);
}

TEST(SyncTree, TreesEqualIgnoresSizes) {
  const TTree a = {E("a", 1, 5, 'a'), E("b", 2, 6, 'b')};
  TTree b = a;
  // Only the size differs, and TreesEqual still holds.
  b[1].Size = 99;
  EXPECT_TRUE(TreesEqual(a, b));
  struct Change {
    const char* name;
    void (*apply)(TTree&);
  } changes[] = {
      {"time", [](TTree& t) { t[0].MTime += 1; }},
      {"id", [](TTree& t) { t[0].Id = Id('c'); }},
      {"path case", [](TTree& t) { t[0].Path = "A"; }},
      {"one entry less", [](TTree& t) { t.pop_back(); }},
      {"one entry more", [](TTree& t) { t.push_back(E("c")); }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    TTree other = a;
    c.apply(other);
    EXPECT_FALSE(TreesEqual(a, other));
    // Both argument orders are checked, so neither tree's extra entries or changed fields go
    // unseen.
    EXPECT_FALSE(TreesEqual(other, a));
  }
  EXPECT_TRUE(TreesEqual({}, {}));
}

TEST(SyncTree, BaseFiles) {
  TestDir app;
  TSyncContext ctx;
  ctx.Cfg.Dir = app.path();
  TSpaceConfig sp;
  sp.Name = "notes";
  sp.Root = "data/notes";
  sp.Include = {"**"};
  ctx.Cfg.Spaces = {sp};

  // Every path follows from Cfg.Dir, and the root is relative to it.
  EXPECT_EQ(SyncDir(ctx), app.path() + "/.navo/sync");
  EXPECT_EQ(TreeFile(ctx, 0), app.path() + "/.navo/sync/notes.tree");
  EXPECT_EQ(RootOf(ctx, 0), app.path() + "/data/notes");

  // Missing, then saved and loaded back. Paths and reading make no folder; the first write
  // makes the sync folder for its owner alone, and narrows one an earlier version left open.
  EXPECT_TRUE(LoadBase(ctx, 0).empty());
  // Loading a missing base gives an empty tree and creates no folder.
  EXPECT_FALSE(DirExistsU(SyncDir(ctx)));
  const TTree t = {E("a.json"), E("b/c.tmp"), E("b/d.txt"), E("e.log")};
  SaveBase(ctx, 0, t);
  EXPECT_EQ(ModeOf(SyncDir(ctx)), 0700u);
  // The folder is widened here so that the next save has to narrow it back to 0700.
  chmod(SyncDir(ctx).c_str(), 0755);
  SaveBase(ctx, 0, t);
  EXPECT_EQ(ModeOf(SyncDir(ctx)), 0700u);
  std::ifstream f(TreeFile(ctx, 0), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), TreeText(t));
  EXPECT_EQ(Paths(LoadBase(ctx, 0)), Paths(t));

  // The space's patterns changed since the file was written: newly excluded entries and
  // those no longer included are gone when it is loaded.
  ctx.Cfg.Spaces[0].Include = {"*.json", "b/**"};
  ctx.Cfg.Spaces[0].Exclude = {"**/*.TMP"};
  EXPECT_EQ(Paths(LoadBase(ctx, 0)), (std::vector<std::string>{"a.json", "b/d.txt"}));
  // OfSpace filters a tree the same way LoadBase filters the file it reads.
  EXPECT_EQ(Paths(OfSpace(ctx.Cfg.Spaces[0], t)), (std::vector<std::string>{"a.json", "b/d.txt"}));

  // A damaged base file stops the space instead of reading as empty.
  WriteAtomic(TreeFile(ctx, 0), "navo-tree 1\nbroken\n");
  // A malformed line must throw instead of reading as an empty base, which would look like every
  // file was deleted.
  try {
    LoadBase(ctx, 0);
    ADD_FAILURE() << "a damaged base file loaded";
  } catch (const ENavo& e) {
    EXPECT_STREQ(e.what(), "tree line 1 is malformed");
  }
}
