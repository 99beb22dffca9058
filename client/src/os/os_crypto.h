// os_crypto: the platform's cryptography provider: algorithm handles, hash objects, random
// bytes, AES-GCM keys and ECDSA P-256 keys. Every call answers with a 32-bit status, 0 on
// success and negative on failure (CRYPT_STATUS_*), and never throws.
//
// Threads: an algorithm handle, once opened (and configured), may be used by every thread
// at once; hash and key objects belong to one thread at a time. The caller opens each
// algorithm once and destroys the hash and key objects it makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace os {

using CryptStatus = int32_t;

inline constexpr CryptStatus CRYPT_STATUS_SUCCESS = 0;
inline constexpr CryptStatus CRYPT_STATUS_UNSUCCESSFUL = static_cast<int32_t>(0xC0000001);
inline constexpr CryptStatus CRYPT_STATUS_INVALID_HANDLE = static_cast<int32_t>(0xC0000008);
inline constexpr CryptStatus CRYPT_STATUS_INVALID_PARAMETER = static_cast<int32_t>(0xC000000D);
inline constexpr CryptStatus CRYPT_STATUS_NO_MEMORY = static_cast<int32_t>(0xC0000017);
inline constexpr CryptStatus CRYPT_STATUS_BUFFER_TOO_SMALL = static_cast<int32_t>(0xC0000023);
inline constexpr CryptStatus CRYPT_STATUS_NOT_SUPPORTED = static_cast<int32_t>(0xC00000BB);
inline constexpr CryptStatus CRYPT_STATUS_NOT_FOUND = static_cast<int32_t>(0xC0000225);
inline constexpr CryptStatus CRYPT_STATUS_INVALID_SIGNATURE = static_cast<int32_t>(0xC000A000);
inline constexpr CryptStatus CRYPT_STATUS_AUTH_TAG_MISMATCH = static_cast<int32_t>(0xC000A002);

// Algorithm ids and flags understood by CryptOpenAlg.
inline constexpr std::string_view CRYPT_SHA256 = "SHA256";
inline constexpr std::string_view CRYPT_AES = "AES";
inline constexpr std::string_view CRYPT_ECDSA_P256 = "ECDSA_P256";
inline constexpr uint32_t CRYPT_ALG_HMAC_FLAG = 8;  // with CRYPT_SHA256: HMAC-SHA-256

// Properties of the AES algorithm: only GCM chaining is offered.
inline constexpr std::string_view CRYPT_CHAINING_MODE = "ChainingMode";
inline constexpr std::string_view CRYPT_CHAIN_MODE_GCM = "ChainingModeGCM";

// EC key blob types. A blob is the 32-bit little-endian magic, the 32-bit little-endian
// key size in bytes (32), then X||Y (public) or X||Y||d (private), big-endian.
inline constexpr std::string_view CRYPT_ECC_PUBLIC_BLOB = "ECCPUBLICBLOB";
inline constexpr std::string_view CRYPT_ECC_PRIVATE_BLOB = "ECCPRIVATEBLOB";
inline constexpr uint32_t CRYPT_ECDSA_PUBLIC_P256_MAGIC = 0x31534345;   // "ECS1"
inline constexpr uint32_t CRYPT_ECDSA_PRIVATE_P256_MAGIC = 0x32534345;  // "ECS2"

struct CryptAlg;   // an opened algorithm
struct CryptHash;  // a running hash or HMAC
struct CryptKey;   // an AES key or an EC key (pair)

// Opens the algorithm ID with FLAGS (0 or CRYPT_ALG_HMAC_FLAG). Close only an algorithm that
// no thread uses any more.
CryptStatus CryptOpenAlg(std::string_view id, uint32_t flags, CryptAlg** alg);
void CryptCloseAlg(CryptAlg* alg);
// Sets a property of an opened algorithm; the AES chaining mode is the only one.
CryptStatus CryptSetProperty(CryptAlg* alg, std::string_view name, std::string_view value);

// A hash object on a SHA-256 algorithm; KEY is the HMAC key for an HMAC algorithm and must
// be empty otherwise.
CryptStatus CryptCreateHash(CryptAlg* alg, std::string_view key, CryptHash** hash);
CryptStatus CryptHashData(CryptHash* hash, const void* data, uint32_t n);
// Writes the digest into OUT, which has exactly N (32) bytes.
CryptStatus CryptFinishHash(CryptHash* hash, unsigned char* out, uint32_t n);
void CryptDestroyHash(CryptHash* hash);

// N bytes from the system's preferred random generator.
CryptStatus CryptGenRandom(unsigned char* out, uint32_t n);

// Authenticated-cipher parameters of one GCM call: the nonce, the additional data (may be
// empty) and the tag buffer (written by encrypt, compared by decrypt).
struct CryptAuthInfo {
  const unsigned char* nonce = nullptr;
  uint32_t nonce_len = 0;
  const unsigned char* aad = nullptr;
  uint32_t aad_len = 0;
  unsigned char* tag = nullptr;
  uint32_t tag_len = 0;
};

// A symmetric key on the AES algorithm (32 bytes: AES-256).
CryptStatus CryptGenerateSymmetricKey(CryptAlg* alg, std::string_view secret, CryptKey** key);
// Seals or opens N bytes of IN into OUT (N bytes; the two may be the same buffer). Decrypt
// answers CRYPT_STATUS_AUTH_TAG_MISMATCH when the tag does not authenticate; OUT then holds
// nothing the caller may use.
CryptStatus CryptEncrypt(CryptKey* key, const unsigned char* in, size_t n,
                         const CryptAuthInfo& info, unsigned char* out);
CryptStatus CryptDecrypt(CryptKey* key, const unsigned char* in, size_t n,
                         const CryptAuthInfo& info, unsigned char* out);
// The same for data that comes in pieces (CNG's chained calls): begin with the key, the
// nonce and the additional data of INFO (its tag is not used here), feed the pieces in
// order (OUT has N bytes, and may be IN), then finish with the tag: encrypt writes it,
// decrypt compares it (CRYPT_STATUS_AUTH_TAG_MISMATCH). Destroy the stream in any case.
struct CryptGcmStream;
CryptStatus CryptGcmBegin(CryptKey* key, bool encrypt, const CryptAuthInfo& info, CryptGcmStream** stream);
CryptStatus CryptGcmUpdate(CryptGcmStream* stream, const unsigned char* in, size_t n, unsigned char* out);
CryptStatus CryptGcmFinish(CryptGcmStream* stream, unsigned char* tag, uint32_t tag_len);
void CryptGcmDestroy(CryptGcmStream* stream);

// A new key pair on the ECDSA P-256 algorithm (BITS 256); finalize before use.
CryptStatus CryptGenerateKeyPair(CryptAlg* alg, uint32_t bits, CryptKey** key);
CryptStatus CryptFinalizeKeyPair(CryptKey* key);
// Exports KEY as blob TYPE into OUT (CAP bytes); SIZE gets the blob's length. OUT null asks
// for the size only.
CryptStatus CryptExportKey(CryptKey* key, std::string_view type, unsigned char* out,
                           uint32_t cap, uint32_t* size);
// Imports an EC key blob of TYPE. A private blob must hold a matching key pair, a public
// blob a point of the curve.
CryptStatus CryptImportKeyPair(CryptAlg* alg, std::string_view type, const unsigned char* blob,
                               uint32_t n, CryptKey** key);
// Signs a digest into OUT (CAP bytes) as raw r||s; SIZE gets the length (64).
CryptStatus CryptSignHash(CryptKey* key, const unsigned char* digest, uint32_t n,
                          unsigned char* out, uint32_t cap, uint32_t* size);
// Verifies raw r||s over a digest: 0 when it holds, CRYPT_STATUS_INVALID_SIGNATURE otherwise.
CryptStatus CryptVerifySignature(CryptKey* key, const unsigned char* digest, uint32_t n,
                                 const unsigned char* sig, uint32_t sig_len);
void CryptDestroyKey(CryptKey* key);

}  // namespace os
