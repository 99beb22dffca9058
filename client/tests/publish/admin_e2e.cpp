// "navo admin" and "navo version" end to end: the real program, the hub stand-in, and the
// files the commands leave on the publishing PC.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "nvo_cmd_admin.h"
#include "nvo_config.h"
#include "nvo_crypto.h"
#include "nvo_hub.h"
#include "publisher_fixture.h"

namespace {

// Every test in the suite shares one Publisher, made once in SetUpTestSuite, so what one test
// leaves behind (the jov key, admin.toml, vaults) is seen by later tests. gtest builds a new
// fixture for each test, so dir is a fresh folder every time.
class AdminE2E : public ::testing::Test {
protected:
  static void SetUpTestSuite() { p = new Publisher(); }
  // The static pointer outlives the suite, so it is reset to null after the Publisher is deleted;
  // a later use then fails at once instead of touching freed memory.
  static void TearDownTestSuite() {
    delete p;
    p = nullptr;
  }
  // The stand-in's root, where its test routes live.
  static THub TestRoutes() { return MakeHub(p->hub->Url(""), ""); }
  static TJson Requests() { return TestRoutes().Get("/test/log", 10000).at("requests"); }

  // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite.
  static Publisher* p;
  TestDir dir;
};

Publisher* AdminE2E::p = nullptr;

TEST_F(AdminE2E, InitWritesSettingsAndPrintsOnlyTheHash) {
  // p->init holds the result of the init run that the Publisher already made; its JSON names the
  // settings file and the hub.
  const TJson& j = p->init.json;
  EXPECT_EQ(j.at("path").get_string(), p->AdminToml());
  EXPECT_EQ(j.at("hub").get_string(), p->hub_url);
  const std::string text = FileText(p->AdminToml());
  const std::string token = TomlValue(text, "token");
  // rfind(prefix, 0) == 0 is a starts-with test. The token must be "nva_" followed by exactly 64
  // hex digits.
  EXPECT_TRUE(token.rfind("nva_", 0) == 0 && IsHex(token.substr(4), 64)) << token;
  EXPECT_EQ(TomlValue(text, "hub"), p->hub_url);
  // The hub is only ever given the SHA-256 of the token, in hex, so admin_hash must equal the hash
  // of the token stored in the file.
  EXPECT_EQ(p->admin_hash, ToHex(Sha256(token)));
  EXPECT_EQ(j.at("next").get_string(), "on the hub: node navo-server.mjs --home <home> --set-admin-hash " +
                                           p->admin_hash + ", then restart it");
  // The file holds the admin token, so only the owner may read or write it.
  EXPECT_EQ(ModeOf(p->AdminToml()), 0600u);

  // A second init without --force exits 1. Comparing against text proves admin.toml is left byte
  // for byte as it was.
  NavoRun again = p->Navo({"admin", "init", "--hub", "https://other.example"});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find(p->AdminToml() + " exists (its token would be lost"), std::string::npos) << again.err;
  EXPECT_EQ(FileText(p->AdminToml()), text);

  // Every hub here must be refused as a usage error (exit 2): plain http, empty, another scheme,
  // no host, an upper-case scheme, and an empty host hidden behind a path, port, user, brackets or
  // query. Each run gets its own APPDATA. That way no admin.toml already exists there, and the
  // "exists" refusal (exit 1) cannot be what rejects it.
  for (const char* hub : {"http://127.0.0.1", "", "ftp://x", "https://", "HTTPS://", "https:///path", "https://:443",
                          "https://user@/", "https://[]:443", "https://?q"}) {
    TestDir other;
    NavoRun r = p->Navo({"admin", "init", "--hub", hub}, {"APPDATA=" + other.path()});
    EXPECT_EQ(r.code, 2) << hub;
    EXPECT_NE(r.err.find("admin init needs --hub https://..."), std::string::npos) << r.err;
  }
}

// These steps run in order and build on one another: overview expects the jov app, its public
// channel and the first vault; vault-delete then removes that vault.
TEST_F(AdminE2E, AppsChannelsVaultsOverviewAndGc) {
  NavoRun add = p->Navo({"admin", "app-add", "jov"});
  ASSERT_EQ(add.code, 0) << add.err;
  const std::string pub = add.json.at("pubkey").get_string();
  EXPECT_TRUE(IsHex(pub, 128));
  EXPECT_FALSE(add.json.at("existed").get_bool());
  EXPECT_EQ(add.json.at("navo.toml").get_string(), "pubkey = \"" + pub + "\"");
  // The signing key stays on this PC; a second app-add reuses it.
  EXPECT_EQ(EcPublicOf(TomlValue(FileText(p->AdminToml()), "jov")), pub);
  // A second app-add of the same name returns the same public key with existed set to true, so the
  // signing key in admin.toml is not regenerated.
  NavoRun add2 = p->Navo({"admin", "app-add", "jov"});
  ASSERT_EQ(add2.code, 0) << add2.err;
  EXPECT_EQ(add2.json.at("pubkey").get_string(), pub);
  EXPECT_TRUE(add2.json.at("existed").get_bool());

  NavoRun pub_on = p->Navo({"admin", "channel-public", "jov", "stable", "on"});
  ASSERT_EQ(pub_on.code, 0) << pub_on.err;
  EXPECT_TRUE(pub_on.json.at("public").get_bool());
  // Each bad form exits 2 with the usage line: a word other than on/off, an extra argument, an
  // upper-case app name, and a missing on/off.
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {"jov", "stable", "maybe"}, {"jov", "stable", "on", "x"}, {"Jov", "stable", "on"}, {"jov", "stable"}}) {
    bad.insert(bad.begin(), {"admin", "channel-public"});
    NavoRun r = p->Navo(bad);
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_NE(r.err.find("admin channel-public APP CHANNEL on|off"), std::string::npos);
  }

  // A new vault: its key file works against the hub.
  const std::string keyfile = dir / "navo.key";
  // The key file is written with mode 0600. LoadKeyFile reads it back from the folder, and its
  // token is then used against the real hub routes; the hub's answer naming the vault shows the
  // hub accepts it.
  NavoRun vault = p->Navo({"admin", "vault-add", "office", "--out", keyfile});
  ASSERT_EQ(vault.code, 0) << vault.err;
  const std::string id = vault.json.at("vault").get_string();
  EXPECT_EQ(vault.json.at("file").get_string(), keyfile);
  EXPECT_EQ(ModeOf(keyfile), 0600u);
  TKeyFile k = LoadKeyFile(dir.path());
  EXPECT_EQ(k.Vault, id);
  EXPECT_EQ(k.Hub, p->hub_url);
  TJson clients = MakeHub(HubBase(p->hub->Url("")), k.Token()).Get("/vault/clients", 10000);
  EXPECT_EQ(clients.at("vault").get_string(), id);

  // An existing key file is refused unless --force is given, because it holds the only copy of
  // that vault's secret.
  NavoRun exists = p->Navo({"admin", "vault-add", "office", "--out", keyfile});
  EXPECT_EQ(exists.code, 1);
  EXPECT_NE(exists.err.find(keyfile + " exists (--force overwrites it)"), std::string::npos);
  // With --force the hub makes a new vault and the file is replaced, so loading the same folder
  // now yields the new vault id.
  NavoRun forced = p->Navo({"admin", "vault-add", "office2", "--out", keyfile, "--force"});
  ASSERT_EQ(forced.code, 0) << forced.err;
  const std::string id2 = forced.json.at("vault").get_string();
  EXPECT_NE(id2, id);
  TKeyFile k2 = LoadKeyFile(dir.path());
  EXPECT_EQ(k2.Vault, id2);
  // seen_output collects everything the program printed during the suite; neither key's secret nor
  // its auth hex may appear in it.
  for (const TKeyFile& key : {k, k2}) {
    EXPECT_EQ(p->seen_output.find(ToHex(key.Secret)), std::string::npos);
    EXPECT_EQ(p->seen_output.find(key.AuthHex), std::string::npos);
  }

  NavoRun over = p->Navo({"admin", "overview"});
  ASSERT_EQ(over.code, 0) << over.err;
  EXPECT_EQ(over.json.at("apps").at("jov").at("pubkey").get_string(), pub);
  EXPECT_TRUE(over.json.at("apps").at("jov").at("channels").at("stable").at("public").get_bool());
  EXPECT_TRUE(over.json.at("vaults").contains(id));

  NavoRun del = p->Navo({"admin", "vault-delete", id});
  ASSERT_EQ(del.code, 0) << del.err;
  EXPECT_TRUE(del.json.at("deleted").get_bool());
  EXPECT_FALSE(p->Navo({"admin", "overview"}).json.at("vaults").contains(id));
  // A second delete reaches the hub, which answers 404. The command exits 1 and names the method,
  // path and status.
  NavoRun gone = p->Navo({"admin", "vault-delete", id});
  EXPECT_EQ(gone.code, 1);
  EXPECT_NE(gone.err.find("hub: DELETE /admin/vaults/" + id + ": 404"), std::string::npos) << gone.err;

  // Only the shape of the answer is checked: gc reports a "removed" field.
  NavoRun gc = p->Navo({"admin", "gc"});
  ASSERT_EQ(gc.code, 0) << gc.err;
  EXPECT_TRUE(gc.json.contains("removed"));
}

TEST_F(AdminE2E, VaultAddRefusesAnAnswerWithoutAVaultId) {
  for (const char* answer : {R"({"vault":"../../etc","name":"x"})", R"({"name":"x"})"}) {
    TJson force = TJson::ordered_object();
    force.set_item("path", "/v1/admin/vaults");
    force.set_item("status", 200);
    force.set_item("body", TJson::parse(answer));
    TestRoutes().Post("/test/force", force);
    NavoRun r = p->Navo({"admin", "vault-add", "x", "--out", dir / "navo.key"});
    EXPECT_EQ(r.code, 1) << answer;
    EXPECT_NE(r.err.find("the answer holds no vault id"), std::string::npos) << r.err;
    EXPECT_FALSE(FileExistsU(dir / "navo.key"));
  }
}

// The vault's secret exists only in the key file: a file that cannot be written stops the
// command before the hub makes the vault, and a write failing afterwards names the vault.
TEST_F(AdminE2E, VaultAddChecksTheKeyFileFirstAndNamesALostVault) {
  // Reads the vaults object from overview. Comparing it before and after shows whether the hub
  // made a vault.
  auto vaults = [] { return p->Navo({"admin", "overview"}).json.at("vaults"); };
  const TJson before = vaults();
  std::filesystem::create_directories(dir / "folder");
  std::ofstream(dir / "file") << "x";
  // Three ways the key file cannot be written: its folder is missing, its "folder" is a file, or
  // --out names a folder. Each is run with and without --force. The first two fail while writing
  // the temporary name with ".navo-tmp" added.
  struct Case {
    std::string out, error;
  } cases[] = {
      {dir / "missing/navo.key", "write " + (dir / "missing/navo.key") + ".navo-tmp: "},
      {dir / "file/navo.key", "write " + (dir / "file/navo.key") + ".navo-tmp: "},
      {dir / "folder", "replace " + (dir / "folder") + ": a folder of that name is in the way"},
  };
  for (const Case& c : cases) {
    for (bool force : {false, true}) {
      std::vector<std::string> args = {"admin", "vault-add", "lost", "--out", c.out};
      if (force) args.push_back("--force");
      NavoRun r = p->Navo(args);
      EXPECT_EQ(r.code, 1) << c.out;
      EXPECT_TRUE(r.json.at("error").get_string().starts_with(c.error)) << r.out;
    }
  }
  // Unchanged vaults prove these checks run before the hub is asked to make a vault.
  EXPECT_EQ(vaults(), before);
  EXPECT_FALSE(std::filesystem::exists(dir / "folder/navo.key.navo-tmp"));

  // The file's folder could be written, but replacing the file failed (a full disk).
  const std::string keyfile = dir / "navo.key";
  // The fault library, loaded with LD_PRELOAD, makes a rename of the key file fail with ENOSPC, as
  // a full disk would. By then the hub has already made the vault.
  NavoRun r = p->Navo({"admin", "vault-add", "lost", "--out", keyfile},
                      {"LD_PRELOAD=" + std::string(std::getenv("NAVO_BUILD_DIR")) + "/lib/libnavo_faultinject.so",
                       "NAVO_FAULT=rename:1:ENOSPC:" + keyfile + "*"});
  EXPECT_EQ(r.code, 1);
  const std::string error = r.json.at("error").get_string();
  std::string id;
  // The new vault is the one id in overview that was not there before the run.
  for (const auto& item : vaults().items())
    if (!before.contains(item.key)) id = item.key;
  ASSERT_TRUE(IsVaultId(id)) << error;
  EXPECT_TRUE(error.starts_with("replace " + keyfile + ": ")) << error;
  EXPECT_TRUE(error.ends_with("(the hub made vault " + id + ", whose key is lost now: remove it with navo admin vault-delete " +
                              id + ")"))
      << error;
  EXPECT_FALSE(FileExistsU(keyfile));
  // The lost vault is removed so that later overview comparisons in the suite do not see it.
  EXPECT_EQ(p->Navo({"admin", "vault-delete", id}).code, 0);
}

TEST_F(AdminE2E, VaultDeleteSendsOnlyAVaultId) {
  // The log is cleared first, so the final count covers only these runs.
  TestRoutes().Call("DELETE", "/test/log", TJson(), 10000);
  // None of these is a vault id: empty, path traversal, a query, upper-case hex, another admin
  // route, and one character short. Each must fail as a usage error (exit 2) before any request is
  // sent.
  for (const char* id : {"", "v0123456789abcdef/../../apps", "v0123456789abcdef?x=1", "v0123456789ABCDEF",
                         "../admin/gc", "v0123456789abcde"}) {
    NavoRun r = p->Navo({"admin", "vault-delete", id});
    EXPECT_EQ(r.code, 2) << id;
    EXPECT_NE(r.err.find("admin vault-delete ID"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Requests().size(), 0u);
}

TEST_F(AdminE2E, UsageAndSettingsErrors) {
  NavoRun none = p->Navo({"admin"});
  EXPECT_EQ(none.code, 2);
  NavoRun other = p->Navo({"admin", "frobnicate"});
  EXPECT_EQ(other.code, 2);
  EXPECT_NE(other.err.find("navo admin init --hub URL"), std::string::npos);
  EXPECT_EQ(p->Navo({"admin", "app-add", "Bad_Name"}).code, 2);
  EXPECT_EQ(p->Navo({"admin", "vault-add", "x"}).code, 2);
  TestDir empty;
  // APPDATA points at an empty folder, so admin.toml is missing there. That is a settings error,
  // exit 1, unlike the usage errors above, which exit 2.
  NavoRun missing = p->Navo({"admin", "overview"}, {"APPDATA=" + empty.path()});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("admin.toml is missing: run navo admin init on the publishing PC"), std::string::npos);
}

TEST_F(AdminE2E, VersionWorksAnywhereAndWritesNothing) {
  // version run with --dir on an empty folder must leave that folder empty.
  NavoRun v = p->Navo({"version", "--dir", dir.path()});
  ASSERT_EQ(v.code, 0) << v.err;
  EXPECT_EQ(v.json.at("navo").get_string(), "1.2.0");
  EXPECT_EQ(v.json.at("exe").get_string(), std::string(std::getenv("NAVO_BUILD_DIR")) + "/bin/navo");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Runs last: the new token is not known to the hub any more.
TEST_F(AdminE2E, ZzInitForceReplacesTheTokenAndKeepsTheKeysAndNoSecretWasShown) {
  // This test is defined last in the suite, so the new token, which the hub does not know, cannot
  // break earlier tests. --force changes only the token; the jov signing key line must survive.
  const std::string before = FileText(p->AdminToml());
  NavoRun r = p->Navo({"admin", "init", "--hub", p->hub_url, "--force"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string after = FileText(p->AdminToml());
  EXPECT_NE(TomlValue(after, "token"), TomlValue(before, "token"));
  EXPECT_EQ(TomlValue(after, "jov"), TomlValue(before, "jov"));
  EXPECT_FALSE(TomlValue(after, "jov").empty());
  // seen_output covers the whole suite, so this checks every run. Neither token, old or new, nor
  // the signing key may ever have been printed.
  for (const std::string& secret : {TomlValue(before, "token"), TomlValue(after, "token"), TomlValue(after, "jov")})
    EXPECT_EQ(p->seen_output.find(secret), std::string::npos);
}

}  // namespace
