// Fuzzes the three-way merges with three documents from one input: the first byte holds the
// flags (bit 0: with a base, bit 1: local newer, bit 2: sort the lines by "t"), the rest is
// base, local and remote separated by NUL bytes (which JSON text cannot hold).
// The JSON merge must agree with a plain recursive transcription of its rules (for inputs
// shallow enough to recurse on), and keep its laws: local = base gives remote, remote = base
// gives local, identical sides give that side. It may refuse only what passes its memory
// bound, never small texts with a short result. The line merge must never give a line twice
// or an empty one, nor a line that neither side holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "merge_reference.h"
#include "nvo_merge.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

// Opening brackets bound the depth, and so the reference's recursion.
bool Shallow(std::string_view text) {
  size_t opens = 0;
  for (char c : text) opens += c == '[' || c == '{';
  return opens <= 200;
}

TJson Parse(const std::string& text) { return TJson::parse(text, false, true); }

// Small texts with a short result: the merge stays well within its memory bound, so it
// must not refuse. (Indentation grows with the square of the depth, so a small text can
// still have a result too large to write within the bound.)
bool MustFit(size_t inputs, const TJson& result) {
  std::string text;
  return inputs <= 16384 && result.dump_within(1, 65536, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string part[3];
  for (int k = 0; k < 3; ++k) {
    size_t nul = rest.find('\0');
    part[k] = std::string(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  const std::string &base = part[0], &local = part[1], &remote = part[2];
  const bool hasBase = flags & 1, localNewer = flags & 2;

  std::string merged = "stale";
  bool ok = MergeJsonText(base, hasBase, local, remote, localNewer, merged);
  check(ok || merged.empty());
  const size_t inputs = base.size() + local.size() + remote.size();
  if (Shallow(base) && Shallow(local) && Shallow(remote)) {
    std::string want;
    bool wanted = merge_ref::RefMergeJsonText(base, hasBase, local, remote, localNewer, want);
    check(ok ? wanted && merged == want : !wanted || !MustFit(inputs, Parse(want)));
  }
  TJson b = Parse(base), o = Parse(remote);
  if (!b.is_discarded() && !o.is_discarded()) {
    auto law = [&](const std::string& l, const std::string& r, bool withBase) {
      if (MergeJsonText(base, withBase, l, r, localNewer, merged))
        check(Parse(merged) == o && (l != r || merged == o.dump(1)));
      else
        check(!MustFit((withBase ? base.size() : 0) + l.size() + r.size(), o));
    };
    law(base, remote, true);
    law(remote, base, true);
    law(remote, remote, hasBase);
  }

  std::string lines = MergeLinesText(base, local, remote, flags & 4 ? "t" : "");
  std::set<std::string_view> sides, seen;
  for (std::string_view x : SplitLines(local)) sides.insert(x);
  for (std::string_view x : SplitLines(remote)) sides.insert(x);
  // Each merged line is followed by LF alone; a line of its own may end in CR.
  std::string_view unread = lines;
  for (size_t lf; (lf = unread.find('\n')) != std::string_view::npos; unread.remove_prefix(lf + 1)) {
    std::string_view x = unread.substr(0, lf);
    check(!x.empty() && seen.insert(x).second);
    check(sides.count(x) > 0);
  }
  check(unread.empty());
  return 0;
}
