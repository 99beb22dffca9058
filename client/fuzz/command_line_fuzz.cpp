// fuzz-command-line: the agent's command line on any bytes, the arguments separated by NUL
// bytes ("navo" before them): taken as the process takes them (UTF-8), read into options
// and operands or refused with EUsage; what was read holds only what the line gave;
// process ids read as the number they spell; "--dir" gives an absolute path without ".",
// ".." or empty segments, or "bad path".
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "nvo_cmd.h"
#include "std_stream.h"

namespace {

void Expect(bool ok) {
  if (!ok) std::abort();
}

bool Given(const TStringArray& args, const std::string& a) {
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] == a) return true;
  return false;
}

// PidOpt's number for the digits V (a sign allowed), or 0 where it must refuse.
int64_t PidOf(const std::string& v) {
  size_t i = v.starts_with('-') || v.starts_with('+') ? 1 : 0;
  if (i == v.size()) return 0;
  int64_t n = 0;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return 0;
    n = std::min<int64_t>(n * 10 + (v[i] - '0'), int64_t{1} << 40);  // far out of range stays so
  }
  n = v[0] == '-' ? -n : n;
  return n < -2147483648ll || n > 2147483647ll ? 0 : n;
}

void Pid(const char* name) {
  const std::string v = Opt(name);
  try {
    const uint32_t pid = PidOpt(name);
    Expect(v.empty() ? pid == 0 : PidOf(v) != 0 && static_cast<uint32_t>(static_cast<int32_t>(PidOf(v))) == pid);
  } catch (const EUsage& e) {
    Expect(PidOf(v) == 0 && std::string(e.what()) == "--" + std::string(name) + " must be a process id");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts = {"navo"};
  for (size_t i = 0, at = 0; i <= size; ++i)
    if (i == size || data[i] == 0) {
      parts.emplace_back(reinterpret_cast<const char*>(data) + at, i - at);
      at = i + 1;
    }
  std::vector<char*> argv;
  for (std::string& p : parts) argv.push_back(p.data());
  const TStringArray args = utf8_argv(static_cast<int>(argv.size()), argv.data());
  Expect(args.size() == parts.size());
  try {
    ParseArgs(args);
  } catch (const EUsage& e) {
    const std::string_view msg = e.what();
    Expect(msg.starts_with("unknown option --") ? msg.ends_with("\n" + USAGE) : msg.ends_with(" needs a value"));
    return 0;
  }
  Expect(Args == args && OptNames.size() == OptValues.size());
  Expect(Cmd == (Positional.empty() ? "" : Positional[0]));
  for (const std::string& p : Positional) Expect(Given(args, p) && !p.starts_with("--"));
  for (size_t k = 0; k < OptNames.size(); ++k) Expect(Given(args, "--" + OptNames[k]) && (OptValues[k].empty() || Given(args, OptValues[k])));
  Expect(Rest.size() < args.size());
  for (size_t k = 0; k < Rest.size(); ++k) Expect(Rest[k] == args[args.size() - Rest.size() + k]);
  Pid("pid");
  Pid("wait-pid");
  try {
    const std::string dir = FullPath(Opt("dir"));
    Expect(dir.starts_with('/') && (dir == "/" || !dir.ends_with('/')) && dir.size() < 4096);
    for (const std::string_view bad : {"//", "/./", "/../"}) Expect(dir.find(bad) == std::string::npos);
    Expect(!dir.ends_with("/.") && !dir.ends_with("/.."));
  } catch (const ENavo& e) {
    Expect(std::string_view(e.what()).starts_with("bad path "));
  }
  return 0;
}
