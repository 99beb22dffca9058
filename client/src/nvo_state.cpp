#include "nvo_state.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "nvo_base.h"
#include "nvo_crypto.h"

int64_t TState::RevOf(std::string_view space) const {
  for (size_t i = 0; i < SpaceNames.size(); ++i)
    if (SpaceNames[i] == space) return SpaceRevs[i];
  return 0;
}

void TState::SetRev(const std::string& space, int64_t rev) {
  for (size_t i = 0; i < SpaceNames.size(); ++i)
    if (SpaceNames[i] == space) {
      SpaceRevs[i] = rev;
      return;
    }
  SpaceNames.push_back(space);
  SpaceRevs.push_back(rev);
}

std::string NavoDir(const std::string& appdir) {
  std::string dir = JoinPath(appdir, ".navo");
  // On this platform a leading dot is what hides a folder; nothing more to set.
  ForceDirs(dir);
  return dir;
}

std::optional<toml::table> ReadToml(const std::string& path) {
  std::string text;
  if (!TryReadBytes(path, text)) return std::nullopt;
  return ParseText(text, path);
}

std::string TomlString(const std::optional<toml::table>& t, std::string_view key) {
  if (!t) return "";
  const toml::node* v = t->get(key);
  return v && v->is_string() ? v->as_string()->get() : "";
}

namespace {

bool SameFolderName(const std::string& a, const std::string& b) { return LowerKey(a) == LowerKey(b); }

bool IsClientId(const std::string& id) {
  return id.size() == 17 && id[0] == 'c' && IsHex(std::string_view(id).substr(1), 16);
}

// Two threads making the first id of one folder at once must not make two ids.
std::mutex clientIdGuard;

}  // namespace

TClientId LoadClientId(const std::string& appdir) {
  std::lock_guard<std::mutex> guard(clientIdGuard);
  const std::string path = JoinPath(NavoDir(appdir), "client.toml");
  TClientId c;
  c.Machine = MachineGuid();
  c.Path = appdir;
  const auto t = ReadToml(path);
  c.Id = TomlString(t, "id");
  if (IsClientId(c.Id) && TomlString(t, "machine") == c.Machine && SameFolderName(TomlString(t, "path"), appdir))
    return c;
  c.Id = "c" + ToHex(RandomBytes(8));
  c.Fresh = true;
  std::string text;
  text += "# 이 복사본의 고유 클라이언트 id. 다른 PC·다른 폴더로 복사되면 navo 가 새로 만든다.\n";
  text += "id = " + TomlStr(c.Id) + "\n";
  text += "machine = " + TomlStr(c.Machine) + "\n";
  text += "path = " + TomlStr(c.Path) + "\n";
  text += "created = " + TomlStr(IsoNow()) + "\n";
  WriteAtomic(path, text);
  return c;
}

TState LoadState(const std::string& appdir) {
  TState s;
  const auto t = ReadToml(JoinPath(NavoDir(appdir), "state.toml"));
  if (!t) return s;
  if (const toml::node* v = t->get("installed_seq"); v && v->is_integer()) s.InstalledSeq = v->as_integer()->get();
  s.InstalledVersion = TomlString(t, "installed_version");
  if (const toml::node* v = t->get("space"); v && v->is_table() && !v->as_table()->is_inline()) {
    for (const auto& [name, value] : *v->as_table())
      if (value.is_integer()) s.SetRev(std::string(name.str()), value.as_integer()->get());
  }
  return s;
}

void SaveState(const std::string& appdir, const TState& s) {
  std::string text;
  text += "# navo 가 관리한다: 설치된 릴리스와 동기화 공간의 기준 판.\n";
  text += "installed_seq = " + std::to_string(s.InstalledSeq) + "\n";
  text += "installed_version = " + TomlStr(s.InstalledVersion) + "\n";
  if (!s.SpaceNames.empty()) {
    text += "\n[space]\n";
    for (size_t i = 0; i < s.SpaceNames.size(); ++i)
      text += TomlKey(s.SpaceNames[i]) + " = " + std::to_string(s.SpaceRevs[i]) + "\n";
  }
  WriteAtomic(JoinPath(NavoDir(appdir), "state.toml"), text);
}

bool TryLock(const std::string& appdir, uint32_t timeoutms, TLockHandle& h) {
  const std::string path = JoinPath(NavoDir(appdir), "lock");
  const auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    switch (os::TryLockFile(path, h)) {
      case os::LockResult::Held: return true;
      case os::LockResult::Failed: throw ENavo(LastError("lock " + path));
      case os::LockResult::Busy: break;
    }
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    if (waited.count() >= static_cast<int64_t>(timeoutms)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TLockHandle AcquireLock(const std::string& appdir, uint32_t timeoutms) {
  TLockHandle h = INVALID_LOCK;
  if (!TryLock(appdir, timeoutms, h))
    throw ENavo("another navo is working in this folder (lock busy for " + std::to_string(timeoutms / 1000) + " s)");
  return h;
}

void ReleaseLock(TLockHandle& h) {
  os::UnlockFile(h);
  h = INVALID_LOCK;
}
