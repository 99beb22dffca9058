// "navo sync" against a hub that sends blobs its trees rule out: a record of 2 GiB for a
// 10-byte file (plain, or in a gzip-encoded pack that costs the hub next to nothing to
// send), the compression flag of a plain payload flipped where that payload is a zlib
// stream of a thousand times its size, and a tree of 2 GiB. Each is refused while it
// arrives: the pull fails with nothing applied, the disk under ".navo/sync" never holds more
// than the tree's sizes, and memory stays far below 256 MB. And an id that several files
// need is asked for once, so a hub that sends each blob once serves every such pull.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <zlib.h>

#include "nvo_crypto.h"
#include "nvo_state.h"
#include "nvo_sync.h"
#include "nvo_sync_transfer.h"
#include "sync_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t T0 = 1700000000000;  // a file time, ms
constexpr long MEMORY_BOUND_KIB = 256 * 1024;

// The largest total size of the files below DIR while the object lives, polled every
// millisecond on a thread of its own.
// Commits the tree TREEID as the first revision of jov.notes, as another copy would; the
// hub's new revision.
int64_t CommitTree(const TSyncContext& ctx, const std::string& treeId) {
  TJson body = TJson::ordered_object();
  body.set_item("space", "jov.notes");
  body.set_item("base", 0);
  body.set_item("tree", treeId);
  body.set_item("refs", TJson::array());
  body.set_item("client", ctx.Client.Id);
  return JInt(ctx.Hub.Post("/vault/commit", body), "rev");
}

class TDiskPeak {
public:
  explicit TDiskPeak(std::string dir) : dir_(std::move(dir)), thread_([this] { Run(); }) {}
  ~TDiskPeak() { Stop(); }
  TDiskPeak(const TDiskPeak&) = delete;
  TDiskPeak& operator=(const TDiskPeak&) = delete;

  uint64_t Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

private:
  void Run() {
    while (!stop_) {
      peak_ = std::max(peak_, Used());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Files come and go meanwhile: one that vanished counts nothing.
  uint64_t Used() const {
    uint64_t sum = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code fe;
      if (!it->is_regular_file(fe)) continue;
      const uintmax_t size = it->file_size(fe);
      if (!fe) sum += size;
    }
    return sum;
  }

  std::string dir_;
  std::atomic<bool> stop_{false};
  uint64_t peak_ = 0;
  std::thread thread_;
};

// A file of a tree to commit; SEALED, when given, is its blob as some copy sealed it.
struct TFile {
  std::string Path, Content, Sealed;
};

// A zlib stream of N bytes of one letter, made in pieces: the test's own memory counts in
// the peak that the runner measures for navo.
std::string ZlibBomb(size_t n) {
  z_stream z{};
  deflateInit(&z, Z_BEST_COMPRESSION);
  const std::string piece(1 << 20, 'z');
  std::string out, buf(1 << 16, '\0');
  for (size_t left = n;;) {
    const size_t take = std::min(left, piece.size());
    left -= take;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(take);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&z, flush);
      out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
    if (rc == Z_STREAM_END) break;
  }
  deflateEnd(&z);
  return out;
}

// The sealed blob of CONTENT with a plain payload (flag 0), as a copy that did not compress
// it sealed it.
std::string SealPlain(const TKeyFile& key, const std::string& content) {
  const std::string nonce = RandomBytes(12);
  std::string tag;
  const std::string cipher = AesGcmEncrypt(key.EncKey, nonce, FromHex(ContentId(key, content)), content, tag);
  return "NVB1" + std::string(1, '\0') + nonce + cipher + tag;
}

class HostileBlobsE2E : public ::testing::Test {
protected:
  void SetUp() override {
    SyncVault::Reset();
    a = v.Copy("a");
    b = v.Copy("b");
    ctx = MakeSyncContext(LoadAppConfig(a), LoadKeyFile(a), LoadClientId(a));
  }

  // Uploads the blobs of FILES and their tree and commits it as revision 1 of space
  // "notes"; the tree's id. TREESIZE receives the tree text's size.
  std::string CommitNotes(const std::vector<TFile>& files, int64_t& treeSize) {
    TTree tree;
    TStringArray ids, paths;
    int64_t bytes = 0;
    int32_t packs = 0;
    for (const TFile& f : files) {
      const std::string id = ContentId(v.Key(), f.Content);
      tree.push_back(TEntry{f.Path, static_cast<int64_t>(f.Content.size()), T0, id});
      if (!f.Sealed.empty()) {
        UploadBlobs(ctx, "", {}, id, f.Sealed, bytes, packs);
        continue;
      }
      ids.push_back(id);
      paths.push_back(scratch / id);
      std::ofstream(paths.back(), std::ios::binary) << f.Content;
    }
    TTree scratchFiles;  // the plain contents, as a scan of the scratch folder sees them
    for (size_t k = 0; k < ids.size(); ++k) {
      const TFileStat st = StatPath(paths[k]);
      scratchFiles.push_back(TEntry{ids[k], st.Size, st.MTime, ids[k]});
    }
    SortTree(scratchFiles);
    UploadBlobs(ctx, scratch.path(), scratchFiles, "", "", bytes, packs);
    SortTree(tree);
    const std::string text = TreeText(tree);
    treeSize = static_cast<int64_t>(text.size());
    std::string treeId;
    const std::string sealed = SealBlob(v.Key(), text, treeId);
    UploadBlobs(ctx, "", {}, treeId, sealed, bytes, packs);
    EXPECT_EQ(CommitTree(ctx, treeId), 1);
    return treeId;
  }

  SyncVault v;
  std::string a, b;
  TSyncContext ctx;
  TestDir scratch;
};

TEST_F(HostileBlobsE2E, BlobsLargerThanTheTreeAllowsAreRefusedAsTheyArrive) {
  // A payload that is a zlib stream of 1000 times its size, sealed plain.
  const std::string bomb = ZlibBomb(128 << 20);
  const std::vector<TFile> files = {
      {"bomb.z", bomb, SealPlain(v.Key(), bomb)},
      {"small.txt", "ten bytes!", ""},
  };
  int64_t treeSize = 0;
  const std::string treeId = CommitNotes(files, treeSize);
  const std::string bombId = ContentId(v.Key(), bomb), smallId = ContentId(v.Key(), "ten bytes!");
  // What the tree allows below ".navo/sync": its own text and its files.
  const uint64_t bound = static_cast<uint64_t>(treeSize) + bomb.size() + 10;

  struct TCase {
    std::string Id, Fault, Error;
  } cases[] = {
      {smallId, "oversize", "the hub sent blob " + smallId + " of 2147483647 bytes; it can be at most 43"},
      {smallId, "gzip-oversize", "the hub sent blob " + smallId + " of 2147483647 bytes; it can be at most 43"},
      {bombId, "flip-flag", "sync blob " + bombId + " opens to more than " + std::to_string(bomb.size()) + " bytes"},
      {treeId, "oversize",
       "the hub sent blob " + treeId + " of 2147483647 bytes; it can be at most " + std::to_string(MAXTREEBYTES + 33)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Fault + " of " + c.Id);
    SyncVault::BlobFault(c.Id, c.Fault);
    TDiskPeak disk(b + "/.navo/sync");
    const auto start = std::chrono::steady_clock::now();
    const NavoRun r = v.Sync(b, {"--pull"});
    const uint64_t peak = disk.Stop();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.Error), std::string::npos) << r.out;
    EXPECT_LE(peak, bound);
    EXPECT_LT(r.peak_kib, MEMORY_BOUND_KIB);
    std::printf("%-14s refused in %.2f s: peak %llu bytes under .navo/sync (the tree allows %llu), %ld KiB memory\n",
                c.Fault.c_str(), secs, static_cast<unsigned long long>(peak), static_cast<unsigned long long>(bound),
                r.peak_kib);
    EXPECT_FALSE(fs::exists(b + "/notes")) << "nothing applied";
    EXPECT_FALSE(fs::exists(b + "/.navo/sync/tmp"));
    EXPECT_EQ(LoadState(b).RevOf("notes"), 0);
    SyncVault::BlobFault(c.Id, "none");
  }

  // The honest blobs open to their contents, the plain bomb to exactly its own size.
  const NavoRun r = v.Sync(b, {"--pull"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(ReadBytes(b + "/notes/bomb.z") == bomb);
  EXPECT_EQ(ReadBytes(b + "/notes/small.txt"), "ten bytes!");
}

// A tree comes before any size is known: its own bound is fixed. One that a copy sealed
// compressed and that opens to more is refused as it inflates, never written whole.
TEST_F(HostileBlobsE2E, ATreeLargerThanItsBoundIsRefused) {
  std::string text = "navo-tree 1\n";
  for (int k = 0; text.size() <= static_cast<size_t>(MAXTREEBYTES); ++k)
    text += ContentId(v.Key(), std::to_string(k % 1000)) + "\t4\t" + std::to_string(T0) + "\tf" + std::to_string(k) + "\n";
  std::string treeId;
  const std::string sealed = SealBlob(v.Key(), text, treeId);
  int64_t bytes = 0;
  int32_t packs = 0;
  UploadBlobs(ctx, {}, {}, treeId, sealed, bytes, packs);
  CommitTree(ctx, treeId);

  TDiskPeak disk(b + "/.navo/sync");
  const NavoRun r = v.Sync(b, {"--pull"});
  EXPECT_LE(disk.Stop(), static_cast<uint64_t>(MAXTREEBYTES));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("sync blob " + treeId + " opens to more than " + std::to_string(MAXTREEBYTES) + " bytes"),
            std::string::npos)
      << r.out;
}

// Two JSON files changed on both sides since they held the same content: both merges need
// that one base blob, asked for once, which a hub that sends each blob once then serves.
TEST_F(HostileBlobsE2E, ABaseTwoMergesShareIsAskedForOnce) {
  PutFile(a, "prefs/x.json", "{}", T0);
  PutFile(a, "prefs/y.json", "{}", T0);
  ASSERT_EQ(v.Sync(a, {"--push"}).code, 0);
  ASSERT_EQ(v.Sync(b).code, 0);
  PutFile(a, "prefs/x.json", R"({"a":1})", T0 + 1000);
  PutFile(a, "prefs/y.json", R"({"b":1})", T0 + 1000);
  ASSERT_EQ(v.Sync(a, {"--push"}).code, 0);
  PutFile(b, "prefs/x.json", R"({"c":1})", T0 + 2000);
  PutFile(b, "prefs/y.json", R"({"d":1})", T0 + 2000);

  SyncVault::BlobFault(ContentId(v.Key(), "{}"), "once");
  const NavoRun r = v.Sync(b, {"--pull"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  const TJson prefs = r.json.at("spaces").at(1);
  EXPECT_EQ(JStr(prefs, "status"), "pulled") << r.out;
  EXPECT_EQ(JInt(prefs, "merged"), 2) << r.out;
  // Each merge holds both sides' members.
  for (const auto& [file, keys] : {std::pair{"x.json", "ac"}, std::pair{"y.json", "bd"}}) {
    const TJson merged = TJson::parse(ReadBytes(b + "/prefs/" + file));
    TJson member;
    for (const char* k = keys; *k; ++k) EXPECT_TRUE(merged.find(std::string(1, *k), member)) << file << " " << *k;
  }
}

// One content both written as a file and read as a merge's base: one request brings it
// for both, and the write (first in the plan) leaves it for the merge.
TEST_F(HostileBlobsE2E, AContentToWriteThatIsAlsoAMergeBaseIsAskedForOnce) {
  PutFile(a, "prefs/x.json", "{}", T0);
  ASSERT_EQ(v.Sync(a, {"--push"}).code, 0);
  ASSERT_EQ(v.Sync(b).code, 0);
  PutFile(a, "prefs/x.json", R"({"a":1})", T0 + 1000);
  PutFile(a, "prefs/a.json", "{}", T0 + 1000);
  ASSERT_EQ(v.Sync(a, {"--push"}).code, 0);
  PutFile(b, "prefs/x.json", R"({"c":1})", T0 + 2000);

  SyncVault::Reset();
  const NavoRun r = v.Sync(b, {"--pull"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const TJson prefs = r.json.at("spaces").at(1);
  EXPECT_EQ(JInt(prefs, "merged"), 1) << r.out;
  EXPECT_EQ(JInt(prefs, "written"), 1) << r.out;
  const TJson merged = TJson::parse(ReadBytes(b + "/prefs/x.json"));
  TJson member;
  EXPECT_TRUE(merged.find("a", member) && merged.find("c", member)) << ReadBytes(b + "/prefs/x.json");
  EXPECT_EQ(ReadBytes(b + "/prefs/a.json"), "{}");
  // The tree, then the contents with the base among them.
  const std::vector<std::string> log = SyncVault::Requests();
  EXPECT_EQ(std::count(log.begin(), log.end(), "POST /v1/vault/get"), 2) << r.out;
}

}  // namespace
