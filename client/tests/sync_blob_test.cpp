// Sealed blobs: the compression rule, fresh nonces, the id as authenticated data, the
// refusals of OpenBlob, and the byte layout checked from outside by node's crypto.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "nvo_base.h"
#include "nvo_config.h"
#include "nvo_crypto.h"
#include "nvo_pack.h"
#include "nvo_sync.h"
#include "run_program.h"
#include "test_dir.h"

namespace {

TKeyFile Key(char fill) {
  return KeyFromSecret("https://hub.example", "v0123456789abcdef", std::string(32, fill));
}

// 1000 bytes whose zlib form (ZCompress) is exactly ZLEN bytes long: random bytes followed
// by a run of one letter, the split searched for.
std::string ContentZippingTo(size_t zlen) {
  for (uint32_t seed = 1; seed < 200; ++seed) {
    std::mt19937 rng(seed);
    std::string random(1000, '\0');
    for (char& c : random) c = static_cast<char>(rng());
    for (size_t r = 850; r <= 1000; ++r) {
      std::string s = random.substr(0, r) + std::string(1000 - r, 'x');
      if (ZCompress(s).size() == zlen) return s;
    }
  }
  return "";
}

std::string RandomBytesOf(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A reference written from the byte layout alone, in node: "open ENC IDKEY ID FILE" prints
// the SHA-256 of the plain content in hex, "seal ENC IDKEY FLAGS FILE" prints the id and the blob in hex
// (FLAGS 1 compresses with zlib).
constexpr const char* kNodeReference = R"JS(
const crypto = require('crypto'), zlib = require('zlib'), fs = require('fs');
const [op, encHex, idKeyHex, a, file] = process.argv.slice(2);
const enc = Buffer.from(encHex, 'hex'), idKey = Buffer.from(idKeyHex, 'hex');
const data = fs.readFileSync(file);
const hmac = (b) => crypto.createHmac('sha256', idKey).update(b).digest();
if (op === 'open') {
  const raw = Buffer.from(a, 'hex');
  if (data.length < 33 || data.subarray(0, 4).toString('latin1') !== 'NVB1') throw new Error('not a blob');
  const d = crypto.createDecipheriv('aes-256-gcm', enc, data.subarray(5, 17));
  d.setAAD(raw);
  d.setAuthTag(data.subarray(data.length - 16));
  let plain = Buffer.concat([d.update(data.subarray(17, data.length - 16)), d.final()]);
  if (data[4] & 1) plain = zlib.inflateSync(plain);
  if (!hmac(plain).equals(raw)) throw new Error('id mismatch');
  console.log('plain ' + crypto.createHash('sha256').update(plain).digest('hex'));
} else {
  const raw = hmac(data), nonce = crypto.randomBytes(12);
  const payload = a === '1' ? zlib.deflateSync(data) : data;
  const c = crypto.createCipheriv('aes-256-gcm', enc, nonce);
  c.setAAD(raw);
  const cipher = Buffer.concat([c.update(payload), c.final()]);
  const blob = Buffer.concat([Buffer.from('NVB1'), Buffer.from([a === '1' ? 1 : 0]), nonce, cipher, c.getAuthTag()]);
  console.log(raw.toString('hex') + ' ' + blob.toString('hex'));
}
)JS";

class SyncBlob : public ::testing::Test {
protected:
  std::string Node(const std::string& op, const TKeyFile& k, const std::string& arg, std::string_view data) {
    const std::string script = tmp / "reference.js", file = tmp / "data.bin";
    WriteFile(script, kNodeReference);
    WriteFile(file, data);
    return RunShell("node " + script + " " + op + " " + ToHex(k.EncKey) + " " + ToHex(k.IdKey) + " " + arg +
                    " " + file + " 2>&1");
  }
  TestDir tmp;
};

}  // namespace

TEST_F(SyncBlob, SealsAndOpens) {
  const std::string zipsTo951 = ContentZippingTo(951), zipsTo949 = ContentZippingTo(949);
  ASSERT_EQ(zipsTo951.size(), 1000u);
  ASSERT_EQ(zipsTo949.size(), 1000u);
  const std::string random64k = RandomBytesOf(65536, 7);
  std::string mixed = std::string(32768, 'x') + random64k.substr(0, 32768);
  // The whole content decides, whatever its start looks like: one random 16 KiB block
  // repeated, and a random head with zeros behind it, are spread like random bytes in any
  // sample but deflate to a fraction.
  std::string repeated;
  while (repeated.size() < (128u << 10)) repeated += random64k.substr(0, 16384);
  const std::string randomHead = random64k.substr(0, 16384) + std::string((17u << 20) - 16384, '\0');
  const std::string random3m = RandomBytesOf((3u << 20) + 5, 8);
  struct Case {
    const char* name;
    std::string content;
    int flags;           // expected flags byte
    size_t payload;      // expected payload length
  } cases[] = {
      {"empty content: a 33-byte blob", "", 0, 0},
      {"63 bytes are never compressed", std::string(63, 'a'), 0, 63},
      {"64 bytes of one letter are compressed", std::string(64, 'a'), 1, ZCompress(std::string(64, 'a')).size()},
      {"1000 bytes zipping to 951 stay plain (951 is not below 950)", zipsTo951, 0, 1000},
      {"1000 bytes zipping to 949 are compressed", zipsTo949, 1, 949},
      {"text of 64 KiB", std::string(65536, 'q'), 1, ZCompress(std::string(65536, 'q')).size()},
      {"random bytes in a 64 KiB text still zip", mixed, 1, ZCompress(mixed).size()},
      {"64 KiB of random bytes stay plain", random64k, 0, 65536},
      {"one random 16 KiB block repeated to 128 KiB is compressed", repeated, 1, ZCompress(repeated).size()},
      {"17 MiB of zeros behind a random 16 KiB head are compressed", randomHead, 1, ZCompressPieces(randomHead).size()},
      {"3 MiB of random bytes stay plain", random3m, 0, random3m.size()},
  };
  ASSERT_LT(cases[8].payload, 20000u) << "deflate shrinks the repeated block";
  ASSERT_LT(cases[9].payload, 40000u) << "deflate shrinks the zeros";
  const TKeyFile k = Key('s');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id, id2;
    const std::string blob = SealBlob(k, c.content, id);
    const std::string blob2 = SealBlob(k, c.content, id2);
    EXPECT_EQ(id, ToHex(HmacSha256(k.IdKey, c.content)));
    EXPECT_EQ(id, ContentId(k, c.content));
    ASSERT_EQ(blob.size(), BLOB_OVERHEAD + c.payload);
    EXPECT_EQ(blob.substr(0, 4), "NVB1");
    EXPECT_EQ(blob[4], c.flags);
    // Same content: same id, fresh nonce, so another blob; both open.
    EXPECT_EQ(id2, id);
    EXPECT_NE(blob2, blob);
    EXPECT_NE(blob2.substr(5, 12), blob.substr(5, 12));
    EXPECT_EQ(OpenBlob(k, id, blob), c.content);
    EXPECT_EQ(OpenBlob(k, id, blob2), c.content);
    // Bits of the flags byte other than bit 0 are ignored.
    std::string flagged = blob;
    flagged[4] = static_cast<char>(flagged[4] | 0xF0);
    EXPECT_EQ(OpenBlob(k, id, flagged), c.content);
    // The format read by another implementation from the layout alone.
    EXPECT_EQ(Node("open", k, id, blob), "plain " + ToHex(Sha256(c.content)) + "\n");
  }
}

TEST_F(SyncBlob, OpensWhatAnotherImplementationSealed) {
  const TKeyFile k = Key('n');
  for (const std::string& content : {std::string(), std::string("short"), std::string(5000, 'z')}) {
    for (const char* flags : {"0", "1"}) {
      SCOPED_TRACE(std::to_string(content.size()) + " bytes, flags " + flags);
      const std::string out = Node("seal", k, flags, content);
      ASSERT_GE(out.size(), 65u + 66) << out;
      const std::string id = out.substr(0, 64), blob = FromHex(out.substr(65, out.size() - 66));
      EXPECT_EQ(id, ContentId(k, content));
      EXPECT_EQ(OpenBlob(k, id, blob), content);
    }
  }
}

TEST_F(SyncBlob, Refusals) {
  const TKeyFile k = Key('s'), other = Key('o');
  std::string id, otherId;
  const std::string content = "the content of a file\n";
  const std::string blob = SealBlob(k, content, id);
  SealBlob(k, "other content", otherId);
  auto flip = [&](size_t at) {
    std::string b = blob;
    b[at] = static_cast<char>(b[at] ^ 1);
    return b;
  };
  // Authenticates under the key, but its content is not that of the id it is sent for.
  const std::string nonce(12, 'n');
  std::string tag;
  const std::string cipher = AesGcmEncrypt(k.EncKey, nonce, FromHex(otherId), content, tag);
  const std::string wrongContent = "NVB1" + std::string(1, '\0') + nonce + cipher + tag;

  // The flags byte is not authenticated; the id check behind the inflation catches it.
  std::string zipId;
  std::string zipped = SealBlob(k, std::string(200, 'z'), zipId);
  ASSERT_EQ(zipped[4], 1);
  zipped[4] = 0;
  std::string notZlib;
  try {
    ZDecompress(content);
  } catch (const ENavo& e) {
    notZlib = e.what();
  }
  ASSERT_FALSE(notZlib.empty());

  const std::string notDecrypt = " does not decrypt: another vault key, or damaged";
  struct Case {
    const char* name;
    const TKeyFile* key;
    std::string id, blob, error;
  } cases[] = {
      {"opened under another id (the id is authenticated data)", &k, otherId, blob, "sync blob " + otherId + notDecrypt},
      {"another vault's key", &other, id, blob, "sync blob " + id + notDecrypt},
      {"32 bytes", &k, id, blob.substr(0, 32), "sync blob " + id + " is not a navo blob"},
      {"another magic", &k, id, "NVB2" + blob.substr(4), "sync blob " + id + " is not a navo blob"},
      {"a flipped bit of the nonce", &k, id, flip(6), "sync blob " + id + notDecrypt},
      {"a flipped bit of the cipher text", &k, id, flip(20), "sync blob " + id + notDecrypt},
      {"a flipped bit of the tag", &k, id, flip(blob.size() - 1), "sync blob " + id + notDecrypt},
      {"the compression bit set on plain content", &k, id, flip(4), notZlib},
      {"the compression bit cleared on compressed content", &k, zipId, zipped, "sync blob " + zipId + " does not match its id"},
      {"a cut blob", &k, id, blob.substr(0, blob.size() - 1), "sync blob " + id + notDecrypt},
      {"content that is not the id's", &k, otherId, wrongContent, "sync blob " + otherId + " does not match its id"},
      {"an id that is not hex", &k, std::string(64, 'g'), blob, "not hex text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      OpenBlob(*c.key, c.id, c.blob);
      ADD_FAILURE() << "opened";
    } catch (const ENavo& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(SyncContext, MadeFromConfigKeyAndClient) {
  TAppConfig cfg;
  cfg.Dir = "/app";
  cfg.App = "jov";
  cfg.Spaces.resize(2);
  cfg.Spaces[1].Name = "notes";
  TKeyFile key = KeyFromSecret("https://hub.example/", "v0123456789abcdef", std::string(32, 'c'));
  TClientId client;
  client.Id = "c0123456789abcdef";
  const TSyncContext ctx = MakeSyncContext(cfg, key, client);
  EXPECT_EQ(ctx.Cfg.Dir, "/app");
  EXPECT_EQ(ctx.Cfg.Spaces[1].Name, "notes");
  EXPECT_EQ(ctx.Key.EncKey, key.EncKey);
  EXPECT_EQ(ctx.Key.IdKey, key.IdKey);
  EXPECT_EQ(ctx.Client.Id, "c0123456789abcdef");
  EXPECT_EQ(ctx.Hub.Base, HubBase("https://hub.example/"));
  EXPECT_EQ(ctx.Hub.Token, key.Token());
  EXPECT_TRUE(ctx.Cache.empty());
  EXPECT_FALSE(ctx.Offline);
  EXPECT_FALSE(ctx.Live);
}
