/*
 * Runs the agent's relay commands. "relay" loads the configuration, vault key and client id into
 * records that never die, and opens a relay on the chosen topics. It polls that relay on the main
 * thread and turns each received message into an event line, while RelayStdin sends each input
 * line through the same key and client id. Failures are retried and reported with one "offline"
 * event per failing stretch. "relay" ends through os::ExitNow; "send" seals one text and emits the
 * hub's receipt; "clients" emits the hub's client list.
 */
#include "nvo_cmd_relay.h"

#include <chrono>
#include <string>
#include <thread>

#include "nvo_base.h"
#include "nvo_cmd.h"
#include "nvo_cmd_release.h"
#include "nvo_cmd_watch.h"
#include "nvo_config.h"
#include "nvo_relay.h"
#include "nvo_state.h"
#include "os/os_module.h"
#include "std_stream.h"

namespace {

// Seconds passed to each relay.Poll as its wait.
constexpr int32_t RELAYWAITSEC = 50;
// Seconds paused after a failed poll before the next try.
constexpr int64_t RELAYRETRYSEC = 5;
// Error text of the "error" event for a message without "sys" that OpenMessage cannot open.
constexpr const char* UNOPENABLE = "a message that this vault key does not open";

// Written by the main thread before the input thread starts; read-only afterwards. Never
// destroyed, so the input thread never meets a destroyed record while the process ends.
TAppConfig& RelayCfg = *new TAppConfig;
TKeyFile& RelayKey = *new TKeyFile;
std::string& RelayClient = *new std::string;

// Input-thread body: reads lines until read_line fails and hands each to AnswerSendLine, which
// sends through the sender below. It writes the answer line unless it is null.
void RelayStdin() {
  // Each send builds a hub client from RelayKey, so the thread shares nothing with the poll loop
  // but the read-only records.
  const TRelaySender send = [](const std::string& topic, const std::string& text) {
    return RelaySend(KeyFileHub(RelayKey), RelayKey, RelayClient, topic, text);
  };
  std::string line;
  while (read_line(line)) {
    TJson ev = AnswerSendLine(line, RelayCfg.App, send);
    // Nothing that fails here may end the process: at worst one answer is lost.
    try {
      if (!ev.is_null()) EmitLine(ev);
    } catch (const std::exception&) {
    }
  }
}

// The event line of one received message.
TJson MessageLine(const TJson& m) {
  TJson ev = TJson::ordered_object();
  ev.set_item("topic", JStr(m, "topic"));
  ev.set_item("from", JStr(m, "from"));
  ev.set_item("time", JStr(m, "time"));
  ev.set_item("seq", JInt(m, "seq"));
  std::string text;
  // A non-empty "sys" field marks a hub event: its name becomes the event and "rev" is passed on,
  // and no opening is tried.
  if (std::string sys = JStr(m, "sys"); !sys.empty()) {
    ev.set_item("event", sys);
    ev.set_item("rev", JInt(m, "rev"));
  } else if (OpenMessage(RelayKey, JStr(m, "topic"), JStr(m, "data"), text)) {
    ev.set_item("event", "message");
    // A peer's text need not be UTF-8; the line stays valid JSON.
    ev.set_item("text", utf8_valid(text));
  } else {
    ev.set_item("event", "error");
    ev.set_item("error", UNOPENABLE);
  }
  return ev;
}

}  // namespace

void CmdRelay() {
  // Positional[0] is the command word, so at least one topic must follow; a missing topic is a
  // usage error with exit code 2.
  if (Positional.size() < 2) Die("relay needs the topics to listen to: navo relay TOPIC...", 2);
  // These three loads must finish before RelayStdin starts, since that thread reads the records
  // without a lock.
  RelayCfg = LoadAppConfig(AppDir);
  RelayKey = LoadKeyFile(AppDir);
  RelayClient = LoadClientId(AppDir).Id;
  const std::string topics =
      TopicList(RelayCfg.App, TStringArray(Positional.begin() + 1, Positional.end()));
  TRelay relay = MakeRelay(KeyFileHub(RelayKey), topics, RelayClient);

  const uint32_t pid = PidOpt("pid");
  if (pid != 0) {
    // A parent already gone ends the command at once, with no line written.
    if (!ProcessAlive(pid)) return;
    std::thread(WatchParent, pid).detach();
  }
  std::thread(RelayStdin).detach();

  // failing keeps the report to one "offline" event per outage; first tells the first join from
  // later ones.
  bool failing = false, first = true;
  while (pid == 0 || ProcessAlive(pid)) {
    try {
      bool fresh = false;
      TJson msgs = relay.Poll(RELAYWAITSEC, fresh);
      // fresh marks a new session, so "missed" is false only on the first join and true on every
      // rejoin.
      if (fresh) {
        TJson ev = TJson::ordered_object();
        ev.set_item("event", "joined");
        ev.set_item("topics", topics);
        ev.set_item("client", RelayClient);
        ev.set_item("missed", !first);
        EmitLine(ev);
        first = false;
      }
      // A successful poll clears failing, so the next failure is reported again.
      failing = false;
      for (int64_t i = 0; i < msgs.size(); ++i) {
        const TJson m = msgs.at(i);
        // A message for which Stray gives a reason is only logged and never emitted.
        if (const std::string stray = relay.Stray(m); !stray.empty()) {
          LogLine("relay: " + stray);
          continue;
        }
        EmitLine(MessageLine(m));
      }
    } catch (const std::exception& e) {
      if (!failing) {
        LogLine(std::string("relay: ") + e.what());
        TJson ev = TJson::ordered_object();
        ev.set_item("event", "offline");
        ev.set_item("error", utf8_valid(e.what()));
        EmitLine(ev);
      }
      failing = true;
      relay.Boot.clear();
      SleepWhileAlive(pid, RELAYRETRYSEC);
    }
  }
  // The input thread may still be reading: end without running the process's destructors.
  os::ExitNow(0);
}

void CmdSend() {
  // Exactly one topic after the command word.
  if (Positional.size() != 2) Die("send needs one topic: navo send TOPIC --text T | --file F", 2);
  const TAppConfig cfg = LoadAppConfig(AppDir);
  const TKeyFile key = LoadKeyFile(AppDir);
  const std::string topic = TopicName(cfg.App, Positional[1]);
  std::string text;
  // --file wins when both --file and --text are given.
  if (Flag("file")) text = ReadBytes(Opt("file"));
  else if (Flag("text")) text = Opt("text");
  else Die("send needs --text T or --file F", 2);
  const TClientId client = LoadClientId(AppDir);
  TJson r = RelaySend(KeyFileHub(key), key, client.Id, topic, text);
  TJson doc = TJson::ordered_object();
  doc.set_item("topic", topic);
  doc.set_item("seq", JInt(r, "seq"));
  doc.set_item("time", JStr(r, "time"));
  doc.set_item("listeners", JInt(r, "listeners"));
  Emit(doc);
}

void CmdClients() {
  const TKeyFile key = LoadKeyFile(AppDir);
  Emit(KeyFileHub(key).Get("/vault/clients", HUB_JSON_TIMEOUT));
}
