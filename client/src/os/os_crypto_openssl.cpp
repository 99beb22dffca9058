// The cryptography provider on OpenSSL 3. Algorithms are fetched once when opened, so each
// call skips OpenSSL's name look-up; key material lives in the key objects and is wiped
// when they are destroyed.
//
// libcrypto is loaded when the first algorithm opens or random bytes are asked for, not when
// the program starts: its loading is most of the start-up time of a command that needs no
// cryptography. Its headers give the types.
#include "os/os_crypto.h"

#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <memory>

#include "os/os_dynlib.h"

namespace os {

namespace {

// The shared library, by its ABI name.
constexpr const char* kCryptoLibrary = "libcrypto.so.3";

// Every libcrypto function this file calls.
struct OsslApi {
  // Each member has the exact type of the libcrypto function of the same name, taken from the
  // OpenSSL headers, and stays null until OsslLoaded binds it from the loaded library.
  decltype(&::BN_bin2bn) BN_bin2bn = nullptr;
  decltype(&::BN_bn2binpad) BN_bn2binpad = nullptr;
  decltype(&::BN_clear_free) BN_clear_free = nullptr;
  decltype(&::BN_free) BN_free = nullptr;
  decltype(&::CRYPTO_free) CRYPTO_free = nullptr;
  decltype(&::ECDSA_SIG_free) ECDSA_SIG_free = nullptr;
  decltype(&::ECDSA_SIG_get0_r) ECDSA_SIG_get0_r = nullptr;
  decltype(&::ECDSA_SIG_get0_s) ECDSA_SIG_get0_s = nullptr;
  decltype(&::ECDSA_SIG_new) ECDSA_SIG_new = nullptr;
  decltype(&::ECDSA_SIG_set0) ECDSA_SIG_set0 = nullptr;
  decltype(&::ERR_clear_error) ERR_clear_error = nullptr;
  decltype(&::ERR_peek_last_error) ERR_peek_last_error = nullptr;
  decltype(&::EVP_CIPHER_CTX_ctrl) EVP_CIPHER_CTX_ctrl = nullptr;
  decltype(&::EVP_CIPHER_CTX_free) EVP_CIPHER_CTX_free = nullptr;
  decltype(&::EVP_CIPHER_CTX_new) EVP_CIPHER_CTX_new = nullptr;
  decltype(&::EVP_CIPHER_fetch) EVP_CIPHER_fetch = nullptr;
  decltype(&::EVP_CIPHER_free) EVP_CIPHER_free = nullptr;
  decltype(&::EVP_CipherFinal_ex) EVP_CipherFinal_ex = nullptr;
  decltype(&::EVP_CipherInit_ex2) EVP_CipherInit_ex2 = nullptr;
  decltype(&::EVP_CipherUpdate) EVP_CipherUpdate = nullptr;
  decltype(&::EVP_DigestFinal_ex) EVP_DigestFinal_ex = nullptr;
  decltype(&::EVP_DigestInit_ex2) EVP_DigestInit_ex2 = nullptr;
  decltype(&::EVP_DigestUpdate) EVP_DigestUpdate = nullptr;
  decltype(&::EVP_MAC_CTX_free) EVP_MAC_CTX_free = nullptr;
  decltype(&::EVP_MAC_CTX_new) EVP_MAC_CTX_new = nullptr;
  decltype(&::EVP_MAC_fetch) EVP_MAC_fetch = nullptr;
  decltype(&::EVP_MAC_final) EVP_MAC_final = nullptr;
  decltype(&::EVP_MAC_free) EVP_MAC_free = nullptr;
  decltype(&::EVP_MAC_init) EVP_MAC_init = nullptr;
  decltype(&::EVP_MAC_update) EVP_MAC_update = nullptr;
  decltype(&::EVP_MD_CTX_free) EVP_MD_CTX_free = nullptr;
  decltype(&::EVP_MD_CTX_new) EVP_MD_CTX_new = nullptr;
  decltype(&::EVP_MD_fetch) EVP_MD_fetch = nullptr;
  decltype(&::EVP_MD_free) EVP_MD_free = nullptr;
  decltype(&::EVP_PKEY_CTX_free) EVP_PKEY_CTX_free = nullptr;
  decltype(&::EVP_PKEY_CTX_new_from_name) EVP_PKEY_CTX_new_from_name = nullptr;
  decltype(&::EVP_PKEY_CTX_new_from_pkey) EVP_PKEY_CTX_new_from_pkey = nullptr;
  decltype(&::EVP_PKEY_CTX_set_group_name) EVP_PKEY_CTX_set_group_name = nullptr;
  decltype(&::EVP_PKEY_free) EVP_PKEY_free = nullptr;
  decltype(&::EVP_PKEY_fromdata) EVP_PKEY_fromdata = nullptr;
  decltype(&::EVP_PKEY_fromdata_init) EVP_PKEY_fromdata_init = nullptr;
  decltype(&::EVP_PKEY_generate) EVP_PKEY_generate = nullptr;
  decltype(&::EVP_PKEY_get_bn_param) EVP_PKEY_get_bn_param = nullptr;
  decltype(&::EVP_PKEY_keygen_init) EVP_PKEY_keygen_init = nullptr;
  decltype(&::EVP_PKEY_pairwise_check) EVP_PKEY_pairwise_check = nullptr;
  decltype(&::EVP_PKEY_private_check) EVP_PKEY_private_check = nullptr;
  decltype(&::EVP_PKEY_public_check) EVP_PKEY_public_check = nullptr;
  decltype(&::EVP_PKEY_sign) EVP_PKEY_sign = nullptr;
  decltype(&::EVP_PKEY_sign_init) EVP_PKEY_sign_init = nullptr;
  decltype(&::EVP_PKEY_verify) EVP_PKEY_verify = nullptr;
  decltype(&::EVP_PKEY_verify_init) EVP_PKEY_verify_init = nullptr;
  decltype(&::OPENSSL_cleanse) OPENSSL_cleanse = nullptr;
  decltype(&::OSSL_PARAM_BLD_free) OSSL_PARAM_BLD_free = nullptr;
  decltype(&::OSSL_PARAM_BLD_new) OSSL_PARAM_BLD_new = nullptr;
  decltype(&::OSSL_PARAM_BLD_push_BN) OSSL_PARAM_BLD_push_BN = nullptr;
  decltype(&::OSSL_PARAM_BLD_push_octet_string) OSSL_PARAM_BLD_push_octet_string = nullptr;
  decltype(&::OSSL_PARAM_BLD_push_utf8_string) OSSL_PARAM_BLD_push_utf8_string = nullptr;
  decltype(&::OSSL_PARAM_BLD_to_param) OSSL_PARAM_BLD_to_param = nullptr;
  decltype(&::OSSL_PARAM_construct_end) OSSL_PARAM_construct_end = nullptr;
  decltype(&::OSSL_PARAM_construct_utf8_string) OSSL_PARAM_construct_utf8_string = nullptr;
  decltype(&::OSSL_PARAM_free) OSSL_PARAM_free = nullptr;
  decltype(&::RAND_bytes) RAND_bytes = nullptr;
  decltype(&::d2i_ECDSA_SIG) d2i_ECDSA_SIG = nullptr;
  decltype(&::i2d_ECDSA_SIG) i2d_ECDSA_SIG = nullptr;
};

// Filled in one assignment by OsslLoaded, and only after every function was found; after a failed
// load all its pointers stay null, so Ossl() may be used only where an opened algorithm or a true
// OsslLoaded() proves the load succeeded.
OsslApi g_ossl;

// Loads libcrypto and resolves its functions, once per process (threads that come at the
// same moment wait for the first). False when that failed; the library stays loaded.
bool OsslLoaded() {
  // A function-local static is initialised exactly once even under concurrent first calls, which
  // gives both the once-per-process load and the waiting of late threads; a failed attempt is
  // cached as false and never retried.
  static const bool loaded = [] {
    // RTLD_NOW resolves every symbol at load time, so a broken library fails here rather than
    // mid-call; RTLD_LOCAL keeps libcrypto's symbols out of the global namespace of later loads.
    void* lib = dlopen(kCryptoLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return false;
    // Functions are bound into a local copy, so g_ossl is either completely filled or left
    // untouched; the && chain stops at the first BindFunction that answers false.
    OsslApi api;
    if (!(BindFunction(lib, "BN_bin2bn", api.BN_bin2bn) &&
          BindFunction(lib, "BN_bn2binpad", api.BN_bn2binpad) &&
          BindFunction(lib, "BN_clear_free", api.BN_clear_free) &&
          BindFunction(lib, "BN_free", api.BN_free) &&
          BindFunction(lib, "CRYPTO_free", api.CRYPTO_free) &&
          BindFunction(lib, "ECDSA_SIG_free", api.ECDSA_SIG_free) &&
          BindFunction(lib, "ECDSA_SIG_get0_r", api.ECDSA_SIG_get0_r) &&
          BindFunction(lib, "ECDSA_SIG_get0_s", api.ECDSA_SIG_get0_s) &&
          BindFunction(lib, "ECDSA_SIG_new", api.ECDSA_SIG_new) &&
          BindFunction(lib, "ECDSA_SIG_set0", api.ECDSA_SIG_set0) &&
          BindFunction(lib, "ERR_clear_error", api.ERR_clear_error) &&
          BindFunction(lib, "ERR_peek_last_error", api.ERR_peek_last_error) &&
          BindFunction(lib, "EVP_CIPHER_CTX_ctrl", api.EVP_CIPHER_CTX_ctrl) &&
          BindFunction(lib, "EVP_CIPHER_CTX_free", api.EVP_CIPHER_CTX_free) &&
          BindFunction(lib, "EVP_CIPHER_CTX_new", api.EVP_CIPHER_CTX_new) &&
          BindFunction(lib, "EVP_CIPHER_fetch", api.EVP_CIPHER_fetch) &&
          BindFunction(lib, "EVP_CIPHER_free", api.EVP_CIPHER_free) &&
          BindFunction(lib, "EVP_CipherFinal_ex", api.EVP_CipherFinal_ex) &&
          BindFunction(lib, "EVP_CipherInit_ex2", api.EVP_CipherInit_ex2) &&
          BindFunction(lib, "EVP_CipherUpdate", api.EVP_CipherUpdate) &&
          BindFunction(lib, "EVP_DigestFinal_ex", api.EVP_DigestFinal_ex) &&
          BindFunction(lib, "EVP_DigestInit_ex2", api.EVP_DigestInit_ex2) &&
          BindFunction(lib, "EVP_DigestUpdate", api.EVP_DigestUpdate) &&
          BindFunction(lib, "EVP_MAC_CTX_free", api.EVP_MAC_CTX_free) &&
          BindFunction(lib, "EVP_MAC_CTX_new", api.EVP_MAC_CTX_new) &&
          BindFunction(lib, "EVP_MAC_fetch", api.EVP_MAC_fetch) &&
          BindFunction(lib, "EVP_MAC_final", api.EVP_MAC_final) &&
          BindFunction(lib, "EVP_MAC_free", api.EVP_MAC_free) &&
          BindFunction(lib, "EVP_MAC_init", api.EVP_MAC_init) &&
          BindFunction(lib, "EVP_MAC_update", api.EVP_MAC_update) &&
          BindFunction(lib, "EVP_MD_CTX_free", api.EVP_MD_CTX_free) &&
          BindFunction(lib, "EVP_MD_CTX_new", api.EVP_MD_CTX_new) &&
          BindFunction(lib, "EVP_MD_fetch", api.EVP_MD_fetch) &&
          BindFunction(lib, "EVP_MD_free", api.EVP_MD_free) &&
          BindFunction(lib, "EVP_PKEY_CTX_free", api.EVP_PKEY_CTX_free) &&
          BindFunction(lib, "EVP_PKEY_CTX_new_from_name", api.EVP_PKEY_CTX_new_from_name) &&
          BindFunction(lib, "EVP_PKEY_CTX_new_from_pkey", api.EVP_PKEY_CTX_new_from_pkey) &&
          BindFunction(lib, "EVP_PKEY_CTX_set_group_name", api.EVP_PKEY_CTX_set_group_name) &&
          BindFunction(lib, "EVP_PKEY_free", api.EVP_PKEY_free) &&
          BindFunction(lib, "EVP_PKEY_fromdata", api.EVP_PKEY_fromdata) &&
          BindFunction(lib, "EVP_PKEY_fromdata_init", api.EVP_PKEY_fromdata_init) &&
          BindFunction(lib, "EVP_PKEY_generate", api.EVP_PKEY_generate) &&
          BindFunction(lib, "EVP_PKEY_get_bn_param", api.EVP_PKEY_get_bn_param) &&
          BindFunction(lib, "EVP_PKEY_keygen_init", api.EVP_PKEY_keygen_init) &&
          BindFunction(lib, "EVP_PKEY_pairwise_check", api.EVP_PKEY_pairwise_check) &&
          BindFunction(lib, "EVP_PKEY_private_check", api.EVP_PKEY_private_check) &&
          BindFunction(lib, "EVP_PKEY_public_check", api.EVP_PKEY_public_check) &&
          BindFunction(lib, "EVP_PKEY_sign", api.EVP_PKEY_sign) &&
          BindFunction(lib, "EVP_PKEY_sign_init", api.EVP_PKEY_sign_init) &&
          BindFunction(lib, "EVP_PKEY_verify", api.EVP_PKEY_verify) &&
          BindFunction(lib, "EVP_PKEY_verify_init", api.EVP_PKEY_verify_init) &&
          BindFunction(lib, "OPENSSL_cleanse", api.OPENSSL_cleanse) &&
          BindFunction(lib, "OSSL_PARAM_BLD_free", api.OSSL_PARAM_BLD_free) &&
          BindFunction(lib, "OSSL_PARAM_BLD_new", api.OSSL_PARAM_BLD_new) &&
          BindFunction(lib, "OSSL_PARAM_BLD_push_BN", api.OSSL_PARAM_BLD_push_BN) &&
          BindFunction(lib, "OSSL_PARAM_BLD_push_octet_string", api.OSSL_PARAM_BLD_push_octet_string) &&
          BindFunction(lib, "OSSL_PARAM_BLD_push_utf8_string", api.OSSL_PARAM_BLD_push_utf8_string) &&
          BindFunction(lib, "OSSL_PARAM_BLD_to_param", api.OSSL_PARAM_BLD_to_param) &&
          BindFunction(lib, "OSSL_PARAM_construct_end", api.OSSL_PARAM_construct_end) &&
          BindFunction(lib, "OSSL_PARAM_construct_utf8_string", api.OSSL_PARAM_construct_utf8_string) &&
          BindFunction(lib, "OSSL_PARAM_free", api.OSSL_PARAM_free) &&
          BindFunction(lib, "RAND_bytes", api.RAND_bytes) &&
          BindFunction(lib, "d2i_ECDSA_SIG", api.d2i_ECDSA_SIG) &&
          BindFunction(lib, "i2d_ECDSA_SIG", api.i2d_ECDSA_SIG)))
      return false;
    g_ossl = api;
    return true;
  }();
  return loaded;
}

// The loaded library's functions. Used only on objects that an opened algorithm made, or
// after OsslLoaded() answered true.
const OsslApi& Ossl() { return g_ossl; }

}  // namespace

// Which algorithm an opened CryptAlg stands for; keys carry the kind too, so each call can check
// that a key came from the algorithm it expects.
enum class AlgKind { kSha256, kHmacSha256, kAes, kEcdsaP256 };

// Only the member that matches kind is ever set; the others stay null, which lets CryptCloseAlg
// hand all three to OpenSSL's free functions, which accept null.
struct CryptAlg {
  AlgKind kind;
  EVP_MD* md = nullptr;          // kSha256
  EVP_MAC* mac = nullptr;        // kHmacSha256
  // Null until CryptSetProperty selects GCM; CryptGenerateSymmetricKey refuses an AES algorithm
  // whose cipher is still null.
  EVP_CIPHER* cipher = nullptr;  // kAes, once switched to GCM
};

// Exactly one of the two contexts is non-null: md for plain SHA-256, mac for HMAC; CryptHashData
// and CryptFinishHash choose their path by testing md.
struct CryptHash {
  EVP_MD_CTX* md = nullptr;
  EVP_MAC_CTX* mac = nullptr;
};

// One struct for both key kinds; the AES fields and the EC fields are never both in use.
struct CryptKey {
  AlgKind kind;
  // Borrowed from the algorithm that made the key and never freed by CryptDestroyKey, so the AES
  // algorithm must stay open while any of its keys exists.
  const EVP_CIPHER* cipher = nullptr;  // kAes
  // A private copy of the AES-256 key bytes, wiped by CryptDestroyKey before the struct is
  // deleted.
  unsigned char secret[32] = {};      // kAes
  EVP_PKEY* pkey = nullptr;            // kEcdsaP256, after generation or import
  // False for a key imported from a public blob, which can then verify but not sign or export a
  // private blob.
  bool has_private = false;
  // Set once pkey exists, by CryptFinalizeKeyPair or CryptImportKeyPair; IsEcKey demands it, so a
  // pair from CryptGenerateKeyPair is unusable until finalized.
  bool finalized = false;
};

namespace {

// Size of one P-256 coordinate or scalar; it gives a public blob of 8 + 2*32 = 72 bytes, a private
// one of 8 + 3*32 = 104, and a raw signature of 64.
constexpr uint32_t kEcBytes = 32;
// GCM's standard nonce length, which is the IV length the AES-256-GCM cipher uses unless told
// otherwise; every other length is refused.
constexpr uint32_t kGcmNonceBytes = 12;
// Every OpenSSL length is an int: larger inputs go in slices of 1 GiB.
constexpr size_t kSlice = size_t{1} << 30;
// OpenSSL's group name for the NIST P-256 curve.
const char* const kCurve = "prime256v1";

// One deleter for every OpenSSL type held in Owned, chosen by overload on the pointer type;
// BIGNUMs go through BN_clear_free so a private scalar is wiped as it is freed.
struct Free {
  void operator()(EVP_PKEY_CTX* p) const { Ossl().EVP_PKEY_CTX_free(p); }
  void operator()(EVP_CIPHER_CTX* p) const { Ossl().EVP_CIPHER_CTX_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { Ossl().OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { Ossl().OSSL_PARAM_free(p); }
  void operator()(BIGNUM* p) const { Ossl().BN_clear_free(p); }
  void operator()(ECDSA_SIG* p) const { Ossl().ECDSA_SIG_free(p); }
  void operator()(EVP_PKEY* p) const { Ossl().EVP_PKEY_free(p); }
};
// unique_ptr never calls its deleter on null, so any early return releases exactly what was
// already made.
template <class T>
using Owned = std::unique_ptr<T, Free>;

// The status of a failed OpenSSL call; empties the thread's OpenSSL error queue so that
// errors never pile up across calls.
CryptStatus Failed() {
  // Takes the most recent error before clearing the whole queue; only an allocation failure maps
  // to NO_MEMORY, any other reason, or an empty queue where e is 0, maps to UNSUCCESSFUL.
  unsigned long e = Ossl().ERR_peek_last_error();
  Ossl().ERR_clear_error();
  return ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE ? CRYPT_STATUS_NO_MEMORY
                                                   : CRYPT_STATUS_UNSUCCESSFUL;
}

// Assembles the value byte by byte, so it is right on any host byte order; bytes 45 43 53 31 give
// 0x31534345.
uint32_t Le32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The inverse of Le32: writes the low byte first, so 0x31534345 becomes 45 43 53 31.
void PutLe32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// BN parameter NAME of PKEY as KEYBYTES big-endian bytes at OUT.
bool GetPadded(EVP_PKEY* pkey, const char* name, unsigned char* out) {
  BIGNUM* raw = nullptr;
  // The BIGNUM is allocated by OpenSSL and owned here; BN_bn2binpad writes exactly 32 bytes with
  // leading zeros, so an X whose top byte is zero still fills its whole slot, and it answers -1
  // when the value needs more than 32 bytes.
  if (Ossl().EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) return false;
  Owned<BIGNUM> bn(raw);
  return Ossl().BN_bn2binpad(bn.get(), out, kEcBytes) == static_cast<int>(kEcBytes);
}

// The handle check shared by export, sign and verify: an EC key that holds a key pair and has been
// finalized.
bool IsEcKey(const CryptKey* key) {
  return key != nullptr && key->kind == AlgKind::kEcdsaP256 && key->pkey != nullptr &&
         key->finalized;
}

// One-shot AES-GCM: the order of steps is fixed by OpenSSL, namely key and nonce, then additional
// data, then the payload, then the tag set before the final call when decrypting, or read after it
// when encrypting.
CryptStatus GcmCall(bool encrypt, CryptKey* key, const unsigned char* in, size_t n,
                    const CryptAuthInfo& info, unsigned char* out) {
  if (key == nullptr || key->kind != AlgKind::kAes || key->cipher == nullptr)
    return CRYPT_STATUS_INVALID_HANDLE;
  // GCM tags of 12 to 16 bytes are accepted; a null aad is allowed only with a zero length.
  if (info.nonce == nullptr || info.nonce_len != kGcmNonceBytes || info.tag == nullptr ||
      info.tag_len < 12 || info.tag_len > 16 || (info.aad == nullptr && info.aad_len != 0))
    return CRYPT_STATUS_INVALID_PARAMETER;
  Owned<EVP_CIPHER_CTX> ctx(Ossl().EVP_CIPHER_CTX_new());
  if (!ctx || Ossl().EVP_CipherInit_ex2(ctx.get(), key->cipher, key->secret, info.nonce,
                                 encrypt ? 1 : 0, nullptr) != 1)
    return Failed();
  int len = 0;
  // Additional data goes through EVP_CipherUpdate with a null output buffer, OpenSSL's form for
  // authenticated-only input, and must precede every payload byte.
  if (info.aad_len != 0 &&
      Ossl().EVP_CipherUpdate(ctx.get(), nullptr, &len, info.aad, static_cast<int>(info.aad_len)) != 1)
    return Failed();
  // OpenSSL takes int lengths, so the payload goes in slices of at most 1 GiB; 3 GiB becomes three
  // calls. GCM writes as many bytes as it reads, so out + done stays level with in + done and len
  // is not needed.
  for (size_t done = 0; done < n;) {
    size_t part = n - done < kSlice ? n - done : kSlice;
    if (Ossl().EVP_CipherUpdate(ctx.get(), out + done, &len, in + done, static_cast<int>(part)) != 1)
      return Failed();
    done += part;
  }
  // On decrypt the expected tag must be handed over before the final call, which is where the
  // comparison happens.
  if (!encrypt && Ossl().EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG,
                                      static_cast<int>(info.tag_len), info.tag) != 1)
    return Failed();
  // GCM produces no bytes at its end; the buffer only gives the final call a valid target.
  unsigned char last[16];
  // A decrypt whose final call fails is reported as a tag mismatch and its queued error dropped;
  // on encrypt a failure here is a real error.
  if (Ossl().EVP_CipherFinal_ex(ctx.get(), last, &len) != 1) {
    if (encrypt) return Failed();
    Ossl().ERR_clear_error();
    return CRYPT_STATUS_AUTH_TAG_MISMATCH;
  }
  // The computed tag can be read only after the final call, and tag_len of it is copied to
  // info.tag.
  if (encrypt && Ossl().EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG,
                                     static_cast<int>(info.tag_len), info.tag) != 1)
    return Failed();
  return CRYPT_STATUS_SUCCESS;
}

}  // namespace

// Sets *alg to null first, so a failed call never leaves a stale pointer; the library is loaded on
// this first open, and the unique_ptr frees the half-built struct on every early return.
CryptStatus CryptOpenAlg(std::string_view id, uint32_t flags, CryptAlg** alg) {
  if (alg == nullptr) return CRYPT_STATUS_INVALID_PARAMETER;
  *alg = nullptr;
  // As when the system has no such provider.
  if (!OsslLoaded()) return CRYPT_STATUS_NOT_FOUND;
  auto made = std::make_unique<CryptAlg>();
  // Accepted pairs: SHA256 with flags 0 (digest), SHA256 with the HMAC flag (MAC), AES with 0, and
  // ECDSA_P256 with 0; any other id or flag gives NOT_FOUND.
  if (id == CRYPT_SHA256 && flags == 0) {
    made->kind = AlgKind::kSha256;
    if ((made->md = Ossl().EVP_MD_fetch(nullptr, "SHA256", nullptr)) == nullptr) return Failed();
  } else if (id == CRYPT_SHA256 && flags == CRYPT_ALG_HMAC_FLAG) {
    made->kind = AlgKind::kHmacSha256;
    if ((made->mac = Ossl().EVP_MAC_fetch(nullptr, "HMAC", nullptr)) == nullptr) return Failed();
  } else if (id == CRYPT_AES && flags == 0) {
    // No cipher is fetched yet; CryptSetProperty fetches AES-256-GCM when the chaining mode is
    // chosen.
    made->kind = AlgKind::kAes;
  } else if (id == CRYPT_ECDSA_P256 && flags == 0) {
    // EC keys are built by group name in CryptFinalizeKeyPair and CryptImportKeyPair, so there is
    // nothing to fetch.
    made->kind = AlgKind::kEcdsaP256;
  } else {
    return CRYPT_STATUS_NOT_FOUND;
  }
  *alg = made.release();
  return CRYPT_STATUS_SUCCESS;
}

// Frees whichever fetched object the kind left non-null; AES keys hold this algorithm's cipher
// pointer, so they must be destroyed first.
void CryptCloseAlg(CryptAlg* alg) {
  if (alg == nullptr) return;
  Ossl().EVP_MD_free(alg->md);
  Ossl().EVP_MAC_free(alg->mac);
  Ossl().EVP_CIPHER_free(alg->cipher);
  delete alg;
}

// Accepts only GCM on an AES algorithm; a repeated call answers success without fetching again, so
// the cipher is fetched once and lives until CryptCloseAlg.
CryptStatus CryptSetProperty(CryptAlg* alg, std::string_view name, std::string_view value) {
  if (alg == nullptr) return CRYPT_STATUS_INVALID_HANDLE;
  if (alg->kind != AlgKind::kAes || name != CRYPT_CHAINING_MODE || value != CRYPT_CHAIN_MODE_GCM)
    return CRYPT_STATUS_NOT_SUPPORTED;
  if (alg->cipher != nullptr) return CRYPT_STATUS_SUCCESS;
  if ((alg->cipher = Ossl().EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)) == nullptr)
    return Failed();
  return CRYPT_STATUS_SUCCESS;
}

// Sets *hash to null first; CryptHash has no destructor, so each failure path frees the context it
// made before the unique_ptr drops the struct.
CryptStatus CryptCreateHash(CryptAlg* alg, std::string_view key, CryptHash** hash) {
  if (alg == nullptr || hash == nullptr) return CRYPT_STATUS_INVALID_HANDLE;
  *hash = nullptr;
  auto made = std::make_unique<CryptHash>();
  if (alg->kind == AlgKind::kSha256) {
    if (!key.empty()) return CRYPT_STATUS_INVALID_PARAMETER;
    made->md = Ossl().EVP_MD_CTX_new();
    if (made->md == nullptr || Ossl().EVP_DigestInit_ex2(made->md, alg->md, nullptr) != 1) {
      Ossl().EVP_MD_CTX_free(made->md);
      return Failed();
    }
  } else if (alg->kind == AlgKind::kHmacSha256) {
    // A writable array because OSSL_PARAM_construct_utf8_string takes char*; a size of 0 lets
    // OpenSSL take the string's length with strlen.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {Ossl().OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           Ossl().OSSL_PARAM_construct_end()};
    // An empty key is a valid HMAC key; a null pointer would mean "keep the old key".
    static const unsigned char kNoKey = 0;
    const auto* k = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
    made->mac = Ossl().EVP_MAC_CTX_new(alg->mac);
    // EVP_MAC_init receives the key and the digest parameter together, so the MAC context is ready
    // to take data once this succeeds.
    if (made->mac == nullptr || Ossl().EVP_MAC_init(made->mac, k, key.size(), params) != 1) {
      Ossl().EVP_MAC_CTX_free(made->mac);
      return Failed();
    }
  } else {
    return CRYPT_STATUS_NOT_SUPPORTED;
  }
  *hash = made.release();
  return CRYPT_STATUS_SUCCESS;
}

// A zero-length call returns before OpenSSL is touched, so data may then be null.
CryptStatus CryptHashData(CryptHash* hash, const void* data, uint32_t n) {
  if (hash == nullptr) return CRYPT_STATUS_INVALID_HANDLE;
  if (n == 0) return CRYPT_STATUS_SUCCESS;
  int ok = hash->md != nullptr
               ? Ossl().EVP_DigestUpdate(hash->md, data, n)
               : Ossl().EVP_MAC_update(hash->mac, static_cast<const unsigned char*>(data), n);
  return ok == 1 ? CRYPT_STATUS_SUCCESS : Failed();
}

// The digest size is fixed at 32; for HMAC, n is also given to EVP_MAC_final as the capacity of
// OUT.
CryptStatus CryptFinishHash(CryptHash* hash, unsigned char* out, uint32_t n) {
  if (hash == nullptr) return CRYPT_STATUS_INVALID_HANDLE;
  if (n != 32) return CRYPT_STATUS_INVALID_PARAMETER;
  if (hash->md != nullptr) {
    unsigned int len = 0;
    if (Ossl().EVP_DigestFinal_ex(hash->md, out, &len) != 1) return Failed();
  } else {
    size_t len = 0;
    if (Ossl().EVP_MAC_final(hash->mac, out, &len, n) != 1) return Failed();
  }
  return CRYPT_STATUS_SUCCESS;
}

// One of the two contexts is null; OpenSSL's free functions accept null, so both are freed without
// testing.
void CryptDestroyHash(CryptHash* hash) {
  if (hash == nullptr) return;
  Ossl().EVP_MD_CTX_free(hash->md);
  Ossl().EVP_MAC_CTX_free(hash->mac);
  delete hash;
}

// Loads the library itself, because random bytes need no opened algorithm; RAND_bytes takes an
// int, so n goes in slices of at most 1 GiB, and the largest n, just under 4 GiB, takes four
// calls.
CryptStatus CryptGenRandom(unsigned char* out, uint32_t n) {
  if (!OsslLoaded()) return CRYPT_STATUS_NOT_FOUND;
  for (uint32_t done = 0; done < n;) {
    uint32_t part = n - done < kSlice ? n - done : static_cast<uint32_t>(kSlice);
    if (Ossl().RAND_bytes(out + done, static_cast<int>(part)) != 1) return Failed();
    done += part;
  }
  return CRYPT_STATUS_SUCCESS;
}

// Needs an AES algorithm with GCM already chosen and a secret of exactly 32 bytes; the secret is
// copied into the key, so the caller's buffer need not outlive it.
CryptStatus CryptGenerateSymmetricKey(CryptAlg* alg, std::string_view secret, CryptKey** key) {
  if (alg == nullptr || key == nullptr) return CRYPT_STATUS_INVALID_HANDLE;
  *key = nullptr;
  if (alg->kind != AlgKind::kAes) return CRYPT_STATUS_NOT_SUPPORTED;
  if (alg->cipher == nullptr) return CRYPT_STATUS_NOT_SUPPORTED;  // no chaining mode chosen
  if (secret.size() != sizeof(CryptKey::secret)) return CRYPT_STATUS_INVALID_PARAMETER;
  auto made = std::make_unique<CryptKey>();
  made->kind = AlgKind::kAes;
  made->cipher = alg->cipher;
  std::memcpy(made->secret, secret.data(), secret.size());
  *key = made.release();
  return CRYPT_STATUS_SUCCESS;
}

// All checks and work are in GcmCall; encrypt writes info.tag.
CryptStatus CryptEncrypt(CryptKey* key, const unsigned char* in, size_t n,
                         const CryptAuthInfo& info, unsigned char* out) {
  return GcmCall(true, key, in, n, info, out);
}

// Same as CryptEncrypt, except that info.tag is compared instead of written.
CryptStatus CryptDecrypt(CryptKey* key, const unsigned char* in, size_t n,
                         const CryptAuthInfo& info, unsigned char* out) {
  return GcmCall(false, key, in, n, info, out);
}

// Owns its cipher context, which Owned frees with the stream; encrypt decides whether the finish
// writes or checks the tag.
struct CryptGcmStream {
  Owned<EVP_CIPHER_CTX> ctx;
  bool encrypt = false;
};

// The same checks as GcmCall except for the tag, which only CryptGcmFinish needs; the additional
// data is fed here so it always precedes the first CryptGcmUpdate.
CryptStatus CryptGcmBegin(CryptKey* key, bool encrypt, const CryptAuthInfo& info, CryptGcmStream** stream) {
  if (stream == nullptr) return CRYPT_STATUS_INVALID_PARAMETER;
  *stream = nullptr;
  if (key == nullptr || key->kind != AlgKind::kAes || key->cipher == nullptr)
    return CRYPT_STATUS_INVALID_HANDLE;
  if (info.nonce == nullptr || info.nonce_len != kGcmNonceBytes || (info.aad == nullptr && info.aad_len != 0))
    return CRYPT_STATUS_INVALID_PARAMETER;
  auto made = std::make_unique<CryptGcmStream>();
  made->ctx.reset(Ossl().EVP_CIPHER_CTX_new());
  made->encrypt = encrypt;
  int len = 0;
  // On any failure the function returns before release, so the stream and its context are freed.
  if (!made->ctx ||
      Ossl().EVP_CipherInit_ex2(made->ctx.get(), key->cipher, key->secret, info.nonce, encrypt ? 1 : 0, nullptr) != 1 ||
      (info.aad_len != 0 &&
       Ossl().EVP_CipherUpdate(made->ctx.get(), nullptr, &len, info.aad, static_cast<int>(info.aad_len)) != 1))
    return Failed();
  *stream = made.release();
  return CRYPT_STATUS_SUCCESS;
}

// May be called any number of times, each in the same 1 GiB slices as GcmCall; the pieces are
// processed as one continuous message.
CryptStatus CryptGcmUpdate(CryptGcmStream* stream, const unsigned char* in, size_t n, unsigned char* out) {
  if (stream == nullptr) return CRYPT_STATUS_INVALID_HANDLE;
  int len = 0;
  for (size_t done = 0; done < n;) {
    size_t part = n - done < kSlice ? n - done : kSlice;
    if (Ossl().EVP_CipherUpdate(stream->ctx.get(), out + done, &len, in + done, static_cast<int>(part)) != 1)
      return Failed();
    done += part;
  }
  return CRYPT_STATUS_SUCCESS;
}

// The end of GcmCall for a stream: set the tag before the final call on decrypt, read it after on
// encrypt; the stream stays alive and must still be passed to CryptGcmDestroy.
CryptStatus CryptGcmFinish(CryptGcmStream* stream, unsigned char* tag, uint32_t tag_len) {
  if (stream == nullptr) return CRYPT_STATUS_INVALID_HANDLE;
  if (tag == nullptr || tag_len < 12 || tag_len > 16) return CRYPT_STATUS_INVALID_PARAMETER;
  EVP_CIPHER_CTX* ctx = stream->ctx.get();
  if (!stream->encrypt && Ossl().EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_len), tag) != 1)
    return Failed();
  unsigned char last[16];
  int len = 0;
  if (Ossl().EVP_CipherFinal_ex(ctx, last, &len) != 1) {
    if (stream->encrypt) return Failed();
    Ossl().ERR_clear_error();
    return CRYPT_STATUS_AUTH_TAG_MISMATCH;
  }
  if (stream->encrypt && Ossl().EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag_len), tag) != 1)
    return Failed();
  return CRYPT_STATUS_SUCCESS;
}

// Deleting the stream frees its cipher context through Owned; null is a no-op.
void CryptGcmDestroy(CryptGcmStream* stream) { delete stream; }

// Makes only an empty EC key with no pkey and finalized false, so IsEcKey refuses it until
// CryptFinalizeKeyPair generates the pair; only 256 bits are accepted.
CryptStatus CryptGenerateKeyPair(CryptAlg* alg, uint32_t bits, CryptKey** key) {
  if (alg == nullptr || key == nullptr) return CRYPT_STATUS_INVALID_HANDLE;
  *key = nullptr;
  if (alg->kind != AlgKind::kEcdsaP256) return CRYPT_STATUS_NOT_SUPPORTED;
  if (bits != 256) return CRYPT_STATUS_INVALID_PARAMETER;
  auto made = std::make_unique<CryptKey>();
  made->kind = AlgKind::kEcdsaP256;
  *key = made.release();
  return CRYPT_STATUS_SUCCESS;
}

// Generates the pair on P-256 and marks the key finalized; a second call, or one on an imported
// key, is refused because finalized is already set.
CryptStatus CryptFinalizeKeyPair(CryptKey* key) {
  if (key == nullptr || key->kind != AlgKind::kEcdsaP256 || key->finalized)
    return CRYPT_STATUS_INVALID_HANDLE;
  Owned<EVP_PKEY_CTX> ctx(Ossl().EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!ctx || Ossl().EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      Ossl().EVP_PKEY_CTX_set_group_name(ctx.get(), kCurve) != 1 ||
      Ossl().EVP_PKEY_generate(ctx.get(), &pkey) != 1)
    return Failed();
  key->pkey = pkey;
  key->has_private = true;
  key->finalized = true;
  return CRYPT_STATUS_SUCCESS;
}

// With OUT null only the size is answered: 104 bytes for a private blob, 72 for a public one. The
// blob is the magic, then 32, then X, Y and for a private blob d, each padded to 32 bytes.
CryptStatus CryptExportKey(CryptKey* key, std::string_view type, unsigned char* out,
                           uint32_t cap, uint32_t* size) {
  if (!IsEcKey(key) || size == nullptr) return CRYPT_STATUS_INVALID_HANDLE;
  bool priv = type == CRYPT_ECC_PRIVATE_BLOB;
  if (!priv && type != CRYPT_ECC_PUBLIC_BLOB) return CRYPT_STATUS_NOT_SUPPORTED;
  // A key imported from a public blob has no private scalar to export.
  if (priv && !key->has_private) return CRYPT_STATUS_INVALID_PARAMETER;
  uint32_t need = 8 + (priv ? 3 : 2) * kEcBytes;
  *size = need;
  if (out == nullptr) return CRYPT_STATUS_SUCCESS;
  if (cap < need) return CRYPT_STATUS_BUFFER_TOO_SMALL;
  PutLe32(out, priv ? CRYPT_ECDSA_PRIVATE_P256_MAGIC : CRYPT_ECDSA_PUBLIC_P256_MAGIC);
  PutLe32(out + 4, kEcBytes);
  if (!GetPadded(key->pkey, OSSL_PKEY_PARAM_EC_PUB_X, out + 8) ||
      !GetPadded(key->pkey, OSSL_PKEY_PARAM_EC_PUB_Y, out + 8 + kEcBytes) ||
      (priv && !GetPadded(key->pkey, OSSL_PKEY_PARAM_PRIV_KEY, out + 8 + 2 * kEcBytes))) {
    // Wipes any coordinates or scalar already written, so a failed export never leaves part of a
    // private key in OUT.
    Ossl().OPENSSL_cleanse(out, need);
    return Failed();
  }
  return CRYPT_STATUS_SUCCESS;
}

// Checks type, length, magic and size field before OpenSSL sees the blob; a 104-byte private blob
// with the private magic passes, while the same blob offered as public fails on its length.
CryptStatus CryptImportKeyPair(CryptAlg* alg, std::string_view type, const unsigned char* blob,
                               uint32_t n, CryptKey** key) {
  if (alg == nullptr || key == nullptr) return CRYPT_STATUS_INVALID_HANDLE;
  *key = nullptr;
  if (alg->kind != AlgKind::kEcdsaP256) return CRYPT_STATUS_NOT_SUPPORTED;
  bool priv = type == CRYPT_ECC_PRIVATE_BLOB;
  if (!priv && type != CRYPT_ECC_PUBLIC_BLOB) return CRYPT_STATUS_NOT_SUPPORTED;
  uint32_t magic = priv ? CRYPT_ECDSA_PRIVATE_P256_MAGIC : CRYPT_ECDSA_PUBLIC_P256_MAGIC;
  if (blob == nullptr || n != 8 + (priv ? 3 : 2) * kEcBytes || Le32(blob) != magic ||
      Le32(blob + 4) != kEcBytes)
    return CRYPT_STATUS_INVALID_PARAMETER;

  // X and Y behind the 0x04 prefix form the 65-byte uncompressed point that OpenSSL's public-key
  // parameter takes.
  unsigned char point[1 + 2 * kEcBytes];
  point[0] = POINT_CONVERSION_UNCOMPRESSED;
  std::memcpy(point + 1, blob + 8, 2 * kEcBytes);
  Owned<OSSL_PARAM_BLD> bld(Ossl().OSSL_PARAM_BLD_new());
  // The private scalar is read big-endian from the last 32 bytes; as an Owned BIGNUM it is cleared
  // when freed.
  Owned<BIGNUM> d(priv ? Ossl().BN_bin2bn(blob + 8 + 2 * kEcBytes, kEcBytes, nullptr) : nullptr);
  if (!bld || (priv && !d) ||
      Ossl().OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurve, 0) != 1 ||
      Ossl().OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point,
                                       sizeof point) != 1 ||
      (priv && Ossl().OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1))
    return Failed();
  // The builder's values become one OSSL_PARAM array, used by EVP_PKEY_fromdata and freed on
  // return.
  Owned<OSSL_PARAM> params(Ossl().OSSL_PARAM_BLD_to_param(bld.get()));
  Owned<EVP_PKEY_CTX> ctx(Ossl().EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || Ossl().EVP_PKEY_fromdata_init(ctx.get()) != 1) return Failed();
  // A refused blob is reported as a bad parameter, not as an OpenSSL failure; Failed is called
  // here only to empty the error queue.
  if (Ossl().EVP_PKEY_fromdata(ctx.get(), &raw, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1) {
    Failed();
    return CRYPT_STATUS_INVALID_PARAMETER;
  }
  Owned<EVP_PKEY> pkey(raw);
  // The point must lie on the curve, and a private scalar must belong to that point.
  Owned<EVP_PKEY_CTX> check(Ossl().EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  if (!check) return Failed();
  if (Ossl().EVP_PKEY_public_check(check.get()) != 1 ||
      (priv && (Ossl().EVP_PKEY_private_check(check.get()) != 1 ||
                Ossl().EVP_PKEY_pairwise_check(check.get()) != 1))) {
    Failed();
    return CRYPT_STATUS_INVALID_PARAMETER;
  }
  // Only after every check does the key take ownership of pkey; an imported key is already
  // finalized.
  auto made = std::make_unique<CryptKey>();
  made->kind = AlgKind::kEcdsaP256;
  made->pkey = pkey.release();
  made->has_private = priv;
  made->finalized = true;
  *key = made.release();
  return CRYPT_STATUS_SUCCESS;
}

// Signs the digest as given, without hashing it again; OpenSSL answers DER, which is turned into
// fixed-width r||s. With OUT null only the size, 64, is answered.
CryptStatus CryptSignHash(CryptKey* key, const unsigned char* digest, uint32_t n,
                          unsigned char* out, uint32_t cap, uint32_t* size) {
  if (!IsEcKey(key) || size == nullptr) return CRYPT_STATUS_INVALID_HANDLE;
  if (!key->has_private || digest == nullptr || n == 0) return CRYPT_STATUS_INVALID_PARAMETER;
  *size = 2 * kEcBytes;
  if (out == nullptr) return CRYPT_STATUS_SUCCESS;
  if (cap < 2 * kEcBytes) return CRYPT_STATUS_BUFFER_TOO_SMALL;
  Owned<EVP_PKEY_CTX> ctx(Ossl().EVP_PKEY_CTX_new_from_pkey(nullptr, key->pkey, nullptr));
  // Large enough for any DER-encoded P-256 signature, whose longest form is 72 bytes.
  unsigned char der[80];
  size_t der_len = sizeof der;
  if (!ctx || Ossl().EVP_PKEY_sign_init(ctx.get()) != 1 ||
      Ossl().EVP_PKEY_sign(ctx.get(), der, &der_len, digest, n) != 1)
    return Failed();
  const unsigned char* p = der;
  // r and s are parsed from the DER and each padded to 32 bytes at the front, so an r of 31 bytes
  // gets one leading zero.
  Owned<ECDSA_SIG> sig(Ossl().d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
  if (!sig || Ossl().BN_bn2binpad(Ossl().ECDSA_SIG_get0_r(sig.get()), out, kEcBytes) != kEcBytes ||
      Ossl().BN_bn2binpad(Ossl().ECDSA_SIG_get0_s(sig.get()), out + kEcBytes, kEcBytes) != kEcBytes)
    return Failed();
  return CRYPT_STATUS_SUCCESS;
}

// Rebuilds DER from raw r||s for OpenSSL; a signature that is not 64 bytes is reported as invalid
// rather than as a bad parameter.
CryptStatus CryptVerifySignature(CryptKey* key, const unsigned char* digest, uint32_t n,
                                 const unsigned char* sig, uint32_t sig_len) {
  if (!IsEcKey(key)) return CRYPT_STATUS_INVALID_HANDLE;
  if (digest == nullptr || n == 0 || sig == nullptr) return CRYPT_STATUS_INVALID_PARAMETER;
  if (sig_len != 2 * kEcBytes) return CRYPT_STATUS_INVALID_SIGNATURE;
  Owned<ECDSA_SIG> parsed(Ossl().ECDSA_SIG_new());
  BIGNUM* r = Ossl().BN_bin2bn(sig, kEcBytes, nullptr);
  BIGNUM* s = Ossl().BN_bin2bn(sig + kEcBytes, kEcBytes, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so on any failure here they
  // are freed by hand.
  if (!parsed || r == nullptr || s == nullptr || Ossl().ECDSA_SIG_set0(parsed.get(), r, s) != 1) {
    Ossl().BN_free(r);
    Ossl().BN_free(s);
    return Failed();
  }
  unsigned char* der = nullptr;
  // With a null pointer, i2d_ECDSA_SIG allocates the output itself; it is freed below with
  // CRYPTO_free.
  int der_len = Ossl().i2d_ECDSA_SIG(parsed.get(), &der);
  if (der_len <= 0) return Failed();
  Owned<EVP_PKEY_CTX> ctx(Ossl().EVP_PKEY_CTX_new_from_pkey(nullptr, key->pkey, nullptr));
  // ok is 1 for a valid signature and 0 for a mismatch; -1 stands for a failed context or init,
  // and any other value from verify is also reported as UNSUCCESSFUL.
  int ok = ctx && Ossl().EVP_PKEY_verify_init(ctx.get()) == 1
               ? Ossl().EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(der_len), digest, n)
               : -1;
  // The call that the OPENSSL_free macro expands to, written out so that it goes through the
  // loaded library; it runs before the result is returned, on every path that allocated der.
  Ossl().CRYPTO_free(der, OPENSSL_FILE, OPENSSL_LINE);
  if (ok == 1) return CRYPT_STATUS_SUCCESS;
  Ossl().ERR_clear_error();
  return ok == 0 ? CRYPT_STATUS_INVALID_SIGNATURE : CRYPT_STATUS_UNSUCCESSFUL;
}

// Wipes the AES secret, all zero for an EC key, frees pkey, which may be null, and leaves cipher
// to its algorithm.
void CryptDestroyKey(CryptKey* key) {
  if (key == nullptr) return;
  Ossl().OPENSSL_cleanse(key->secret, sizeof key->secret);
  Ossl().EVP_PKEY_free(key->pkey);
  delete key;
}

}  // namespace os
