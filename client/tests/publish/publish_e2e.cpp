// "navo publish" end to end: the real program publishing app folders to the hub stand-in,
// what the hub then holds, what the folder records, and how uploads are cut into packs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "nvo_config.h"
#include "nvo_crypto.h"
#include "nvo_hub.h"
#include "nvo_state.h"
#include "publisher_fixture.h"

namespace fs = std::filesystem;

namespace {

// Creates the parent folders first. The ASSERT in this void helper returns only from the helper,
// not from the calling test.
void Write(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

// Shares one Publisher across the suite. SetUpTestSuite adds the app jov once and keeps its public
// key for every navo.toml. Each test gets its own app folder and starts with an empty request log.
class PublishE2E : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    p = new Publisher();
    NavoRun add = p->Navo({"admin", "app-add", "jov"});
    // An ASSERT cannot stop a static setup function, so a failed app-add throws with the command's
    // error text.
    if (add.code != 0) throw std::runtime_error("app-add failed: " + add.err);
    pubkey = new std::string(add.json.at("pubkey").get_string());
  }
  static void TearDownTestSuite() {
    delete p;
    delete pubkey;
  }
  void SetUp() override { TestRoutes().Call("DELETE", "/test/log", TJson(), 10000); }

  static THub TestRoutes() { return MakeHub(p->hub->Url(""), ""); }
  // Reads the admin token from admin.toml on each call and uses it on the real hub routes under
  // HubBase.
  static THub Admin() { return MakeHub(HubBase(p->hub->Url("")), TomlValue(FileText(p->AdminToml()), "token")); }
  // The requests the hub received since the test began, as "METHOD path" lines.
  static TStringArray Requests() {
    TJson log = TestRoutes().Get("/test/log", 10000).at("requests");
    TStringArray out;
    for (int64_t i = 0; i < static_cast<int64_t>(log.size()); ++i)
      out.push_back(log.at(i).at("method").get_string() + " " + log.at(i).at("path").get_string());
    return out;
  }
  static int64_t CountOf(const TStringArray& requests, const std::string& what) {
    // Counts lines that equal what exactly, e.g. "POST /v1/blobs/put".
    return std::count(requests.begin(), requests.end(), what);
  }

  // Writes navo.toml for app jov on channel stable with the publisher's key; extra appends
  // sections such as [publish] or [[sync]].
  void WriteConfig(const std::string& extra = "") {
    Write(app / "navo.toml", "app = \"jov\"\nchannel = \"stable\"\npubkey = \"" + *pubkey +
                                 "\"\nexe = \"jov.exe\"\n" + extra);
  }
  NavoRun Publish(const std::vector<std::string>& more) {
    std::vector<std::string> args = {"publish", "--dir", app.path()};
    args.insert(args.end(), more.begin(), more.end());
    return p->Navo(args);
  }
  // The release carries its manifest as a JSON string. It is parsed here, and the file paths are
  // returned in manifest order.
  static TStringArray ManifestPaths(const TJson& release) {
    TJson files = TJson::parse(release.at("manifest").get_string()).at("files");
    TStringArray out;
    for (int64_t i = 0; i < static_cast<int64_t>(files.size()); ++i) out.push_back(files.at(i).at("path").get_string());
    return out;
  }

  static Publisher* p;
  static std::string* pubkey;
  TestDir app;
};

Publisher* PublishE2E::p = nullptr;
std::string* PublishE2E::pubkey = nullptr;

TEST_F(PublishE2E, ReleasesOfAChangingFolderLeaveOutUserDataAndOddNames) {
  WriteConfig(
      "[publish]\nexclude = [\"*.log\", \"cache/**\"]\n"
      "[[sync]]\nspace = \"settings\"\nroot = \"data\"\ninclude = [\"**\"]\n");
  Write(app / "jov.exe", "#!/bin/sh\necho jov\n");
  Write(app / "lib/a.dll", "same bytes");
  Write(app / "lib/b.dll", "same bytes");
  Write(app / "readme.txt", "version one");
  // Same.txt and same.txt differ only in case; only Same.txt is published.
  Write(app / "Same.txt", "upper");
  Write(app / "same.txt", "lower");
  // Never published: the agent's own files, excluded patterns, the space and its root.
  for (const char* rel : {"navo.key", ".navo/x.txt", ".NAVO/y.txt", "part.navo-tmp", "run.log", "cache/c.bin",
                          "data/s.json", "Data/t.json"})
    Write(app / rel, rel);
  // Names a Windows copy could not hold.
  Write(app / "con.txt", "device");
  Write(app / "bad:name.txt", "colon");
  Write(app / "\xff.txt", "not utf-8");
  // A symbolic link is skipped as not a regular file.
  fs::create_symlink(app / "readme.txt", app / "link.txt");

  NavoRun r1 = Publish({"--version", "1.0"});
  ASSERT_EQ(r1.code, 0) << r1.err;
  // Six files are published, but a.dll and b.dll share their bytes, so five contents upload.
  // uploadedBytes is the navo.toml size + 19 ("#!/bin/sh\necho jov\n") + 10 ("same bytes") + 11
  // ("version one") + 5 ("upper").
  EXPECT_EQ(r1.json.dump(-1), R"({"app":"jov","channel":"stable","seq":1,"version":"1.0","files":6,)"
                              R"("uploaded":5,"uploadedBytes":)" +
                                  std::to_string(fs::file_size(app / "navo.toml") + 19 + 10 + 11 + 5) +
                                  R"(,"packs":1})");
  TJson rel1 = Admin().Get("/apps/jov/releases/stable/1", 10000);
  // The order ignores case, since Same.txt comes after readme.txt.
  EXPECT_EQ(ManifestPaths(rel1),
            (TStringArray{"jov.exe", "lib/a.dll", "lib/b.dll", "navo.toml", "readme.txt", "Same.txt"}));
  // The manifest is signed with the jov key and verifies against the public key in navo.toml.
  EXPECT_TRUE(EcVerify(*pubkey, rel1.at("manifest").get_string(), rel1.at("sig").get_string()));
  // The folder records the published release as installed: the manifest text, its seq and its
  // version.
  EXPECT_EQ(FileText(app / ".navo/installed.json"), rel1.at("manifest").get_string());
  EXPECT_EQ(LoadState(app.path()).InstalledSeq, 1);
  EXPECT_EQ(LoadState(app.path()).InstalledVersion, "1.0");
  EXPECT_FALSE(fs::exists(app / ".navo/publish-pack.tmp"));
  const std::string log = FileText(app / ".navo/log.txt");
  // The name that is not UTF-8 is logged with U+FFFD in place of the bad byte.
  for (const char* skipped : {"skipped same.txt: two names differ only in case", "skipped con.txt: device name",
                              "skipped bad:name.txt: character not allowed", "skipped \xEF\xBF\xBD.txt",
                              "skipped link.txt: not a regular file",
                              "published jov/stable #1 1.0: 6 files, 5 uploaded ("})
    EXPECT_NE(log.find(skipped), std::string::npos) << skipped << "\n" << log;

  // Release 2: a changed, an added and a removed file; only the new contents travel.
  Write(app / "readme.txt", "version two");
  Write(app / "new/c.txt", "added");
  fs::remove(app / "lib/b.dll");
  fs::remove(app / "same.txt");
  // Without --version a version of the shape 9999.99.99-999999 is made. Only the new readme.txt
  // and new/c.txt contents travel, so uploaded is 2.
  NavoRun r2 = Publish({});
  ASSERT_EQ(r2.code, 0) << r2.err;
  EXPECT_EQ(r2.json.at("seq").get_int64(), 2);
  EXPECT_TRUE(HasShape(r2.json.at("version").get_string(), "9999.99.99-999999")) << r2.out;
  EXPECT_EQ(r2.json.at("uploaded").get_int64(), 2);
  EXPECT_EQ(ManifestPaths(Admin().Get("/apps/jov/releases/stable/2", 10000)),
            (TStringArray{"jov.exe", "lib/a.dll", "navo.toml", "new/c.txt", "readme.txt", "Same.txt"}));

  // Unchanged: nothing uploaded, still a new release.
  TestRoutes().Call("DELETE", "/test/log", TJson(), 10000);
  // An unchanged folder still makes release 3, but with no uploads, no packs and no blobs/put
  // request.
  NavoRun r3 = Publish({"--version", "3"});
  ASSERT_EQ(r3.code, 0) << r3.err;
  EXPECT_EQ(r3.json.at("seq").get_int64(), 3);
  EXPECT_EQ(r3.json.at("uploaded").get_int64(), 0);
  EXPECT_EQ(r3.json.at("packs").get_int64(), 0);
  EXPECT_EQ(CountOf(Requests(), "POST /v1/blobs/put"), 0);
  EXPECT_EQ(LoadState(app.path()).InstalledSeq, 3);

  // No secret in the log or on the streams.
  const std::string admin = FileText(p->AdminToml());
  // Neither the admin token nor the jov signing key may appear in the folder's log or on the
  // program's streams.
  const std::string all = FileText(app / ".navo/log.txt") + p->seen_output;
  for (const std::string& secret : {TomlValue(admin, "token"), TomlValue(admin, "jov")}) {
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(all.find(secret), std::string::npos);
  }
}

TEST_F(PublishE2E, AFileThatChangedSinceItWasHashedStopsThePublishBeforeTheRelease) {
  WriteConfig();
  Write(app / "jov.exe", "the real content");
  ASSERT_EQ(Publish({"--channel", "changing"}).code, 0);
  // The cache still trusts its entry (same size and time) while the content is new.
  int64_t mtime = StatPath(app / "jov.exe").MTime;
  Write(app / "jov.exe", "the next content");
  SetMTime(app / "jov.exe", mtime);
  std::string cache = FileText(app / ".navo/hashes.tsv");
  const std::string oldsha = ToHex(Sha256("the real content"));
  const std::string fake = std::string(64, 'e');
  ASSERT_NE(cache.find(oldsha), std::string::npos);
  // The cached hash is swapped for one the hub does not hold, so publish must upload the file. It
  // then finds that the bytes no longer hash to the cached value and stops.
  cache.replace(cache.find(oldsha), 64, fake);
  Write(app / ".navo/hashes.tsv", cache);
  TestRoutes().Call("DELETE", "/test/log", TJson(), 10000);

  NavoRun r = Publish({"--channel", "changing"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("cannot publish jov.exe: it changed while it was published"), std::string::npos) << r.err;
  TStringArray req = Requests();
  // Nothing is uploaded and no release is made: the channel stays at seq 1, and so does the
  // folder's state.
  EXPECT_EQ(CountOf(req, "POST /v1/blobs/put"), 0);
  EXPECT_EQ(CountOf(req, "POST /v1/apps/jov/releases"), 0);
  EXPECT_EQ(Admin().Get("/apps/jov/channels/changing", 10000).at("seq").get_int64(), 1);
  EXPECT_EQ(LoadState(app.path()).InstalledSeq, 1);
}

TEST_F(PublishE2E, Refusals) {
  struct Case {
    std::string config, args, error;
  } cases[] = {
      {"[publish]\nexclude = [\"navo.toml\"]\n", "", "nothing to publish in " + app.path()},
      {"", "--channel Bad", "channel is not a name"},
      {"", "--channel x/y", "channel is not a name"},
  };
  Write(app / "navo.key", "k");
  Write(app / ".navo/z.txt", "z");
  for (const Case& c : cases) {
    WriteConfig(c.config);
    std::vector<std::string> args;
    // "--channel Bad" is split at its first space into the option and its value.
    if (!c.args.empty()) args = {c.args.substr(0, c.args.find(' ')), c.args.substr(c.args.find(' ') + 1)};
    NavoRun r = Publish(args);
    EXPECT_EQ(r.code, 1) << c.error;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  // A navo.toml whose key is not the publisher's, and an app without a key.
  Write(app / "navo.toml", "app = \"jov\"\nchannel = \"stable\"\npubkey = \"" + std::string(128, 'a') + "\"\n");
  NavoRun wrong = Publish({});
  EXPECT_NE(wrong.err.find("navo.toml pubkey is not the public half of the jov key in " + p->AdminToml()),
            std::string::npos)
      << wrong.err;
  // admin.toml holds no key for the app "other", so publish names the app-add command to run.
  Write(app / "navo.toml", "app = \"other\"\nchannel = \"stable\"\npubkey = \"" + *pubkey + "\"\n");
  NavoRun nokey = Publish({});
  EXPECT_NE(nokey.err.find(p->AdminToml() + " has no signing key for other (navo admin app-add other)"),
            std::string::npos)
      << nokey.err;
}

TEST_F(PublishE2E, PacksCloseAtAThousandBlobsAndBefore64MiB) {
  WriteConfig("# many\n");  // content the hub does not have yet
  // 1000 small files plus navo.toml give 1001 new contents. A pack closes at 1000 blobs, so two
  // packs are sent.
  for (int i = 0; i < 1000; ++i) Write(app / ("small/" + std::to_string(i)), "file " + std::to_string(i));
  NavoRun many = Publish({"--channel", "many"});
  ASSERT_EQ(many.code, 0) << many.err;
  EXPECT_EQ(many.json.at("uploaded").get_int64(), 1001);  // with navo.toml
  EXPECT_EQ(many.json.at("packs").get_int64(), 2);
  EXPECT_EQ(CountOf(Requests(), "POST /v1/blobs/put"), 2);

  // Contents in upload order a.bin, b.bin, c.bin, navo.toml: with c.bin of one byte they fill
  // 64 MiB exactly and go in one pack; one byte more and navo.toml opens a second pack.
  for (int extra : {1, 2}) {
    TestDir dir;
    const std::string toml = "app = \"jov\"\nchannel = \"stable\"\npubkey = \"" + *pubkey + "\"\n# run " +
                             std::to_string(extra) + "\n";
    Write(dir / "navo.toml", toml);
    // Each run fills its files with different letters so the hub does not already hold them. The
    // total is 32 MiB + (32 MiB - toml - 1) + extra + toml = 64 MiB - 1 + extra. extra 1 gives
    // exactly 64 MiB, one pack; extra 2 gives 64 MiB + 1, two packs.
    Write(dir / "a.bin", std::string(32 << 20, static_cast<char>('a' + extra)));
    Write(dir / "b.bin", std::string((32 << 20) - toml.size() - 1, static_cast<char>('b' + extra)));
    Write(dir / "c.bin", std::string(extra, 'c'));
    TestRoutes().Call("DELETE", "/test/log", TJson(), 10000);
    NavoRun r = p->Navo({"publish", "--dir", dir.path(), "--channel", "big"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.json.at("uploadedBytes").get_int64(), (64 << 20) + extra - 1);
    EXPECT_EQ(r.json.at("packs").get_int64(), extra);
    EXPECT_EQ(CountOf(Requests(), "POST /v1/blobs/put"), extra);
  }
}

}  // namespace
