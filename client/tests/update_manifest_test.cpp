// Release manifests, the hash cache, user-data paths and the staging marker.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "nvo_base.h"
#include "nvo_crypto.h"
#include "nvo_update.h"
#include "test_dir.h"

namespace {

// A digest of 64 lowercase hex characters, the default for File entries; Refusals shows that the
// same length in upper case is refused as malformed.
const std::string SHA(64, 'a');

// Builds manifest text from the head fields and a raw files array; for example, Man("") gives
// {"navo":1,"app":"jov","channel":"beta","seq":3,"files":[]}.
std::string Man(const std::string& files, const std::string& head = R"("navo":1,"app":"jov","channel":"beta","seq":3)") {
  return "{" + head + R"(,"files":[)" + files + "]}";
}
// The size goes in as raw JSON text rather than a number, so a test can write "-1" into an entry.
std::string File(const std::string& path, const std::string& size = "1", const std::string& sha = SHA) {
  return R"({"path":")" + path + R"(","size":)" + size + R"(,"sha256":")" + sha + R"("})";
}
// Gives the message of the ENavo that ParseManifest throws, or "" when the text is accepted; other
// exception types pass through.
std::string Refusal(const std::string& text) {
  try {
    ParseManifest(text);
  } catch (const ENavo& e) {
    return e.what();
  }
  return "";
}
// The temporary stream is closed at the end of the statement, so the bytes are on disk before the
// next line reads or stats the file.
void Put(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// ManifestText writes the fields in a fixed order, and ParseManifest keeps the exact input in
// Text, so writing out a parsed manifest gives the same bytes again, including the quotes and
// non-ASCII in Version.
TEST(Manifest, RoundTripKeepsExactBytes) {
  TManifest m;
  m.App = "jov";
  m.Channel = "beta";
  m.Seq = 7;
  m.Version = "1.0 \"é\"";
  m.Time = "2026-12-14T10:00:00Z";
  m.Files = {{"bin/jov.exe", 12, SHA}, {"README", 0, std::string(64, '0')}};
  std::string text = ManifestText(m);
  // 58 is the length of the literal prefix, which ends at the opening quote of the version value.
  EXPECT_EQ(text.substr(0, 58), R"({"navo":1,"app":"jov","channel":"beta","seq":7,"version":")");
  TManifest back = ParseManifest(text);
  EXPECT_EQ(back.Text, text);
  EXPECT_EQ(back.Seq, 7);
  EXPECT_EQ(back.Version, m.Version);
  ASSERT_EQ(back.Files.size(), 2u);
  EXPECT_EQ(back.Files[0].Path, "bin/jov.exe");
  EXPECT_EQ(back.Files[0].Size, 12);
  EXPECT_EQ(back.Files[1].Sha, std::string(64, '0'));
  EXPECT_EQ(ManifestText(back), text);
  EXPECT_TRUE(ParseManifest(Man("")).Files.empty());
}

// A non-object, a navo given as a string, and navo 2 all give the same notnavo message; the two
// differently cased App/x.dll entries show that paths are compared without case, and the second
// one is named.
TEST(Manifest, Refusals) {
  const std::string notnavo = "release manifest is not a navo 1 manifest";
  struct Case {
    std::string text, message;
  } cases[] = {
      {"not json", notnavo},
      {"[1]", notnavo},
      {R"({"navo":"1","files":[]})", notnavo},
      {R"({"navo":2,"files":[]})", notnavo},
      {R"({"navo":1,"app":"jov","channel":"beta","seq":3})", "release manifest has no file list"},
      {Man(File("../x")), "release path \"../x\" not allowed: empty, . or .. segment"},
      {Man(File("a", "1", std::string(64, 'A'))), "release entry a is malformed"},
      {Man(File("a", "-1")), "release entry a is malformed"},
      {Man(File("App/x.dll") + "," + File("app/X.DLL")), "release lists app/X.DLL twice"},
      {Man(File("a"), R"("navo":1,"app":"jov","channel":"beta","seq":0)"), "release manifest lacks app, channel or seq"},
      // A bad entry is reported before a missing app.
      {Man(File("a", "-1"), R"("navo":1)"), "release entry a is malformed"},
  };
  for (const Case& c : cases) EXPECT_EQ(Refusal(c.text), c.message) << c.text;
}

// Each cache line is size, time, digest and path, separated by tabs. The line with a fifth field
// and the one with a negative size are dropped; an unreadable time is kept as -1. The path key is
// lowercased.
TEST(HashCache, LinesAndTrust) {
  TestDir d;
  const std::string navo = NavoDir(d.path());
  Put(navo + "/hashes.tsv", "12\t1700000000000\t" + SHA + "\tDir/File.txt\n" + "1\t2\t" + SHA + "\tx\textra\n" +
                                "-1\t2\t" + SHA + "\tneg\n" + "1\tx\t" + SHA + "\tnotime\n");
  THashCache c = LoadHashCache(d.path());
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c.at("dir/file.txt").Size, 12);
  EXPECT_EQ(c.at("notime").MTime, -1);

  // A file whose size and time match its entry is not read again.
  Put(d / "f.txt", "hello");
  // The first call reads and hashes the file, then adds an entry for it to the cache.
  EXPECT_EQ(LocalSha(d.path(), "f.txt", c), "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  // Same length plus the cached time restored: the stale entry is trusted and the old digest comes
  // back.
  Put(d / "f.txt", "jello");
  SetMTime(d / "f.txt", c.at("f.txt").MTime);
  EXPECT_EQ(LocalSha(d.path(), "f.txt", c), "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(LocalSha(d.path(), "missing", c), "");
  EXPECT_EQ(LocalSha(d.path(), ".navo", c), "");
  // The three entries are the two loaded lines and f.txt, which LocalSha added.
  SaveHashCache(d.path(), c);
  THashCache again = LoadHashCache(d.path());
  EXPECT_EQ(again.size(), 3u);
  EXPECT_EQ(again.at("f.txt").Sha, c.at("f.txt").Sha);
}

// The 40 files hold 0, 5000, …, 195000 bytes. A missing path and a folder each give "", and the
// stale cached file keeps its old digest.
TEST(HashCache, ManyFilesAreHashedAtOnceInTheirOrder) {
  TestDir d;
  THashCache c;
  TStringArray rels;
  ForceDirs(d / "d");
  for (int k = 0; k < 40; ++k) {
    rels.push_back("d/f" + std::to_string(k));
    Put(d / rels.back(), std::string(static_cast<size_t>(k) * 5000, static_cast<char>('a' + k % 26)));
  }
  rels.push_back("missing");
  rels.push_back("d");
  // The cache vouches for one file, whose content it no longer is.
  Put(d / "cached", "hello");
  ASSERT_EQ(LocalSha(d.path(), "cached", c), "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  Put(d / "cached", "jello");
  SetMTime(d / "cached", c.at("cached").MTime);
  rels.push_back("cached");
  const TStringArray shas = LocalShas(d.path(), rels, c);
  ASSERT_EQ(shas.size(), rels.size());
  for (size_t k = 0; k < 40; ++k) {
    const std::string sha = ToHex(Sha256(std::string(k * 5000, static_cast<char>('a' + k % 26))));
    EXPECT_EQ(shas[k], sha) << rels[k];
    // Every file that is hashed is also recorded in the cache under its lowercased key.
    EXPECT_EQ(c.at(LowerKey(rels[k])).Sha, sha) << rels[k];
  }
  EXPECT_EQ(shas[40], "");
  EXPECT_EQ(shas[41], "");
  EXPECT_EQ(shas[42], "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");

  // Of two files that cannot be read, the first in order is reported.
  ASSERT_EQ(mkfifo((d / "d/pipe1").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((d / "d/pipe2").c_str(), 0644), 0);
  const TStringArray bad = {"d/f1", "d/pipe2", "d/f2", "d/pipe1"};
  try {
    LocalShas(d.path(), bad, c);
    ADD_FAILURE() << "a FIFO was hashed";
  } catch (const ENavo& e) {
    EXPECT_EQ(std::string(e.what()).rfind("read " + JoinPath(d.path(), "d/pipe2") + ": ", 0), 0u) << e.what();
  }
}

TEST(UserData, SpaceRootsAndExcludes) {
  TAppConfig cfg;
  cfg.PublishExclude = {"**/*.log"};
  cfg.Spaces.push_back(TSpaceConfig{});
  cfg.Spaces.back().Root = "data";
  cfg.Spaces.push_back(TSpaceConfig{});
  cfg.Spaces.back().Root = "profile/settings";
  for (const char* p : {"data", "Data/x.json", "DATA/y/z", "x/run.LOG", "profile/settings", "profile"})
    EXPECT_TRUE(Protected(cfg, p)) << p;
  for (const char* p : {"database/x", "profile/other", "profiles"}) EXPECT_FALSE(Protected(cfg, p)) << p;
  TManifest m;
  m.Seq = 4;
  m.Files = {{"bin/a", 1, SHA}, {"data/x", 1, SHA}};
  try {
    // Only data/x lies under a root, so the refusal names it together with the release number.
    CheckProtected(cfg, m);
    FAIL();
  } catch (const ENavo& e) {
    EXPECT_STREQ(e.what(), "release #4 would write data/x, which is user data here \xE2\x80\x94 not installing it");
  }
}

// With no update folder the staged number is 0. Surrounding whitespace such as " 42\r\n" is
// trimmed, and text that is not a number, or is empty, reads as 0.
TEST(UserData, ReadyMarker) {
  TestDir d;
  EXPECT_EQ(StagedSeq(d.path()), 0);
  ForceDirs(UpdateDir(d.path()));
  for (auto [text, seq] : {std::pair<std::string, int64_t>{" 42\r\n", 42}, {"x", 0}, {"", 0}}) {
    Put(UpdateDir(d.path()) + "/ready", text);
    EXPECT_EQ(StagedSeq(d.path()), seq) << text;
  }
}

}  // namespace
