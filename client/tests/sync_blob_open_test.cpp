// Sealed blobs opened as they arrive (TBlobOpener): every split of the bytes gives the
// content OpenBlob gives, and every blob OpenBlob refuses is refused with its text, leaving
// neither the file nor anything beside it.
#include <gtest/gtest.h>

#include <random>

#include "error_of.h"
#include "nvo_base.h"
#include "nvo_config.h"
#include "nvo_crypto.h"
#include "nvo_pack.h"
#include "nvo_sync.h"
#include "test_dir.h"

namespace {

TKeyFile Key(char fill) { return KeyFromSecret("https://hub.example", "v0123456789abcdef", std::string(32, fill)); }

std::string Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string Text(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of a text that zlib shrinks\n";
  s.resize(n);
  return s;
}

// Opens BLOB (for ID) into PATH, fed in pieces of STEP bytes; returns the plain size.
int64_t OpenInPieces(const TKeyFile& key, const std::string& id, const std::string& blob, size_t step,
                     const std::string& path) {
  TBlobOpener opener(key, id, blob.size(), path, false);
  for (size_t at = 0; at < blob.size(); at += step)
    opener.Feed(blob.data() + at, std::min(step, blob.size() - at));
  return opener.Finish();
}

TEST(BlobOpener, AnySplitGivesTheContent) {
  const TKeyFile key = Key('k');
  TestDir dir;
  const std::string path = dir / "blob";
  // Empty, small, compressed (several inflate blocks: zlib output larger than its input
  // block), and random (stored plain).
  for (const std::string& content : {std::string(), std::string("hello"), Text(5 << 20), Random(3 << 20, 1)}) {
    std::string id;
    const std::string blob = SealBlob(key, content, id);
    for (size_t step : {size_t{1}, size_t{7}, size_t{16}, size_t{65536}, blob.size() + 1}) {
      if (step == 1 && blob.size() > 100000) continue;
      SCOPED_TRACE("content of " + std::to_string(content.size()) + " bytes in pieces of " + std::to_string(step));
      EXPECT_EQ(OpenInPieces(key, id, blob, step, path), static_cast<int64_t>(content.size()));
      EXPECT_TRUE(ReadBytes(path) == content);
      EXPECT_FALSE(FileExistsU(path + ".navo-tmp"));
    }
  }
}

TEST(BlobOpener, RefusesWhatOpenBlobRefusesAndLeavesNothing) {
  const TKeyFile key = Key('k');
  TestDir dir;
  const std::string content = Text(300000);
  std::string id, otherId;
  const std::string blob = SealBlob(key, content, id);
  SealBlob(key, "other", otherId);
  std::string flipped = blob;
  flipped[blob.size() / 2] ^= 1;
  std::string badMagic = blob;
  badMagic[0] = 'X';
  std::string wrongTag = blob;
  wrongTag.back() ^= 1;
  struct TCase {
    const char* Name;
    std::string Id, Blob;
  };
  const std::vector<TCase> cases = {
      {"damaged", id, flipped},
      {"tag damaged", id, wrongTag},
      {"another id", otherId, blob},
      {"another key", id, SealBlob(Key('z'), content, otherId)},
      {"not a blob", id, badMagic},
      {"too short", id, blob.substr(0, 20)},
      {"cut", id, blob.substr(0, blob.size() - 1)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = dir / "blob";
    const std::string want = ErrorOf([&] { OpenBlob(key, c.Id, c.Blob); });
    EXPECT_NE(want, "(no error)");
    EXPECT_EQ(ErrorOf([&] { OpenInPieces(key, c.Id, c.Blob, 4096, path); }), want);
    EXPECT_FALSE(FileExistsU(path));
    EXPECT_FALSE(FileExistsU(path + ".navo-tmp"));
  }

  // More bytes than the record announced, and an opener given up half way.
  const std::string path = dir / "blob";
  EXPECT_NE(ErrorOf([&] {
              TBlobOpener opener(key, id, blob.size() - 1, path, true);
              opener.Feed(blob.data(), blob.size());
            }),
            "(no error)");
  {
    TBlobOpener opener(key, id, blob.size(), path, true);
    opener.Feed(blob.data(), blob.size() / 2);
  }
  EXPECT_FALSE(FileExistsU(path));
  EXPECT_FALSE(FileExistsU(path + ".navo-tmp"));
}

}  // namespace
