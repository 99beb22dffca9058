// Files sealed on every core: the blobs that the queue packs open, with both readers, to
// the files' contents, compressed exactly when SealBlob compresses the same content, at
// every piece boundary; and files that changed since their scan are refused.
#include "nvo_sync_seal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "error_of.h"
#include "nvo_base.h"
#include "nvo_sync.h"
#include "test_dir.h"

namespace {

TKeyFile Key() { return KeyFromSecret("https://hub.example", "v0123456789abcdef", std::string(32, 'q')); }

std::string RandomOf(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string TextOf(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += "entry " + std::to_string(rng() % 100000) + " of a long list\n";
  return s.substr(0, n);
}

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The plain content of BLOB through the streaming reader, fed in pieces of 100000 bytes.
std::string OpenStreaming(const TKeyFile& key, const std::string& id, const std::string& blob, const std::string& path) {
  TBlobOpener opener(key, id, blob.size(), UINT64_MAX, path, false);  // no bound on the plain size
  for (size_t at = 0; at < blob.size(); at += 100000) opener.Feed(blob.data() + at, std::min<size_t>(100000, blob.size() - at));
  opener.Finish();
  std::string out;
  EXPECT_TRUE(TryReadBytes(path, out));
  return out;
}

class SealQueue : public ::testing::Test {
protected:
  // Writes CONTENT as file NAME and lists it with its id.
  TEntry Add(const std::string& name, const std::string& content) {
    const std::string path = dir / name;
    WriteFile(path, content);
    return TEntry{name, static_cast<int64_t>(content.size()), StatPath(path).MTime, ContentId(key, content)};
  }

  const TKeyFile key = Key();
  TestDir dir;
};

}  // namespace

TEST_F(SealQueue, BlobsOpenToTheContentAndCompressAsSealBlobDoes) {
  const size_t sizes[] = {0, 63, ZPIECE - 1, ZPIECE, ZPIECE + 1, 5 * ZPIECE + 3};
  std::vector<std::string> contents;
  for (size_t n : sizes) {
    contents.push_back(TextOf(n, static_cast<uint32_t>(n)));
    // Incompressible: the compressed form is dropped once it cannot save a twentieth.
    contents.push_back(RandomOf(n, static_cast<uint32_t>(n + 1)));
    // Random pieces first: only the whole content shows that it compresses.
    const size_t head = std::min<size_t>(n / 2, 2 * ZPIECE);
    contents.push_back(RandomOf(head, 3) + std::string(n - head, '\0'));
  }
  // More small files than the workers take at a time.
  for (uint32_t k = 0; k < 60; ++k) contents.push_back(TextOf(1000 + k, k));
  TTree items;
  for (size_t k = 0; k < contents.size(); ++k) items.push_back(Add("f" + std::to_string(k), contents[k]));

  const std::string pack = dir / "pack";
  {
    TSealQueue queue(key, dir.path(), items, dir / "scratch");
    TPackWriter w(pack, false);
    for (size_t k = 0; k < items.size(); ++k) queue.NextInto(w);
    w.Finish();
  }
  EXPECT_FALSE(FileExistsU(dir / "scratch"));
  TPackReader r(pack);
  std::string id, blob;
  for (size_t k = 0; k < items.size(); ++k) {
    SCOPED_TRACE("file " + std::to_string(k) + " of " + std::to_string(contents[k].size()) + " bytes");
    ASSERT_TRUE(r.Next(id, blob));
    ASSERT_EQ(id, items[k].Id);
    std::string sealId;
    const std::string inMemory = SealBlob(key, contents[k], sealId);
    EXPECT_EQ(blob.size(), inMemory.size());
    ASSERT_GE(blob.size(), BLOB_OVERHEAD);
    EXPECT_EQ(blob[4], inMemory[4]);
    EXPECT_EQ(OpenBlob(key, id, blob) == contents[k], true);
    EXPECT_EQ(OpenStreaming(key, id, blob, dir / "opened") == contents[k], true);
  }
  EXPECT_FALSE(r.Next(id, blob));
}

TEST_F(SealQueue, FilesThatChangedSinceTheirScanAreRefused) {
  const std::string text = TextOf(3 * ZPIECE + 7, 1), random = RandomOf(3 * ZPIECE + 7, 2);
  struct Case {
    const char* name;
    std::string listed;  // the content the scan saw
    std::string now;     // the content on disk
    bool refused;
  } cases[] = {
      {"a small file edited", "as scanned", "edited!!!!", true},
      {"a large text edited", text, "X" + text.substr(1), true},
      {"a large random file edited", random, "X" + random.substr(1), true},
      {"a large text cut short", text, text.substr(0, 2 * ZPIECE), true},
      {"a large random file cut short", random, random.substr(0, 2 * ZPIECE), true},
      {"a large random file grown", random, random + "more", true},
      // No longer the size the scan saw, so no longer the file it listed.
      {"a large text grown", text, text + "more", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTree items = {Add("before", "a file packed first"), Add("x", c.listed)};
    WriteFile(dir / "x", c.now);
    TSealQueue queue(key, dir.path(), items, dir / "scratch");
    TPackWriter w(dir / "pack", false);
    queue.NextInto(w);
    const std::string error = ErrorOf([&] { queue.NextInto(w); });
    EXPECT_EQ(error, c.refused ? "file changed while syncing: " + (dir / "x") : "(no error)");
    if (c.refused) continue;
    w.Finish();
    TPackReader r(dir / "pack");
    std::string id, blob;
    ASSERT_TRUE(r.Next(id, blob));
    ASSERT_TRUE(r.Next(id, blob));
    EXPECT_EQ(OpenBlob(key, id, blob) == c.listed, true);
  }
}

TEST_F(SealQueue, AFileThatCannotBeReadIsReportedInItsTurn) {
  for (int64_t size : {int64_t{10}, int64_t{3} * static_cast<int64_t>(ZPIECE)}) {
    SCOPED_TRACE(size);
    TTree items = {Add("first", "packed before the failure"), TEntry{"missing", size, 0, std::string(64, 'a')}};
    TSealQueue queue(key, dir.path(), items, dir / "scratch");
    TPackWriter w(dir / "pack", false);
    queue.NextInto(w);
    EXPECT_EQ(w.Count, 1);
    EXPECT_EQ(ErrorOf([&] { queue.NextInto(w); }).rfind("read " + (dir / "missing") + ": ", 0), 0u);
  }
}
