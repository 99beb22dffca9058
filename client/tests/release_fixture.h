// A hub stand-in with an admin token, one app ("jov") whose channel "beta" is public, and a
// publisher key; Publish puts a release's blobs and signed manifest on it through the hub's
// own routes. For release tests; one object per test suite.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hub_fixture.h"
#include "nvo_config.h"
#include "nvo_crypto.h"
#include "nvo_hub.h"
#include "nvo_pack.h"
#include "nvo_update.h"
#include "test_dir.h"

using TFileList = std::vector<std::pair<std::string, std::string>>;  // path, content

class ReleaseHub {
public:
  ReleaseHub() {
    token = "nva_" + std::string(64, '7');
    const char* src = std::getenv("NAVO_SOURCE_DIR");
    HubServer::Shell(std::string("node '") + (src ? src : ".") + "/hub/navo-server.mjs' --home '" + home.path() +
                     "' --set-admin-hash " + ToHex(Sha256(token)) + " >/dev/null");
    server = std::make_unique<HubServer>(std::vector<std::string>{"--home", home.path()});
    EcGenerate(priv, pub);
    admin = MakeHub(HubBase(server->Url("")), token);
    TJson app = TJson::object();
    app.set_item("app", "jov");
    app.set_item("pubkey", pub);
    admin.Post("/admin/apps", app);
    TJson pub_channel = TJson::object();
    pub_channel.set_item("channel", "beta");
    pub_channel.set_item("public", true);
    admin.Post("/admin/apps/jov/public", pub_channel);
  }

  std::string Url() const { return server->Url(""); }

  // A new vault named NAME on the stand-in, and its key.
  TKeyFile NewVault(const std::string& name) {
    const std::string secret = RandomBytes(32);
    TJson body = TJson::object();
    body.set_item("name", name);
    body.set_item("authHash", ToHex(Sha256(KeyFromSecret(Url(), "", secret).AuthHex)));
    return KeyFromSecret(Url(), JStr(admin.Post("/admin/vaults", body), "vault"), secret);
  }

  // The manifest of FILES as release SEQ.
  static TManifest Manifest(int64_t seq, const TFileList& files, const std::string& version) {
    TManifest m;
    m.App = "jov";
    m.Channel = "beta";
    m.Seq = seq;
    m.Version = version;
    m.Time = "2026-12-14T10:00:00Z";
    for (const auto& [path, data] : files)
      m.Files.push_back(TManFile{path, static_cast<int64_t>(data.size()), ToHex(Sha256(data))});
    m.Text = ManifestText(m);
    return m;
  }

  // Uploads the blobs of FILES and posts them as release SEQ.
  void Publish(int64_t seq, const TFileList& files, const std::string& version = "") {
    TManifest m = Manifest(seq, files, version.empty() ? "1." + std::to_string(seq) : version);
    const std::string pack = home / "upload.pack";
    {
      TPackWriter w(pack, false);
      for (const auto& [path, data] : files) w.AddBytes(ToHex(Sha256(data)), data);
      w.Finish();
    }
    admin.PutPack("/blobs/put", pack, false);
    PostManifest(m.Text, EcSign(priv, m.Text));
  }

  void PostManifest(const std::string& text, const std::string& sig) {
    TJson body = TJson::object();
    body.set_item("manifest", text);
    body.set_item("sig", sig);
    admin.Post("/apps/jov/releases", body);
  }

  // The next answer to GET PATH (below /v1) is BODY instead of the route's.
  void ForceAnswer(const std::string& path, const TJson& body, int status = 200) {
    TJson f = TJson::object();
    f.set_item("method", "GET");
    f.set_item("path", "/v1" + path);
    f.set_item("status", status);
    f.set_item("body", body);
    Test("/test/force", f);
  }

  // The logged requests whose path starts with PREFIX (then the log is cleared).
  std::vector<TJson> Requests(const std::string& prefix) {
    TJson log = Test("/test/log", TJson(), "GET");
    std::vector<TJson> out;
    TJson reqs = log.at("requests");
    for (int64_t i = 0; i < reqs.size(); ++i)
      if (JStr(reqs.at(i), "path").starts_with(prefix)) out.push_back(reqs.at(i));
    Test("/test/log", TJson(), "DELETE");
    return out;
  }

  TJson Test(const std::string& path, const TJson& body, const std::string& method = "POST") {
    THub h = MakeHub(server->Url(""), "");
    return h.Call(method, path, body, HUB_JSON_TIMEOUT);
  }

  // A navo.toml for an app folder on this hub; EXTRA is appended.
  std::string Config(const std::string& extra = "") const {
    return "app = \"jov\"\nchannel = \"beta\"\npubkey = \"" + pub + "\"\nhub = \"" + Url() + "\"\n" + extra;
  }

  TestDir home;
  std::string token, priv, pub;
  std::unique_ptr<HubServer> server;
  THub admin;
};
