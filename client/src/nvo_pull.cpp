// Pull of one space: plan by the decision table or the atomic rules, fetch, apply.
#include "nvo_pull.h"

#include "nvo_base.h"

void AddOp(TOps& ops, size_t& n, TOpKind kind, const std::string& path, const TEntry& remote,
           const std::string& baseId, int64_t localMTime) {
  ops.at(n) = TOp{kind, path, remote, baseId, localMTime};
  ++n;
}

TJson NewReport(const TSyncContext& ctx, int32_t i, const std::string& action) {
  TJson r = TJson::ordered_object();
  r.set_item("space", ctx.Cfg.SpaceFullName(i));
  r.set_item("action", action);
  return r;
}

int64_t MaxChangedMTime(const TTree& side, const TTree& base) {
  const TTreeIndex bi = IndexOf(base);
  int64_t best = 0;
  for (const TEntry& e : side) {
    auto it = bi.find(LowerKey(e.Path));
    if (it == bi.end() || base[it->second].Id != e.Id) best = std::max(best, e.MTime);
  }
  return best;
}

void PullSpace(const TSyncContext&, int32_t, const TJson&, TState&, TJson&, bool) {
  throw ENavo("pull is not available yet");
}
