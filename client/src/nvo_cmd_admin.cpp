#include "nvo_cmd_admin.h"

#include <algorithm>

#include "nvo_base.h"
#include "nvo_cmd.h"
#include "nvo_crypto.h"
#include "nvo_publish.h"

namespace {

const char* const CHANNEL_USAGE = "admin channel-public APP CHANNEL on|off";

// The operand after the sub-command, or "".
std::string Operand(size_t i) { return i < Positional.size() ? Positional[i] : ""; }

// Whether an https:// address names a host: something before its port, path, query or
// fragment, after any "user@".
bool HasHost(std::string_view hub) {
  std::string_view rest = hub.substr(std::min<size_t>(8, hub.size()));
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) return rest.find(']') > 1 && rest.find(']') != std::string_view::npos;
  return !rest.substr(0, rest.find(':')).empty();
}

void AdminInit() {
  std::string hub = Opt("hub");
  if (!IsHttps(hub) || !HasHost(hub)) Die("admin init needs --hub https://...", 2);
  TAdminConfig a;
  a.Path = AdminConfigPath();
  if (FileExistsU(a.Path)) {
    if (!Flag("force")) Die(a.Path + " exists (its token would be lost; --force replaces the token, keeps the keys)", 1);
    a = LoadAdmin();
  }
  a.Hub = hub;
  a.Token = std::string(ADMIN_TOKEN_PREFIX) + ToHex(RandomBytes(32));
  SaveAdmin(a);
  // Only the hash leaves this PC: the hub never needs the token itself.
  const std::string hash = ToHex(Sha256(a.Token));
  TJson j = TJson::ordered_object();
  j.set_item("path", utf8_valid(a.Path));
  j.set_item("hub", utf8_valid(a.Hub));
  j.set_item("adminHash", hash);
  j.set_item("next", "on the hub: node navo-server.mjs --home <home> --set-admin-hash " + hash + ", then restart it");
  Emit(j);
}

void AppAdd(TAdminConfig& a, const std::string& name) {
  if (!IsName(name)) Die("admin app-add NAME (a name like jov)", 2);
  std::string priv = a.KeyOf(name);
  if (priv.empty()) {
    // Saved before the hub call, so a refused call keeps the key for the next attempt.
    std::string pub;
    EcGenerate(priv, pub);
    a.SetKey(name, priv);
    SaveAdmin(a);
  }
  const std::string pub = EcPublicOf(priv);
  TJson body = TJson::ordered_object();
  body.set_item("app", name);
  body.set_item("pubkey", pub);
  if (Flag("replace")) body.set_item("replace", true);
  TJson r = AdminHub(a).Post("/admin/apps", body);
  TJson existed = r.is_object() && r.contains("existed") ? r.at("existed") : TJson();
  TJson j = TJson::ordered_object();
  j.set_item("app", name);
  j.set_item("pubkey", pub);
  j.set_item("existed", existed.is_boolean() && existed.get_bool());
  j.set_item("navo.toml", "pubkey = \"" + pub + "\"");
  Emit(j);
}

void ChannelPublic(const TAdminConfig& a) {
  const std::string app = Operand(2), channel = Operand(3), onoff = Operand(4);
  if (Positional.size() != 5 || !IsName(app) || !IsName(channel) || (onoff != "on" && onoff != "off"))
    Die(CHANNEL_USAGE, 2);
  TJson body = TJson::ordered_object();
  body.set_item("channel", channel);
  body.set_item("public", onoff == "on");
  Emit(AdminHub(a).Post("/admin/apps/" + app + "/public", body));
}

void VaultAdd(const TAdminConfig& a, const std::string& name) {
  std::string out = Opt("out");
  if (name.empty() || out.empty()) Die("admin vault-add NAME --out FILE", 2);
  out = FullPath(out);
  if (FileExistsU(out) && !Flag("force")) Die(out + " exists (--force overwrites it)", 1);
  // The vault's secret lives only in this file: it must be writable before the hub makes the vault.
  CheckWritable(out);
  TKeyFile k = KeyFromSecret(a.Hub, "", RandomBytes(32));
  TJson body = TJson::ordered_object();
  body.set_item("name", utf8_valid(name));
  body.set_item("authHash", ToHex(Sha256(k.AuthHex)));
  TJson r = AdminHub(a).Post("/admin/vaults", body);
  k.Vault = JStr(r, "vault");
  // A key file with a bad id could never be loaded again: refuse before writing it.
  if (!IsVaultId(k.Vault)) throw ENavo("hub: POST /admin/vaults: the answer holds no vault id");
  try {
    WriteKeyFile(out, k);
  } catch (const ENavo& e) {
    throw ENavo(std::string(e.what()) + " (the hub made vault " + k.Vault +
                ", whose key is lost now: remove it with navo admin vault-delete " + k.Vault + ")");
  }
  TJson j = TJson::ordered_object();
  j.set_item("vault", k.Vault);
  j.set_item("name", utf8_valid(name));
  j.set_item("file", utf8_valid(out));
  Emit(j);
}

void VaultDelete(const TAdminConfig& a, const std::string& id) {
  // The id becomes part of the URL: only a vault id may, never a path or a query.
  if (!IsVaultId(id)) Die("admin vault-delete ID (a vault id like v0123456789abcdef)", 2);
  Emit(AdminHub(a).Call("DELETE", "/admin/vaults/" + id, TJson(), HUB_JSON_TIMEOUT));
}

}  // namespace

bool IsVaultId(std::string_view s) { return s.size() == 17 && s[0] == 'v' && IsHex(s.substr(1), 16); }

void CmdAdmin() {
  if (Positional.size() < 2) Die(USAGE, 2);
  const std::string sub = Positional[1];
  const std::string name = Operand(2);
  if (sub == "init") return AdminInit();
  TAdminConfig a = LoadAdmin();
  if (sub == "app-add") return AppAdd(a, name);
  if (sub == "channel-public") return ChannelPublic(a);
  if (sub == "vault-add") return VaultAdd(a, name);
  if (sub == "vault-delete") return VaultDelete(a, name);
  if (sub == "overview") return Emit(AdminHub(a).Get("/admin/overview", HUB_JSON_TIMEOUT));
  if (sub == "gc") return Emit(AdminHub(a).Post("/admin/gc", TJson::object()));
  Die(USAGE, 2);
}

void CmdPublish() { Emit(Publish(AppDir, Opt("channel"), Opt("version"))); }
