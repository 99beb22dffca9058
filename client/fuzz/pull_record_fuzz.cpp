// Fuzzes the reader of a cut-off pull's record: any bytes end in a record or an ENavo with a
// UTF-8 message; every record it accepts writes back to a text that reads the same, and the
// base it gives for any local tree is sorted and made of the record's own entries.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  TPullRecord r;
  try {
    r = ParsePullRecord(text);
  } catch (const ENavo& e) {
    if (utf8_valid(e.what()) != e.what()) std::abort();
    return 0;
  }
  if (r.FromRev < 0 || r.ToRev < 0) std::abort();
  const std::vector<std::string> paths(r.Pending.begin(), r.Pending.end());
  const TPullRecord back = ParsePullRecord(PullRecordText(r.FromRev, r.ToRev, r.From, r.To, paths));
  if (back.FromRev != r.FromRev || back.ToRev != r.ToRev || !TreesEqual(back.From, r.From) ||
      !TreesEqual(back.To, r.To) || back.Pending != r.Pending)
    std::abort();
  for (const TTree* local : {&r.From, &r.To}) {
    const TTree agreed = AgreedBase(r, *local);
    for (size_t k = 0; k < agreed.size(); ++k) {
      if (k > 0 && ComparePaths(agreed[k - 1], agreed[k]) >= 0) std::abort();
      if (!HasEntry(r.From, agreed[k]) && !HasEntry(r.To, agreed[k])) std::abort();
    }
  }
  return 0;
}
