/*
 * Holds the release commands and the helpers they share. ReleaseHub prefers the key file's hub
 * with its vault token, else the hub in navo.toml without a token. AppRunning finds the configured
 * program running from the folder, and the *Json functions turn state, stage and apply records
 * into ordered JSON. "status" and "check" only read the state and the channel head. "update" and
 * "apply" change the folder under the folder lock: trash is cleaned and the state loaded before
 * staging or applying, and one document is emitted after the lock is released.
 */
#include "nvo_cmd_release.h"

#include "nvo_base.h"
#include "nvo_cmd.h"

bool UpdatesOn(const TAppConfig& cfg) { return HasKeyFile(cfg.Dir) || !cfg.Hub.empty(); }

THub KeyFileHub(const TKeyFile& key) { return MakeHub(HubBase(key.Hub), key.Token()); }

THub ReleaseHub(const TAppConfig& cfg) {
  // A key file takes precedence over a hub in navo.toml.
  if (HasKeyFile(cfg.Dir)) return KeyFileHub(LoadKeyFile(cfg.Dir));
  if (cfg.Hub.empty()) throw ENavo(NOUPDATES);
  return MakeHub(HubBase(cfg.Hub), "");
}

// Slashes become backslashes and only the file name is kept, e.g. "bin/app.exe" gives "app.exe",
// which ImageRunning looks for under cfg.Dir.
bool AppRunning(const TAppConfig& cfg, uint32_t pid) {
  if (cfg.Exe.empty()) return false;
  std::string exe = cfg.Exe;
  for (char& c : exe)
    if (c == '/') c = '\\';
  size_t cut = exe.rfind('\\');
  return ImageRunning(cfg.Dir, cut == std::string::npos ? exe : exe.substr(cut + 1), pid);
}

void RestartApp(const TAppConfig& cfg) {
  if (cfg.Exe.empty()) throw ENavo("navo.toml has no exe to restart");
  uint32_t pid = 0;
  // Started with no arguments and cfg.Dir as its working folder; a failure raises with LastError's
  // message.
  if (!StartProcess(JoinPath(cfg.Dir, cfg.Exe), {}, cfg.Dir, false, pid)) throw ENavo(LastError("start " + cfg.Exe));
  LogLine("restarted " + cfg.Exe + " as " + std::to_string(pid));
}

void ErrorList(TJson& list, const std::string& msg) { list.push_back(TJson(msg)); }

TJson StateJson(const TState& st) {
  TJson j = TJson::ordered_object();
  j.set_item("installed", st.InstalledSeq);
  j.set_item("version", utf8_valid(st.InstalledVersion));
  // The staged sequence comes from the folder, not from TState.
  j.set_item("staged", StagedSeq(AppDir));
  TJson spaces = TJson::ordered_object();
  // SpaceNames and SpaceRevs are parallel arrays indexed together.
  for (size_t i = 0; i < st.SpaceNames.size(); ++i) spaces.set_item(utf8_valid(st.SpaceNames[i]), st.SpaceRevs[i]);
  j.set_item("spaces", spaces);
  return j;
}

TJson StageJson(const TStageResult& r) {
  TJson j = TJson::ordered_object();
  j.set_item("seq", r.Seq);
  j.set_item("version", utf8_valid(r.Version));
  j.set_item("files", r.Total);
  j.set_item("differ", r.Needed);
  j.set_item("copied", r.Copied);
  j.set_item("downloaded", r.Downloaded);
  j.set_item("bytes", r.Bytes);
  j.set_item("alreadyStaged", r.Already);
  return j;
}

TJson ApplyJson(const TApplyResult& a) {
  TJson j = TJson::ordered_object();
  j.set_item("seq", a.Seq);
  j.set_item("version", utf8_valid(a.Version));
  j.set_item("replaced", a.Replaced);
  j.set_item("removed", a.Removed);
  return j;
}

void CmdStatus() {
  TAppConfig cfg = LoadAppConfig(AppDir);
  TState st = LoadReleaseState(cfg);
  TClientId client = LoadClientId(AppDir);
  TJson doc = TJson::ordered_object();
  doc.set_item("app", cfg.App);
  doc.set_item("channel", cfg.Channel);
  doc.set_item("dir", utf8_valid(AppDir));
  doc.set_item("client", client.Id);
  doc.set_item("state", StateJson(st));
  const bool key = HasKeyFile(AppDir);
  doc.set_item("key", key);
  doc.set_item("updates", UpdatesOn(cfg));
  // The hub part is added only when updates are on. Any failure reading the key or the head goes
  // into its "error" field instead of ending status.
  if (UpdatesOn(cfg)) {
    TJson hub = TJson::ordered_object();
    try {
      if (key) {
        TKeyFile k = LoadKeyFile(AppDir);
        hub.set_item("hub", utf8_valid(k.Hub));
        hub.set_item("vault", k.Vault);
      } else {
        hub.set_item("hub", utf8_valid(cfg.Hub));
      }
      std::string version;
      int64_t head = ChannelHead(cfg, ReleaseHub(cfg), version);
      hub.set_item("head", head);
      hub.set_item("headVersion", utf8_valid(version));
      // E.g. installed 4 and head 6 give true; equal values give false.
      hub.set_item("updateAvailable", st.InstalledSeq < head);
    } catch (const std::exception& e) {
      hub.set_item("error", utf8_valid(e.what()));
    }
    doc.set_item("hub", hub);
  }
  Emit(doc);
}

void CmdCheck() {
  TAppConfig cfg = LoadAppConfig(AppDir);
  TState st = LoadReleaseState(cfg);
  std::string version;
  int64_t head = ChannelHead(cfg, ReleaseHub(cfg), version);
  TJson doc = TJson::ordered_object();
  doc.set_item("app", cfg.App);
  doc.set_item("channel", cfg.Channel);
  doc.set_item("installed", st.InstalledSeq);
  doc.set_item("staged", StagedSeq(AppDir));
  doc.set_item("head", head);
  doc.set_item("headVersion", utf8_valid(version));
  doc.set_item("available", head > st.InstalledSeq);
  Emit(doc);
}

void CmdUpdate() {
  TAppConfig cfg = LoadAppConfig(AppDir);
  THub hub = ReleaseHub(cfg);
  // This check runs before the lock and sees any process but the agent; --force skips it, and a
  // refusal exits with code 1.
  if (Flag("apply") && AppRunning(cfg, 0) && !Flag("force"))
    Die(cfg.Exe + " is running from this folder: close it, or stage only (navo update) and let navo exit apply it", 1);
  TJson doc = TJson::ordered_object();
  {
    TLockGuard lock(AppDir, 60000);
    CleanTrash(AppDir);
    TState st = LoadReleaseState(cfg);
    std::string version;
    int64_t head = ChannelHead(cfg, hub, version);
    doc.set_item("installed", st.InstalledSeq);
    doc.set_item("head", head);
    // Staging happens only when the channel head is newer than the installed release.
    if (st.InstalledSeq < head) {
      TStageResult r = StageRelease(cfg, hub, st, head);
      // A staged release that changes no file is applied at once and reported as "adopted" rather
      // than left staged.
      if (StagedChangesNothing(cfg))
        doc.set_item("adopted", ApplyJson(ApplyStaged(cfg, st)));
      else
        doc.set_item("staged", StageJson(r));
    }
    // With --apply, whatever is staged is applied, including a release staged just above;
    // installedNow and version are read from st afterwards.
    if (Flag("apply")) doc.set_item("applied", ApplyJson(ApplyStaged(cfg, st)));
    doc.set_item("installedNow", st.InstalledSeq);
    doc.set_item("version", utf8_valid(st.InstalledVersion));
  }
  Emit(doc);
}

void CmdApply() {
  TAppConfig cfg = LoadAppConfig(AppDir);
  uint32_t pid = PidOpt("wait-pid");
  // WaitPid is called again with no limit until it reports that the process ended.
  if (pid != 0)
    while (!WaitPid(pid, UINT32_MAX)) {
    }
  TApplyResult a;
  {
    TLockGuard lock(AppDir, 120000);
    CleanTrash(AppDir);
    TState st = LoadReleaseState(cfg);
    a = ApplyStaged(cfg, st);
  }
  // The restart comes after the lock is released, and before the result is emitted.
  if (Flag("restart")) RestartApp(cfg);
  Emit(ApplyJson(a));
}
