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

constexpr uint64_t ANY_SIZE = UINT64_MAX;

// Opens BLOB (for ID) into PATH, fed in pieces of STEP bytes, taking at most PLAINMAX plain
// bytes; returns the plain size.
int64_t OpenInPieces(const TKeyFile& key, const std::string& id, const std::string& blob, size_t step,
                     const std::string& path, uint64_t plainMax = ANY_SIZE) {
  TBlobOpener opener(key, id, blob.size(), plainMax, path, false);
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
      EXPECT_EQ(OpenInPieces(key, id, blob, step, path, content.size()), static_cast<int64_t>(content.size()));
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
              TBlobOpener opener(key, id, blob.size() - 1, ANY_SIZE, path, true);
              opener.Feed(blob.data(), blob.size());
            }),
            "(no error)");
  {
    TBlobOpener opener(key, id, blob.size(), ANY_SIZE, path, true);
    opener.Feed(blob.data(), blob.size() / 2);
  }
  EXPECT_FALSE(FileExistsU(path));
  EXPECT_FALSE(FileExistsU(path + ".navo-tmp"));
}

// A blob never opens to more than the size its file has: not when it is sealed compressed,
// and not when a hub flips the compression flag of a plain payload that is itself a zlib
// stream (the flag is outside the authenticated bytes), so that it would inflate to far
// more than it is. The refusal comes while the bytes arrive, with no more than that size
// ever on the disk.
TEST(BlobOpener, OpensToNoMoreThanItsFilesSize) {
  const TKeyFile key = Key('k');
  TestDir dir;
  const std::string path = dir / "blob";
  const std::string text = Text(300000);
  std::string textId;
  const std::string sealedText = SealBlob(key, text, textId);
  ASSERT_EQ(sealedText[4], 1) << "compressed";

  // A plain payload that inflates 1000 times, sealed as a copy would seal it plain.
  const std::string bomb = ZCompress(std::string(64 << 20, 'z'));
  const std::string bombId = ContentId(key, bomb);
  const std::string nonce(12, 'n');
  std::string tag;
  const std::string cipher = AesGcmEncrypt(key.EncKey, nonce, FromHex(bombId), bomb, tag);
  const std::string plainBomb = "NVB1" + std::string(1, '\0') + nonce + cipher + tag;
  ASSERT_EQ(OpenInPieces(key, bombId, plainBomb, 65536, path, bomb.size()), static_cast<int64_t>(bomb.size()));
  DeleteFileU(path);
  std::string flipped = plainBomb;
  flipped[4] = 1;

  struct TCase {
    const char* Name;
    std::string Id, Blob;
    uint64_t PlainMax;
  };
  const std::vector<TCase> cases = {
      {"compressed, one byte more than its file", textId, sealedText, text.size() - 1},
      {"flag flipped", bombId, flipped, bomb.size()},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    uint64_t most = 0;
    const std::string error = ErrorOf([&] {
      TBlobOpener opener(key, c.Id, c.Blob.size(), c.PlainMax, path, false);
      for (size_t at = 0; at < c.Blob.size(); at += 4096) {
        opener.Feed(c.Blob.data() + at, std::min<size_t>(4096, c.Blob.size() - at));
        most = std::max<uint64_t>(most, StatPath(path + ".navo-tmp").Size);
      }
      opener.Finish();
    });
    EXPECT_EQ(error, "sync blob " + c.Id + " opens to more than " + std::to_string(c.PlainMax) + " bytes");
    EXPECT_LE(most, c.PlainMax);
    EXPECT_FALSE(FileExistsU(path));
    EXPECT_FALSE(FileExistsU(path + ".navo-tmp"));
  }
  EXPECT_THROW(OpenInPieces(key, textId, sealedText, 4096, path, text.size() - 1), EBadBlob);
}

}  // namespace
