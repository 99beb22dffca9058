// nvo_cmd_admin: the publisher's commands. "admin" sets up the hub side (settings with a new
// admin token, applications and their signing keys, public channels, vaults, overview and
// clean-up); "publish" turns the app folder into the next signed release of its channel.
//
// Both run on the main thread, take no folder lock and end the process through Die on a
// usage error; every other failure propagates to the top-level handler.
#pragma once

#include <string_view>

// True for "v" followed by 16 lower-case hex digits.
bool IsVaultId(std::string_view s);

void CmdAdmin();
void CmdPublish();
