// fuzz-agent-crypto-http: outside input that reaches cryptography and HTTP without a check
// before: signature and key texts (EcVerify never raises and accepts no forgery of random
// bytes), sealed data (AesGcmDecrypt answers false, never raises, for any 32-byte key), and
// URLs (SplitUrl keeps every character of the host and path where it belongs).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nvo_base.h"
#include "nvo_crypto.h"
#include "nvo_http.h"

namespace {

void Expect(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  THttpTarget t;
  if (SplitUrl(in, t)) {
    Expect(t.host.find_first_of("/?") == std::string::npos);
    Expect(t.path.empty() ? false : t.path[0] == '/' || t.path[0] == '?');
    Expect(t.port >= 0 && t.port <= 65535);
    Expect(in.find(t.host) != std::string_view::npos);
  }

  if (size >= 128) {
    // 64 bytes of key and 64 of signature as text; the rest is the signed data.
    std::string pub = ToHex(in.substr(0, 64)), sig = ToHex(in.substr(64, 64));
    Expect(!EcVerify(pub, in.substr(128), sig));
    Expect(!EcVerify(in.substr(0, 128), in.substr(128), in.substr(0, 128)));
  }

  if (size >= 60) {
    std::string plain = "stale";
    std::string_view key = in.substr(0, 32), nonce = in.substr(32, 12), tag = in.substr(44, 16);
    Expect(!AesGcmDecrypt(key, nonce, "", in.substr(60), tag, plain));
    Expect(plain.empty());
  }
  return 0;
}
