// os_appdata: the folder of per-user application settings (Windows' "APPDATA"): the
// environment variable APPDATA when set, else $XDG_CONFIG_HOME, else $HOME/.config;
// "" when none of them is set.
#pragma once

#include <string>

namespace os {

std::string AppDataDir();

}  // namespace os
