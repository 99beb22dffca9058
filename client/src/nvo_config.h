// nvo_config: the files that configure the agent: the application's "navo.toml" (read only),
// the vault key file "navo.key" and the publisher's "admin.toml", with the TOML reading
// helpers the agent's other TOML files share and the writer of TOML string values.
//
// Everything returns values; nothing is shared between threads. Every failure is an ENavo
// whose message begins with the file's path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

using TStringArray = std::vector<std::string>;

struct TSpaceConfig {
  std::string Name;
  std::string Root;
  TStringArray Include, Exclude;
  TStringArray JsonFiles, LineFiles;
  std::string LinesSort;
  bool Atomic = false;
  bool Live = false;
  TStringArray LiveQuiet;
};
using TSpaceConfigs = std::vector<TSpaceConfig>;

struct TAppConfig {
  std::string Dir;
  std::string App;
  std::string Channel;
  std::string PubKey;
  std::string Exe;
  std::string Hub;
  TStringArray WaitImages;
  TStringArray PublishExclude;
  TSpaceConfigs Spaces;

  // App + "." + the space's name: its name at the hub and its relay topic.
  std::string SpaceFullName(int32_t i) const;
};

// Reads and checks DIR's "navo.toml"; the first problem raises ENavo.
TAppConfig LoadAppConfig(const std::string& dir);

// Whether a hub address begins with "https://" in any letter case.
bool IsHttps(std::string_view hub);

// 1 to 32 characters: a-z first, then a-z, 0-9 or "-".
bool IsName(std::string_view s);

// The TOML table of the file PATH (a leading byte order mark ignored). Raises ENavo
// "read PATH: ..." when it cannot be read and "PATH: <reader's message>" for bad TOML.
toml::table ParseFile(const std::string& path);
// ParseFile for a file that holds secrets ("navo.key", "admin.toml"): bad TOML raises
// "PATH: not valid TOML (line L, column C)", since the reader's message may quote the text.
toml::table ParseSecretFile(const std::string& path);
// Parses TEXT (a leading byte order mark ignored); WHERE starts the error message, which
// holds the reader's message only with QUOTE.
toml::table ParseText(std::string_view text, const std::string& where, bool quote = true);

// Looks KEY up in T; false when absent.
bool Find(const toml::table& t, std::string_view key, const toml::node*& v);
// A string value; absent gives "" or, when REQUIRED, '<where>: "<key>" is missing'.
std::string Str(const toml::table& t, std::string_view key, const std::string& where, bool required);
// A list of strings; absent gives an empty list.
TStringArray StrList(const toml::table& t, std::string_view key, const std::string& where);
// A boolean; absent gives false.
bool Bool(const toml::table& t, std::string_view key, const std::string& where);
// The first pattern that is empty, holds a backslash or begins with "/" raises ENavo.
void CheckPatterns(const TStringArray& list, const std::string& where);

// S as a TOML basic string, quotes included.
std::string TomlStr(std::string_view s);
// NAME as a TOML key: bare when TOML allows it, else quoted, so that whatever name a file
// held, writing it back gives a valid file.
std::string TomlKey(std::string_view name);

// ---- Vault key file and publisher settings ----

struct TKeyFile {
  std::string Hub;
  std::string Vault;   // "v" + 16 lower-case hex digits
  std::string Secret;  // 32 raw bytes
  std::string EncKey;  // 32 raw bytes: seals sync blobs and relay messages
  std::string IdKey;   // 32 raw bytes: keys content ids
  std::string AuthHex; // 64 hex digits: the hub authentication value

  // The vault bearer token: prefix, Vault, "_", AuthHex (86 characters).
  std::string Token() const;
};

// Prefixes of the two kinds of bearer token; the hub checks them alike.
inline constexpr std::string_view VAULT_TOKEN_PREFIX = "nvv_";
inline constexpr std::string_view ADMIN_TOKEN_PREFIX = "nva_";

bool HasKeyFile(const std::string& dir);
TKeyFile KeyFromSecret(const std::string& hub, const std::string& vault, const std::string& secret);
TKeyFile LoadKeyFile(const std::string& dir);
// Writes the key file PATH atomically, readable by its owner only.
void WriteKeyFile(const std::string& path, const TKeyFile& k);

struct TAdminConfig {
  std::string Path;
  std::string Hub;
  std::string Token;
  TStringArray KeyNames, KeyValues;

  // The key stored for exactly APP, or "".
  std::string KeyOf(std::string_view app) const;
  void SetKey(const std::string& app, const std::string& privhex);
};

// "APPDATA"/navo/admin.toml (see the platform layer for where APPDATA comes from).
std::string AdminConfigPath();
TAdminConfig LoadAdmin();
// Creates the folder and writes the file atomically, readable by its owner only.
void SaveAdmin(const TAdminConfig& a);
