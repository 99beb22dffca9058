// Fuzzes the tree text reader: any bytes end in a sorted tree or an ENavo, and every tree it
// accepts writes back to a text that reads as the same tree.
#include <cstdlib>
#include <string>

#include "nvo_base.h"
#include "nvo_sync.h"
#include "std_utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  TTree t;
  try {
    t = ParseTree(text);
  } catch (const ENavo& e) {
    // Messages go into reports and logs: always UTF-8.
    if (utf8_valid(e.what()) != e.what()) std::abort();
    return 0;
  }
  std::string why;
  for (size_t k = 0; k < t.size(); ++k) {
    if (!IsHex(t[k].Id, 64) || !SafeRelPath(t[k].Path, why)) std::abort();
    if (k > 0 && ComparePaths(t[k - 1], t[k]) > 0) std::abort();
  }
  const TTree back = ParseTree(TreeText(t));
  if (!TreesEqual(back, t)) std::abort();
  for (size_t k = 0; k < t.size(); ++k)
    if (back[k].Size != t[k].Size) std::abort();
  const TTreeIndex index = IndexOf(t);
  for (const TEntry& e : t)
    if (LowerKey(t[index.at(LowerKey(e.Path))].Path) != LowerKey(e.Path)) std::abort();
  return 0;
}
