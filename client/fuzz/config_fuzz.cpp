// Fuzzes the TOML-backed loaders: the same bytes as "navo.toml", "navo.key", "admin.toml",
// "client.toml" and "state.toml". Every outcome is a value or an ENavo. The files live in
// a working folder, removed when the run ends.
#include <cstdlib>
#include <fstream>
#include <string>

#include "nvo_base.h"
#include "nvo_config.h"
#include "nvo_state.h"
#include "test_dir.h"

namespace {

// The loaders read their files from a folder (APPDATA too); it goes when the run ends.
struct TConfigDir : TestDir {
  TConfigDir() {
    std::filesystem::create_directories(*this / ".navo");
    std::filesystem::create_directories(*this / "navo");
    setenv("APPDATA", path().c_str(), 1);
  }
};

const std::string& Dir() {
  static const TConfigDir dir;
  return dir.path();
}

void Put(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

template <class F>
void Try(F f) {
  try {
    f();
  } catch (const ENavo&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Text that the reading refuses fails every loader alike, before any of them writes a
  // file; only the rest goes through the files, which are slow to write.
  try {
    ParseText(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz");
  } catch (const ENavo&) {
    return 0;
  }
  const std::string& d = Dir();
  Put(d + "/navo.toml", data, size);
  Put(d + "/navo.key", data, size);
  Put(d + "/navo/admin.toml", data, size);
  Put(d + "/.navo/state.toml", data, size);
  Put(d + "/.navo/client.toml", data, size);
  Try([&] { LoadAppConfig(d); });
  Try([&] { LoadKeyFile(d); });
  Try([&] { LoadClientId(d); });
  Try([&] {
    TAdminConfig a = LoadAdmin();
    a.Path = d + "/navo/admin-out.toml";
    SaveAdmin(a);  // what was read can be written and read back
    ParseFile(a.Path);
  });
  Try([&] {
    TState s = LoadState(d);
    SaveState(d, s);
    TState again = LoadState(d);
    if (again.SpaceNames != s.SpaceNames || again.SpaceRevs != s.SpaceRevs || again.InstalledSeq != s.InstalledSeq ||
        again.InstalledVersion != s.InstalledVersion)
      std::abort();
  });
  return 0;
}
