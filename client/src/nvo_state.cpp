#include "nvo_state.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <thread>

#include "nvo_base.h"
#include "nvo_crypto.h"
#include "std_utf8.h"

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

// Text of a comment (STRING false) or of a basic string without escapes (STRING true):
// printable ASCII and well-formed UTF-8 beyond it; a comment may also hold tabs.
bool PlainText(std::string_view t, bool string) {
  for (size_t i = 0; i < t.size();) {
    const auto c = static_cast<unsigned char>(t[i]);
    uint32_t cp;
    if (c >= 0x80) {
      if (!utf8_next(t, i, cp)) return false;
      continue;
    }
    if ((c < 0x20 && (string || c != '\t')) || c == 0x7f || (string && (c == '"' || c == '\\'))) return false;
    ++i;
  }
  return true;
}

// A decimal integer as SaveState writes it: "0", or digits without a leading zero after an
// optional "-", within 64 bits.
bool PlainInt(std::string_view t, int64_t& v) {
  const std::string_view digits = t.starts_with('-') ? t.substr(1) : t;
  if (digits.empty() || (digits[0] == '0' && t.size() > 1)) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && end == t.data() + t.size();
}

bool BareKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// LINE as KEY " = " VALUE, the key bare or quoted without escapes.
bool PlainPair(std::string_view line, std::string_view& key, std::string_view& value) {
  size_t end = 0;
  if (line.starts_with('"')) {
    end = line.find('"', 1);
    if (end == std::string_view::npos || end == 1) return false;
    key = line.substr(1, end - 1);
    if (!PlainText(key, true)) return false;
    ++end;
  } else {
    while (end < line.size() && BareKeyChar(line[end])) ++end;
    if (end == 0) return false;
    key = line.substr(0, end);
  }
  if (line.substr(end, 3) != " = ") return false;
  value = line.substr(end + 3);
  return true;
}

// A space pair of the state file that stands out of name order, as read from the text.
struct TLatePair {
  uint64_t head;  // the name's first eight bytes as a number that orders as they do
  std::string_view name;
  int64_t rev;
};

TLatePair LatePair(std::string_view name, int64_t rev) {
  // Names hold no NUL, so a zero pads a shorter one.
  uint64_t head = 0;
  for (size_t k = 0; k < 8; ++k) head = head << 8 | (k < name.size() ? static_cast<unsigned char>(name[k]) : 0u);
  return {head, name, rev};
}

// Puts LATE among the space pairs of S, which are in order, so that all are by name,
// bytewise; false when two names are equal. The merge fills S from its end, so a large
// state that is in order but for a few pairs is not copied.
bool MergeLate(TState& s, std::vector<TLatePair>& late) {
  std::sort(late.begin(), late.end(), [](const TLatePair& a, const TLatePair& b) {
    return a.head != b.head ? a.head < b.head : a.name < b.name;
  });
  for (size_t k = 1; k < late.size(); ++k)
    if (late[k - 1].name == late[k].name) return false;
  TStringArray& names = s.SpaceNames;
  std::vector<int64_t>& revs = s.SpaceRevs;
  size_t i = names.size(), j = late.size();
  names.resize(i + j);
  revs.resize(i + j);
  // The next place to fill is always after the pairs still in front.
  for (size_t out = names.size(); j > 0;) {
    --out;
    if (i > 0 && late[j - 1].name < names[i - 1]) {
      --i;
      names[out] = std::move(names[i]);
      revs[out] = revs[i];
    } else {
      if (i > 0 && late[j - 1].name == names[i - 1]) return false;
      --j;
      names[out] = late[j].name;
      revs[out] = late[j].rev;
    }
  }
  return true;
}

// The state file in the form SaveState writes (LF lines: comments, the two release keys, a
// [space] table of integers), read without the general TOML reader, which takes over a
// second for the 700,000 pairs of a 10 MB file. Any other text, and any text the general
// reader would refuse, gives false and is left to that reader; what this accepts, it reads
// as that reader does, the pairs in its order (by name, bytewise).
bool ReadSavedForm(std::string_view text, TState& s) {
  const auto lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  s.SpaceNames.reserve(lines);
  s.SpaceRevs.reserve(lines);
  // SaveState writes the pairs by name but for the spaces added since the last load, at the
  // end: from the first pair out of order on, they are held apart and merged in at the end.
  std::vector<TLatePair> late;
  bool seq = false, version = false, space = false;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) continue;
    if (line[0] == '#') {
      if (!PlainText(line.substr(1), false)) return false;
      continue;
    }
    if (line == "[space]") {
      if (space) return false;
      space = true;
      continue;
    }
    std::string_view key, value;
    int64_t n = 0;
    if (!PlainPair(line, key, value)) return false;
    if (space) {
      if (!PlainInt(value, n)) return false;
      if (late.empty() && (s.SpaceNames.empty() || s.SpaceNames.back() < key)) {
        s.SpaceNames.emplace_back(key);
        s.SpaceRevs.push_back(n);
      } else {
        if (late.empty()) late.reserve(lines - s.SpaceNames.size());
        late.push_back(LatePair(key, n));
      }
    } else if (key == "installed_seq" && line[0] != '"' && !seq && PlainInt(value, n)) {
      seq = true;
      s.InstalledSeq = n;
    } else if (key == "installed_version" && line[0] != '"' && !version && value.size() >= 2 &&
               value.front() == '"' && value.back() == '"' && PlainText(value.substr(1, value.size() - 2), true)) {
      version = true;
      s.InstalledVersion = value.substr(1, value.size() - 2);
    } else {
      return false;
    }
  }
  return late.empty() || MergeLate(s, late);
}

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

TState ParseState(std::string_view text, const std::string& path) {
  TState s;
  if (ReadSavedForm(text, s)) return s;
  s = TState();
  const std::optional<toml::table> t = ParseText(text, path);
  if (const toml::node* v = t->get("installed_seq"); v && v->is_integer()) s.InstalledSeq = v->as_integer()->get();
  s.InstalledVersion = TomlString(t, "installed_version");
  if (const toml::node* v = t->get("space"); v && v->is_table() && !v->as_table()->is_inline()) {
    // The names of one table are distinct (the reader refuses a repeated key): each pair is
    // appended as read, without a search that would make a large file take quadratic time.
    for (const auto& [name, value] : *v->as_table())
      if (value.is_integer()) {
        s.SpaceNames.emplace_back(name.str());
        s.SpaceRevs.push_back(value.as_integer()->get());
      }
  }
  return s;
}

TState LoadState(const std::string& appdir) {
  const std::string path = JoinPath(NavoDir(appdir), "state.toml");
  std::string text;
  if (!TryReadBytes(path, text)) return TState();
  return ParseState(text, path);
}

std::string StateText(const TState& s) {
  std::string text;
  text += "# navo 가 관리한다: 설치된 릴리스와 동기화 공간의 기준 판.\n";
  text += "installed_seq = " + std::to_string(s.InstalledSeq) + "\n";
  text += "installed_version = " + TomlStr(s.InstalledVersion) + "\n";
  if (!s.SpaceNames.empty()) {
    text += "\n[space]\n";
    for (size_t i = 0; i < s.SpaceNames.size(); ++i)
      text += TomlKey(s.SpaceNames[i]) + " = " + std::to_string(s.SpaceRevs[i]) + "\n";
  }
  return text;
}

void SaveState(const std::string& appdir, const TState& s) {
  WriteAtomic(JoinPath(NavoDir(appdir), "state.toml"), StateText(s));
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
