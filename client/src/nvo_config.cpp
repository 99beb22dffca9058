#include "nvo_config.h"

#include <algorithm>
#include <sstream>

#include "nvo_base.h"
#include "nvo_crypto.h"
#include "os/os_appdata.h"

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

// Labels of the three values derived from a vault secret; every copy of the agent uses these.
constexpr std::string_view AUTH_LABEL = "navo-auth";
constexpr std::string_view ENC_LABEL = "navo-enc";
constexpr std::string_view ID_LABEL = "navo-id";

std::string Fmt(const std::string& where, const std::string& rest) { return where + ": " + rest; }

}  // namespace

bool IsHttps(std::string_view hub) { return LowerKey(hub.substr(0, 8)) == "https://"; }

std::string TAppConfig::SpaceFullName(int32_t i) const { return App + "." + Spaces.at(static_cast<size_t>(i)).Name; }

bool IsName(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  if (s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s.substr(1))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

namespace {

// How deep tables and arrays may nest in a TOML file the agent reads, every part of a
// dotted key or table header counted as one level. The reader limits only the nesting of
// inline tables and arrays, and walks a table made of thousands of key parts recursively.
constexpr size_t TOML_MAX_DEPTH = 256;

// Scans TEXT as the TOML reader will and raises ENavo for what the reader cannot be trusted
// with: a key, a table header or a nested value that reaches deeper than TOML_MAX_DEPTH,
// and a byte above 0x7F where the reader tests a character for non-ASCII white space (that
// test reaches undefined behaviour for many characters, U+00A1 among them): anywhere
// outside strings and comments, and after a backslash in a multi-line basic string. A
// string starts where the reader starts one: where a key, a key part or a value begins.
// A bare value (a number, a date, a boolean) runs on to white space, "]", "}", "," or "#",
// over quotes, brackets, dots and "=" alike ("1[\"" opens no string and no array). Text
// that is not TOML is otherwise left to the reader.
void CheckTomlText(std::string_view text, const std::string& where) {
  struct TOpen {
    size_t depth, parts;
    bool table;  // "{" (else "[")
  };
  std::vector<TOpen> open;
  size_t depth = 0;    // of the table whose keys are being read (top level: its header)
  size_t parts = 1;    // of the key being read; its value sits at depth + parts
  bool in_key = true;  // reading a key (else a value)
  bool line_start = true;
  size_t line = 1, line_begin = 0;
  const size_t n = text.size();
  // Raises WHAT at byte AT, its column counted in characters as the reader counts them.
  auto fail = [&](size_t at, const std::string& what) {
    size_t column = 1;
    for (size_t k = line_begin; k < at; ++k) column += (static_cast<unsigned char>(text[k]) & 0xC0) != 0x80;
    throw ENavo(where + ": " + what + " (line " + std::to_string(line) + ", column " + std::to_string(column) + ")");
  };
  auto refuse = [&](size_t at) {
    fail(at, "a key or table nests deeper than " + std::to_string(TOML_MAX_DEPTH) + " levels");
  };
  auto ascii_only = [&](size_t at) {
    if (at < n && static_cast<unsigned char>(text[at]) > 0x7F)
      fail(at, "a character beyond ASCII stands outside a string or comment");
  };
  // Whether a quote at AT opens a string for the reader, AT being outside a bare value:
  // only where a key, a key part or a value begins.
  auto opens_string = [&](size_t at) {
    return (text[at] == '"' || text[at] == '\'') &&
           (at == 0 || std::string_view(" \t\r\n=[{,.").find(text[at - 1]) != std::string_view::npos);
  };
  // What ends a bare value for the reader: white space (of which a line break, vertical
  // tab or form feed), or "]", "}", "," or "#".
  auto ends_bare_value = [](char c) {
    return std::string_view(" \t\n\v\f\r]},#").find(c) != std::string_view::npos;
  };
  auto newline = [&](size_t at) {
    ++line;
    line_begin = at + 1;
  };
  // Steps over the string that starts at I; gives the index after it (or N when unclosed).
  auto skip_string = [&](size_t i) {
    const char q = text[i];
    const bool multi = text.substr(i, 3) == std::string(3, q);
    i += multi ? 3 : 1;
    while (i < n) {
      char c = text[i];
      if (c == '\\' && q == '"') {
        // In a multi-line string, the reader tests what follows a backslash, and the first
        // character after the spaces and line breaks that follow it, for white space.
        size_t next = i + 1;
        auto blank = [&text](size_t k) { return std::string_view(" \t\r\n").find(text[k]) != std::string_view::npos; };
        for (; multi && next < n && blank(next); ++next)
          if (text[next] == '\n') newline(next);
        if (multi && next < n && static_cast<unsigned char>(text[next]) > 0x7F)
          fail(next, "a character beyond ASCII follows a backslash in a multi-line string");
        if (next > i + 1) {
          i = next;
          continue;
        }
        if (next < n && text[next] == '\n') newline(next);  // an escape the reader refuses
        i += 2;
        continue;
      }
      if (c == '\n') {
        if (!multi) return i;
        newline(i);
      }
      if (c == q && (!multi || text.substr(i, 3) == std::string(3, q))) {
        // A closing run of quotes may be up to five long; the last three close it.
        size_t end = i + (multi ? 3 : 1);
        while (multi && end < n && text[end] == q && end - i < 5) ++end;
        return end;
      }
      ++i;
    }
    return n;
  };
  for (size_t i = 0; i < n;) {
    const char c = text[i];
    if (c == '\n') {
      newline(i);
      if (open.empty()) {
        in_key = true;
        parts = 1;
        line_start = true;
      }
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#') {
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    if (opens_string(i)) {
      i = skip_string(i);
      line_start = false;
      continue;
    }
    ascii_only(i);
    if (line_start && c == '[') {
      // A table header: its parts are the depth of the keys below it.
      line_start = false;
      depth = 1;
      for (++i; i < n && text[i] != ']' && text[i] != '\n';) {
        if (opens_string(i)) {
          i = skip_string(i);
          continue;
        }
        ascii_only(i);
        if (text[i] == '.' && ++depth > TOML_MAX_DEPTH) refuse(i);
        ++i;
      }
      while (i < n && text[i] == ']') ++i;
      continue;
    }
    line_start = false;
    if (in_key) {
      if (c == '.' && depth + ++parts > TOML_MAX_DEPTH) refuse(i);
      if (c == '=') in_key = false;
      if (c == '}' && !open.empty()) {  // an empty inline table
        depth = open.back().depth;
        parts = open.back().parts;
        open.pop_back();
        in_key = false;
      }
      ++i;
      continue;
    }
    if (c == '[' || c == '{') {
      open.push_back({depth, parts, c == '{'});
      depth += parts;
      parts = 1;
      in_key = c == '{';
      if (depth + parts > TOML_MAX_DEPTH) refuse(i);
    } else if ((c == ']' || c == '}') && !open.empty()) {
      depth = open.back().depth;
      parts = open.back().parts;
      open.pop_back();
    } else if (c == ',' && !open.empty() && open.back().table) {
      in_key = true;
      parts = 1;
    } else if (c != ']' && c != '}' && c != ',') {
      // A bare value: the reader reads it to its end before it looks at what it holds,
      // testing each character for white space on the way.
      for (++i; i < n && !ends_bare_value(text[i]); ++i) ascii_only(i);
      continue;
    }
    ++i;
  }
}

}  // namespace

toml::table ParseText(std::string_view text, const std::string& where, bool quote) {
  if (text.substr(0, BOM.size()) == BOM) text.remove_prefix(BOM.size());
  CheckTomlText(text, where);
  try {
    return toml::parse(text, where);
  } catch (const toml::parse_error& e) {
    std::ostringstream msg;
    msg << where << ": " << (quote ? e.description() : "not valid TOML") << " (line " << e.source().begin.line
        << ", column " << e.source().begin.column << ")";
    throw ENavo(msg.str());
  }
}

toml::table ParseFile(const std::string& path) { return ParseText(ReadBytes(path), path); }

toml::table ParseSecretFile(const std::string& path) { return ParseText(ReadBytes(path), path, false); }

bool Find(const toml::table& t, std::string_view key, const toml::node*& v) {
  v = t.get(key);
  return v != nullptr;
}

std::string Str(const toml::table& t, std::string_view key, const std::string& where, bool required) {
  const toml::node* v;
  if (!Find(t, key, v)) {
    if (required) throw ENavo(Fmt(where, "\"" + std::string(key) + "\" is missing"));
    return "";
  }
  if (!v->is_string()) throw ENavo(Fmt(where, "\"" + std::string(key) + "\" must be a string"));
  return v->as_string()->get();
}

TStringArray StrList(const toml::table& t, std::string_view key, const std::string& where) {
  TStringArray out;
  const toml::node* v;
  if (!Find(t, key, v)) return out;
  const std::string msg = Fmt(where, "\"" + std::string(key) + "\" must be a list of strings");
  if (!v->is_array()) throw ENavo(msg);
  for (const toml::node& item : *v->as_array()) {
    if (!item.is_string()) throw ENavo(msg);
    out.push_back(item.as_string()->get());
  }
  return out;
}

bool Bool(const toml::table& t, std::string_view key, const std::string& where) {
  const toml::node* v;
  if (!Find(t, key, v)) return false;
  if (!v->is_boolean()) throw ENavo(Fmt(where, "\"" + std::string(key) + "\" must be true or false"));
  return v->as_boolean()->get();
}

void CheckPatterns(const TStringArray& list, const std::string& where) {
  for (const std::string& p : list)
    if (p.empty() || p.find('\\') != std::string::npos || p[0] == '/')
      throw ENavo(Fmt(where, "pattern \"" + p + "\" must be a relative path with /"));
}

std::string TomlStr(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char* HEX = "0123456789ABCDEF";
          out += "\\u00";
          out += HEX[c >> 4];
          out += HEX[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string TomlKey(std::string_view name) {
  bool bare = !name.empty();
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      bare = false;
  return bare ? std::string(name) : TomlStr(name);
}

TAppConfig LoadAppConfig(const std::string& dir) {
  TAppConfig c;
  c.Dir = dir;
  const std::string path = JoinPath(dir, "navo.toml");
  if (!FileExistsU(path)) throw ENavo(path + " is missing: this folder is not registered with navo");
  const toml::table t = ParseFile(path);

  c.App = Str(t, "app", path, true);
  c.Channel = Str(t, "channel", path, true);
  c.PubKey = Str(t, "pubkey", path, true);
  c.Exe = Str(t, "exe", path, false);
  if (!IsName(c.App)) throw ENavo(Fmt(path, "app \"" + c.App + "\" is not a name like jov"));
  if (!IsName(c.Channel)) throw ENavo(Fmt(path, "channel \"" + c.Channel + "\" is not a name"));
  if (!IsHex(c.PubKey, 128)) throw ENavo(Fmt(path, "pubkey must be 128 hex digits"));
  std::string why;
  if (!c.Exe.empty() && !SafeRelPath(c.Exe, why)) throw ENavo(Fmt(path, "exe: " + why));

  c.Hub = Str(t, "hub", path, false);
  if (!c.Hub.empty() && !IsHttps(c.Hub)) throw ENavo(Fmt(path, "hub must be an https:// address"));

  c.WaitImages = StrList(t, "wait_images", path);
  for (const std::string& w : c.WaitImages)
    if (w.empty() || w.find_first_of("\\/:") != std::string::npos)
      throw ENavo(Fmt(path, "wait_images are program file names like msedgewebview2.exe"));

  const toml::node* v;
  if (Find(t, "publish", v)) {
    if (!v->is_table() || v->as_table()->is_inline()) throw ENavo(Fmt(path, "[publish] must be a table"));
    c.PublishExclude = StrList(*v->as_table(), "exclude", path + " [publish]");
    CheckPatterns(c.PublishExclude, path + " [publish]");
  }

  if (Find(t, "sync", v)) {
    const std::string notTables = Fmt(path, "sync must be [[sync]] tables");
    if (!v->is_array()) throw ENavo(notTables);
    for (const toml::node& item : *v->as_array()) {
      if (!item.is_table()) throw ENavo(notTables);
      const toml::table& e = *item.as_table();
      TSpaceConfig s;
      s.Name = Str(e, "space", path + " [[sync]]", true);
      if (!IsName(s.Name)) throw ENavo(Fmt(path, "space \"" + s.Name + "\" is not a name"));
      const std::string where = path + " [[sync]] " + s.Name;
      s.Root = Str(e, "root", where, true);
      if (!SafeRelPath(s.Root, why)) throw ENavo(Fmt(path, "[[sync]] " + s.Name + " root: " + why));
      s.Include = StrList(e, "include", where);
      if (s.Include.empty()) throw ENavo(Fmt(path, "[[sync]] " + s.Name + " needs include"));
      s.Exclude = StrList(e, "exclude", where);
      s.JsonFiles = StrList(e, "json", where);
      s.LineFiles = StrList(e, "lines", where);
      s.LinesSort = Str(e, "lines_sort", where, false);
      s.Atomic = Bool(e, "atomic", where);
      s.Live = Bool(e, "live", where);
      s.LiveQuiet = StrList(e, "live_quiet", where);
      if (!s.LiveQuiet.empty() && !s.Live)
        throw ENavo(Fmt(path, "[[sync]] " + s.Name + ": live_quiet is for a live space"));
      CheckPatterns(s.LiveQuiet, where);
      if (s.Atomic && s.Live)
        throw ENavo(Fmt(path, "[[sync]] " + s.Name +
                                  ": an atomic space cannot be live (it is taken whole, while the app is closed)"));
      CheckPatterns(s.Include, where);
      CheckPatterns(s.Exclude, where);
      CheckPatterns(s.JsonFiles, where);
      CheckPatterns(s.LineFiles, where);
      for (const TSpaceConfig& earlier : c.Spaces)
        if (earlier.Name == s.Name) throw ENavo(Fmt(path, "space " + s.Name + " twice"));
      c.Spaces.push_back(std::move(s));
    }
  }
  return c;
}

// ---- Vault key file ----

std::string TKeyFile::Token() const { return std::string(VAULT_TOKEN_PREFIX) + Vault + "_" + AuthHex; }

bool HasKeyFile(const std::string& dir) { return FileExistsU(JoinPath(dir, "navo.key")); }

TKeyFile KeyFromSecret(const std::string& hub, const std::string& vault, const std::string& secret) {
  TKeyFile k;
  k.Hub = hub;
  k.Vault = vault;
  k.Secret = secret;
  k.AuthHex = ToHex(HmacSha256(secret, AUTH_LABEL));
  k.EncKey = HmacSha256(secret, ENC_LABEL);
  k.IdKey = HmacSha256(secret, ID_LABEL);
  return k;
}

TKeyFile LoadKeyFile(const std::string& dir) {
  const std::string path = JoinPath(dir, "navo.key");
  if (!FileExistsU(path)) throw ENavo(path + " is missing: no vault key in this folder");
  std::string hub, vault, secret;
  {
    const toml::table t = ParseSecretFile(path);
    hub = Str(t, "hub", path, true);
    vault = Str(t, "vault", path, true);
    secret = Str(t, "secret", path, true);
  }
  if (!IsHttps(hub)) throw ENavo(Fmt(path, "hub must be an https:// address"));
  if (vault.size() != 17 || vault[0] != 'v' || !IsHex(std::string_view(vault).substr(1), 16))
    throw ENavo(Fmt(path, "vault is not a vault id"));
  if (!IsHex(secret, 64)) throw ENavo(Fmt(path, "secret must be 64 hex digits"));
  return KeyFromSecret(hub, vault, FromHex(secret));
}

void WriteKeyFile(const std::string& path, const TKeyFile& k) {
  std::string text;
  text += "# navo 금고 키 — 이 파일을 가진 사람은 이 금고의 동기화 데이터를 읽고 바꿀 수 있다.\n";
  text += "# 앱 폴더에 두고 같이 복사한다. git·두벨·메일에 넣지 마라.\n";
  text += "hub = " + TomlStr(k.Hub) + "\n";
  text += "vault = " + TomlStr(k.Vault) + "\n";
  text += "secret = " + TomlStr(ToHex(k.Secret)) + "\n";
  WriteAtomic(path, text);
}

// ---- Publisher settings ----

std::string TAdminConfig::KeyOf(std::string_view app) const {
  for (size_t i = 0; i < KeyNames.size(); ++i)
    if (KeyNames[i] == app) return KeyValues[i];
  return "";
}

void TAdminConfig::SetKey(const std::string& app, const std::string& privhex) {
  for (size_t i = 0; i < KeyNames.size(); ++i)
    if (KeyNames[i] == app) {
      KeyValues[i] = privhex;
      return;
    }
  KeyNames.push_back(app);
  KeyValues.push_back(privhex);
}

std::string AdminConfigPath() {
  std::string appdata = os::AppDataDir();
  // Same bounds as the Windows variable: unset, empty or 1024 characters and more.
  if (appdata.empty() || appdata.size() >= 1024) throw ENavo("APPDATA is not set");
  return JoinPath(JoinPath(appdata, "navo"), "admin.toml");
}

TAdminConfig LoadAdmin() {
  TAdminConfig a;
  a.Path = AdminConfigPath();
  const std::string& path = a.Path;
  if (!FileExistsU(path)) throw ENavo(path + " is missing: run navo admin init on the publishing PC");
  const toml::table t = ParseSecretFile(path);
  a.Hub = Str(t, "hub", path, true);
  a.Token = Str(t, "token", path, true);
  const toml::node* v;
  if (Find(t, "keys", v)) {
    if (!v->is_table() || v->as_table()->is_inline()) throw ENavo(Fmt(path, "[keys] must be a table"));
    for (const auto& [name, value] : *v->as_table()) {
      std::string key(name.str());
      if (!value.is_string()) throw ENavo(Fmt(path, "key " + key + " must be a string"));
      a.SetKey(key, value.as_string()->get());
    }
  }
  if (a.Token.substr(0, 4) != ADMIN_TOKEN_PREFIX || a.Token.size() < 68 ||
      !IsHex(std::string_view(a.Token).substr(4, 64), 64))
    throw ENavo(Fmt(path, "token is not an admin token"));
  // The admin token travels to the hub: refuse to send it anywhere but https.
  if (!IsHttps(a.Hub)) throw ENavo(Fmt(path, "hub must be an https:// address"));
  return a;
}


void SaveAdmin(const TAdminConfig& a) {
  std::string text;
  text += "# navo 배포자 설정 — 관리자 토큰과 앱 서명 개인키. 이 PC 밖으로 내보내지 마라 (git·두벨 금지).\n";
  text += "hub = " + TomlStr(a.Hub) + "\n";
  text += "token = " + TomlStr(a.Token) + "\n";
  if (!a.KeyNames.empty()) {
    std::vector<size_t> order(a.KeyNames.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Bytewise order: std::string compares chars as unsigned via char_traits.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t x, size_t y) { return a.KeyNames[x] < a.KeyNames[y]; });
    text += "\n[keys]\n";
    for (size_t i : order) text += TomlKey(a.KeyNames[i]) + " = " + TomlStr(a.KeyValues[i]) + "\n";
  }
  ForceDirs(ParentDir(a.Path));
  WriteAtomic(a.Path, text);
}
