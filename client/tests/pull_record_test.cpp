// The record of a cut-off pull: its text read back, what of a damaged one is used, the base
// it agrees for each path, and a journal whose size follows the plan, not the space.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "nvo_base.h"
#include "nvo_pull_record.h"
#include "test_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string TREE_ID(64, 'f');

TEntry E(std::string path, char id, int64_t mtime = 1700000000000) { return TEntry{std::move(path), 1, mtime, std::string(64, id)}; }

std::string PathsOf(const TTree& t) {
  std::string out;
  for (const TEntry& e : t) out += (out.empty() ? "" : " ") + e.Path + "=" + e.Id[0];
  return out;
}

// A context of one space "notes" (everything below "notes") in the app folder DIR.
TSyncContext Context(const std::string& dir) {
  TSyncContext ctx;
  ctx.Cfg.App = "jov";
  ctx.Cfg.Dir = dir;
  TSpaceConfig sp;
  sp.Name = "notes";
  sp.Root = "notes";
  sp.Include = {"**"};
  ctx.Cfg.Spaces = {sp};
  return ctx;
}

}  // namespace

// A record holds the planned base of its operations' paths only; read back, it is the same.
TEST(PullRecord, TextReadsBack) {
  const TTree from = {E("a.txt", 'a'), E("b.txt", 'b')};
  const std::string text = PullRecordText(3, 5, TREE_ID, from, {"a.txt", "B.txt", "new.txt"}) +
                           PullRecordMark("a.txt") + "done\tnew";  // the last mark cut short
  EXPECT_TRUE(text.starts_with("navo-pull 2\t3\t5\t" + TREE_ID + "\t3\nnavo-tree 1\n")) << text;
  std::string damage = "?";
  const TPullRecord r = ParsePullRecord(text, &damage);
  EXPECT_EQ(damage, "");
  EXPECT_EQ(r.FromRev, 3);
  EXPECT_EQ(r.ToRev, 5);
  EXPECT_EQ(r.TreeId, TREE_ID);
  EXPECT_TRUE(TreesEqual(r.From, from));
  EXPECT_TRUE(r.To.empty());
  EXPECT_EQ(r.Ops, (std::unordered_set<std::string>{"a.txt", "b.txt", "new.txt"}));
  EXPECT_EQ(r.Done, (std::unordered_set<std::string>{"a.txt"}));
  EXPECT_TRUE(r.Whole);
}

// Damage past the header is set aside and said; without a header, or (first form) without
// a whole remote tree, nothing of the record can be used.
TEST(PullRecord, DamageIsSetAside) {
  const std::string tree = TreeText({E("a", 'a'), E("b", 'b')});
  const std::string v2 = "navo-pull 2\t1\t2\t" + TREE_ID + "\t";
  const std::string v1 = "navo-pull 1\t1\t2\n" + tree + tree;
  struct TCase {
    const char* Name;
    std::string Text;
    std::string Error;        // raised; else:
    std::string Damage = "";  // said
    bool Whole = false;
    std::string Done = "";  // the lowered paths marked done, sorted, " "-separated
    size_t Ops = 0;
  };
  const std::vector<TCase> cases = {
      {"a cut mark with a whole one after it", v2 + "2\n" + tree + "todo\ta\ntodo\tb\ndondone\tb\n", "",
       "a line is neither a tree's nor a mark", true, "", 2},
      {"a mark cut inside its path, then others", v2 + "2\n" + tree + "todo\ta\ntodo\tb\ndone\tadone\tb\ndone\ta\n",
       "", "a line is neither a tree's nor a mark", true, "a", 2},
      {"two damaged lines", v2 + "2\n" + tree + "todo\ta\ntodo\tb\ndo\n\ndone\tb\n", "",
       "2 lines are neither a tree's nor a mark", true, "b", 2},
      {"an operation missing", v2 + "2\n" + tree + "todo\ta\n", "", "1 of its 2 operations are there", false, "", 1},
      {"a damaged line among the operations", v2 + "2\n" + tree + "todo\ta\nxx\ntodo\tb\n", "",
       "a line is neither a tree's nor a mark", false, "", 2},
      {"a damaged planned base", v2 + "1\nnavo-tree 1\n" + E("a", 'a').Id + "\t1\t1\ta\nbroken\ntodo\ta\n", "",
       "its planned base: tree line 2 is malformed", false, "", 1},
      {"the first form, marks damaged", v1 + "todo\ta\ntodo\tb\ndone\ta\ndon", "", "", true, "a", 2},
      {"the first form, a cut mark and a whole one", v1 + "todo\ta\ntodo\tb\ndondone\tb\n", "",
       "a line is neither a tree's nor a mark", true, "", 2},
      {"the first form without its remote tree", "navo-pull 1\t1\t2\n" + tree + "todo\ta\n", "two trees are needed"},
      {"the first form, remote tree damaged", "navo-pull 1\t1\t2\n" + tree + "navo-tree 1\nbroken\n", "tree line 1 is malformed"},
      {"no header", "navo-pull 2\t1\t2\n" + tree, "no header"},
      {"a header cut short", "navo-pull 2\t1\t2\t" + TREE_ID, "no header"},
      {"another tree id", "navo-pull 2\t1\t2\tabc\t0\n" + tree, "no header"},
      {"a count that is no number", v2 + "x\n" + tree, "a revision is not a number"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string damage;
    try {
      const TPullRecord r = ParsePullRecord(c.Text, &damage);
      ASSERT_EQ(c.Error, "") << "read";
      EXPECT_EQ(damage, c.Damage);
      EXPECT_EQ(r.Whole, c.Whole);
      std::vector<std::string> done(r.Done.begin(), r.Done.end());
      std::sort(done.begin(), done.end());
      std::string joined;
      for (const std::string& d : done) joined += (joined.empty() ? "" : " ") + d;
      EXPECT_EQ(joined, c.Done);
      EXPECT_EQ(r.Ops.size(), c.Ops);
    } catch (const ENavo& e) {
      EXPECT_EQ(e.what(), c.Error);
    }
  }
  // What of a damaged planned base is whole is kept.
  const TPullRecord r = ParsePullRecord(cases[5].Text);
  EXPECT_EQ(PathsOf(r.From), "a=a");
}

// The base of each path: the remote entry where the pull had nothing to do, where its
// operation is done, or where the local file is already the remote entry; else the planned
// base. A record that is not whole takes every path as one with an operation, and the base
// file's entry where it holds no planned base.
TEST(PullRecord, AgreedBase) {
  TPullRecord r;
  r.To = {E("done", 'T'), E("gone-here", 'T'), E("keep", 'T'), E("reached", 'T'), E("untouched", 'T'),
          E("unreached", 'T'), E("respelled", 'T')};
  r.From = {E("deleted", 'F'), E("done", 'F'), E("reached", 'F'), E("unreached", 'F'), E("Respelled", 'F')};
  r.Ops = {"deleted", "done", "reached", "unreached", "new", "respelled"};
  r.Done = {"done"};
  SortTree(r.To);
  SortTree(r.From);
  // "deleted": the remote deletes it; here it still is. "gone-here": the pull had nothing
  // to do, though this copy has no file. "respelled": the remote spelling not yet taken.
  TTree local = {E("deleted", 'F'), E("done", 'F'), E("reached", 'T'), E("unreached", 'F'), E("untouched", 'L'),
                 E("Respelled", 'T'), E("keep", 'T')};
  SortTree(local);
  const TTree base = {E("deleted", 'B'), E("gone-here", 'B'), E("keep", 'B'), E("untouched", 'B')};
  EXPECT_EQ(PathsOf(AgreedBase(r, base, local)),
            "Respelled=F deleted=F done=T gone-here=T keep=T reached=T unreached=F untouched=T");
  r.Whole = false;
  EXPECT_EQ(PathsOf(AgreedBase(r, base, local)),
            "Respelled=F deleted=F done=T gone-here=B keep=T reached=T unreached=F untouched=B");
}

// The journal of a one-file pull of a space of 20,000 files writes a record of a few hundred
// bytes; the next pull reads it back with the remote tree it names, and a record of another
// stored revision goes.
TEST(PullRecord, JournalFollowsThePlan) {
  TestDir app;
  const TSyncContext ctx = Context(app.path());
  fs::create_directories(SyncDir(ctx));
  TTree base;
  for (int k = 0; k < 20000; ++k) base.push_back(E("d" + std::to_string(k % 100) + "/file-" + std::to_string(k), 'b'));
  SortTree(base);
  TTree remote = base;
  remote[7].Id = std::string(64, 'c');
  TOps ops(1);
  size_t n = 0;
  AddOp(ops, n, OpWrite, remote[7].Path, remote[7], "", 0);
  {
    TPullJournal journal(ctx, 0, 4, 5, TREE_ID, base, ops);
    journal.Done(remote[7].Path);
  }
  const std::string file = PullRecordFile(ctx, 0);
  EXPECT_LT(fs::file_size(file), 400u);
  EXPECT_EQ(ModeOf(file), 0600u);

  TPullRecord r;
  ASSERT_TRUE(LoadPullRecord(ctx, 0, 4, TREE_ID, remote, app / "tmp", true, r));
  EXPECT_EQ(PathsOf(r.From), remote[7].Path + "=b");
  EXPECT_TRUE(TreesEqual(r.To, remote));
  EXPECT_EQ(r.Done, (std::unordered_set<std::string>{LowerKey(remote[7].Path)}));
  EXPECT_TRUE(TreesEqual(AgreedBase(r, base, base), remote)) << "the operation is done, and the pull had nothing else to do";

  ASSERT_FALSE(LoadPullRecord(ctx, 0, 5, TREE_ID, remote, app / "tmp", true, r));
  EXPECT_FALSE(fs::exists(file)) << "a record of another stored revision goes";

  // A record without a header is set aside, not used.
  std::ofstream(file, std::ios::binary) << "navo-pu";
  EXPECT_FALSE(LoadPullRecord(ctx, 0, 4, TREE_ID, remote, app / "tmp", true, r));
}
