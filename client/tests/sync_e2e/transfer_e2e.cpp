// Blob transfer against the hub stand-in: upload and fetch windows, the "missing" queries,
// pack limits, blobs the hub lacks or leaves out, the live cache and offline mode, and a
// file that changes between its scan and its upload.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "nvo_base.h"
#include "error_of.h"
#include "nvo_config.h"
#include "nvo_sync.h"
#include "nvo_sync_transfer.h"
#include "publisher_fixture.h"
#include "test_dir.h"

namespace fs = std::filesystem;

namespace {

// Bytes of the compact {"ids":[...]} body that names N ids.
int64_t IdsBodySize(int64_t n) { return 67 * n + 9; }

std::string RandomText(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t k = 0; k + 8 <= n; k += 8) {
    const uint64_t v = rng();
    std::memcpy(&s[k], &v, 8);
  }
  return s;
}

class TransferE2E : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    p = std::make_unique<Publisher>();
    keydir = std::make_unique<TestDir>();
    NavoRun vault = p->Navo({"admin", "vault-add", "transfer", "--out", *keydir / "navo.key"});
    ASSERT_EQ(vault.code, 0) << vault.err;
    key = std::make_unique<TKeyFile>(LoadKeyFile(keydir->path()));
  }
  static void TearDownTestSuite() {
    key.reset();
    keydir.reset();
    p.reset();
  }

  void SetUp() override {
    TestRoutes().Post("/test/reset", TJson::object());
    TAppConfig cfg;
    cfg.Dir = app.path();
    cfg.App = "jov";
    TClientId client;
    client.Id = "c0123456789abcdef";
    ctx = MakeSyncContext(cfg, *key, client);
    ctx.Hub = MakeHub(HubBase(p->hub->Url("")), key->Token());
    ForceDirs(files.path());
  }

  static THub TestRoutes() { return MakeHub(p->hub->Url(""), ""); }

  // The requests received since the last reset with METHOD and PATH: their body sizes.
  static std::vector<int64_t> Bodies(const std::string& method, const std::string& path) {
    std::vector<int64_t> sizes;
    TJson log = TestRoutes().Get("/test/log", 10000).at("requests");
    for (int64_t k = 0; k < log.size(); ++k) {
      TJson r = log.at(k);
      if (r.at("method").get_string() == method && r.at("path").get_string() == path)
        sizes.push_back(r.at("bodySize").get_int64());
    }
    return sizes;
  }

  // Writes CONTENT as a local file; appends its id and path to IDS and PATHS.
  std::string AddFile(const std::string& name, const std::string& content, TStringArray& ids,
                      TStringArray& paths) {
    const std::string path = files / name;
    std::ofstream(path, std::ios::binary) << content;
    ids.push_back(ContentId(*key, content));
    paths.push_back(path);
    sizes[ids.back()] = static_cast<int64_t>(content.size());
    return ids.back();
  }

  TBlobFiles Fetch(const TStringArray& ids, bool mayMiss, int64_t& bytes) {
    return FetchBlobs(ctx, ids, sizes, down.path(), mayMiss, bytes);
  }

  // The files PATHS (below the folder FILES) with the ids IDS, as a scan would see them now.
  TTree AsScanned(const TStringArray& ids, const TStringArray& paths) const {
    TTree t;
    for (size_t k = 0; k < ids.size(); ++k) {
      const TFileStat st = StatPath(paths[k]);
      t.push_back(TEntry{paths[k].substr(files.path().size() + 1), st.Size, st.MTime, ids[k]});
    }
    return t;
  }

  int32_t Upload(const TStringArray& ids, const TStringArray& paths, int32_t& packs,
                 const std::string& extraId = "", const std::string& extraBlob = "") {
    int64_t bytes = 0;
    return UploadBlobs(ctx, files.path(), AsScanned(ids, paths), extraId, extraBlob, bytes, packs);
  }

  static void Fault(const std::string& id, const std::string& fault) {
    TJson body = TJson::object();
    body.set_item("id", id);
    body.set_item("fault", fault);
    TestRoutes().Post("/test/blob-fault", body);
  }

  static std::unique_ptr<Publisher> p;
  static std::unique_ptr<TestDir> keydir;
  static std::unique_ptr<TKeyFile> key;
  TestDir app, files, down;
  TSyncContext ctx;
  TBlobSizes sizes;  // of the files AddFile made
};
std::unique_ptr<Publisher> TransferE2E::p;
std::unique_ptr<TestDir> TransferE2E::keydir;
std::unique_ptr<TKeyFile> TransferE2E::key;

TEST_F(TransferE2E, UploadsWhatIsMissingOnceAndFetchesInWindowsOfAThousand) {
  TStringArray ids, paths;
  for (int i = 0; i < 2500; ++i) AddFile("f" + std::to_string(i), "content " + std::to_string(i), ids, paths);
  // A repeated file is sealed and sent once.
  ids.push_back(ids[7]);
  paths.push_back(paths[7]);
  std::string treeId;
  const std::string tree = SealBlob(*key, "navo-tree 1\n", treeId);

  int32_t packs = 5;
  EXPECT_EQ(Upload(ids, paths, packs, treeId, tree), 2501);
  EXPECT_EQ(packs, 5 + 3);  // 1000, 1000, 501 blobs: packs only grows
  EXPECT_EQ(Bodies("POST", "/v1/vault/missing").size(), 1u);
  EXPECT_EQ(Bodies("POST", "/v1/vault/put").size(), 3u);
  EXPECT_FALSE(FileExistsU(JoinPath(SyncDir(ctx), "up.tmp")));
  EXPECT_FALSE(FileExistsU(JoinPath(SyncDir(ctx), "up-2.tmp")));

  // The hub has everything: nothing is written or sent; a new tree alone goes.
  TestRoutes().Call("DELETE", "/test/log", TJson(), 10000);
  packs = 0;
  EXPECT_EQ(Upload(ids, paths, packs, treeId, tree), 0);
  EXPECT_EQ(packs, 0);
  EXPECT_TRUE(Bodies("POST", "/v1/vault/put").empty());
  std::string tree2Id;
  const std::string tree2 = SealBlob(*key, "navo-tree 1\nother\n", tree2Id);
  EXPECT_EQ(Upload(ids, paths, packs, tree2Id, tree2), 1);
  EXPECT_EQ(packs, 1);

  TestRoutes().Call("DELETE", "/test/log", TJson(), 10000);
  // 2500 ids, then ten of them again: a repeated id is asked for once and serves each place.
  TStringArray want(ids.begin(), ids.begin() + 2500);
  for (int i = 0; i < 10; ++i) want.insert(want.begin() + 100 * i, ids[static_cast<size_t>(2000 + i)]);
  int64_t total = 0;
  for (int i = 0; i < 2500; ++i) total += static_cast<int64_t>(("content " + std::to_string(i)).size());
  int64_t bytes = 0;
  TBlobFiles got = Fetch(want, false, bytes);
  EXPECT_EQ(Bodies("POST", "/v1/vault/get"),
            (std::vector<int64_t>{IdsBodySize(1000), IdsBodySize(1000), IdsBodySize(500)}));
  ASSERT_EQ(got.size(), 2500u);
  for (int i = 0; i < 2500; i += 7)
    EXPECT_EQ(ReadBytes(got.at(ids[static_cast<size_t>(i)])), "content " + std::to_string(i));
  EXPECT_EQ(bytes, total);
  EXPECT_FALSE(FileExistsU(down / "pack.tmp"));
}

TEST_F(TransferE2E, MissingQueriesHoldTenThousandIdsAndEachBlobGoesOnce) {
  TStringArray ids, paths;
  AddFile("same", "one content named 25000 times " + RandomText(8, 3), ids, paths);
  ids.assign(25000, ids[0]);
  paths.assign(25000, paths[0]);
  int32_t packs = 0;
  EXPECT_EQ(Upload(ids, paths, packs), 1);
  EXPECT_EQ(Bodies("POST", "/v1/vault/missing"),
            (std::vector<int64_t>{IdsBodySize(10000), IdsBodySize(10000), IdsBodySize(5000)}));
  EXPECT_EQ(packs, 1);
}

TEST_F(TransferE2E, PacksCloseBeforeSixtyFourMebibytes) {
  TStringArray ids, paths;
  for (uint32_t i = 0; i < 3; ++i) AddFile("big" + std::to_string(i), RandomText(40u << 20, i), ids, paths);
  int32_t packs = 0;
  EXPECT_EQ(Upload(ids, paths, packs), 3);
  EXPECT_EQ(packs, 3);

  TStringArray one, onePath;
  AddFile("huge", RandomText(100u << 20, 9), one, onePath);
  packs = 0;
  int64_t bytes = 0;
  EXPECT_EQ(UploadBlobs(ctx, files.path(), AsScanned(one, onePath), "", "", bytes, packs), 1);
  EXPECT_EQ(packs, 1);
  EXPECT_GT(bytes, int64_t{100} << 20);
}

TEST_F(TransferE2E, TheWholeContentDecidesWhetherABlobTravelsCompressed) {
  // Both start like random bytes, yet deflate takes the whole to a fraction.
  const std::string block = RandomText(16384, 4);
  std::string repeated;
  while (repeated.size() < (128u << 10)) repeated += block;
  const std::string zeros = block + std::string((17u << 20) - block.size(), '\0');
  const std::string random = RandomText(3u << 20, 5);
  struct Case {
    const char* name;
    std::string content;
    int64_t least, most;  // payload bytes of the pack
  } cases[] = {
      {"one random 16 KiB block repeated to 128 KiB", repeated, 16384, 24 << 10},
      {"17 MiB of zeros behind a random 16 KiB head", zeros, 16384, 64 << 10},
      {"3 MiB of random bytes", random, 3 << 20, (3 << 20) + 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TStringArray ids, paths;
    AddFile("whole", c.content, ids, paths);
    int32_t packs = 0;
    int64_t bytes = 0;
    EXPECT_EQ(UploadBlobs(ctx, files.path(), AsScanned(ids, paths), "", "", bytes, packs), 1);
    EXPECT_GE(bytes, c.least);
    EXPECT_LE(bytes, c.most);
    int64_t plain = 0;
    const TBlobFiles got = Fetch(ids, false, plain);
    EXPECT_EQ(plain, static_cast<int64_t>(c.content.size()));
    EXPECT_EQ(ReadBytes(got.at(ids[0])) == c.content, true);
  }
}

TEST_F(TransferE2E, BlobsTheHubLacksAreLeftOutOnlyWhenTheCallerMayMissThem) {
  TStringArray ids, paths;
  for (int i = 0; i < 5; ++i) AddFile("m" + std::to_string(i), "maybe " + std::to_string(i), ids, paths);
  int32_t packs = 0;
  ASSERT_EQ(Upload(ids, paths, packs), 5);
  Fault(ids[1], "delete");
  Fault(ids[3], "delete");
  TestRoutes().Call("DELETE", "/test/log", TJson(), 10000);

  int64_t bytes = 0;
  TBlobFiles got = Fetch(ids, true, bytes);
  EXPECT_EQ(got.size(), 3u);
  EXPECT_FALSE(got.count(ids[1]) || got.count(ids[3]));
  // The refused window, then the same window without the two missing ids.
  EXPECT_EQ(Bodies("POST", "/v1/vault/get"), (std::vector<int64_t>{IdsBodySize(5), IdsBodySize(3)}));

  try {
    Fetch(ids, false, bytes);
    FAIL() << "a missing blob was tolerated";
  } catch (const EHubError& e) {
    EXPECT_EQ(e.Status, 404);
  }
}

TEST_F(TransferE2E, ARefusalThatTeachesNothingNewEndsTheFetch) {
  TStringArray ids, paths;
  AddFile("a", "a", ids, paths);
  AddFile("b", "b", ids, paths);
  int32_t packs = 0;
  ASSERT_EQ(Upload(ids, paths, packs), 2);
  // A hub that keeps naming an id nobody asked for as missing would be asked forever.
  TJson body = TJson::object();
  TJson missing = TJson::array();
  missing.push_back(std::string(64, 'e'));
  body.set_item("missing", missing);
  TJson force = TJson::object();
  force.set_item("method", "POST");
  force.set_item("path", "/v1/vault/get");
  force.set_item("status", 404);
  force.set_item("body", body);
  force.set_item("times", 50);
  TestRoutes().Post("/test/force", force);
  int64_t bytes = 0;
  EXPECT_THROW(Fetch(ids, true, bytes), EHubError);
  EXPECT_EQ(Bodies("POST", "/v1/vault/get").size(), 1u);
}

TEST_F(TransferE2E, APackThatLeavesOutOrDamagesABlobFails) {
  TStringArray ids, paths;
  for (int i = 0; i < 3; ++i) AddFile("d" + std::to_string(i), "damaged " + std::to_string(i), ids, paths);
  int32_t packs = 0;
  ASSERT_EQ(Upload(ids, paths, packs), 3);
  int64_t bytes = 0;

  Fault(ids[2], "drop");
  EXPECT_EQ(ErrorOf([&] { Fetch(ids, true, bytes); }),
            "the hub did not send blob " + ids[2]);

  Fault(ids[2], "none");
  Fault(ids[0], "corrupt");
  EXPECT_EQ(ErrorOf([&] { Fetch(ids, false, bytes); }),
            "sync blob " + ids[0] + " is not a navo blob");
}

TEST_F(TransferE2E, APackThatNeverEndsIsRefusedAtOnce) {
  TStringArray ids, paths;
  AddFile("r0", "repeated", ids, paths);
  AddFile("r1", "after the end", ids, paths);
  int32_t packs = 0;
  ASSERT_EQ(Upload(ids, paths, packs), 2);
  struct Case {
    std::string fault, message;
  } cases[] = {
      {"repeat", "the hub sent blob " + ids[0] + ", which was not asked for"},
      {"junk", "the hub sent bytes after the end of the pack"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Fault(ids[0], c.fault);
    int64_t bytes = 0;
    const std::string error = ErrorOf([&] { Fetch(ids, false, bytes); });
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    Fault(ids[0], "none");
  }
}

TEST_F(TransferE2E, TheLiveCacheAndOfflineModeSpareTheHub) {
  TStringArray ids, paths;
  AddFile("c0", "cached", ids, paths);
  AddFile("c1", "not cached", ids, paths);
  TestDir cache;
  WriteAtomic(cache / ids[0], "cached");
  ctx.Cache = cache.path();

  int64_t bytes = 7;
  TBlobFiles got = Fetch({ids[0], ids[0]}, false, bytes);
  EXPECT_EQ(got.at(ids[0]), cache / ids[0]);
  EXPECT_EQ(bytes, 0);
  EXPECT_TRUE(Bodies("POST", "/v1/vault/get").empty());

  ctx.Offline = true;
  got = Fetch(ids, true, bytes);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(ErrorOf([&] { Fetch(ids, false, bytes); }),
            "a blob of the new revision is not fetched yet: " + ids[1]);
  EXPECT_TRUE(Bodies("POST", "/v1/vault/get").empty());
}

TEST_F(TransferE2E, AFileThatChangedSinceItsScanIsNotSent) {
  TStringArray ids, paths;
  AddFile("x", "as scanned", ids, paths);
  std::ofstream(paths[0], std::ios::binary) << "edited since";
  int32_t packs = 0;
  EXPECT_EQ(ErrorOf([&] { Upload(ids, paths, packs); }), "file changed while syncing: " + paths[0]);
  EXPECT_EQ(packs, 0);
  EXPECT_TRUE(Bodies("POST", "/v1/vault/put").empty());
}

// A link swapped in after the scan is never read through, even where it leads to the very
// content the scan hashed: in the file's place or in a folder's on its way, for a file sealed
// in memory and one sealed in pieces.
TEST_F(TransferE2E, AFileReachedThroughALinkSinceItsScanIsNotSent) {
  struct Case {
    std::string name, swapped;  // the file below FILES, and what becomes a link
    size_t size;
  };
  const Case cases[] = {
      {"x", "x", 100},
      {"sub/y", "sub", 100},
      {"big", "big", 17u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir outside;
    const std::string content = RandomText(c.size, 5);
    ForceDirs(ParentDir(files / c.name));
    TStringArray ids, paths;
    AddFile(c.name, content, ids, paths);
    const TTree scanned = AsScanned(ids, paths);
    // The same bytes and times outside, and the link in their place.
    fs::rename(files / c.swapped, outside / "moved");
    fs::create_symlink(outside / "moved", files / c.swapped);
    TestRoutes().Call("DELETE", "/test/log", TJson(), 10000);
    int32_t packs = 0;
    int64_t bytes = 0;
    EXPECT_EQ(ErrorOf([&] { UploadBlobs(ctx, files.path(), scanned, "", "", bytes, packs); }),
              "file changed while syncing: " + paths[0]);
    EXPECT_TRUE(Bodies("POST", "/v1/vault/put").empty());
    fs::remove(files / c.swapped);
  }
}

}  // namespace
