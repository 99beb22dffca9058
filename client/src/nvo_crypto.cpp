/*
 * Implements the hashing, random-byte, AES-GCM and ECDSA functions on top of the platform crypto
 * layer, turning every negative status into ENavo through Check. Algorithm handles come from four
 * providers that are opened lazily and shared by all threads. Key objects are made per call and
 * held in TKey, so an exception never leaves them behind. GCM calls describe nonce, AAD and tag
 * through FillInfo, and ECDSA keys arrive as hex and become platform blobs by gaining an 8-byte
 * header.
 */
#include "nvo_crypto.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "nvo_base.h"
#include "os/os_file.h"

// Only negative statuses fail; zero and positive values return. The status is printed as its
// unsigned 32-bit pattern, so -1 appears as FFFFFFFF.
void Check(os::CryptStatus st, std::string_view what) {
  if (st >= 0) return;
  char code[16];
  std::snprintf(code, sizeof code, "%.8X", static_cast<unsigned>(st));
  throw ENavo("CNG " + std::string(what) + " failed (0x" + code + ")");
}

namespace {

// One process-wide algorithm provider: opened once, by the first thread that needs it,
// and never closed. A failed opening leaves it unopened, so the next use tries again.
struct Provider {
  // Acquire on load and release on store mean that a thread seeing a non-null handle also sees the
  // provider fully set up, including GCM mode.
  std::atomic<os::CryptAlg*> handle{nullptr};
  std::mutex opening;
};

Provider ShaAlg, HmacAlg, AesAlg, EcAlg;

// Double-checked opening: the lock-free load serves every call after the first. The second load
// can be relaxed because the mutex already orders it. The handle is published only after every
// setup step has passed, so if opening fails or Check throws, the handle stays null and a later
// call retries.
os::CryptAlg* Alg(Provider& h, std::string_view id, uint32_t flags, bool gcm = false) {
  if (os::CryptAlg* alg = h.handle.load(std::memory_order_acquire)) return alg;
  std::lock_guard<std::mutex> guard(h.opening);
  if (os::CryptAlg* alg = h.handle.load(std::memory_order_relaxed)) return alg;
  os::CryptAlg* alg = nullptr;
  Check(os::CryptOpenAlg(id, flags, &alg), "open " + std::string(id));
  if (gcm) {
    // No thread may see the provider before it is in GCM mode.
    os::CryptStatus st = os::CryptSetProperty(alg, os::CRYPT_CHAINING_MODE,
                                              os::CRYPT_CHAIN_MODE_GCM);
    // Closing before Check throws means a failed mode change leaks no handle and leaves the
    // provider unopened.
    if (st < 0) os::CryptCloseAlg(alg);
    Check(st, "GCM mode");
  }
  h.handle.store(alg, std::memory_order_release);
  return alg;
}

os::CryptAlg* AesGcm() { return Alg(AesAlg, os::CRYPT_AES, 0, true); }

struct KeyFree {
  void operator()(os::CryptKey* k) const { os::CryptDestroyKey(k); }
};
// A key object, destroyed on every path.
using TKey = std::unique_ptr<os::CryptKey, KeyFree>;

// Only 32-byte keys are accepted, so every GCM key is AES-256; each call builds a fresh key
// object.
TKey GcmKey(std::string_view key) {
  if (key.size() != 32) throw ENavo("AES key must be 32 bytes");
  os::CryptKey* k = nullptr;
  Check(os::CryptGenerateSymmetricKey(AesGcm(), key, &k), "AES key");
  return TKey(k);
}

constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

// TAG is the buffer that encryption writes and decryption reads; the stream passes null because
// its finish supplies the tag. An empty AAD leaves the aad fields untouched, which is why empty
// and absent AAD behave alike.
os::CryptAuthInfo FillInfo(std::string_view nonce, std::string_view aad, unsigned char* tag) {
  os::CryptAuthInfo info;
  info.nonce = reinterpret_cast<const unsigned char*>(nonce.data());
  info.nonce_len = static_cast<uint32_t>(nonce.size());
  if (!aad.empty()) {
    info.aad = reinterpret_cast<const unsigned char*>(aad.data());
    info.aad_len = static_cast<uint32_t>(aad.size());
  }
  info.tag = tag;
  info.tag_len = kTagBytes;
  return info;
}

unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Two-call export: the first call only reports the size and the second fills the buffer. The final
// resize trims to the length actually written.
std::string ExportBlob(os::CryptKey* key, std::string_view typ) {
  uint32_t size = 0;
  Check(os::CryptExportKey(key, typ, nullptr, 0, &size), "export size");
  std::string blob(size, '\0');
  Check(os::CryptExportKey(key, typ, Bytes(blob), size, &size), "export");
  blob.resize(size);
  return blob;
}

constexpr size_t kEcBytes = 32;

// The blob header is a 4-byte magic and then a 4-byte key length, both little-endian, so 32 is
// stored as 20 00 00 00. RAW follows: X||Y (64 bytes) for a public key, X||Y||d (96 bytes) for a
// private one.
TKey ImportEc(std::string_view raw, bool priv) {
  uint32_t magic = priv ? os::CRYPT_ECDSA_PRIVATE_P256_MAGIC : os::CRYPT_ECDSA_PUBLIC_P256_MAGIC;
  std::string blob(8, '\0');
  for (int i = 0; i < 4; ++i) {
    blob[i] = static_cast<char>(magic >> (8 * i));
    blob[4 + i] = static_cast<char>(kEcBytes >> (8 * i));
  }
  blob.append(raw);
  os::CryptKey* k = nullptr;
  os::CryptStatus st = os::CryptImportKeyPair(
      Alg(EcAlg, os::CRYPT_ECDSA_P256, 0),
      priv ? os::CRYPT_ECC_PRIVATE_BLOB : os::CRYPT_ECC_PUBLIC_BLOB, Bytes(blob),
      static_cast<uint32_t>(blob.size()), &k);
  Check(st, priv ? "EC import private" : "EC import public");
  return TKey(k);
}

// 6 × 32 = 192 hex digits, which is 96 bytes: X, Y and d.
void CheckPrivHex(std::string_view privhex) {
  if (!IsHex(privhex, 6 * kEcBytes)) throw ENavo("signing key: 192 hex digits (X||Y||d)");
}

}  // namespace

THasher::~THasher() { os::CryptDestroyHash(Handle); }

// A self-move is skipped, because otherwise the handle would be destroyed and then kept.
THasher& THasher::operator=(THasher&& other) noexcept {
  if (this != &other) {
    os::CryptDestroyHash(Handle);
    Handle = other.Handle;
    other.Handle = nullptr;
  }
  return *this;
}

// Destroying any earlier handle first lets one hasher be reused for a new hash.
void THasher::Init(std::string_view hmackey, bool hmac) {
  os::CryptDestroyHash(Handle);
  Handle = nullptr;
  if (hmac)
    Check(os::CryptCreateHash(Alg(HmacAlg, os::CRYPT_SHA256, os::CRYPT_ALG_HMAC_FLAG), hmackey,
                              &Handle),
          "hmac");
  else
    Check(os::CryptCreateHash(Alg(ShaAlg, os::CRYPT_SHA256, 0), {}, &Handle), "sha256");
}

// Slicing at 2^30 bytes keeps each length within uint32_t; 3 GiB becomes exactly three calls. With
// N <= 0 the loop never runs.
void THasher::Update(const void* p, int64_t n) {
  // The platform takes 32-bit lengths.
  constexpr int64_t kSlice = int64_t{1} << 30;
  const char* at = static_cast<const char*>(p);
  while (n > 0) {
    int64_t part = n < kSlice ? n : kSlice;
    Check(os::CryptHashData(Handle, at, static_cast<uint32_t>(part)), "hash data");
    at += part;
    n -= part;
  }
}

// The handle is released before Check, so even a failed finish leaves the hasher empty; the digest
// is returned only on success.
std::string THasher::Final() {
  std::string digest(32, '\0');
  os::CryptStatus st = os::CryptFinishHash(Handle, Bytes(digest), 32);
  os::CryptDestroyHash(Handle);
  Handle = nullptr;
  Check(st, "finish hash");
  return digest;
}

std::string RandomBytes(int32_t n) {
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  Check(os::CryptGenRandom(Bytes(out), static_cast<uint32_t>(n)), "random");
  return out;
}

std::string Sha256(std::string_view data) {
  THasher h;
  h.Init({}, false);
  h.UpdateStr(data);
  return h.Final();
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  THasher h;
  h.Init(key, true);
  h.UpdateStr(data);
  return h.Final();
}

// The file is read in 1 MiB blocks into a buffer that is not zeroed first, and a read of 0 bytes
// marks the end. SIZE counts exactly the bytes that were hashed, and the 32-byte digest is
// returned as 64 hex digits.
std::string Sha256File(const std::string& path, int64_t& size) {
  size = 0;
  os::File file;
  if (!file.OpenRead(path)) throw ENavo(LastError("read " + path));
  THasher h;
  h.Init({}, false);
  constexpr size_t kBlock = 1 << 20;
  auto block = std::make_unique_for_overwrite<char[]>(kBlock);
  for (;;) {
    size_t got = 0;
    if (!file.Read(block.get(), kBlock, got)) throw ENavo(LastError("read " + path));
    if (got == 0) break;
    h.Update(block.get(), static_cast<int64_t>(got));
    size += static_cast<int64_t>(got);
  }
  return ToHex(h.Final());
}

// The nonce length is checked before any key object exists. The tag buffer is sized to 16 bytes
// before the platform writes into it.
void AesGcmEncrypt(std::string_view key, std::string_view nonce, std::string_view aad,
                   std::string_view plain, char* out, std::string& tag) {
  if (nonce.size() != kNonceBytes) throw ENavo("GCM nonce must be 12 bytes");
  tag.assign(kTagBytes, '\0');
  TKey k = GcmKey(key);
  os::CryptAuthInfo info = FillInfo(nonce, aad, Bytes(tag));
  Check(os::CryptEncrypt(k.get(), Bytes(plain), plain.size(), info, reinterpret_cast<unsigned char*>(out)),
        "AES-GCM encrypt");
}

std::string AesGcmEncrypt(std::string_view key, std::string_view nonce, std::string_view aad,
                          std::string_view plain, std::string& tag) {
  std::string out(plain.size(), '\0');
  AesGcmEncrypt(key, nonce, aad, plain, out.data(), tag);
  return out;
}

// The tag is copied into a local buffer because FillInfo needs a writable pointer while the
// caller's view is const. Only an authentication mismatch returns false; any other failure raises.
// PLAIN is assigned only after success, so every false leaves it empty.
bool AesGcmDecrypt(std::string_view key, std::string_view nonce, std::string_view aad,
                   std::string_view cipher, std::string_view tag, std::string& plain) {
  plain.clear();
  if (nonce.size() != kNonceBytes || tag.size() != kTagBytes) return false;
  unsigned char own_tag[kTagBytes];
  std::copy(tag.begin(), tag.end(), own_tag);
  std::string out(cipher.size(), '\0');
  TKey k = GcmKey(key);
  os::CryptAuthInfo info = FillInfo(nonce, aad, own_tag);
  os::CryptStatus st = os::CryptDecrypt(k.get(), Bytes(cipher), cipher.size(), info, Bytes(out));
  if (st == os::CRYPT_STATUS_AUTH_TAG_MISMATCH) return false;
  Check(st, "AES-GCM decrypt");
  plain = std::move(out);
  return true;
}

// TKey owns the key until CryptGcmBegin succeeds. If the begin call raises, the key is destroyed;
// otherwise ownership moves into FKey, which the destructor frees after the stream.
TGcmStream::TGcmStream(std::string_view key, std::string_view nonce, std::string_view aad, bool encrypt) {
  if (nonce.size() != kNonceBytes) throw ENavo("GCM nonce must be 12 bytes");
  TKey k = GcmKey(key);
  os::CryptAuthInfo info = FillInfo(nonce, aad, nullptr);
  Check(os::CryptGcmBegin(k.get(), encrypt, info, &FStream), "AES-GCM begin");
  FKey = k.release();
}

TGcmStream::~TGcmStream() {
  os::CryptGcmDestroy(FStream);
  os::CryptDestroyKey(FKey);
}

void TGcmStream::Update(const char* in, size_t n, char* out) {
  Check(os::CryptGcmUpdate(FStream, reinterpret_cast<const unsigned char*>(in), n,
                           reinterpret_cast<unsigned char*>(out)),
        "AES-GCM update");
}

std::string TGcmStream::FinishEncrypt() {
  std::string tag(kTagBytes, '\0');
  Check(os::CryptGcmFinish(FStream, Bytes(tag), kTagBytes), "AES-GCM encrypt");
  return tag;
}

// A tag of the wrong length returns false before the platform is called, matching AesGcmDecrypt.
bool TGcmStream::FinishDecrypt(std::string_view tag) {
  if (tag.size() != kTagBytes) return false;
  unsigned char own[kTagBytes];
  std::copy(tag.begin(), tag.end(), own);
  const os::CryptStatus st = os::CryptGcmFinish(FStream, own, kTagBytes);
  if (st == os::CRYPT_STATUS_AUTH_TAG_MISMATCH) return false;
  Check(st, "AES-GCM decrypt");
  return true;
}

// The exported private blob must be the 8-byte header plus X, Y and d, which is 104 bytes, and
// must start with the expected magic. Dropping the header leaves 96 bytes, or 192 hex digits, and
// the first 128 of those are the public key.
void EcGenerate(std::string& privhex, std::string& pubhex) {
  os::CryptKey* raw = nullptr;
  Check(os::CryptGenerateKeyPair(Alg(EcAlg, os::CRYPT_ECDSA_P256, 0), 256, &raw), "EC key pair");
  TKey key(raw);
  Check(os::CryptFinalizeKeyPair(key.get()), "EC finalize");
  std::string blob = ExportBlob(key.get(), os::CRYPT_ECC_PRIVATE_BLOB);
  if (blob.size() != 8 + 3 * kEcBytes || blob.compare(0, 4, "ECS2") != 0)
    throw ENavo("unexpected EC private blob");
  privhex = ToHex(std::string_view(blob).substr(8));
  pubhex = privhex.substr(0, 4 * kEcBytes);
}

// No curve arithmetic is needed, since the public point is stored as the first 128 hex digits of
// the private text.
std::string EcPublicOf(std::string_view privhex) {
  CheckPrivHex(privhex);
  return std::string(privhex.substr(0, 4 * kEcBytes));
}

// The signature covers the SHA-256 digest, not DATA itself. The 64-byte buffer holds r||s, and the
// final resize keeps only the length the platform reports.
std::string EcSign(std::string_view privhex, std::string_view data) {
  CheckPrivHex(privhex);
  TKey key = ImportEc(FromHex(privhex), true);
  std::string digest = Sha256(data);
  std::string sig(2 * kEcBytes, '\0');
  uint32_t size = 0;
  Check(os::CryptSignHash(key.get(), Bytes(digest), 32, Bytes(sig), 2 * kEcBytes, &size),
        "EC sign");
  sig.resize(size);
  return ToHex(sig);
}

// The provider is opened outside the try, so a platform failure raises, while a key that fails to
// import returns false. After the format check, SIGHEX decodes to exactly 64 bytes. Only a zero
// status counts as a valid signature.
bool EcVerify(std::string_view pubhex, std::string_view data, std::string_view sighex) {
  if (!IsHex(pubhex, 4 * kEcBytes) || !IsHex(sighex, 4 * kEcBytes)) return false;
  // A provider that cannot open is a platform failure, not a bad key: it raises.
  Alg(EcAlg, os::CRYPT_ECDSA_P256, 0);
  TKey key;
  try {
    key = ImportEc(FromHex(pubhex), false);
  } catch (const ENavo&) {
    return false;
  }
  std::string digest = Sha256(data);
  std::string sig = FromHex(sighex);
  return os::CryptVerifySignature(key.get(), Bytes(digest), 32, Bytes(sig), 64) == 0;
}
