#include "nvo_cmd_watch.h"

#include <charconv>
#include <string>
#include <thread>

#include "nvo_base.h"
#include "nvo_cmd.h"
#include "nvo_cmd_release.h"
#include "nvo_live_threads.h"
#include "nvo_state.h"
#include "nvo_update.h"
#include "os/os_module.h"

namespace {

// The hub holds a long poll this long while the channel has nothing newer; the agent allows
// 25 s more for the answer.
constexpr int WATCHWAITSEC = 50;
constexpr int32_t WATCHLONGPOLLMS = 75000;
// Pauses of the loop, in seconds.
constexpr int PAUSEREFUSED = 50;    // a refusal, with a key file
constexpr int PAUSEOFFLINE = 15;    // no answer, with a key file
constexpr int PAUSEOFFLINEMAX = 600;  // no answer, without one: at most this
constexpr int PAUSESTAGEFAILED = 30;

// V as a plain decimal count of seconds: digits only (no sign, no spaces) that fit 64 bits;
// 0 for any other text.
int64_t Seconds(std::string_view v) {
  int64_t n = 0;
  if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && end == v.data() + v.size() ? n : 0;
}

TJson ErrorEvent(const char* event, const std::string& msg) {
  TJson ev = TJson::ordered_object();
  ev.set_item("event", event);
  ev.set_item("error", utf8_valid(msg));
  return ev;
}

}  // namespace

void WatchParent(uint32_t pid) {
  while (!WaitPid(pid, UINT32_MAX)) {
  }
  LogLine(Cmd + ": the app ended");
  os::ExitNow(0);
}

void WatchStage(const TAppConfig& cfg, const THub& hub, int64_t seq) {
  TLockGuard lock(AppDir, 60000);
  TState st = LoadReleaseState(cfg);
  if (st.InstalledSeq >= seq) return;  // another command installed it meanwhile
  TJson ev = StageJson(StageRelease(cfg, hub, st, seq));
  if (StagedChangesNothing(cfg)) {
    ApplyStaged(cfg, st);
    ev.set_item("event", "adopted");
  } else {
    ev.set_item("event", "staged");
  }
  EmitLine(ev);
}

void CmdWatch() {
  const TAppConfig cfg = LoadAppConfig(AppDir);
  const bool keyed = HasKeyFile(AppDir);
  const THub hub = ReleaseHub(cfg);
  const uint32_t pid = PidOpt("pid");
  int64_t every = KEYLESSEVERYSECONDS;
  if (Flag("every")) {
    every = Seconds(Opt("every"));
    if (every < KEYLESSEVERYLEAST)
      Die("--every: seconds, at least " + std::to_string(KEYLESSEVERYLEAST), 2);
  }
  if (keyed) {
    LogLine("watch: following " + cfg.App + "/" + cfg.Channel);
  } else {
    LogLine("watch: following " + cfg.App + "/" + cfg.Channel + " without a key file, asking every " +
            std::to_string(every) + " s");
  }
  if (pid != 0) {
    if (!ProcessAlive(pid)) return;
    std::thread(WatchParent, pid).detach();
  }
  if (keyed) StartLive(cfg, LoadKeyFile(AppDir), pid);

  const std::string channel = "/apps/" + cfg.App + "/channels/" + cfg.Channel;
  bool failing = false;
  while (pid == 0 || ProcessAlive(pid)) {
    const TState st = LoadReleaseState(cfg);
    const int64_t cur = std::max(st.InstalledSeq, StagedSeq(AppDir));
    int64_t seq = 0;
    try {
      TJson answer;
      answer = keyed ? hub.Get(channel + "?after=" + std::to_string(cur) + "&wait=" + std::to_string(WATCHWAITSEC),
                               WATCHLONGPOLLMS)
                     : hub.Get(channel, HUB_JSON_TIMEOUT);
      seq = JInt(answer, "seq");
      if (failing) LogLine("watch: the hub answers again");
      failing = false;
    } catch (const EHubError& e) {
      // An empty channel (404) is no news; other refusals are reported, neither is offline.
      if (e.Status != 404) EmitLine(ErrorEvent("error", e.what()));
      SleepWhileAlive(pid, keyed ? PAUSEREFUSED : every);
      continue;
    } catch (const std::exception& e) {
      if (!failing) {
        LogLine(std::string("watch: ") + e.what());
        EmitLine(ErrorEvent("offline", e.what()));
      }
      failing = true;
      SleepWhileAlive(pid, keyed ? PAUSEOFFLINE : std::min<int64_t>(PAUSEOFFLINEMAX, every));
      continue;
    }
    if (seq > cur) {
      try {
        WatchStage(cfg, hub, seq);
      } catch (const std::exception& e) {
        LogLine("watch: staging #" + std::to_string(seq) + " failed: " + e.what());
        EmitLine(ErrorEvent("error", e.what()));
        SleepWhileAlive(pid, PAUSESTAGEFAILED);
      }
    }
    if (!keyed) SleepWhileAlive(pid, every);
  }
  LogLine("watch: the app ended");
  // The parent watcher (and the live threads) still run and may be logging: a normal return
  // would take the process down under them (the log's path destroyed while one writes).
  os::ExitNow(0);
}
