// The live space cache: fetch-only pulls into ".navo/sync/live", their head files, the
// offline apply, the cache's removal, and the loud tree that decides a live push.
#include "nvo_live.h"

#include "nvo_base.h"
#include "nvo_crypto.h"
#include "nvo_hub.h"
#include "nvo_pull.h"
#include "nvo_push.h"
#include "nvo_sync_agreed.h"

namespace {

TSyncContext WithLiveCache(const TSyncContext& ctx) {
  TSyncContext c = ctx;
  c.Cache = LiveDir(ctx);
  return c;
}

bool OtherHeadWaits(const TSyncContext& ctx, int32_t i) {
  for (int32_t k = 0; k < static_cast<int32_t>(ctx.Cfg.Spaces.size()); ++k)
    if (k != i && FileExistsU(LiveHeadFile(ctx, k))) return true;
  return false;
}

}  // namespace

std::string LiveDir(const TSyncContext& ctx) { return JoinPath(SyncDir(ctx), "live"); }

std::string LiveHeadFile(const TSyncContext& ctx, int32_t i) {
  return JoinPath(LiveDir(ctx), ctx.Cfg.Spaces.at(static_cast<size_t>(i)).Name + ".head");
}

void LiveFetch(const TSyncContext& ctx, int32_t i, const TJson& head, TState& st, TJson& res) {
  const TSyncContext c = WithLiveCache(ctx);
  ForceSyncDir(ctx);
  ForceDirs(c.Cache, PRIVATE_DIR_MODE);
  PullSpace(c, i, head, st, res, true);
  if (JStr(res, "status") != "fetched") return;
  WritePrivate(LiveHeadFile(ctx, i), LiveHeadText(head));
}

std::string LiveHeadText(const TJson& head) {
  TJson h = TJson::ordered_object();
  h.set_item("rev", JInt(head, "rev"));
  h.set_item("tree", JStr(head, "tree"));
  return h.dump();
}

TJson ParseLiveHead(std::string_view text, const std::string& name) {
  TJson h = TJson::parse(text, false, true);
  if (!h.is_object()) throw ENavo("the fetched head of " + name + " is not readable");
  return h;
}

void LiveApply(const TSyncContext& ctx, int32_t i, TState& st, TJson& res) {
  const std::string f = LiveHeadFile(ctx, i);
  std::string text;
  if (!TryReadBytes(f, text)) {
    res.set_item("status", "none");
    return;
  }
  const TJson h = ParseLiveHead(text, ctx.Cfg.SpaceFullName(i));
  // A pull of a newer revision (a plain sync, or start) may have come between the fetch and
  // now: applying the older one would roll the space back. The same revision is stale only
  // with the tree this copy agreed with since.
  const int64_t stored = st.RevOf(ctx.Cfg.Spaces.at(static_cast<size_t>(i)).Name);
  if (JInt(h, "rev") < stored || AgreedHead(ctx, i, stored, JInt(h, "rev"), JStr(h, "tree"))) {
    DeleteFileU(f);
    res.set_item("status", "none");
    return;
  }
  TSyncContext c = WithLiveCache(ctx);
  c.Offline = true;
  // The cache goes once no head waits: the blobs may move into the space instead of being
  // copied, unless another space's waiting revision may share some of them.
  c.TakeCache = !OtherHeadWaits(ctx, i);
  PullSpace(c, i, h, st, res, false);
  DeleteFileU(f);
}

void LiveCleanup(const TSyncContext& ctx) {
  for (size_t i = 0; i < ctx.Cfg.Spaces.size(); ++i)
    if (FileExistsU(LiveHeadFile(ctx, static_cast<int32_t>(i)))) return;
  const std::string dir = LiveDir(ctx);
  if (DirExistsU(dir)) RemoveDirTree(dir);
}

TTree Loud(const TSpaceConfig& space, const TTree& tree) {
  if (space.LiveQuiet.empty()) return tree;
  TTree out;
  out.reserve(tree.size());
  for (const TEntry& e : tree)
    if (!MatchesAny(space.LiveQuiet, e.Path)) out.push_back(e);
  return out;
}

bool LiveChanged(const TSyncContext& ctx, int32_t i, std::string& sig) {
  const TSpaceConfig& sp = ctx.Cfg.Spaces.at(static_cast<size_t>(i));
  const TTree base = LoadBase(ctx, i);
  // What a push would commit: a file too large for the hub is no change to push.
  const TTree local = Pushable(Scan(ctx, i, base), base, "");
  const TTree l = Loud(sp, local);
  sig = ToHex(Sha256(TreeText(l)));
  return !TreesEqual(l, Loud(sp, base));
}

void LivePush(const TSyncContext& ctx, int32_t i, TState& st, TJson& res) {
  TSyncContext c = ctx;
  c.Live = true;
  PushSpace(c, i, st, res);
}
