/*
 * Tests the crypto layer's hashing, HMAC, file hashing, random bytes, AES-GCM and P-256 key and
 * signature functions. The expected values come from fixed known-answer vectors, deliberately
 * malformed input and exact error messages. Failure cases check the returned flag or thrown text.
 * They also check that output parameters end up cleared or reset. The last test runs node to
 * confirm that another implementation reads the key and signature texts the same way.
 */
#include "nvo_crypto.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <latch>
#include <thread>
#include <vector>

#include "nvo_base.h"
#include "error_of.h"
#include "run_program.h"
#include "test_dir.h"

namespace {

// Turns a hex literal into raw bytes so the AES-GCM vectors below can be written as text.
std::string H(std::string_view hex) { return FromHex(hex); }

}  // namespace

// Runs first in this program, so the providers are opened here: eight threads reach every
// algorithm for the first time at the same moment and must all get working providers.
TEST(Crypto, ThreadsFirstUseAtOnce) {
  constexpr int kThreads = 8;
  // The latch releases the threads only once all eight have arrived, so their first calls into the
  // providers overlap.
  std::latch start(kThreads);
  // Each thread writes only its own slot, so no lock is needed; a caught exception's message lands
  // there instead, so a failing thread shows up as a mismatch below.
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  std::string key(32, 'k'), nonce(12, 'n');
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      try {
        std::string tag, plain, priv, pub;
        std::string sealed = AesGcmEncrypt(key, nonce, "", "text", tag);
        EcGenerate(priv, pub);
        bool ok = AesGcmDecrypt(key, nonce, "", sealed, tag, plain) && plain == "text" &&
                  EcVerify(pub, "x", EcSign(priv, "x"));
        // The result is 64 hex digits of SHA-256, 64 of HMAC, then ok or bad; a good run is 130
        // characters, so substr(0, 64) is the hash of abc and substr(128) is the verdict.
        results[t] = ToHex(Sha256("abc")) + ToHex(HmacSha256("k", "d")) + (ok ? "ok" : "bad");
      } catch (const std::exception& e) {
        results[t] = e.what();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
  EXPECT_EQ(results[0].substr(0, 64),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(results[0].substr(128), "ok");
}

TEST(Crypto, CheckMessage) {
  EXPECT_NO_THROW(Check(0, "x"));
  EXPECT_NO_THROW(Check(0x103, "x"));  // positive statuses are not failures
  EXPECT_EQ(ErrorOf([] { Check(os::CRYPT_STATUS_AUTH_TAG_MISMATCH, "AES-GCM decrypt"); }),
            "CNG AES-GCM decrypt failed (0xC000A002)");
  // -1 prints as its 32-bit two's complement, 0xFFFFFFFF, so the status is formatted as an
  // unsigned eight-digit hex number.
  EXPECT_EQ(ErrorOf([] { Check(-1, "random"); }), "CNG random failed (0xFFFFFFFF)");
}

TEST(Crypto, Sha256AndHmacKnownAnswers) {
  EXPECT_EQ(ToHex(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ToHex(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A million "a" fed in uneven pieces, with empty and negative feeds between them.
  THasher h;
  // With false as second argument the text is not used as a key, since the result must equal the
  // plain SHA-256 of what is fed.
  h.Init("ignored", false);
  std::string as(1000, 'a');
  // Each round adds 999 bytes plus one from UpdateStr, so 1000 rounds give exactly 1,000,000
  // bytes; the zero and negative lengths must add nothing.
  for (int i = 0; i < 1000; ++i) {
    h.Update(as.data(), 999);
    h.Update(as.data(), 0);
    h.Update(as.data(), -5);
    h.UpdateStr("a");
  }
  EXPECT_EQ(ToHex(h.Final()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Final must release the hasher's handle and leave it null.
  EXPECT_EQ(h.Handle, nullptr);

  struct Case { std::string key, data, mac; };
  for (const Case& c : {
           Case{std::string(20, '\x0b'), "Hi There",
                "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
           Case{"Jefe", "what do ya want for nothing?",
                "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
           Case{std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
                "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
           Case{"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
       }) {
    // The 131-byte key is longer than the 64-byte SHA-256 block and the last case has empty key
    // and data, covering both edges of HMAC key handling.
    EXPECT_EQ(ToHex(HmacSha256(c.key, c.data)), c.mac) << c.data;
    // Feeding one byte at a time through a hasher in HMAC mode must give the same MAC as the
    // one-shot call.
    THasher inc;
    inc.Init(c.key, true);
    for (char ch : c.data) inc.Update(&ch, 1);
    EXPECT_EQ(ToHex(inc.Final()), c.mac) << c.data;
  }
}

TEST(Crypto, Sha256File) {
  TestDir dir;
  // size starts at -1 so the test sees Sha256File actually set it, even for an empty file.
  int64_t size = -1;
  std::ofstream(dir / "empty");
  EXPECT_EQ(Sha256File(dir / "empty", size),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(size, 0);

  // Crosses the 1 MiB block size with a partial last block.
  std::string content;
  // Three full 1 MiB blocks plus a 17-byte tail; since 251 does not divide 1048576 the blocks
  // differ, so a block read twice or skipped changes the hash.
  for (int i = 0; i < 3 * 1048576 + 17; ++i) content.push_back(static_cast<char>(i * 7 % 251));
  std::ofstream(dir / "big", std::ios::binary) << content;
  EXPECT_EQ(Sha256File(dir / "big", size), ToHex(Sha256(content)));
  EXPECT_EQ(size, static_cast<int64_t>(content.size()));

  std::string missing = dir / "missing";
  EXPECT_EQ(ErrorOf([&] { Sha256File(missing, size); }),
            "read " + missing + ": No such file or directory (2)");
  // A failed open still resets size to 0 before the error is thrown.
  EXPECT_EQ(size, 0);
  // The error carries the system message and errno number, here for a path that is a directory.
  EXPECT_EQ(ErrorOf([&] { Sha256File(dir.path(), size); }),
            "read " + dir.path() + ": Is a directory (21)");
}

TEST(Crypto, RandomBytes) {
  EXPECT_EQ(RandomBytes(0), "");
  // Non-positive counts yield an empty string rather than an error.
  EXPECT_EQ(RandomBytes(-3), "");
  std::string a = RandomBytes(32), b = RandomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

TEST(Crypto, AesGcmKnownAnswers) {
  struct Case { std::string key, nonce, aad, plain, cipher, tag; };
  const std::string k0(32, '\0'), n0(12, '\0');
  const std::string k = H("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const std::string n = H("cafebabefacedbaddecaf888");
  const std::string aad = H("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const std::string p = H(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6"
      "b525b16aedf5aa0de657ba637b391aafd255");
  const std::string c = H(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10568"
      "28838c5f61e6393ba7a0abcc9f662898015ad");
  // The vectors cover all-empty input, one zero block, a multi-block message without AAD, a
  // 60-byte partial last block with AAD, and AAD with no plaintext.
  for (const Case& t : {
           Case{k0, n0, "", "", "", H("530f8afbc74536b9a963b4f1c4cb738b")},
           Case{k0, n0, "", std::string(16, '\0'), H("cea7403d4d606b6e074ec5d3baf39d18"),
                H("d0d1c8a799996bf0265b98b5d48ab919")},
           Case{k, n, "", p, c, H("b094dac5d93471bdec1a502270e3cc6c")},
           Case{k, n, aad, p.substr(0, 60), c.substr(0, 60), H("76fc6ece0f4e1768cddf8853bb2d551b")},
           Case{k, n, aad, "", "", H("9f6be07603c0b0bd1272854063e9c9ba")},  // AAD alone
       }) {
    // plain starts non-empty so a decrypt that leaves it untouched cannot pass.
    std::string tag, plain = "stale";
    EXPECT_EQ(ToHex(AesGcmEncrypt(t.key, t.nonce, t.aad, t.plain, tag)), ToHex(t.cipher));
    EXPECT_EQ(ToHex(tag), ToHex(t.tag));
    EXPECT_TRUE(AesGcmDecrypt(t.key, t.nonce, t.aad, t.cipher, t.tag, plain));
    EXPECT_EQ(plain, t.plain);
  }
}

TEST(Crypto, AesGcmRefusesEveryMismatch) {
  const std::string key = RandomBytes(32), nonce = RandomBytes(12), aad = "header";
  std::string tag;
  const std::string sealed = AesGcmEncrypt(key, nonce, aad, "the plain text", tag);
  auto flip = [](std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 1);
    return s;
  };
  struct Case { const char* what; std::string key, nonce, aad, cipher, tag; };
  // Every mismatch, including wrong lengths of nonce, tag and ciphertext, must make decrypt return
  // false; a wrong key length throws instead, as checked after the loop.
  for (const Case& c : {
           Case{"other key", flip(key, 31), nonce, aad, sealed, tag},
           Case{"other nonce", key, flip(nonce, 0), aad, sealed, tag},
           Case{"other aad", key, nonce, "Header", sealed, tag},
           Case{"no aad", key, nonce, "", sealed, tag},
           Case{"cipher bit", key, nonce, aad, flip(sealed, 5), tag},
           Case{"tag bit", key, nonce, aad, sealed, flip(tag, 15)},
           Case{"short cipher", key, nonce, aad, sealed.substr(1), tag},
           Case{"11-byte nonce", key, nonce.substr(0, 11), aad, sealed, tag},
           Case{"15-byte tag", key, nonce, aad, sealed, tag.substr(0, 15)},
       }) {
    std::string plain = "stale";
    EXPECT_FALSE(AesGcmDecrypt(c.key, c.nonce, c.aad, c.cipher, c.tag, plain)) << c.what;
    // A refused decrypt must also clear the output, so callers never see partial plaintext.
    EXPECT_EQ(plain, "") << c.what;
  }
  std::string plain;
  EXPECT_EQ(ErrorOf([&] { AesGcmDecrypt(key.substr(1), nonce, aad, sealed, tag, plain); }),
            "AES key must be 32 bytes");
  EXPECT_EQ(ErrorOf([&] { AesGcmEncrypt(key.substr(1), nonce, aad, "x", tag); }),
            "AES key must be 32 bytes");
  // The nonce is checked before the key.
  EXPECT_EQ(ErrorOf([&] { AesGcmEncrypt("short", std::string(13, 'n'), aad, "x", tag); }),
            "GCM nonce must be 12 bytes");
}

TEST(Crypto, EcKeysSignAndVerify) {
  std::string priv, pub;
  EcGenerate(priv, pub);
  // The private text is 192 hex digits, X, Y and d at 64 each, and the public text is its first
  // 128.
  EXPECT_TRUE(IsHex(priv, 192));
  EXPECT_EQ(pub, priv.substr(0, 128));
  EXPECT_EQ(EcPublicOf(priv), pub);
  std::string sig = EcSign(priv, "release 7");
  EXPECT_TRUE(IsHex(sig, 128));
  EXPECT_TRUE(EcVerify(pub, "release 7", sig));
  EXPECT_FALSE(EcVerify(pub, "release 8", sig));

  std::string upper = priv;
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  // Upper-case digits, one digit short, one too many and non-hex characters are all refused with
  // the same message.
  for (const std::string& bad : {upper, priv.substr(1), priv + "0", std::string(192, 'g')}) {
    EXPECT_EQ(ErrorOf([&] { EcSign(bad, "x"); }), "signing key: 192 hex digits (X||Y||d)");
    EXPECT_EQ(ErrorOf([&] { EcPublicOf(bad); }), "signing key: 192 hex digits (X||Y||d)");
  }
  // A private text whose d belongs to another point does not import.
  std::string other, other_pub;
  EcGenerate(other, other_pub);
  // This key's X||Y joined to another key's d has a valid shape but parts that disagree, so the
  // error comes from the import rather than the format check.
  EXPECT_EQ(ErrorOf([&] { EcSign(pub + other.substr(128), "x"); }),
            "CNG EC import private failed (0xC000000D)");

  // X = 0, Y = 1 is no point of the curve; neither is the all-zero text.
  std::string off_curve = std::string(63, '0') + "0" + std::string(63, '0') + "1";
  std::string sig_upper = sig;
  sig_upper[0] = 'A';
  sig_upper[1] = 'B';
  struct Case { const char* what; std::string pub, sig; };
  // Swapping r and s reverses the two 64-digit halves of the signature.
  for (const Case& c : {
           Case{"upper-case key", upper.substr(0, 128), sig},
           Case{"upper-case signature", pub, sig_upper},
           Case{"127-digit key", pub.substr(1), sig},
           Case{"129-digit signature", pub, sig + "0"},
           Case{"off the curve", off_curve, sig},
           Case{"zero point", std::string(128, '0'), sig},
           Case{"zero signature", pub, std::string(128, '0')},
           Case{"r and s swapped", pub, sig.substr(64) + sig.substr(0, 64)},
           Case{"other key", other_pub, sig},
       }) {
    // Every malformed or mismatched input must yield false rather than throw.
    EXPECT_FALSE(EcVerify(c.pub, "release 7", c.sig)) << c.what;
  }
}

// Keys and signatures whose values start with a zero byte keep their full width; found by
// looping, since about one key in 85 and one signature in 128 has one.
TEST(Crypto, EcLeadingZerosArePadded) {
  std::string priv, pub;
  bool found = false;
  // Up to 20000 keys are tried until X, Y or d begins with a zero byte, found at digit offsets 0,
  // 64 and 128.
  for (int i = 0; i < 20000 && !found; ++i) {
    EcGenerate(priv, pub);
    found = priv.compare(0, 2, "00") == 0 || priv.compare(64, 2, "00") == 0 ||
            priv.compare(128, 2, "00") == 0;
  }
  ASSERT_TRUE(found);
  ASSERT_EQ(priv.size(), 192u);
  std::string sig;
  found = false;
  for (int i = 0; i < 20000 && !found; ++i) {
    // Varying the data gives a fresh signature each round; offsets 0 and 64 are where r and s
    // start.
    sig = EcSign(priv, "data " + std::to_string(i));
    found = sig.compare(0, 2, "00") == 0 || sig.compare(64, 2, "00") == 0;
    if (found) {
      // A padded signature must still verify against its key.
      EXPECT_TRUE(EcVerify(pub, "data " + std::to_string(i), sig));
    }
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(sig.size(), 128u);
}

// The key and signature texts mean the same to another implementation: node signs in the
// IEEE P1363 form (raw r||s) with our private key text, and checks our signature.
TEST(Crypto, EcMatchesNodeCrypto) {
  const char* script = R"(
const c = require('crypto');
const [priv, data, sig] = process.argv.slice(2);
const b = (h) => Buffer.from(h, 'hex').toString('base64url');
const jwk = { kty: 'EC', crv: 'P-256', x: b(priv.slice(0, 64)), y: b(priv.slice(64, 128)),
              d: b(priv.slice(128)) };
const key = c.createPrivateKey({ key: jwk, format: 'jwk' });
const opts = { key, dsaEncoding: 'ieee-p1363' };
const ok = c.verify('sha256', Buffer.from(data), opts, Buffer.from(sig, 'hex'));
console.log((ok ? 'ok ' : 'bad ') + c.sign('sha256', Buffer.from(data), opts).toString('hex'));
)";
  for (int i = 0; i < 3; ++i) {
    std::string priv, pub;
    EcGenerate(priv, pub);
    std::string data = "manifest " + std::to_string(i);
    // node reads the script from stdin through the heredoc; priv, the quoted data and our
    // signature become its three arguments.
    std::string out = RunShell("node - " + priv + " '" + data + "' " + EcSign(priv, data) + " <<'EOF'\n" +
              script + "\nEOF");
    // The expected output is "ok ", 128 hex digits of node's signature and the newline console.log
    // adds, so 3 + 128 + 1.
    ASSERT_EQ(out.size(), 3 + 128 + 1) << out;
    EXPECT_EQ(out.substr(0, 3), "ok ");
    std::string node_sig = out.substr(3, 128);
    EXPECT_TRUE(EcVerify(pub, data, node_sig));
    // Changed data must fail, so the success above comes from a real check.
    EXPECT_FALSE(EcVerify(pub, data + ".", node_sig));
  }
}
