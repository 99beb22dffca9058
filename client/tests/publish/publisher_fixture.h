// A publishing PC for end-to-end tests: a temporary APPDATA, "navo admin init" against a
// hub stand-in that keeps its state in a temporary home, the admin hash handed to the hub
// as an operator would, and the stand-in restarted on the same port to take it.
//
//   Publisher p;                           // admin.toml written, hub accepts its token
//   NavoRun r = p.Navo({"admin", "overview"});
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "hub_fixture.h"
#include "run_program.h"
#include "std_json.h"
#include "test_dir.h"

struct NavoRun {
  int code = -1;
  std::string out, err;
  TJson json;  // standard output parsed; discarded when it is not JSON
  long peak_kib = 0;  // the run's peak resident memory, where the runner measures it
};

class Publisher {
public:
  Publisher() {
    std::string port;
    {
      HubServer first({"--home", home.path()});
      port = std::to_string(first.port());
      // An upper-case scheme is a valid address and must be kept as written.
      hub_url = "HTTPS://127.0.0.1:" + port;
      init = Navo({"admin", "init", "--hub", hub_url});
      if (init.code != 0) throw std::runtime_error("admin init failed: " + init.err);
      admin_hash = init.json.at("adminHash").get_string();
      HubServer::Shell("node '" + std::string(std::getenv("NAVO_SOURCE_DIR")) + "/hub/navo-server.mjs' --home '" +
                       home.path() + "' --set-admin-hash " + admin_hash);
    }
    hub = std::make_unique<HubServer>(std::vector<std::string>{"--home", home.path(), "--port", port});
  }

  // Runs build/bin/navo with ARGS and this publisher's APPDATA.
  NavoRun Navo(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) const {
    std::vector<std::string> argv = {std::string(std::getenv("NAVO_BUILD_DIR")) + "/bin/navo"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs = {"APPDATA=" + appdata.path()};
    envs.insert(envs.end(), env.begin(), env.end());
    ProgramResult r = RunProgram(argv, envs);
    NavoRun n{r.code, r.out, r.err, TJson::parse(r.out, false, true)};
    seen_output += r.out + r.err;
    return n;
  }

  std::string AdminToml() const { return appdata / "navo/admin.toml"; }

  TestDir appdata, home;
  std::string hub_url, admin_hash;
  NavoRun init;
  std::unique_ptr<HubServer> hub;
  // Everything the runs wrote to standard output and error, to look for leaked secrets.
  mutable std::string seen_output;
};

// The text of a file, or "" when it cannot be read.
inline std::string FileText(const std::string& path) {
  std::string s;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return s;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// The value of KEY = "..." in a TOML text written by the agent.
inline std::string TomlValue(const std::string& text, const std::string& key) {
  size_t p = text.find("\n" + key + " = \"");
  if (p == std::string::npos) return "";
  p += key.size() + 5;
  return text.substr(p, text.find('"', p) - p);
}
