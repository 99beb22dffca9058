// Fuzzes the reader of a cut-off pull's record: any bytes end in a record or an ENavo, each
// with UTF-8 text; every record of this form it accepts writes back, with its marks, to a
// whole record that reads the same; and the base it gives for any local tree, whole or not,
// is sorted and made of the record's own entries and the base file's.
#include <cstdlib>
#include <string>
#include <vector>

#include "nvo_base.h"
#include "nvo_pull_record.h"
#include "std_utf8.h"

namespace {

bool HasEntry(const TTree& t, const TEntry& e) {
  for (const TEntry& x : t)
    if (x.Path == e.Path && x.Id == e.Id && x.MTime == e.MTime && x.Size == e.Size) return true;
  return false;
}

void CheckAgreed(const TPullRecord& r, const TTree& base, const TTree& local) {
  const TTree agreed = AgreedBase(r, base, local);
  for (size_t k = 0; k < agreed.size(); ++k) {
    if (k > 0 && ComparePaths(agreed[k - 1], agreed[k]) >= 0) std::abort();
    if (!HasEntry(r.From, agreed[k]) && !HasEntry(r.To, agreed[k]) && !HasEntry(base, agreed[k])) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  TPullRecord r;
  std::string damage;
  try {
    r = ParsePullRecord(text, &damage);
  } catch (const ENavo& e) {
    if (utf8_valid(e.what()) != e.what()) std::abort();
    return 0;
  }
  if (r.FromRev < 0 || r.ToRev < 0 || utf8_valid(damage) != damage) std::abort();
  if (!r.TreeId.empty()) {
    std::string back = PullRecordText(r.FromRev, r.ToRev, r.TreeId, r.From, std::vector<std::string>(r.Ops.begin(), r.Ops.end()));
    for (const std::string& key : r.Done) back += PullRecordMark(key);
    std::string again;
    const TPullRecord b = ParsePullRecord(back, &again);
    if (!again.empty() || !b.Whole || b.FromRev != r.FromRev || b.ToRev != r.ToRev || b.TreeId != r.TreeId ||
        !TreesEqual(b.From, r.From) || b.Ops != r.Ops || b.Done != r.Done)
      std::abort();
  }
  // The remote tree of this form comes from the hub: the planned base stands in for it.
  if (r.To.empty()) r.To = r.From;
  for (const TTree* local : {&r.From, &r.To}) {
    CheckAgreed(r, *local, *local);
    CheckAgreed(r, {}, *local);
  }
  return 0;
}
