// fuzz-agent-files: the readers of the agent's own files and of the release manifest, on any
// bytes, all in memory. The first byte picks the reader of the rest:
//   0: a release manifest (as the hub sends it, and as "manifest.json" of a staging before
//      its signature is checked, and "installed.json" are read): refused with an ENavo, or
//      read into safe, distinct paths that write back to a manifest that reads the same;
//   1: "hashes.tsv": every entry it keeps is sound and writes back to the same cache;
//   2: the staging's "ready": the number it gives reads back from the text written for it;
//   3: a live space's head file: an object, or refused; a head writes back the same.
#include <cstdlib>
#include <string>
#include <unordered_set>

#include "nvo_base.h"
#include "nvo_live.h"
#include "nvo_update.h"
#include "std_utf8.h"

namespace {

void Expect(bool ok) {
  if (!ok) std::abort();
}

void Manifest(std::string_view text) {
  TManifest m;
  try {
    m = ParseManifest(text);
  } catch (const ENavo& e) {
    Expect(utf8_valid(e.what()) == e.what());
    return;
  }
  Expect(m.Text == text && !m.App.empty() && !m.Channel.empty() && m.Seq >= 1);
  std::unordered_set<std::string> seen;
  std::string why;
  for (const TManFile& f : m.Files)
    Expect(SafeRelPath(f.Path, why) && IsHex(f.Sha, 64) && f.Size >= 0 && seen.insert(LowerKey(f.Path)).second);
  const TManifest back = ParseManifest(ManifestText(m));
  Expect(back.App == m.App && back.Channel == m.Channel && back.Version == m.Version && back.Time == m.Time &&
         back.Seq == m.Seq && back.Files.size() == m.Files.size());
  for (size_t k = 0; k < m.Files.size(); ++k)
    Expect(back.Files[k].Path == m.Files[k].Path && back.Files[k].Size == m.Files[k].Size &&
           back.Files[k].Sha == m.Files[k].Sha);
}

void HashCache(std::string_view text) {
  const THashCache cache = ParseHashCache(text);
  for (const auto& [key, e] : cache) Expect(e.Size >= 0 && IsHex(e.Sha, 64) && key == LowerKey(key));
  const THashCache back = ParseHashCache(HashCacheText(cache));
  Expect(back.size() == cache.size());
  for (const auto& [key, e] : cache) {
    auto it = back.find(key);
    Expect(it != back.end() && it->second.Size == e.Size && it->second.MTime == e.MTime && it->second.Sha == e.Sha);
  }
}

void Head(std::string_view text) {
  TJson h;
  try {
    h = ParseLiveHead(text, "jov.data");
  } catch (const ENavo& e) {
    Expect(std::string(e.what()) == "the fetched head of jov.data is not readable");
    return;
  }
  Expect(h.is_object());
  const TJson back = ParseLiveHead(LiveHeadText(h), "jov.data");
  Expect(JInt(back, "rev") == JInt(h, "rev") && JStr(back, "tree") == JStr(h, "tree"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      Manifest(rest);
      break;
    case 1:
      HashCache(rest);
      break;
    case 2: {
      const int64_t seq = ReadySeq(rest);
      Expect(ReadySeq(std::to_string(seq) + "\n") == seq);
      break;
    }
    default:
      Head(rest);
  }
  return 0;
}
