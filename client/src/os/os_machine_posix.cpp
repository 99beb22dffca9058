/*
 * Finds the machine id in the first listed file whose text, trimmed of blanks, is non-empty, and
 * gets the host name from gethostname; tests swap the file list through a function-local vector.
 */
#include "os/os_machine.h"

#include <unistd.h>

#include <cerrno>

#include "os/os_error.h"
#include "os/os_file.h"

namespace os {

namespace {

std::vector<std::string>& MachineIdFiles() {
  static std::vector<std::string> files;
  return files;
}

bool ReadIdFile(const std::string& path, std::string& id) {
  File f;
  if (!f.OpenRead(path)) return false;
  // One Read of at most 512 bytes; content past it is never looked at.
  char buf[512];
  size_t got = 0;
  if (!f.Read(buf, sizeof buf, got)) return false;
  std::string_view text(buf, got);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // A file holding only blanks fails with ENODATA, so ReadMachineId goes on to the next file.
  if (text.empty()) {
    SetLastErrorCode(ENODATA);
    return false;
  }
  id = text;
  return true;
}

}  // namespace

bool ReadMachineId(std::string& id) {
  static const std::vector<std::string> kSystem = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  const std::vector<std::string>& files = MachineIdFiles().empty() ? kSystem : MachineIdFiles();
  for (const std::string& f : files)
    if (ReadIdFile(f, id)) return true;
  return false;
}

bool HostName(std::string& name) {
  char buf[256];
  if (::gethostname(buf, sizeof buf) != 0) return Fail();
  // A name that fills the buffer may lack its terminator; this forces one.
  buf[sizeof buf - 1] = 0;
  name = buf;
  return true;
}

void TESTING_ONLY_SetMachineIdFiles(std::vector<std::string> files) { MachineIdFiles() = std::move(files); }

}  // namespace os
