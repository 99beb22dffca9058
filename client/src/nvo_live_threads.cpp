#include "nvo_live_threads.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nvo_base.h"
#include "nvo_live.h"
#include "nvo_output.h"
#include "nvo_pull.h"
#include "nvo_push.h"
#include "nvo_relay.h"
#include "nvo_state.h"
#include "nvo_sync.h"
#include "nvo_sync_agreed.h"
#include "os/os_event.h"

namespace {

constexpr int32_t LIVEWAITSEC = 50;
constexpr int64_t LIVERETRYSEC = 15;
constexpr uint32_t LIVELOCKMS = 200;

// Written once on the main thread before the threads start; afterwards only Rev and Tree
// change, under Cs. Never destroyed: the process may end while the threads run.
struct TLive {
  TAppConfig Cfg;  // its Dir is the app folder
  TKeyFile Key;
  uint32_t Pid = 0;
  std::mutex Cs;
  std::condition_variable WakeCv;
  bool Woken = false;  // an auto-reset event: one wait consumes it
  std::vector<int64_t> Rev;
  std::vector<std::string> Tree;
};
TLive& Live = *new TLive;

// Releases a folder lock that TryLock took, however the scope ends.
struct TLockRelease {
  TLockHandle& h;
  ~TLockRelease() { ReleaseLock(h); }
};

// A test may shorten the timers the same way as watch's pauses.
uint64_t Scaled(uint64_t ms) { return ms * WatchSecondMs() / 1000; }

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

bool AppAlive() { return Live.Pid == 0 || ProcessAlive(Live.Pid); }

void WaitWake(uint64_t ms) {
  std::unique_lock<std::mutex> g(Live.Cs);
  Live.WakeCv.wait_for(g, std::chrono::milliseconds(ms), [] { return Live.Woken; });
  Live.Woken = false;
}

// Both threads set up at once; LoadClientId may write "client.toml", so the two run one after
// the other and both work with the same client id.
TSyncContext SetUp() {
  static std::mutex setUpCs;
  std::lock_guard<std::mutex> g(setUpCs);
  return MakeSyncContext(Live.Cfg, Live.Key, LoadClientId(Live.Cfg.Dir));
}

void LiveListen() {
  TSyncContext ctx;
  TRelay relay;
  try {
    ctx = SetUp();
    TStringArray topics;
    for (int32_t i = 0; i < static_cast<int32_t>(Live.Cfg.Spaces.size()); ++i)
      if (Live.Cfg.Spaces[i].Live) topics.push_back(Live.Cfg.SpaceFullName(i));
    std::string list;
    for (const std::string& t : topics) list += (list.empty() ? "" : ",") + t;
    relay = MakeRelay(ctx.Hub, list, ctx.Client.Id);
  } catch (const std::exception& e) {
    LogLine(std::string("watch: live sync is off: ") + e.what());
    return;
  }
  bool failing = false;
  while (AppAlive()) {
    try {
      bool fresh = false;
      TJson msgs = relay.Poll(LIVEWAITSEC, fresh);
      if (fresh) {
        // Commits the stream did not deliver (before the join, or lost in a reset).
        const TState st = LoadState(Live.Cfg.Dir);
        const TJson heads = SyncHello(ctx, st);
        for (int32_t i = 0; i < static_cast<int32_t>(Live.Cfg.Spaces.size()); ++i) {
          TJson h;
          if (!Live.Cfg.Spaces[i].Live || !heads.is_object() || !heads.find(Live.Cfg.SpaceFullName(i), h) ||
              !h.is_object())
            continue;
          LiveHead(i, JInt(h, "rev"), JStr(h, "tree"));
        }
      }
      for (int64_t k = 0; k < msgs.size(); ++k) {
        const TJson m = msgs.at(k);
        if (const std::string stray = relay.Stray(m); !stray.empty()) {
          LogLine("watch: live sync: " + stray);
          continue;
        }
        if (JStr(m, "sys") != "commit") continue;
        const std::string topic = JStr(m, "topic");
        for (int32_t i = 0; i < static_cast<int32_t>(Live.Cfg.Spaces.size()); ++i)
          if (Live.Cfg.Spaces[i].Live && Live.Cfg.SpaceFullName(i) == topic)
            LiveHead(i, JInt(m, "rev"), JStr(m, "tree"));
      }
      if (failing) LogLine("watch: live sync: the hub answers again");
      failing = false;
    } catch (const std::exception& e) {
      if (!failing) LogLine(std::string("watch: live sync: ") + e.what());
      failing = true;
      relay.Boot.clear();
      SleepWhileAlive(Live.Pid, LIVERETRYSEC);
    }
  }
}

// Puts the head of space I back to REV and TREE, lower or not, unless the listener recorded
// another one since the worker read WAS.
void ReplaceHead(int32_t i, int64_t was, int64_t rev, const std::string& tree) {
  std::lock_guard<std::mutex> g(Live.Cs);
  if (Live.Rev[i] != was) return;
  Live.Rev[i] = rev;
  Live.Tree[i] = tree;
}

// The head of the space NAME in the hub's hello answer; null when the hub has none.
TJson HelloHead(const TSyncContext& ctx, const TState& st, const std::string& name) {
  TJson h;
  if (!SyncHello(ctx, st).find(name, h) || !h.is_object()) return TJson();
  return h;
}

// Sets the application's sync event; false when it cannot (no such event, or no pid).
bool TellApp() {
  if (Live.Pid == 0) return false;
  os::NamedEvent ev;
  if (!ev.Open("navo-sync-" + std::to_string(Live.Pid))) return false;
  return ev.Set();
}

// The worker's memory of one live space.
struct TSpaceWork {
  std::string LastSig;  // signature of the loud local tree on the previous pass
  uint64_t Since = 0;     // when unpushed local changes were first seen; 0 none
  uint64_t LastPush = 0;  // when the space was last pushed; 0 never
  std::pair<int64_t, std::string> Told;  // the last head announced by an "incoming" line
  // The head last checked against the hub's hello head, and whether the hub refused a commit
  // since (its head is then asked for before anything else).
  std::pair<int64_t, std::string> Checked{-1, ""};
  bool Refused = false;
  // The head (revision and tree) of which the hub sent a bad blob: asking again would only
  // download it again, so that head waits for a newer one or the next start.
  std::pair<int64_t, std::string> BadHead;
  // Whether the pass under way is fetching a newer revision; failed fetches in a row, and the
  // time before which the space is not tried again.
  bool Fetching = false;
  int32_t Failures = 0;
  uint64_t RetryAt = 0;
  // The messages logged since the last pass that worked: each cause once, not once a pass.
  std::set<std::string> Logged;
  // What the pulls and scans of the space log, once per revision: the base revision and the
  // head that Once belongs to.
  TLogOnce Once;
  std::pair<int64_t, int64_t> OnceAt{-1, -1};
};

// Logs "watch: live sync of NAME: MSG" unless W logged it since its last pass that worked.
void Report(TSpaceWork& w, const std::string& name, const std::string& msg) {
  if (w.Logged.insert(msg).second) LogLine("watch: live sync of " + name + ": " + msg);
}

// How long a space waits after its FAILURES-th failed fetch in a row: twice the pass after the
// first, doubling with each, up to LIVERETRYMOSTMS.
uint64_t RetryDelay(int32_t failures) {
  const int32_t doublings = std::min(failures, 20);
  return std::min<uint64_t>(static_cast<uint64_t>(LIVETICKMS) << doublings, LIVERETRYMOSTMS);
}

// One pass of the worker over live space I: fetches a newer revision into the live cache and
// tells the application, or pushes the local changes once they have settled. True when it did
// that work (or found no change to push); false when it did not: another command holds the
// folder lock, the hub sent a bad blob of the waiting head, the local changes are still
// settling or were pushed too recently, or the hub refused the push since it moved on. A
// failure raises.
bool PassSpace(const TSyncContext& ctx, int32_t i, TSpaceWork& w, bool& noEvent) {
  const std::string name = Live.Cfg.SpaceFullName(i);
  int64_t rev;
  std::string tree;
  {
    std::lock_guard<std::mutex> g(Live.Cs);
    rev = Live.Rev[i];
    tree = Live.Tree[i];
  }
  TLockHandle lock = INVALID_LOCK;
  if (!TryLock(Live.Cfg.Dir, LIVELOCKMS, lock)) return false;  // another command works; next pass
  const TLockRelease release{lock};
  TState st = LoadState(Live.Cfg.Dir);
  const std::string& space = Live.Cfg.Spaces[i].Name;
  // Ahead of this copy: a later revision, or this copy's revision with a tree it never
  // agreed with (a hub that lost revisions gave the number again).
  auto ahead = [&](int64_t r, const std::string& t) {
    const int64_t stored = st.RevOf(space);
    return stored < r || (stored == r && !AgreedHead(ctx, i, stored, r, t));
  };
  // A notice or a refusal only says that the hub moved: before anything is fetched, or
  // after a refused commit, the hub's own head decides. A revision it does not have is
  // never fetched, and one above its head comes back down to it.
  const bool newer = ahead(rev, tree);
  w.Fetching = newer;
  if (w.Refused || (newer && w.Checked != std::make_pair(rev, tree))) {
    const TJson h = HelloHead(ctx, st, name);
    const int64_t hubRev = JInt(h, "rev");
    if (newer && rev > hubRev)
      Report(w, name, "rev " + std::to_string(rev) + " was announced, but the hub's head is rev " +
                          std::to_string(hubRev) + "; it is not fetched");
    ReplaceHead(i, rev, hubRev, JStr(h, "tree"));
    rev = hubRev;
    tree = JStr(h, "tree");
    w.Checked = {hubRev, tree};
    w.Refused = false;
    if (st.RevOf(space) > hubRev) ForgetOlderRevision(ctx, i, h, st);
  }
  // A waiting revision is fetched again on every pass and the local tree scanned: what they
  // log comes once for each revision, not every 2 s.
  if (const std::pair<int64_t, int64_t> at{st.RevOf(space), rev}; w.OnceAt != at) {
    w.Once.Clear();
    w.OnceAt = at;
  }
  const TLogOnceScope once(w.Once);
  TJson res = TJson::ordered_object();
  res.set_item("space", name);
  if (ahead(rev, tree)) {
    if (w.BadHead == std::make_pair(rev, tree)) return false;
    w.Fetching = true;
    TJson head = TJson::ordered_object();
    head.set_item("rev", rev);
    head.set_item("tree", tree);
    try {
      LiveFetch(ctx, i, head, st, res);
    } catch (const EBadBlob&) {
      w.BadHead = {rev, tree};
      throw;
    }
    if (!TellApp() && !noEvent) {
      noEvent = true;
      LogLine("watch: " + name + " has a newer revision, but the app does not take live changes in " +
              "(no Local\\navo-sync-<pid> event): it comes with the next start");
    }
    if (w.Told != std::make_pair(rev, tree)) {
      w.Told = {rev, tree};
      LogLine("watch: " + name + " rev " + std::to_string(rev) + " is fetched for the app to take in");
      res.set_item("event", "incoming");
      res.set_item("rev", rev);
      EmitLine(res);
    }
    return true;  // no push while a fetched revision waits
  }
  w.Fetching = false;
  std::string sig;
  if (!LiveChanged(ctx, i, sig)) {
    w.LastSig.clear();
    w.Since = 0;
    return true;
  }
  if (w.Since == 0) w.Since = NowMs();
  if (sig != w.LastSig && NowMs() - w.Since < Scaled(LIVEPUSHLATESTMS)) {
    w.LastSig = sig;
    return false;
  }
  w.LastSig = sig;
  if (w.LastPush != 0 && NowMs() - w.LastPush < Scaled(LIVEPUSHGAPMS)) return false;
  const int64_t base = st.RevOf(space);
  LivePush(ctx, i, st, res);
  w.LastPush = NowMs();
  w.Since = 0;
  if (JStr(res, "status") == "moved") {
    Report(w, name, "the hub refused the commit on rev " + std::to_string(base) + "; its head is rev " +
                        std::to_string(JInt(res, "rev")));
    w.Refused = true;
    LiveHead(i, JInt(res, "rev"), JStr(res, "tree"));
    return false;
  }
  res.set_item("event", "pushed");
  EmitLine(res);
  return true;
}

void LiveWork() {
  TSyncContext ctx;
  try {
    ctx = SetUp();
  } catch (const std::exception& e) {
    LogLine(std::string("watch: live sync is off: ") + e.what());
    return;
  }
  std::vector<TSpaceWork> work(Live.Cfg.Spaces.size());
  bool noEvent = false;
  while (AppAlive()) {
    WaitWake(Scaled(LIVETICKMS));
    for (int32_t i = 0; i < static_cast<int32_t>(work.size()); ++i) {
      TSpaceWork& w = work[i];
      if (!Live.Cfg.Spaces[i].Live || NowMs() < w.RetryAt) continue;
      try {
        if (!PassSpace(ctx, i, w, noEvent)) continue;
        w.Failures = 0;
        w.RetryAt = 0;
        w.Logged.clear();
      } catch (const std::exception& e) {
        Report(w, Live.Cfg.SpaceFullName(i), e.what());
        // A fetch that failed, whatever the cause (a bad pack, a cut connection, a refusal),
        // would most likely fail again at once after downloading as much again: the space
        // waits longer after each one in a row. A failed push is tried on the next pass, at
        // the pace of local changes.
        if (w.Fetching) w.RetryAt = NowMs() + Scaled(RetryDelay(++w.Failures));
      }
    }
  }
}

}  // namespace

void LiveHead(int32_t i, int64_t rev, const std::string& tree) {
  {
    std::lock_guard<std::mutex> g(Live.Cs);
    // The same revision with another tree is news too: a hub that lost history reused it.
    if (Live.Rev[i] > rev || (Live.Rev[i] == rev && Live.Tree[i] == tree)) return;
    Live.Rev[i] = rev;
    Live.Tree[i] = tree;
    Live.Woken = true;
  }
  Live.WakeCv.notify_one();
}

void StartLive(const TAppConfig& cfg, const TKeyFile& key, uint32_t pid) {
  bool any = false;
  for (const TSpaceConfig& sp : cfg.Spaces) any = any || sp.Live;
  if (!any) return;
  Live.Cfg = cfg;
  Live.Key = key;
  Live.Pid = pid;
  Live.Rev.assign(cfg.Spaces.size(), 0);
  Live.Tree.assign(cfg.Spaces.size(), "");
  LogLine("watch: live sync of the spaces marked live");
  std::thread(LiveListen).detach();
  std::thread(LiveWork).detach();
}
