// nvo_crypto: the agent's cryptography: SHA-256 and HMAC-SHA-256 (one-shot, incremental and
// of a file), random bytes, AES-256-GCM sealing and opening, and ECDSA P-256 keys and
// signatures carried as lower-case hex text. All byte strings are raw bytes.
//
// Every platform failure raises ENavo "CNG <operation> failed (0x<status>)". Thread-safe:
// the four algorithm providers are opened once per process, on first use under a lock, and
// shared by every thread; hashers and keys are per call (a THasher belongs to one thread).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "os/os_crypto.h"

// Raises ENavo "CNG <WHAT> failed (0x<ST as eight upper-case hex digits>)" when ST < 0.
void Check(os::CryptStatus st, std::string_view what);

// One running SHA-256 or HMAC-SHA-256. Owns its platform object, released by Final or the
// destructor; move-only, since the object cannot be shared.
class THasher {
public:
  THasher() = default;
  ~THasher();
  THasher(THasher&& other) noexcept : Handle(other.Handle) { other.Handle = nullptr; }
  THasher& operator=(THasher&& other) noexcept;
  THasher(const THasher&) = delete;
  THasher& operator=(const THasher&) = delete;

  // Starts HMAC-SHA-256 keyed with HMACKEY when HMAC is true, else plain SHA-256 (HMACKEY
  // unused). A running hash is dropped first.
  void Init(std::string_view hmackey, bool hmac);
  // Feeds N bytes at P (nothing when N <= 0).
  void Update(const void* p, int64_t n);
  void UpdateStr(std::string_view s) { Update(s.data(), static_cast<int64_t>(s.size())); }
  // The 32-byte digest; the hasher is empty afterwards.
  std::string Final();

  os::CryptHash* Handle = nullptr;
};

// N bytes from the system's preferred generator; empty when N <= 0.
std::string RandomBytes(int32_t n);
// 32-byte digests.
std::string Sha256(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
// The 64-hex SHA-256 of a file's content and its byte count (SIZE). Raises ENavo
// "read <PATH>: <system message> (<code>)" when the file cannot be read.
std::string Sha256File(const std::string& path, int64_t& size);

// AES-256-GCM with a 12-byte nonce and a separate 16-byte tag; the cipher text has the
// length of the plain text. An empty AAD is the same as none.
// Raises "GCM nonce must be 12 bytes" and "AES key must be 32 bytes".
std::string AesGcmEncrypt(std::string_view key, std::string_view nonce, std::string_view aad,
                          std::string_view plain, std::string& tag);
// The same into OUT, which has room for PLAIN.size() bytes (a large cipher text written
// in place instead of copied).
void AesGcmEncrypt(std::string_view key, std::string_view nonce, std::string_view aad,
                   std::string_view plain, char* out, std::string& tag);
// True with PLAIN when the tag authenticates; false with PLAIN empty for a nonce or tag of
// the wrong length or any mismatch (key, nonce, AAD, cipher text, tag). Raises "AES key must
// be 32 bytes" and platform failures.
bool AesGcmDecrypt(std::string_view key, std::string_view nonce, std::string_view aad,
                   std::string_view cipher, std::string_view tag, std::string& plain);

// AES-256-GCM over data that comes in pieces, for contents too large to hold at once: the
// pieces are encrypted (or decrypted) in order, then the tag is made (or checked). Owns its
// platform objects; neither copied nor moved. The plain text that a decryption hands out
// before FinishDecrypt has returned true is not yet authenticated.
class TGcmStream {
public:
  // Raises "GCM nonce must be 12 bytes", "AES key must be 32 bytes" and platform failures.
  TGcmStream(std::string_view key, std::string_view nonce, std::string_view aad, bool encrypt);
  ~TGcmStream();
  TGcmStream(const TGcmStream&) = delete;
  TGcmStream& operator=(const TGcmStream&) = delete;

  // N bytes of IN into OUT (N bytes; may be IN).
  void Update(const char* in, size_t n, char* out);
  // The 16-byte tag of an encryption.
  std::string FinishEncrypt();
  // Whether TAG authenticates everything a decryption was fed; false for a tag of the
  // wrong length.
  bool FinishDecrypt(std::string_view tag);

private:
  os::CryptKey* FKey = nullptr;
  os::CryptGcmStream* FStream = nullptr;
};

// ECDSA over P-256. Public key text: 128 hex digits X||Y; private key text: 192 hex digits
// X||Y||d (its first 128 digits are the public key); signature text: 128 hex digits r||s
// over SHA-256 of the data. Every value is zero-padded to 32 bytes.
void EcGenerate(std::string& privhex, std::string& pubhex);
// Raises "signing key: 192 hex digits (X||Y||d)" unless PRIVHEX has that form.
std::string EcPublicOf(std::string_view privhex);
// Raises "signing key: 192 hex digits (X||Y||d)" as EcPublicOf, and platform failures (a
// private key that does not match its public point fails to import).
std::string EcSign(std::string_view privhex, std::string_view data);
// True when SIGHEX is a signature of DATA by PUBHEX. False, never raising, for hex that is
// not exactly 128 lower-case digits, a key that is no point of the curve, or a bad signature.
bool EcVerify(std::string_view pubhex, std::string_view data, std::string_view sighex);
