/*
 * Names the per-user settings folder from APPDATA, then XDG_CONFIG_HOME, then HOME plus
 * "/.config"; a set but empty variable counts as unset.
 */
#include "os/os_appdata.h"

#include <cstdlib>

namespace os {

std::string AppDataDir() {
  for (const char* name : {"APPDATA", "XDG_CONFIG_HOME"}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.config";
  return "";
}

}  // namespace os
