// Copies of one application that share a vault, for end-to-end sync tests: a publisher (its
// hub stand-in with test controls), a vault key made with "navo admin vault-add", and app
// folders holding navo.toml with two spaces and that key.
//
//   SyncVault v;                          // one per test: a fresh vault
//   std::string a = v.Copy("a");          // app folder with navo.toml and navo.key
//   NavoRun r = v.Sync(a, {"--push"});    // navo sync --push --dir a
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nvo_base.h"
#include "nvo_hub.h"
#include "publisher_fixture.h"
#include "test_dir.h"

// Two spaces: "notes" (everything below "notes") and "prefs" (below "prefs", JSON merged).
inline const std::string SPACES =
    "[[sync]]\nspace = \"notes\"\nroot = \"notes\"\ninclude = [\"**\"]\n"
    "[[sync]]\nspace = \"prefs\"\nroot = \"prefs\"\ninclude = [\"**\"]\njson = [\"*.json\"]\n";

class SyncVault {
public:
  // One publisher for the whole test program: starting a hub and a publisher costs seconds.
  // Destroyed at exit, which stops its stand-in (a stand-in left running would hold the
  // test's output pipe open).
  static Publisher& Pub() {
    static Publisher p;
    return p;
  }

  explicit SyncVault(const std::string& spaces = SPACES, const std::string& top = "") : spaces_(spaces), top_(top) {
    static int n = 0;
    NavoRun r = Pub().Navo({"admin", "vault-add", "sync" + std::to_string(++n), "--out", dir_ / "navo.key"});
    if (r.code != 0) throw std::runtime_error("vault-add failed: " + r.out + r.err);
    key_ = LoadKeyFile(dir_.path());
    Reset();
  }

  // A new app folder NAME with navo.toml and the vault's key file.
  std::string Copy(const std::string& name) const {
    const std::string app = dir_ / name;
    std::filesystem::create_directories(app);
    std::ofstream(app + "/navo.toml") << "app = \"jov\"\nchannel = \"beta\"\npubkey = \"" << std::string(128, 'a')
                                      << "\"\n" << top_ << spaces_;
    std::filesystem::copy_file(dir_ / "navo.key", app + "/navo.key");
    return app;
  }

  // navo sync ARGS --dir APP, with the environment variables ENV added. Safe from several
  // threads at once.
  NavoRun Sync(const std::string& app, std::vector<std::string> args = {}, std::vector<std::string> env = {}) const {
    args.insert(args.begin(), {std::string(std::getenv("NAVO_BUILD_DIR")) + "/bin/navo", "sync"});
    args.push_back("--dir");
    args.push_back(app);
    env.push_back("APPDATA=" + Pub().appdata.path());
    ProgramResult r = RunProgram(args, env);
    return NavoRun{r.code, r.out, r.err, TJson::parse(r.out, false, true), r.peak_kib};
  }

  const TKeyFile& Key() const { return key_; }
  // The stand-in's test routes ("/test/...").
  static THub TestRoutes() { return MakeHub(Pub().hub->Url(""), ""); }
  // The vault's own routes ("/vault/..."), as a copy calls them.
  THub VaultHub() const { return MakeHub(HubBase(Pub().hub->Url("")), key_.Token()); }

  // The hub's head of SPACE as a copy's hello gets it (null when the hub has none).
  TJson Head(const std::string& space) const {
    TJson hello = TJson::object();
    hello.set_item("client", "c0000000000000001");
    hello.set_item("app", "jov");
    TJson head;
    VaultHub().Post("/vault/hello", hello).at("heads").find(space, head);
    return head;
  }
  // Sets the hub's head of SPACE back to HEAD ({"rev", "tree"}), as on a hub that lost the
  // later revisions.
  void SetHead(const std::string& space, const TJson& head) const {
    TJson set = TJson::object();
    set.set_item("vault", key_.Vault);
    set.set_item("space", space);
    set.set_item("head", head);
    TestRoutes().Post("/test/space-head", set);
  }

  // Forgets forced answers and the request log.
  static void Reset() { TestRoutes().Post("/test/reset", TJson::object()); }
  // The next TIMES commits get STATUS with BODY; DELETEBLOBS vanish as the answer is sent.
  static void ForceCommit(int status, const TJson& body, int times = 1, const TStringArray& deleteBlobs = {}) {
    Force("/v1/vault/commit", status, body, times, deleteBlobs);
  }
  // The same for the POST requests to PATH.
  static void Force(const std::string& path, int status, const TJson& body, int times = 1,
                    const TStringArray& deleteBlobs = {}) {
    TJson f = TJson::object();
    f.set_item("path", path);
    f.set_item("status", status);
    f.set_item("body", body);
    f.set_item("times", times);
    if (!deleteBlobs.empty()) f.set_item("deleteBlobs", IdArray(deleteBlobs));
    TestRoutes().Post("/test/force", f);
  }
  // Pack answers treat the blob ID as FAULT says (see the stand-in's /test/blob-fault).
  static void BlobFault(const std::string& id, const std::string& fault) {
    TJson body = TJson::object();
    body.set_item("id", id);
    body.set_item("fault", fault);
    TestRoutes().Post("/test/blob-fault", body);
  }
  // The requests received since the last reset: method and path (with query) of each, and
  // the body sizes of those with PATH.
  static std::vector<std::string> Requests() {
    std::vector<std::string> out;
    TJson log = TestRoutes().Get("/test/log", 10000).at("requests");
    for (int64_t k = 0; k < log.size(); ++k)
      out.push_back(log.at(k).at("method").get_string() + " " + log.at(k).at("path").get_string());
    return out;
  }
  static std::vector<int64_t> BodySizes(const std::string& path) {
    std::vector<int64_t> out;
    TJson log = TestRoutes().Get("/test/log", 10000).at("requests");
    for (int64_t k = 0; k < log.size(); ++k)
      if (log.at(k).at("path").get_string() == path) out.push_back(log.at(k).at("bodySize").get_int64());
    return out;
  }

private:
  TestDir dir_;
  std::string spaces_, top_;
  TKeyFile key_;
};

// Writes DATA to APP/REL (folders made) with the last-write time MS.
inline void PutFile(const std::string& app, const std::string& rel, const std::string& data, int64_t ms) {
  const std::string path = app + "/" + rel;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  SetMTime(path, ms);
}

// Every file below APP/ROOT: its "/" path, content and last-write time ("" when ROOT is
// missing).
inline std::map<std::string, std::pair<std::string, int64_t>> Files(const std::string& app, const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::pair<std::string, int64_t>> out;
  const std::string dir = app + "/" + root;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) {
      const std::string path = e.path().string();
      out[fs::relative(e.path(), dir).string()] = {ReadBytes(path), StatPath(path).MTime};
    }
  return out;
}

// The report of ACTION ("pull" or "push") on the space SHORTNAME in a sync document; null
// when there is none.
inline TJson Report(const NavoRun& r, const std::string& action, const std::string& shortName) {
  if (!r.json.is_object()) return TJson();
  const TJson spaces = r.json.at("spaces");
  for (int64_t k = 0; k < spaces.size(); ++k)
    if (JStr(spaces.at(k), "action") == action && JStr(spaces.at(k), "space") == "jov." + shortName)
      return spaces.at(k);
  return TJson();
}

// The sync document as an ordered JSON value, to compare with an expected text exactly.
inline TJson Expected(const std::string& text) { return TJson::parse(text, true, true); }
