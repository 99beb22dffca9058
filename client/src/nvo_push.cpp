// Push of one space with its retries, the hello, and the pull or push of every space.
#include "nvo_push.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <future>
#include <optional>
#include <unordered_set>

#include "nvo_base.h"
#include "nvo_hub.h"
#include "nvo_pull.h"
#include "nvo_pull_record.h"
#include "nvo_sync_agreed.h"
#include "nvo_sync_transfer.h"
#include "std_utf8.h"

namespace {

// The ordered commit body of the local tree sealed as TREEID.
TJson CommitBody(const TSyncContext& ctx, int32_t i, int64_t baseRev, const std::string& treeId,
                 const TStringArray& ids) {
  TJson body = TJson::ordered_object();
  body.set_item("space", ctx.Cfg.SpaceFullName(i));
  body.set_item("base", baseRev);
  body.set_item("tree", treeId);
  body.set_item("refs", IdArray(ids));
  body.set_item("client", ctx.Client.Id);
  return body;
}

void Counters(TJson& res, int32_t sent, int64_t bytes, int32_t packs) {
  res.set_item("uploaded", static_cast<int64_t>(sent));
  res.set_item("bytes", bytes);
  res.set_item("packs", static_cast<int64_t>(packs));
}

// The message of whatever a space's pull or push raised.
std::string MessageOf(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return utf8_valid(x.what());
  } catch (...) {
    return "unknown failure";
  }
}

// Runs STEP for every configured space with a fresh report of ACTION, catching each
// space's failure into its report.
template <typename TStep>
bool EachSpace(const TSyncContext& ctx, const std::string& action, TJson& report, TStep step) {
  bool result = true;
  for (int32_t i = 0; i < static_cast<int32_t>(ctx.Cfg.Spaces.size()); ++i) {
    TJson res = NewReport(ctx, i, action);
    try {
      step(i, res);
    } catch (...) {
      const std::string msg = MessageOf(std::current_exception());
      res.set_item("status", "failed");
      res.set_item("error", msg);
      LogLine(action + " " + ctx.Cfg.SpaceFullName(i) + " failed: " + msg);
      result = false;
    }
    report.push_back(res);
  }
  return result;
}

}  // namespace

TTree Pushable(TTree local, const TTree& base, const std::string& name) {
  // The usual case, taken without a copy.
  if (std::none_of(local.begin(), local.end(), [](const TEntry& e) { return e.Size > MAXSYNCFILEBYTES; }))
    return local;
  TTree out;
  std::optional<TTreeIndex> bi;
  bool carried = false;
  for (const TEntry& e : local) {
    if (e.Size <= MAXSYNCFILEBYTES) {
      out.push_back(e);
      continue;
    }
    if (!name.empty())
      LogLine("push " + name + " skips " + utf8_valid(e.Path) + ": the file is larger than the hub takes (" +
              std::to_string(MAXSYNCFILEBYTES) + " bytes at most)");
    if (!bi) bi = IndexOf(base);
    const auto b = bi->find(LowerKey(e.Path));
    if (b == bi->end()) continue;
    out.push_back(base[b->second]);
    carried = true;
  }
  // The base's spelling may sort elsewhere.
  if (carried) SortTree(out);
  return out;
}

void PushSpace(const TSyncContext& ctx, int32_t i, TState& st, TJson& res, const TJson& head) {
  const std::string name = ctx.Cfg.SpaceFullName(i);
  const std::string& shortName = ctx.Cfg.Spaces.at(static_cast<size_t>(i)).Name;
  const std::string root = RootOf(ctx, i);
  int32_t sent = 0, packs = 0;
  int64_t bytes = 0;
  // Another copy's revision HUBHEAD is in the way: a live context reports it (true: done),
  // any other pulls it, merging, before the next attempt.
  auto movedOn = [&](const TJson& hubHead) {
    if (ctx.Live) {
      res.set_item("status", "moved");
      res.set_item("rev", JInt(hubHead, "rev"));
      res.set_item("tree", utf8_valid(JStr(hubHead, "tree")));
      return true;
    }
    LogLine("push " + name + ": the space moved on, merging");
    TJson pullRes = NewReport(ctx, i, "pull");
    PullSpace(ctx, i, hubHead, st, pullRes, false);
    res.set_item("merged", pullRes);
    return false;
  };
  for (int32_t attempt = 0; attempt < PUSH_ATTEMPTS; ++attempt) {
    const int64_t baseRev = st.RevOf(shortName);
    // The base is read and parsed while the folders are listed (or, with no thread to
    // spare, when the scan asks for it).
    std::future<TTree> loading =
        std::async(std::launch::async | std::launch::deferred, [&] { return LoadBase(ctx, i); });
    std::optional<TTree> loaded;
    TTree scanned = ScanLateBase(ctx, i, [&]() -> const TTree& {
      if (!loaded) loaded = loading.get();
      return *loaded;
    });
    const TTree& base = *loaded;
    const TTree local = Pushable(std::move(scanned), base, attempt == 0 ? name : "");
    // A space never pushed whose folder holds nothing has nothing to commit.
    if (TreesEqual(local, base) && (baseRev > 0 || local.empty())) {
      DropLocalVersions(ctx, i);
      res.set_item("status", "current");
      res.set_item("rev", baseRev);
      Counters(res, sent, bytes, packs);
      return;
    }
    // The hub takes a commit on this copy's revision number whatever tree that revision now
    // holds: a hub that lost revisions may have given the number to another copy's tree.
    if (attempt == 0 && head.is_object() && JInt(head, "rev") == baseRev &&
        !AgreedHead(ctx, i, baseRev, baseRev, JStr(head, "tree"))) {
      if (movedOn(head)) return;
      continue;
    }

    TStringArray ids;
    TTree files;
    std::unordered_set<std::string> seen;
    for (const TEntry& e : local)
      if (seen.insert(e.Id).second) {
        ids.push_back(e.Id);
        files.push_back(e);
      }
    // A tree no copy could pull is never committed.
    const std::string text = TreeText(local);
    if (text.size() > static_cast<size_t>(MAXTREEBYTES))
      throw ENavo("push " + name + ": its tree would be " + std::to_string(text.size()) + " bytes, more than the " +
                  std::to_string(MAXTREEBYTES) + " a copy takes; sync fewer files or shorter paths");
    std::string treeId;
    const std::string tree = SealBlob(ctx.Key, text, treeId);
    int64_t sentBytes = 0;
    sent += UploadBlobs(ctx, root, files, treeId, tree, sentBytes, packs);
    bytes += sentBytes;

    TJson answer;
    try {
      answer = ctx.Hub.Post("/vault/commit", CommitBody(ctx, i, baseRev, treeId, ids));
    } catch (const EHubError& e) {
      TJson hubHead;
      const TCommitRefusal why = ReadCommitRefusal(e, hubHead);
      if (why == TCommitRefusal::Moved) {
        if (movedOn(hubHead)) return;
        continue;
      }
      if (why == TCommitRefusal::Missing) {
        LogLine("push " + name + ": the hub lost blobs meanwhile, sending again");
        continue;
      }
      throw;
    }

    const int64_t rev = CommittedRev(answer, baseRev, name);
    ForgetAgreed(ctx, i);
    SaveBase(ctx, i, local);
    SaveAgreed(ctx, i, rev, treeId);
    // Every entry of the new base was read from its file.
    DropLocalVersions(ctx, i);
    st.SetRev(shortName, rev);
    SaveState(ctx.Cfg.Dir, st);
    // A pull cut off before is no longer to be made up for: the base is this push's tree.
    DropPullRecord(ctx, i);
    res.set_item("status", "pushed");
    res.set_item("rev", rev);
    res.set_item("files", static_cast<int64_t>(local.size()));
    Counters(res, sent, bytes, packs);
    char line[160];
    std::snprintf(line, sizeof line, " rev %" PRId64 ": %zu files, %d blobs sent (%" PRId64 " bytes in %d packs)", rev,
                  local.size(), sent, bytes, packs);
    LogLine("push " + name + line);
    return;
  }
  throw ENavo("push " + name + ": the space kept moving; try again");
}

TJson SyncHello(const TSyncContext& ctx, const TState& st) {
  TJson spaces = TJson::array();
  for (int32_t i = 0; i < static_cast<int32_t>(ctx.Cfg.Spaces.size()); ++i)
    spaces.push_back(TJson(ctx.Cfg.SpaceFullName(i)));
  TJson body = TJson::ordered_object();
  body.set_item("client", ctx.Client.Id);
  body.set_item("app", ctx.Cfg.App);
  body.set_item("machine", utf8_valid(ComputerNameU()));
  body.set_item("path", utf8_valid(ctx.Cfg.Dir));
  body.set_item("version", utf8_valid(st.InstalledVersion));
  body.set_item("seq", st.InstalledSeq);
  body.set_item("spaces", spaces);
  return HelloHeads(ctx.Hub.Post("/vault/hello", body));
}

TJson HelloHeads(const TJson& answer) {
  TJson heads;
  // Anything but an object would read as a hub without any space, and every pull would
  // reset its space's revision.
  if (!answer.is_object() || !answer.find("heads", heads) || !heads.is_object())
    throw ENavo("hub: the hello answer's \"heads\" is not an object");
  return heads;
}

int64_t CommittedRev(const TJson& answer, int64_t baseRev, const std::string& name) {
  const int64_t rev = JInt(answer, "rev");
  // Storing anything but a newer revision would tie the base to a revision it is not.
  if (rev <= baseRev) throw ENavo("push " + name + ": the hub's commit answer names no new revision");
  return rev;
}

TCommitRefusal ReadCommitRefusal(const EHubError& e, TJson& head) {
  head = TJson();
  TJson missing;
  if (e.Status == 409) {
    e.Body.find("head", head);
    return TCommitRefusal::Moved;
  }
  if (e.Status == 400 && e.Body.find("missing", missing)) return TCommitRefusal::Missing;
  return TCommitRefusal::Other;
}

bool PullAll(const TSyncContext& ctx, TState& st, const TJson& heads, TJson& report) {
  return EachSpace(ctx, "pull", report, [&](int32_t i, TJson& res) {
    TJson head;
    heads.find(ctx.Cfg.SpaceFullName(i), head);
    PullSpace(ctx, i, head, st, res, false);
  });
}

bool PushAll(const TSyncContext& ctx, TState& st, const TJson& heads, TJson& report) {
  return EachSpace(ctx, "push", report, [&](int32_t i, TJson& res) {
    TJson head;
    heads.find(ctx.Cfg.SpaceFullName(i), head);
    PushSpace(ctx, i, st, res, head);
  });
}
