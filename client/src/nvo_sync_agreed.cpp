// The records beside a space's base file: the head it was agreed at, and the local versions
// it does not describe.
#include "nvo_sync_agreed.h"

#include <unordered_set>

#include "nvo_base.h"
#include "nvo_hub.h"
#include "std_json.h"

namespace {

std::string SideFile(const TSyncContext& ctx, int32_t i, const char* ext) {
  return JoinPath(SyncDir(ctx), ctx.Cfg.Spaces.at(static_cast<size_t>(i)).Name + ext);
}

}  // namespace

std::string AgreedFile(const TSyncContext& ctx, int32_t i) { return SideFile(ctx, i, ".agreed"); }

bool AgreedHead(const TSyncContext& ctx, int32_t i, int64_t storedRev, int64_t rev, const std::string& tree) {
  if (rev != storedRev) return false;
  if (rev == 0) return true;
  std::string text;
  if (TryReadBytes(AgreedFile(ctx, i), text)) {
    const TJson h = TJson::parse(text, false, true);
    if (JInt(h, "rev") == rev && IsHex(JStr(h, "tree"), 64)) return JStr(h, "tree") == tree;
  }
  // The base file holds the exact text of a tree this copy pushed or pulled whole.
  if (!TryReadBytes(TreeFile(ctx, i), text) || ContentId(ctx.Key, text) != tree) return false;
  SaveAgreed(ctx, i, rev, tree);
  return true;
}

void ForgetAgreed(const TSyncContext& ctx, int32_t i) {
  const std::string file = AgreedFile(ctx, i);
  if (!DeleteFileU(file) && FileExistsU(file)) throw ENavo(LastError("delete " + file));
}

void SaveAgreed(const TSyncContext& ctx, int32_t i, int64_t rev, const std::string& tree) {
  TJson h = TJson::ordered_object();
  h.set_item("rev", rev);
  h.set_item("tree", tree);
  ForceSyncDir(ctx);
  WritePrivate(AgreedFile(ctx, i), h.dump());
}

std::string LocalVersionsFile(const TSyncContext& ctx, int32_t i) { return SideFile(ctx, i, ".local"); }

TTree LoadLocalVersions(const TSyncContext& ctx, int32_t i) {
  const std::string file = LocalVersionsFile(ctx, i);
  std::string text;
  if (!TryReadBytes(file, text)) return {};
  try {
    return ParseTree(text);
  } catch (const ENavo& e) {
    throw ENavo(file + " is damaged: " + e.what());
  }
}

void SaveLocalVersions(const TSyncContext& ctx, int32_t i, const TTree& local, const TTree& remote,
                       const TOps& ops) {
  const TTree old = LoadLocalVersions(ctx, i);
  std::unordered_set<std::string> written, changed;
  for (const TOp& op : ops) {
    if (op.Kind == OpWrite) written.insert(LowerKey(op.Path));
    changed.insert(LowerKey(op.Path));
  }
  std::unordered_set<std::string> before;
  for (const TEntry& e : old) before.insert(LowerKey(e.Path));
  const TTreeIndex ri = IndexOf(remote);
  // Each as this pull's scan read it: a file changed since the old record is recorded as it
  // is now, and one this pull changed is no longer what was recorded.
  TTree out;
  for (const TEntry& l : local) {
    const std::string key = LowerKey(l.Path);
    auto r = ri.find(key);
    const bool kept = r != ri.end() && remote[r->second].Id != l.Id && !written.count(key);
    if (kept || (before.count(key) && !changed.count(key))) out.push_back(l);
  }
  const std::string text = TreeText(out);
  if (old.empty() ? out.empty() : text == TreeText(old)) return;
  if (out.empty()) DropLocalVersions(ctx, i);
  else {
    ForceSyncDir(ctx);
    WritePrivate(LocalVersionsFile(ctx, i), text);
  }
}

void DropLocalVersions(const TSyncContext& ctx, int32_t i) {
  const std::string file = LocalVersionsFile(ctx, i);
  if (!DeleteFileU(file) && FileExistsU(file)) throw ENavo(LastError("delete " + file));
}
