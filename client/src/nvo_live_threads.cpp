#include "nvo_live_threads.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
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

void LiveWork() {
  TSyncContext ctx;
  try {
    ctx = SetUp();
  } catch (const std::exception& e) {
    LogLine(std::string("watch: live sync is off: ") + e.what());
    return;
  }
  const size_t n = Live.Cfg.Spaces.size();
  std::vector<std::string> lastSig(n);
  std::vector<uint64_t> since(n, 0), lastPush(n, 0);
  std::vector<std::pair<int64_t, std::string>> told(n);
  // Per space: the head last checked against the hub's hello head, and whether the hub
  // refused a commit since (its head is then asked for before anything else).
  std::vector<std::pair<int64_t, std::string>> checked(n, {-1, ""});
  std::vector<bool> refused(n, false);
  // Per space, the head (revision and tree) of which the hub sent a bad blob: asking again
  // would only download it again, so that head waits for a newer one or the next start.
  std::vector<std::pair<int64_t, std::string>> badHead(n);
  std::string lastErr;
  bool noEvent = false;
  while (AppAlive()) {
    WaitWake(Scaled(LIVETICKMS));
    for (int32_t i = 0; i < static_cast<int32_t>(n); ++i) {
      if (!Live.Cfg.Spaces[i].Live) continue;
      const std::string name = Live.Cfg.SpaceFullName(i);
      // Each distinct message once, until a push succeeds.
      auto report = [&](const std::string& msg) {
        if (msg == lastErr) return;
        LogLine("watch: live sync of " + name + ": " + msg);
        lastErr = msg;
      };
      try {
        int64_t rev;
        std::string tree;
        {
          std::lock_guard<std::mutex> g(Live.Cs);
          rev = Live.Rev[i];
          tree = Live.Tree[i];
        }
        TLockHandle lock = INVALID_LOCK;
        if (!TryLock(Live.Cfg.Dir, LIVELOCKMS, lock)) continue;  // another command works; next pass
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
        if (refused[i] || (newer && checked[i] != std::make_pair(rev, tree))) {
          const TJson h = HelloHead(ctx, st, name);
          const int64_t hubRev = JInt(h, "rev");
          if (newer && rev > hubRev)
            report("rev " + std::to_string(rev) + " was announced, but the hub's head is rev " +
                   std::to_string(hubRev) + "; it is not fetched");
          ReplaceHead(i, rev, hubRev, JStr(h, "tree"));
          rev = hubRev;
          tree = JStr(h, "tree");
          checked[i] = {hubRev, tree};
          refused[i] = false;
          if (st.RevOf(space) > hubRev) ForgetOlderRevision(ctx, i, h, st);
        }
        TJson res = TJson::ordered_object();
        res.set_item("space", name);
        if (ahead(rev, tree)) {
          if (badHead[i] == std::make_pair(rev, tree)) continue;
          TJson head = TJson::ordered_object();
          head.set_item("rev", rev);
          head.set_item("tree", tree);
          try {
            LiveFetch(ctx, i, head, st, res);
          } catch (const EBadBlob&) {
            badHead[i] = {rev, tree};
            throw;
          }
          if (!TellApp() && !noEvent) {
            noEvent = true;
            LogLine("watch: " + name + " has a newer revision, but the app does not take live changes in " +
                    "(no Local\\navo-sync-<pid> event): it comes with the next start");
          }
          if (told[i] != std::make_pair(rev, tree)) {
            told[i] = {rev, tree};
            LogLine("watch: " + name + " rev " + std::to_string(rev) + " is fetched for the app to take in");
            res.set_item("event", "incoming");
            res.set_item("rev", rev);
            EmitLine(res);
          }
          continue;  // no push while a fetched revision waits
        }
        std::string sig;
        if (!LiveChanged(ctx, i, sig)) {
          lastSig[i].clear();
          since[i] = 0;
          continue;
        }
        if (since[i] == 0) since[i] = NowMs();
        if (sig != lastSig[i] && NowMs() - since[i] < Scaled(LIVEPUSHLATESTMS)) {
          lastSig[i] = sig;
          continue;
        }
        lastSig[i] = sig;
        if (lastPush[i] != 0 && NowMs() - lastPush[i] < Scaled(LIVEPUSHGAPMS)) continue;
        const int64_t base = st.RevOf(space);
        LivePush(ctx, i, st, res);
        lastPush[i] = NowMs();
        since[i] = 0;
        if (JStr(res, "status") == "moved") {
          report("the hub refused the commit on rev " + std::to_string(base) + "; its head is rev " +
                 std::to_string(JInt(res, "rev")));
          refused[i] = true;
          LiveHead(i, JInt(res, "rev"), JStr(res, "tree"));
          continue;
        }
        res.set_item("event", "pushed");
        EmitLine(res);
        lastErr.clear();
      } catch (const std::exception& e) {
        report(e.what());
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
