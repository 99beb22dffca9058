#include "nvo_live_threads.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nvo_base.h"
#include "nvo_live.h"
#include "nvo_output.h"
#include "nvo_push.h"
#include "nvo_relay.h"
#include "nvo_state.h"
#include "nvo_sync.h"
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
  std::vector<int64_t> told(n, 0);
  std::string lastErr;
  bool noEvent = false;
  while (AppAlive()) {
    WaitWake(Scaled(LIVETICKMS));
    for (int32_t i = 0; i < static_cast<int32_t>(n); ++i) {
      if (!Live.Cfg.Spaces[i].Live) continue;
      const std::string name = Live.Cfg.SpaceFullName(i);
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
        TJson res = TJson::ordered_object();
        res.set_item("space", name);
        if (st.RevOf(Live.Cfg.Spaces[i].Name) < rev) {
          TJson head = TJson::ordered_object();
          head.set_item("rev", rev);
          head.set_item("tree", tree);
          LiveFetch(ctx, i, head, st, res);
          if (!TellApp() && !noEvent) {
            noEvent = true;
            LogLine("watch: " + name + " has a newer revision, but the app does not take live changes in " +
                    "(no Local\\navo-sync-<pid> event): it comes with the next start");
          }
          if (told[i] != rev) {
            told[i] = rev;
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
        LivePush(ctx, i, st, res);
        lastPush[i] = NowMs();
        since[i] = 0;
        if (JStr(res, "status") == "moved") {
          LiveHead(i, JInt(res, "rev"), JStr(res, "tree"));
        } else {
          res.set_item("event", "pushed");
          EmitLine(res);
        }
        lastErr.clear();
      } catch (const std::exception& e) {
        if (e.what() != lastErr) {
          LogLine("watch: live sync of " + name + ": " + e.what());
          lastErr = e.what();
        }
      }
    }
  }
}

}  // namespace

void LiveHead(int32_t i, int64_t rev, const std::string& tree) {
  {
    std::lock_guard<std::mutex> g(Live.Cs);
    if (Live.Rev[i] >= rev) return;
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
