#include <algorithm>
#include <future>
#include <unordered_map>
#include <unordered_set>

#include "nvo_base.h"
#include "nvo_crypto.h"
#include "nvo_hub.h"
#include "nvo_pack.h"
#include "nvo_pool.h"
#include "nvo_publish.h"
#include "nvo_state.h"
#include "nvo_update.h"
#include "os/os_file.h"
#include "os/os_time.h"

namespace {

inline constexpr int32_t MAXUPLOADFILES = 1000;

// The agent's own files and the user data never go into a release.
bool Selected(const TAppConfig& cfg, const std::string& path) {
  const std::string low = LowerKey(path);
  if (low == "navo.key" || low.rfind(".navo/", 0) == 0) return false;
  size_t dot = low.rfind('.');
  if (dot != std::string::npos && low.compare(dot, std::string::npos, ".navo-tmp") == 0) return false;
  return !Protected(cfg, path);
}

// Why a Windows copy of the folder could not hold PATH, or "" when it could.
std::string Unportable(const std::string& path) {
  std::string why;
  if (utf8_valid(path) != path) return "the name is not UTF-8";
  if (!SafeRelPath(path, why)) return why;
  return "";
}

std::string LocalVersion() {
  os::CivilTime t = os::LocalNow();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d.%02d.%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return buf;
}

// Each distinct SHA of the manifest once, ordered by the last entry that has it.
TStringArray UploadIds(const TManFiles& files) {
  TStringArray ids;
  std::unordered_set<std::string> seen;
  for (auto it = files.rbegin(); it != files.rend(); ++it)
    if (seen.insert(it->Sha).second) ids.push_back(it->Sha);
  std::reverse(ids.begin(), ids.end());
  return ids;
}

struct TUploadStats {
  int64_t Bytes = 0;
  int32_t Packs = 0;
};

// Sends the missing blobs in packs of at most MAXUPLOADFILES, each closed before its
// payload would pass MAXUPLOADBYTES. Every packed byte is hashed again, so a file that
// changed since it was listed fails the publish before any release names it. While one
// pack travels the next is built, in the other of two working files, so compressing and
// sending overlap; all uploads have ended when this returns or raises.
TUploadStats Upload(const std::string& dir, const THub& hub, const TStringArray& missing,
                    const std::unordered_map<std::string, const TManFile*>& fileOf) {
  TUploadStats st;
  // Reading and hashing stay on this thread; the packs are deflated on every core.
  TWorkPool& pool = TWorkPool::Shared();
  const std::string packfiles[2] = {JoinPath(NavoDir(dir), "publish-pack.tmp"),
                                    JoinPath(NavoDir(dir), "publish-pack-2.tmp")};
  std::future<void> sending;
  size_t i = 0;
  for (int which = 0; i < missing.size(); which ^= 1) {
    const std::string& packfile = packfiles[which];
    TPackWriter pack(packfile, true, &pool);
    while (i < missing.size() && pack.Count < MAXUPLOADFILES) {
      auto f = fileOf.find(missing[i]);
      if (f == fileOf.end()) throw ENavo("Dictionary key does not exist");
      const TManFile& file = *f->second;
      if (pack.Count > 0 && pack.Bytes + file.Size > MAXUPLOADBYTES) break;
      std::string sha;
      pack.AddFile(file.Sha, JoinPath(dir, file.Path), &sha);
      if (sha != file.Sha) throw ENavo("cannot publish " + file.Path + ": it changed while it was published");
      ++i;
    }
    pack.Finish();
    if (sending.valid()) sending.get();  // the previous pack's failure ends the publish here
    // With no thread to spare, the pack travels when its end is awaited.
    sending = std::async(std::launch::async | std::launch::deferred,
                         [hub, packfile] { hub.PutPack("/blobs/put", packfile, true); });
    st.Bytes += pack.Bytes;
    st.Packs += 1;
  }
  if (sending.valid()) sending.get();
  for (const std::string& f : packfiles) DeleteFileU(f);
  return st;
}

}  // namespace

void ScanFiles(const std::string& root, const std::string& rel, TStringArray& list) {
  std::vector<os::DirEntry> entries;
  if (!os::ListDir(rel.empty() ? root : JoinPath(root, rel), entries)) return;
  for (const os::DirEntry& e : entries) {
    const std::string path = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.kind == os::DirEntry::FOLDER) ScanFiles(root, path, list);
    else if (e.kind == os::DirEntry::REGULAR) list.push_back(path);
    else LogLine("skipped " + utf8_valid(path) + ": not a regular file");
  }
}

THub AdminHub(const TAdminConfig& a) { return MakeHub(HubBase(a.Hub), a.Token); }

TJson Publish(const std::string& dir, const std::string& channel, const std::string& version) {
  TAppConfig cfg = LoadAppConfig(dir);
  const TAdminConfig admin = LoadAdmin();
  const std::string priv = admin.KeyOf(cfg.App);
  if (priv.empty())
    throw ENavo(admin.Path + " has no signing key for " + cfg.App + " (navo admin app-add " + cfg.App + ")");
  if (EcPublicOf(priv) != cfg.PubKey)
    throw ENavo("navo.toml pubkey is not the public half of the " + cfg.App + " key in " + admin.Path);
  if (!channel.empty()) cfg.Channel = channel;
  if (!IsName(cfg.Channel)) throw ENavo("channel is not a name");
  const THub hub = AdminHub(admin);

  TStringArray list;
  ScanFiles(dir, "", list);
  // Case-insensitive order; names equal but for case keep a fixed order among themselves.
  std::sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
    int c = compare_bytes(LowerKey(a), LowerKey(b));
    return c != 0 ? c < 0 : compare_bytes(a, b) < 0;
  });
  THashCache cache = LoadHashCache(dir);
  TManifest m;
  m.App = cfg.App;
  m.Channel = cfg.Channel;
  std::unordered_set<std::string> seen;
  TStringArray paths;
  for (const std::string& path : list) {
    if (!Selected(cfg, path)) continue;
    // A copy on Windows could not hold these names: leave them out rather than fail.
    std::string why = Unportable(path);
    if (why.empty() && !seen.insert(LowerKey(path)).second) why = "two names differ only in case";
    if (!why.empty()) {
      LogLine("skipped " + utf8_valid(path) + ": " + why);
      continue;
    }
    paths.push_back(path);
  }
  const TStringArray shas = LocalShas(dir, paths, cache);
  for (size_t k = 0; k < paths.size(); ++k) {
    if (shas[k].empty()) continue;  // gone since the listing
    m.Files.push_back(TManFile{paths[k], cache.at(LowerKey(paths[k])).Size, shas[k]});
  }
  SaveHashCache(dir, cache);
  if (m.Files.empty()) throw ENavo("nothing to publish in " + dir);
  std::unordered_map<std::string, const TManFile*> fileOf;
  for (const TManFile& f : m.Files) fileOf[f.Sha] = &f;

  std::string headVersion;
  m.Seq = ChannelHead(cfg, hub, headVersion) + 1;
  m.Version = version.empty() ? LocalVersion() : version;
  m.Time = IsoNow();
  m.Text = ManifestText(m);
  const std::string sig = EcSign(priv, m.Text);

  TJson ask = TJson::object();
  ask.set_item("ids", IdArray(UploadIds(m.Files)));
  TJson answer = hub.Post("/blobs/missing", ask).at("missing");
  TStringArray missing;
  for (int64_t k = 0; k < static_cast<int64_t>(answer.size()); ++k) missing.push_back(answer.at(k).get_string());
  const TUploadStats up = Upload(dir, hub, missing, fileOf);

  TJson release = TJson::ordered_object();
  release.set_item("manifest", m.Text);
  release.set_item("sig", sig);
  hub.Post("/apps/" + cfg.App + "/releases", release);

  WriteInstalled(dir, m.Text, sig);
  TState st = LoadState(dir);
  st.InstalledSeq = m.Seq;
  st.InstalledVersion = m.Version;
  SaveState(dir, st);
  RemoveStaging(dir);

  const int64_t files = static_cast<int64_t>(m.Files.size());
  LogLine("published " + cfg.App + "/" + cfg.Channel + " #" + std::to_string(m.Seq) + " " + m.Version + ": " +
          std::to_string(files) + " files, " + std::to_string(missing.size()) + " uploaded (" +
          std::to_string(up.Bytes) + " bytes in " + std::to_string(up.Packs) + " packs)");
  TJson j = TJson::ordered_object();
  j.set_item("app", cfg.App);
  j.set_item("channel", cfg.Channel);
  j.set_item("seq", m.Seq);
  j.set_item("version", utf8_valid(m.Version));
  j.set_item("files", files);
  j.set_item("uploaded", static_cast<int64_t>(missing.size()));
  j.set_item("uploadedBytes", up.Bytes);
  j.set_item("packs", static_cast<int64_t>(up.Packs));
  return j;
}
