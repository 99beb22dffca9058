#include "nvo_cmd.h"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <typeinfo>

#include <cxxabi.h>

#include "nvo_base.h"
#include "nvo_cmd_admin.h"
#include "nvo_cmd_app.h"
#include "nvo_cmd_watch.h"
#include "nvo_cmd_relay.h"
#include "nvo_cmd_release.h"
#include "nvo_cmd_sync.h"
#include "nvo_http.h"
#include "nvo_state.h"
#include "os/os_file.h"
#include "os/os_memory.h"
#include "os/os_module.h"
#include "std_stream.h"

const std::string USAGE =
    "navo 1.2.0 \xE2\x80\x94 update and sync agent (docs/design.md)\n"
    "  navo status | check | clients | version\n"
    "  navo update [--apply [--force]]\n"
    "  navo apply [--wait-pid N] [--restart]\n"
    "  navo sync [--pull | --push] [--force]\n"
    "  navo sync --live                     the running app takes in what watch fetched for its live spaces\n"
    "  navo start [--pid N]                 app start: apply staged update (exit 10 = restart), pull\n"
    "  navo exit --wait-pid N [--restart]   app exit: wait, apply staged update, push\n"
    "  navo watch [--pid N] [--every S]     while N lives: stage new releases, sync the live spaces\n"
    "                                       (without a key file: asks every S seconds, 3600 unless told)\n"
    "  navo relay TOPIC... [--pid N]        real-time messages: received ones on stdout, {\"topic\",\"text\"} lines on stdin are sent\n"
    "  navo send TOPIC --text T | --file F  send one message\n"
    "  navo run [-- args]                   start, run the app, watch, exit\n"
    "  navo publish [--dir D] [--channel C] [--version V]\n"
    "  navo admin init --hub URL [--force] | app-add NAME [--replace] | vault-add NAME --out FILE [--force]\n"
    "  navo admin channel-public APP CHANNEL on|off\n"
    "                                       the channel's releases and download are read without a key file\n"
    "  navo admin vault-delete ID | overview | gc\n"
    "  common: --dir D (the app folder; default: the folder of navo.exe)\n"
    "  A folder without navo.key updates only, from the hub its navo.toml names (a public channel).";

TStringArray Args, Positional, OptNames, OptValues, Rest;
std::string Cmd, SelfExe, AppDir;

namespace {

const char* const VALUEOPTS[] = {"dir", "pid", "wait-pid", "channel", "version", "hub",
                                 "out", "space", "text", "file", "every"};
// The flags some command reads. An option in neither list is refused: taken as a flag and
// ignored, a mistyped one ("--dry-run") would let a command run as if it were not there.
const char* const FLAGOPTS[] = {"help", "apply", "force", "restart", "live", "pull", "push", "replace"};

bool IsValueOpt(std::string_view name) {
  for (const char* v : VALUEOPTS)
    if (name == v) return true;
  return false;
}

bool IsKnownOpt(std::string_view name) {
  for (const char* f : FLAGOPTS)
    if (name == f) return true;
  return IsValueOpt(name);
}

// Arguments that the command's log line shows otherwise, by their position in Args (empty:
// left out). A relayed text is a secret between the copies: ParseArgs leaves out the value of
// "--text" wherever the option stands.
std::map<size_t, std::string> LoggedAs;

// "navo: " and MSG on standard error. A message can carry outside text (a hub's refusal,
// a path), so its control characters are escaped: it stays one line and cannot drive the
// terminal. Only the usage text, the agent's own, keeps its lines.
void WriteErr(std::string_view msg) {
  std::string_view usage;
  if (msg == USAGE || msg.ends_with("\n" + USAGE)) {
    usage = msg.substr(msg.size() - USAGE.size());
    msg.remove_suffix(std::min(msg.size(), USAGE.size() + 1));
  }
  std::string text = "navo: " + utf8_printable(msg);
  if (!usage.empty()) text.append(msg.empty() ? "" : "\n").append(usage);
  text += "\n";
  std::lock_guard<std::mutex> lock(OutCs());
  write_string(std_err(), text);
}

// The bytes of option NAME's value as the command line gave them (before any conversion),
// found as ParseArgs finds it: the first occurrence before "--"; empty when absent.
std::string_view RawOpt(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") break;
    if (!a.starts_with("--") || !IsValueOpt(a.substr(2)) || i + 1 == argc) continue;
    if (a.substr(2) == name) return argv[i + 1];
    ++i;
  }
  return {};
}

// The command's log line: "navo", the command word and the arguments from the third on, as
// LoggedAs shows them.
std::string CommandLine() {
  std::string line = "navo " + Cmd + " ";
  bool first = true;
  for (size_t i = 2; i < Args.size(); ++i) {
    auto shown = LoggedAs.find(i);
    if (shown != LoggedAs.end() && shown->second.empty()) continue;
    line += first ? "" : " ";
    line += shown != LoggedAs.end() ? shown->second : Args[i];
    first = false;
  }
  return line;
}

// The class name of an exception as the program spells it.
std::string TypeName(const std::type_info& t) {
  int status = 0;
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : t.name();
  std::free(name);
  return out;
}

}  // namespace

void ParseArgs(const TStringArray& args) {
  Args = args;
  Rest.clear();
  LoggedAs.clear();
  Positional.clear();
  OptNames.clear();
  OptValues.clear();
  for (size_t i = 1; i < Args.size(); ++i) {
    const std::string& a = Args[i];
    if (a == "--") {
      Rest.assign(Args.begin() + static_cast<std::ptrdiff_t>(i) + 1, Args.end());
      break;
    }
    if (a.rfind("--", 0) != 0) {
      Positional.push_back(a);
      continue;
    }
    std::string name = a.substr(2);
    // There is no "--name=value" form; its value ("--text=T") may be a secret, so only the
    // part up to "=" is named.
    if (!IsKnownOpt(name)) {
      const size_t eq = name.find('=');
      throw EUsage("unknown option --" + (eq == std::string::npos ? name : name.substr(0, eq + 1)) + "\n" + USAGE);
    }
    OptNames.push_back(name);
    OptValues.emplace_back();
    if (IsValueOpt(name)) {
      if (i + 1 == Args.size()) throw EUsage("--" + name + " needs a value");
      if (name == "text") LoggedAs[i + 1] = "";
      OptValues.back() = Args[++i];
    }
  }
  Cmd = Positional.empty() ? "" : Positional[0];
}

std::string Opt(std::string_view name) {
  for (size_t i = 0; i < OptNames.size(); ++i)
    if (OptNames[i] == name) return OptValues[i];
  return "";
}

bool Flag(std::string_view name) {
  for (const std::string& n : OptNames)
    if (n == name) return true;
  return false;
}

uint32_t PidOpt(std::string_view name) {
  std::string v = Opt(name);
  if (v.empty()) return 0;
  int64_t n = 0;
  size_t i = 0;
  bool neg = false;
  if (v[0] == '-' || v[0] == '+') {
    neg = v[0] == '-';
    i = 1;
  }
  bool ok = i < v.size();
  for (; ok && i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') ok = false;
    else if ((n = n * 10 + (v[i] - '0')) > 2147483648ll) ok = false;
  }
  if (ok) n = neg ? -n : n;
  if (!ok || n > 2147483647ll || n < -2147483648ll || n == 0)
    throw EUsage("--" + std::string(name) + " must be a process id");
  return static_cast<uint32_t>(static_cast<int32_t>(n));
}

std::string FullPath(const std::string& p) {
  if (p.find('\0') != std::string::npos) throw ENavo("bad path " + p);
  std::string abs = p;
  if (abs.empty() || abs[0] != PATHSEP) {
    std::string cwd = os::CurrentDir();
    if (cwd.empty()) throw ENavo("bad path " + p);
    abs = cwd + PATHSEP + abs;
  }
  // Resolve "." and ".." by text, like the platform's full-path function: links stay.
  std::vector<std::string> parts;
  size_t start = 1;
  while (start <= abs.size()) {
    size_t end = abs.find(PATHSEP, start);
    if (end == std::string::npos) end = abs.size();
    std::string seg = abs.substr(start, end - start);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string& s : parts) out += PATHSEP + s;
  if (out.empty()) out = std::string(1, PATHSEP);
  if (out.size() >= 4096) throw ENavo("bad path " + p);
  return out;
}

std::string ModulePath() { return os::ModulePath(); }

void Die(const std::string& msg, int code) {
  LogLine("failed: " + msg);
  TJson doc = TJson::ordered_object();
  doc.set_item("ok", false);
  doc.set_item("error", utf8_valid(msg));
  Emit(doc);
  WriteErr(msg);
  os::ExitNow(code);
}

namespace {

using TCommand = void (*)();

void CmdVersion() {
  TJson j = TJson::ordered_object();
  j.set_item("navo", NAVOVERSION);
  j.set_item("exe", utf8_valid(SelfExe));
  Emit(j);
}

struct TCommandEntry {
  const char* word;
  TCommand run;
};

// The command words this agent serves; any other word is an unknown command.
const TCommandEntry COMMANDS[] = {
    {"version", CmdVersion},
    {"status", CmdStatus},
    {"check", CmdCheck},
    {"update", CmdUpdate},
    {"apply", CmdApply},
    {"sync", CmdSync},
    {"start", CmdStart},
    {"exit", CmdExit},
    {"run", CmdRun},
    {"watch", CmdWatch},
    {"admin", CmdAdmin},
    {"publish", CmdPublish},
    {"relay", CmdRelay},
    {"send", CmdSend},
    {"clients", CmdClients},
};

int Dispatch() {
  for (const TCommandEntry& c : COMMANDS)
    if (Cmd == c.word) {
      c.run();
      return 0;
    }
  Die("unknown command " + Cmd + "\n" + USAGE, 2);
}

}  // namespace

int NavoMain(int argc, char** argv) {
  os::KeepFreedMemory();
  os::IgnoreWriteSignals();
  TStringArray args = utf8_argv(argc, argv);  // also switches the process to UTF-8 text
  (void)OutCs();
  HttpUserAgent = std::string("navo/") + NAVOVERSION;
  try {
    ParseArgs(args);
    SelfExe = ModulePath();
    std::string dir = Opt("dir");
    // A name whose bytes are not UTF-8 would name another folder or file, the one with U+FFFD.
    for (const char* named : {"dir", "file", "out"})
      if (std::string_view raw = RawOpt(argc, argv, named); utf8_valid(raw) != raw)
        throw ENavo("--" + std::string(named) + " " + Opt(named) + " is not UTF-8 text");
    AppDir = !dir.empty() ? FullPath(dir) : ParentDir(SelfExe);
    // Nothing inside the app folder is changed through a link planted there.
    os::GuardFolder(AppDir);
    if (Cmd.empty() || Cmd == "help" || Flag("help")) {
      write_string(std_out(), USAGE + "\n");
      return Cmd.empty() ? 2 : 0;
    }
    if (Cmd != "admin" && Cmd != "version") {
      // The log would create a missing folder and all its parents: a mistyped --dir is refused.
      if (!dir.empty() && !DirExistsU(AppDir)) throw ENavo("--dir " + AppDir + " is not a folder");
      LogOpen(NavoDir(AppDir));
      LogLine(CommandLine());
    }
    return Dispatch();
  } catch (const EUsage& e) {
    Die(e.what(), 2);
  } catch (const ENavo& e) {
    Die(e.what(), 1);
  } catch (const std::exception& e) {
    Die(TypeName(typeid(e)) + ": " + e.what(), 1);
  }
}
