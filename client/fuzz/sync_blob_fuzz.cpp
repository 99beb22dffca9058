// Fuzzes the opening of sealed blobs. The first byte picks how the rest is used:
//   0: the rest is a blob from the hub, opened under a fixed id: an ENavo, never a crash;
//   1: the rest is content: sealed and opened back unchanged, and a copy with one byte
//      changed (where the content's first bytes say) is refused;
//   2: the rest is an authenticated payload flagged as compressed, so that the inflation
//      and the id check behind the decryption see any bytes.
// Every blob is also opened as it would arrive in pieces (TBlobOpener), split where its
// bytes say: that must open exactly what OpenBlob opens, to the same content. And once more
// with a bound on its plain size (taken from its bytes): it opens when OpenBlob opens to no
// more than that, fails otherwise, and never has more than that on the disk.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "nvo_base.h"
#include "nvo_config.h"
#include "nvo_crypto.h"
#include "nvo_sync.h"

namespace {

const TKeyFile& Key() {
  static const TKeyFile k = KeyFromSecret("https://hub.example", "v0123456789abcdef", std::string(32, 'f'));
  return k;
}

// The file the opener writes: one per fuzzing process.
const std::string& OutPath() {
  // On tmpfs where there is one: the disk is not what is fuzzed.
  static const std::string path =
      (DirExistsU("/dev/shm") ? "/dev/shm" : "/tmp") + std::string("/navo-fuzz-blob-") + std::to_string(getpid());
  return path;
}

bool StreamOpens(std::string_view id, std::string_view blob, uint64_t plainMax, std::string& plain) {
  plain.clear();
  try {
    TBlobOpener opener(Key(), std::string(id), blob.size(), plainMax, OutPath(), false);
    // Pieces of 1 to 64 bytes, their sizes taken from the blob's own bytes.
    for (size_t at = 0, k = 0; at < blob.size(); ++k) {
      const size_t n = std::min<size_t>(blob.size() - at, 1 + static_cast<unsigned char>(blob[k % blob.size()]) % 64u);
      opener.Feed(blob.data() + at, n);
      at += n;
      if (plainMax != UINT64_MAX && StatPath(OutPath() + ".navo-tmp").Size > static_cast<int64_t>(plainMax))
        std::abort();
    }
    opener.Finish();
  } catch (const ENavo&) {
    if (FileExistsU(OutPath()) || FileExistsU(OutPath() + ".navo-tmp")) std::abort();
    return false;
  }
  plain = ReadBytes(OutPath());
  DeleteFileU(OutPath());
  return true;
}

bool Opens(std::string_view id, std::string_view blob, std::string& plain) {
  bool opened;
  try {
    plain = OpenBlob(Key(), id, blob);
    opened = true;
  } catch (const ENavo&) {
    opened = false;
  }
  std::string streamed;
  if (StreamOpens(id, blob, UINT64_MAX, streamed) != opened || (opened && streamed != plain)) std::abort();
  const uint64_t bound = blob.size() > 5 ? static_cast<unsigned char>(blob[5]) * 16u : 0;
  const bool fits = opened && plain.size() <= bound;
  if (StreamOpens(id, blob, bound, streamed) != fits || (fits && streamed != plain)) std::abort();
  return opened;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string fixedId(64, 'a');
  std::string plain;
  switch (data[0] % 3) {
    case 0:
      if (Opens(fixedId, rest, plain)) std::abort();  // no forged tag gets through
      break;
    case 1: {
      std::string id;
      const std::string blob = SealBlob(Key(), rest, id);
      if (blob.size() > rest.size() + BLOB_OVERHEAD || !Opens(id, blob, plain) || plain != rest) std::abort();
      std::string changed = blob;
      size_t at = rest.empty() ? 0 : static_cast<unsigned char>(rest[0]) % changed.size();
      if (at == 4) at = 0;  // the flags byte's high bits are ignored by design
      changed[at] = static_cast<char>(changed[at] ^ (rest.size() > 1 ? rest[1] | 1 : 1));
      if (Opens(id, changed, plain)) std::abort();
      break;
    }
    case 2: {
      const std::string nonce(12, 'n');
      std::string tag;
      const std::string cipher = AesGcmEncrypt(Key().EncKey, nonce, FromHex(fixedId), rest, tag);
      const std::string blob = "NVB1" + std::string(1, '\1') + nonce + cipher + tag;
      // Whatever it inflates to, its HMAC is not the fixed id.
      if (Opens(fixedId, blob, plain)) std::abort();
      break;
    }
  }
  return 0;
}
