// App folders for the end-to-end release tests: the real navo program run on a folder, a
// new folder holding user data beside the release, and a snapshot of what the folder holds.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fault_run.h"
#include "nvo_base.h"
#include "release_fixture.h"
#include "run_program.h"

inline void Put(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string Navo() { return faultinject::BuildDir() + "/bin/navo"; }

// Runs navo ARGS on the app folder DIR.
inline ProgramResult RunNavo(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), Navo());
  args.push_back("--dir");
  args.push_back(dir);
  return RunProgram(args);
}

inline TJson Doc(const ProgramResult& r) { return TJson::parse(r.out, false, true); }

// A new app folder "app" in D on HUB's channel, with user data that no release may touch: a
// space's file and a log that a publish exclude covers. TOP goes among navo.toml's top keys.
inline std::string NewApp(const ReleaseHub& hub, const TestDir& d, const std::string& top = "") {
  Put(d / "app/navo.toml", hub.Config(top + "[publish]\nexclude = [\"**/*.log\"]\n[[sync]]\nspace = \"prefs\"\n"
                                            "root = \"data\"\ninclude = [\"**\"]\n"));
  Put(d / "app/data/prefs.json", "{\"theme\":\"dark\"}");
  Put(d / "app/jov.log", "user log");
  return d / "app";
}

// Every file and folder outside ".navo" with its content (folders "<dir>") and permission bits.
inline std::map<std::string, std::string> Snapshot(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    if (rel == ".navo") {
      it.disable_recursion_pending();
      continue;
    }
    std::string data;
    if (it->is_directory()) data = "<dir>";
    else if (!it->is_regular_file()) data = "<special>";
    else TryReadBytes(it->path().string(), data);
    out[rel] = data + "|" + std::to_string(ModeOf(it->path().string()));
  }
  return out;
}

// The files of a release as they must stand in the folder, plus what else is expected there.
inline std::map<std::string, std::string> Expect(const TFileList& files, const std::string& dir) {
  auto snap = Snapshot(dir);
  std::map<std::string, std::string> out;
  for (const auto& [path, data] : files) out[path] = data;
  std::map<std::string, std::string> got;
  for (const auto& [path, data] : files) got[path] = snap.count(path) ? snap[path].substr(0, snap[path].rfind('|')) : "<missing>";
  EXPECT_EQ(got, out);
  return out;
}
