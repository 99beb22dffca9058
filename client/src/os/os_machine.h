// os_machine: the machine's identity: its id and its name. Thread-safe (the test hook aside).
#pragma once

#include <string>
#include <vector>

namespace os {

// The machine id as the system stores it, white space around it removed: /etc/machine-id,
// else /var/lib/dbus/machine-id. False when neither gives a non-empty id.
bool ReadMachineId(std::string& id);
// The host name. False when it cannot be read.
bool HostName(std::string& name);

// Test hook: the files ReadMachineId tries, in order; an empty list restores the system's.
// Not thread-safe; set it before the calls it affects.
void TESTING_ONLY_SetMachineIdFiles(std::vector<std::string> files);

}  // namespace os
