// The folder scan on real folders: what is listed and what is left out, base ids reused
// only for unchanged size and time, links, names a Windows copy could not hold, missing
// roots, and (under the fault-injection library) folders that are never opened or cannot be.
// Also the records beside the base: a head is agreed only with its revision and its tree,
// and a local version a pull kept is compared with its own entry instead of the base's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "error_of.h"
#include "fault_run.h"
#include "nvo_base.h"
#include "nvo_config.h"
#include "nvo_sync.h"
#include "nvo_sync_agreed.h"
#include "os/os_file.h"
#include "test_dir.h"

namespace fs = std::filesystem;

namespace {

class SyncScan : public ::testing::Test {
protected:
  SyncScan() {
    ctx.Cfg.Dir = app.path();
    ctx.Key = KeyFromSecret("https://hub.example", "v0123456789abcdef", std::string(32, 'k'));
    TSpaceConfig sp;
    sp.Name = "notes";
    sp.Root = "data";
    sp.Include = {"**"};
    ctx.Cfg.Spaces = {sp};
    root = app / "data";
    fs::create_directories(root);
    LogOpen(app.path());
  }

  TSpaceConfig& Space() { return ctx.Cfg.Spaces[0]; }

  // Writes a file below the root with a fixed last-write time.
  void Put(const std::string& rel, std::string_view content, int64_t mtime = 1700000000000) {
    const std::string path = root + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    ASSERT_TRUE(os::SetModTime(path, mtime)) << path;
  }

  std::vector<std::string> Paths(const TTree& t) {
    std::vector<std::string> out;
    for (const TEntry& e : t) out.push_back(e.Path);
    return out;
  }

  std::string Log() {
    std::ifstream f(app / "log.txt", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  std::string ScanError(const TTree& base) {
    try {
      Scan(ctx, 0, base);
    } catch (const ENavo& e) {
      return e.what();
    }
    return "";
  }

  TestDir app;
  TSyncContext ctx;
  std::string root;
};

constexpr int64_t T0 = 1700000000000;

// The entry a file of CONTENT at MTIME has below the root.
TEntry Known(const TSyncContext& ctx, const std::string& path, const std::string& content, int64_t mtime) {
  return TEntry{path, static_cast<int64_t>(content.size()), mtime, ContentId(ctx.Key, content)};
}

// The id of PATH's entry in T, or "".
std::string IdAt(const TTree& t, const std::string& path) {
  for (const TEntry& e : t)
    if (e.Path == path) return e.Id;
  return "";
}

}  // namespace

TEST_F(SyncScan, ListsWhatThePatternsSelect) {
  Put("notes/a.txt", "alpha");
  Put("notes/deep/b.md", "beta", 1600000000123);
  Put("notes/both.log", "in and out");
  Put("data.json.NAVO-TMP", "a temporary file");
  Put("notes/c.navo-tmp", "another");
  Put("notes/empty.txt", "");
  Put("top.json", "{}");
  Put("other/c.txt", "not included");
  fs::create_directories(root + "/notes/empty-folder");
  Space().Include = {"notes/**", "*.json", "*.navo-tmp"};
  Space().Exclude = {"**/*.LOG"};

  const TTree t = Scan(ctx, 0, {});
  ASSERT_EQ(Paths(t), (std::vector<std::string>{"notes/a.txt", "notes/deep/b.md", "notes/empty.txt", "top.json"}));
  EXPECT_EQ(t[1].Size, 4);
  EXPECT_EQ(t[1].MTime, 1600000000123);
  EXPECT_EQ(t[0].Id, ContentId(ctx.Key, "alpha"));
  EXPECT_EQ(t[1].Id, ContentId(ctx.Key, "beta"));
  EXPECT_EQ(t[2].Id, ContentId(ctx.Key, ""));
  EXPECT_EQ(t[2].Size, 0);
  EXPECT_EQ(HmacFile(ctx.Key.IdKey, root + "/top.json"), ContentId(ctx.Key, "{}"));
}

TEST_F(SyncScan, BaseIdsReusedOnlyForEqualSizeAndTime) {
  Put("same.txt", "new content!", 1000);     // changed, size and time restored
  Put("grown.txt", "new content!!", 1000);   // other size
  Put("touched.txt", "new content!", 2000);  // other time
  Put("Renamed.txt", "new content!", 1000);  // the base spells it in another case
  Put("fresh.txt", "new content!", 1000);    // not in the base
  const std::string old = ContentId(ctx.Key, "old content!");
  const TTree base = {{"grown.txt", 12, 1000, old},
                      {"renamed.TXT", 12, 1000, old},
                      {"same.txt", 12, 1000, old},
                      {"touched.txt", 12, 1000, old}};
  const TTree t = Scan(ctx, 0, base);
  const std::string now = ContentId(ctx.Key, "new content!");
  ASSERT_EQ(Paths(t), (std::vector<std::string>{"Renamed.txt", "fresh.txt", "grown.txt", "same.txt", "touched.txt"}));
  EXPECT_EQ(t[0].Id, old);  // the base's lowered path matches
  EXPECT_EQ(t[1].Id, now);
  EXPECT_EQ(t[2].Id, ContentId(ctx.Key, "new content!!"));
  EXPECT_EQ(t[3].Id, old);  // the change is not seen
  EXPECT_EQ(t[4].Id, now);
}

TEST_F(SyncScan, LinksNeitherFollowedNorListed) {
  TestDir outside;
  std::ofstream(outside / "secret.txt") << "outside the root";
  Put("real/file.txt", "inside");
  fs::create_directory_symlink(outside.path(), root + "/linked-folder");
  fs::create_symlink(outside / "secret.txt", root + "/linked-file.txt");
  fs::create_symlink(root + "/real/file.txt", root + "/real/inner-link.txt");
  fs::create_symlink(root + "/nowhere", root + "/dangling.txt");
  const TTree t = Scan(ctx, 0, {});
  EXPECT_EQ(Paths(t), (std::vector<std::string>{"real/file.txt"}));
  EXPECT_NE(Log().find("sync skips linked-file.txt: not a regular file"), std::string::npos);
}

TEST_F(SyncScan, NamesAWindowsCopyCannotHoldAreSkippedAndLogged) {
  Put("ok.txt", "ok");
  Put("con.txt", "a device name");
  Put("x/Aux.json", "another");
  Put("a:b.txt", "colon");
  Put("ends-in-dot.", "dot");
  Put("\xff\xfe.txt", "not UTF-8");
  Put("bad|folder/inside.txt", "below a refused folder");
  Put("Case.txt", "upper");
  Put("case.txt", "lower");
  Put("fifo-folder/keep.txt", "kept");
  mkfifo((root + "/fifo-folder/pipe").c_str(), 0644);

  const TTree t = Scan(ctx, 0, {});
  EXPECT_EQ(Paths(t), (std::vector<std::string>{"Case.txt", "fifo-folder/keep.txt", "ok.txt"}));
  const std::string log = Log();
  for (const char* line : {"sync skips con.txt: device name", "sync skips x/Aux.json: device name",
                           "sync skips a:b.txt: character not allowed",
                           "sync skips ends-in-dot.: segment ends in a dot or space",
                           "sync skips \xef\xbf\xbd\xef\xbf\xbd.txt: the name is not UTF-8",
                           "sync skips bad|folder: character not allowed",
                           "sync skips case.txt: two names differ only in case",
                           "sync skips fifo-folder/pipe: not a regular file"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(log.find("inside.txt"), std::string::npos);

  // Of two names that differ only in case, the one the base knows is kept.
  const TTree base = {{"case.txt", 5, 1700000000000, ContentId(ctx.Key, "lower")}};
  EXPECT_EQ(Paths(Scan(ctx, 0, base)), (std::vector<std::string>{"case.txt", "fifo-folder/keep.txt", "ok.txt"}));
}

TEST_F(SyncScan, MissingRoot) {
  fs::remove_all(root);
  // Never synced: an empty space.
  EXPECT_TRUE(Scan(ctx, 0, {}).empty());
  // Synced before: the folder is gone (unmounted, moved), which is not the deletion of
  // every file.
  const TTree base = {{"a.txt", 1, 2, ContentId(ctx.Key, "a")}};
  EXPECT_EQ(ScanError(base), "space notes: its folder " + root + " is missing");
  // A file in the folder's place is no folder either.
  std::ofstream(root) << "a file";
  EXPECT_EQ(ScanError(base), "space notes: its folder " + root + " is missing");
  EXPECT_TRUE(Scan(ctx, 0, {}).empty());
}

TEST_F(SyncScan, HashFailureStopsTheScan) {
  EXPECT_THROW(HmacFile(ctx.Key.IdKey, root + "/missing.txt"), ENavo);
  try {
    HmacFile(ctx.Key.IdKey, root + "/missing.txt");
  } catch (const ENavo& e) {
    EXPECT_EQ(std::string(e.what()), "read " + root + "/missing.txt: No such file or directory (2)");
  }
}

// A folder that no include pattern can reach is never opened: opening anything below
// "other" fails under the fault library, and the log shows no such call at all.
TEST_F(SyncScan, UnreachableFolderNeverOpened) {
  Put("notes/a.txt", "alpha");
  Put("other/b.txt", "beta");
  Put("other/deeper/c.txt", "gamma");
  const std::string probe = faultinject::TestProgram("navo-sync-probe");
  const std::string rule = "open:1+:EACCES:" + root + "/other*";

  auto r = faultinject::Run({probe, app.path(), "data", "notes/**"}, rule);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.Calls("open"), 0) << r.out;
  EXPECT_NE(r.out.find("\tnotes/a.txt"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("other"), std::string::npos) << r.out;

  // The same rule does see the folder when a pattern can reach it: an unreadable folder
  // adds nothing while the base has nothing in it ...
  r = faultinject::Run({probe, app.path(), "data", "**"}, rule);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(r.Fired());
  EXPECT_EQ(r.out.find("other"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\tnotes/a.txt"), std::string::npos) << r.out;

  // ... and stops the scan when the base has files in it, which would read as deleted.
  const std::string basefile = app / "base.tree";
  std::ofstream(basefile) << TreeText({{"Other/b.txt", 4, 1700000000000, ContentId(ctx.Key, "beta")}});
  r = faultinject::Run({probe, app.path(), "data", "**", "", basefile}, rule);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "read " + root + "/other: Permission denied (13)");
}

// The scan lists in the bytewise order of whole paths, also where a folder's name and a
// sibling's share a prefix ("a-b" < "a/x" < "a.txt" < "a0"), and base twins resolve as the
// index does: the later entry wins.
TEST_F(SyncScan, OrderAndBaseTwins) {
  for (const char* p : {"a-b", "a/x", "a.txt", "a0", "A/y", "ab/c", "b", "\xc3\xa9.txt", "a/b/c", "a/b-c", "a/bc"})
    Put(p, p);
  TTree t = Scan(ctx, 0, {});
  TTree sorted = t;
  std::reverse(sorted.begin(), sorted.end());
  SortTree(sorted);
  EXPECT_EQ(Paths(t), Paths(sorted));
  EXPECT_EQ(Paths(t).front(), "A/y");
  EXPECT_EQ(t.size(), 11u);

  const TTree base = {{"B", 1, 1700000000000, std::string(64, '1')}, {"b", 1, 1700000000000, std::string(64, '2')}};
  t = Scan(ctx, 0, base);
  auto it = std::find_if(t.begin(), t.end(), [](const TEntry& e) { return e.Path == "b"; });
  ASSERT_NE(it, t.end());
  EXPECT_EQ(it->Id, std::string(64, '2'));
}

// A file that cannot be read for hashing stops the scan with its path, also when several
// threads hash: the first failing file in tree order is the one reported.
TEST_F(SyncScan, HashFailureUnderFaults) {
  for (int k = 10; k < 50; ++k) Put("notes/f-" + std::to_string(k) + ".txt", "content " + std::to_string(k));
  const std::string probe = faultinject::TestProgram("navo-sync-probe");
  auto r = faultinject::Run({probe, app.path(), "data", "**"}, "read:1+:EIO:" + root + "/notes/f-[23]7.txt");
  EXPECT_TRUE(r.Fired());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "read " + root + "/notes/f-27.txt: Input/output error (5)");

  r = faultinject::Run({probe, app.path(), "data", "**"}, "open:1+:EACCES:" + root + "/notes/f-4*.txt");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "read " + root + "/notes/f-40.txt: Permission denied (13)");
}

// Folders are listed on several threads; the tree and the skip lines still come out in the
// bytewise order of the paths, a folder's files between the names sorting around "name/".
TEST_F(SyncScan, ManyFoldersGiveTheTreeAndSkipLinesInPathOrder) {
  std::vector<std::string> want, skips;
  for (int d = 0; d < 40; ++d) {
    const std::string dir = "d" + std::to_string(d % 7) + "/s" + std::to_string(d);
    for (const std::string name : {"a-b", "a.b", "a0", "z"}) {
      Put(dir + "/" + name, name);
      want.push_back(dir + "/" + name);
    }
    Put(dir + "/a/inner.txt", "in");  // "a/" sorts between "a.b" and "a0"
    want.push_back(dir + "/a/inner.txt");
    const std::string device = dir + (d % 2 ? "/con.txt" : "/aux.txt");
    Put(device, "no");
    skips.push_back(device);
  }
  Put("d0.txt", "top");
  want.push_back("d0.txt");
  std::sort(want.begin(), want.end());
  std::sort(skips.begin(), skips.end());

  EXPECT_EQ(Paths(Scan(ctx, 0, {})), want);
  const std::string log = Log();
  size_t at = 0;
  for (const std::string& path : skips) {
    const size_t found = log.find("sync skips " + path + ": ", at);
    ASSERT_NE(found, std::string::npos) << path << " missing or out of order";
    at = found + 1;
  }
}

TEST_F(SyncScan, AHeadIsAgreedOnlyWithItsRevisionAndItsTree) {
  const std::string other(64, 'e');
  EXPECT_TRUE(AgreedHead(ctx, 0, 0, 0, "")) << "no revision on either side";
  EXPECT_FALSE(AgreedHead(ctx, 0, 0, 1, other));

  const TTree base = {Known(ctx, "a.txt", "alpha", T0)};
  SaveBase(ctx, 0, base);
  const std::string baseId = ContentId(ctx.Key, TreeText(base));
  // Without a record, the base file's content id decides, and a match is recorded.
  EXPECT_FALSE(AgreedHead(ctx, 0, 3, 3, other));
  EXPECT_FALSE(fs::exists(AgreedFile(ctx, 0)));
  EXPECT_FALSE(AgreedHead(ctx, 0, 3, 2, baseId));
  EXPECT_TRUE(AgreedHead(ctx, 0, 3, 3, baseId));
  EXPECT_EQ(ReadBytes(AgreedFile(ctx, 0)), R"({"rev":3,"tree":")" + baseId + R"("})");

  // A record of the stored revision decides alone.
  SaveAgreed(ctx, 0, 3, other);
  EXPECT_TRUE(AgreedHead(ctx, 0, 3, 3, other));
  EXPECT_FALSE(AgreedHead(ctx, 0, 3, 3, baseId));
  EXPECT_FALSE(AgreedHead(ctx, 0, 4, 3, other));
  // One of another revision (a save cut off between the base and the state), a damaged one
  // and none at all leave it to the base again.
  for (const std::string& text : {std::string(R"({"rev":2,"tree":")") + other + "\"}", std::string("{\"rev\":3"),
                                  std::string()}) {
    if (text.empty()) ForgetAgreed(ctx, 0);
    else WritePrivate(AgreedFile(ctx, 0), text);
    EXPECT_FALSE(AgreedHead(ctx, 0, 3, 3, other)) << text;
    EXPECT_TRUE(AgreedHead(ctx, 0, 3, 3, baseId)) << text;
  }
}

// The base describes the remote versions; a file recorded as a local version is known by its
// recorded entry, whatever the base says of its size and time.
TEST_F(SyncScan, ARecordedLocalVersionIsComparedInsteadOfTheBase) {
  const TEntry kept = Known(ctx, "k.txt", "mine", T0), theirs = Known(ctx, "k.txt", "them", T0);
  const TEntry merged = Known(ctx, "m.json", "{}", T0 + 1), mergedRemote = Known(ctx, "m.json", "[]", T0 + 1);
  const TEntry written = Known(ctx, "w.txt", "old", T0 + 2), writtenRemote = Known(ctx, "w.txt", "new", T0 + 2);
  const TEntry same = Known(ctx, "s.txt", "same", T0 + 3);
  Put(kept.Path, "mine", kept.MTime);
  Put(same.Path, "same", same.MTime);
  const TTree local = {kept, merged, same, written};
  const TTree remote = {theirs, mergedRemote, same, writtenRemote};
  TOps ops = {TOp{OpMerge, "m.json", mergedRemote, "", merged.MTime}, TOp{OpWrite, "w.txt", writtenRemote, "", 0}};
  SaveLocalVersions(ctx, 0, local, remote, ops);
  EXPECT_EQ(ReadBytes(LocalVersionsFile(ctx, 0)), TreeText({kept, merged}));

  EXPECT_EQ(IdAt(Scan(ctx, 0, remote), "k.txt"), kept.Id);
  // Changed since, to the base's size and time: read, not taken from the base.
  const TEntry changed = Known(ctx, "k.txt", "changed", T0 + 5);
  Put(changed.Path, "changed", changed.MTime);
  EXPECT_EQ(IdAt(Scan(ctx, 0, {Known(ctx, "k.txt", "CHANGED", T0 + 5)}), "k.txt"), changed.Id);
  Put(kept.Path, "mine", kept.MTime);

  // The next pull carries a recorded version whose file it left alone, as the scan read it,
  // and drops one whose file an operation changed.
  const TEntry mergedLater = {merged.Path, merged.Size, T0 + 9, merged.Id};
  ops = {TOp{OpTouch, "m.json", mergedLater, "", 0}};
  SaveLocalVersions(ctx, 0, {kept, merged, same}, {kept, mergedLater, same}, ops);
  EXPECT_EQ(ReadBytes(LocalVersionsFile(ctx, 0)), TreeText({kept}));

  DropLocalVersions(ctx, 0);
  EXPECT_FALSE(fs::exists(LocalVersionsFile(ctx, 0)));
  EXPECT_EQ(IdAt(Scan(ctx, 0, remote), "k.txt"), theirs.Id) << "without the record the base speaks";
  WritePrivate(LocalVersionsFile(ctx, 0), "k.txt\n");
  EXPECT_EQ(ErrorOf([&] { Scan(ctx, 0, remote); }),
            LocalVersionsFile(ctx, 0) + " is damaged: not a navo tree");
}
