#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "faultinject/fault_run.h"
#include "nvo_base.h"
#include "os/os_machine.h"
#include "std_utf8.h"
#include "test_dir.h"

namespace fs = std::filesystem;
extern char** environ;

namespace {

int64_t Ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A copy of a real program under another name, so that only the tests' processes carry it.
std::string Napper(const std::string& dir) {
  ForceDirs(dir);
  std::string path = dir + "/napper";
  fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
  return path;
}

uint32_t Start(const std::string& exe, std::vector<std::string> args) {
  uint32_t pid = 0;
  EXPECT_TRUE(StartProcess(exe, args, "", true, pid)) << LastError("start " + exe);
  return pid;
}

// A zombie: an ended child of this process that nobody has waited for.
pid_t Zombie() {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ);
  siginfo_t info{};
  waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);  // ended, not reaped
  return pid;
}

std::vector<uint32_t> Kids(uint32_t root, const std::string& image, size_t want) {
  const std::vector<std::string> images = {image};
  TTreeWait tw;
  for (int i = 0; i < 300 && tw.Pids.size() < want; ++i) {
    CollectTree(root, images, tw);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return tw.Pids;
}

}  // namespace

TEST(Process, AliveAndWait) {
  EXPECT_TRUE(ProcessAlive(getpid()));
  EXPECT_FALSE(ProcessAlive(0));
  pid_t zombie = Zombie();
  EXPECT_FALSE(ProcessAlive(static_cast<uint32_t>(zombie)));
  EXPECT_TRUE(WaitPid(static_cast<uint32_t>(zombie), 0));
  waitpid(zombie, nullptr, 0);
  EXPECT_FALSE(ProcessAlive(static_cast<uint32_t>(zombie)));  // gone entirely now
  EXPECT_TRUE(WaitPid(static_cast<uint32_t>(zombie), 1000));   // cannot be opened: ended

  uint32_t pid = Start("/bin/sleep", {"30"});
  EXPECT_TRUE(ProcessAlive(pid));
  EXPECT_FALSE(WaitPid(pid, 20));
  kill(static_cast<pid_t>(pid), SIGTERM);
  EXPECT_TRUE(WaitPid(pid, 10000));
  EXPECT_FALSE(ProcessAlive(pid));
}

TEST(Process, StartGivesFolderArgumentsAndNothingElse) {
  TestDir d;
  std::string work = d / "work dir";
  ForceDirs(work);
  const std::vector<std::string> args = {d / "report", "a b", "q\"uote", "back\\slash\\", "",
                                         "tab\there", "\xc3\xbc", "--x=\"1 2\"\\"};
  int leaked = open("/etc/hostname", O_RDONLY);  // inheritable on purpose
  uint32_t pid = 0;
  ASSERT_TRUE(StartProcess(faultinject::TestProgram("navo-child-report"), args, work, true, pid));
  close(leaked);
  EXPECT_NE(pid, 0u);
  ASSERT_TRUE(WaitPid(pid, 10000));
  std::string report = ReadBytes(d / "report");
  size_t l1 = report.find('\n'), l2 = report.find('\n', l1 + 1), l3 = report.find('\n', l2 + 1);
  EXPECT_EQ(report.substr(0, l1), work);
  EXPECT_EQ(report.substr(l1 + 1, l2 - l1 - 1), "leader");
  EXPECT_EQ(report.substr(l2 + 1, l3 - l2 - 1), "0:/dev/null 1:/dev/null 2:/dev/null ");
  std::string expected;
  for (size_t i = 1; i < args.size(); ++i) expected += args[i] + '\0';
  EXPECT_EQ(report.substr(l3 + 1), expected);

  // A visible program keeps the standard streams on a terminal only: a pipe to a reader of
  // this process's output stays with this process.
  std::string kept;
  for (int fd = 0; fd <= 2; ++fd)
    kept += std::to_string(fd) + ":" +
            (isatty(fd) ? fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string() : "/dev/null") + " ";
  const std::vector<std::string> visible = {d / "visible"};
  ASSERT_TRUE(StartProcess(faultinject::TestProgram("navo-child-report"), visible, work, false, pid));
  ASSERT_TRUE(WaitPid(pid, 10000));
  report = ReadBytes(d / "visible");
  l2 = report.find('\n', report.find('\n') + 1);
  EXPECT_EQ(report.substr(l2 + 1, report.find('\n', l2 + 1) - l2 - 1), kept);

  std::string missing = d / "no such program";
  pid = 7;
  EXPECT_FALSE(StartProcess(missing, args, work, true, pid));
  EXPECT_EQ(pid, 0u);
  EXPECT_EQ(LastError("start " + missing), "start " + missing + ": No such file or directory (2)");
  EXPECT_FALSE(StartProcess("/bin/true", {}, d / "no folder", true, pid));
}

TEST(Process, QuoteArg) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"C:\\dir\\x.exe", "C:\\dir\\x.exe"},
      {"a b", "\"a b\""},
      {"dir x\\", "\"dir x\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"a\"b", "\"a\\\"b\""},
      {"", "\"\""},
      {"tab\there", "\"tab\there\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteArg(c.in), c.out) << c.in;

  // Every quoted value splits back into itself.
  std::mt19937 rng(20261214);
  const std::string alphabet[] = {"a", " ", "\t", "\"", "\\", "\xc3\xa9", "x"};
  for (int round = 0; round < 5000; ++round) {
    std::string s;
    for (int n = static_cast<int>(rng() % 12); n > 0; --n) s += alphabet[rng() % 7];
    TStringArray parts = parse_command_line(utf8_to_utf16("prog " + QuoteArg(s) + " next"));
    ASSERT_EQ(parts.size(), 3u) << s;
    EXPECT_EQ(parts[1], s);
    EXPECT_EQ(parts[2], "next");
  }
}

TEST(Process, ImageRunningMatchesOnlyItsFolder) {
  TestDir d;
  std::string app = d / "app", app2 = d / "app2";
  uint32_t other = Start(Napper(app2), {"30"});
  ASSERT_TRUE(WaitPid(other, 100) == false);
  EXPECT_TRUE(ImageRunning(app2, "napper", 0));
  EXPECT_FALSE(ImageRunning(app, "napper", 0));  // app2 merely starts with app's name
  EXPECT_FALSE(ImageRunning(app2, "napper", other));
  EXPECT_FALSE(ImageRunning(app2, "sleep", 0));

  uint32_t mine = Start(Napper(app), {"30"});
  EXPECT_TRUE(ImageRunning(app, "NAPPER", 0));
  fs::create_directory_symlink(app, d / "link");
  EXPECT_TRUE(ImageRunning(d / "link", "napper", 0));  // the folder as reached through a link
  // Deleted and replaced since it started: still the program of that folder.
  fs::remove(app + "/napper");
  Napper(app);
  EXPECT_TRUE(ImageRunning(app, "napper", 0));
  EXPECT_FALSE(ImageRunning(app, "napper", mine));

  // The agent itself never counts.
  fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_FALSE(ImageRunning(self.parent_path().string(), self.filename().string(), 0));
  kill(static_cast<pid_t>(mine), SIGKILL);
  kill(static_cast<pid_t>(other), SIGKILL);
  EXPECT_TRUE(WaitPid(mine, 5000));
  EXPECT_FALSE(ImageRunning(app, "napper", 0));
}

TEST(Process, WaitProcessTree) {
  TestDir d;
  std::string napper = Napper(d / "bin");
  std::string script = d / "tree.sh";
  // Two nappers in the background (one a grandchild), then the root itself ends.
  std::ofstream(script) << "\"$1\" \"$2\" &\n(\"$1\" \"$2\" & wait) &\nexec sleep \"$3\"\n";
  const std::vector<std::string> images = {"NAPPER", "other"}, none;

  // Descendants are waited for after the root ends.
  uint32_t root = Start("/bin/sh", {script, napper, "1.2", "0.5"});
  int64_t t0 = Ms();
  EXPECT_EQ(WaitProcessTree(root, images, 10000), 2u);
  EXPECT_GE(Ms() - t0, 800);
  EXPECT_FALSE(ProcessAlive(root));

  // One shared deadline of TAILMS after the root ended.
  root = Start("/bin/sh", {script, napper, "30", "0.5"});
  std::vector<uint32_t> kids = Kids(root, "napper", 2);
  ASSERT_EQ(kids.size(), 2u);
  t0 = Ms();
  EXPECT_EQ(WaitProcessTree(root, images, 400), 2u);
  int64_t spent = Ms() - t0;
  EXPECT_LT(spent, 8000);  // far below the nappers' 30 s
  for (uint32_t k : kids) EXPECT_TRUE(ProcessAlive(k));

  // Without images nothing is collected and the wait ends with the root.
  root = Start("/bin/sh", {script, napper, "30", "0.3"});
  EXPECT_EQ(Kids(root, "napper", 2).size(), 2u);
  t0 = Ms();
  EXPECT_EQ(WaitProcessTree(root, none, 10000), 0u);
  EXPECT_LT(Ms() - t0, 8000);

  // A root that is already gone: one pass; its orphans now belong to another parent here.
  EXPECT_EQ(WaitProcessTree(root, images, 100), 0u);
  for (uint32_t k : kids) kill(static_cast<pid_t>(k), SIGKILL);
  std::vector<os::ProcessEntry> procs;
  os::ListProcesses(procs);
  for (const os::ProcessEntry& p : procs)
    if (p.exe_name == "napper") kill(static_cast<pid_t>(p.pid), SIGKILL);
}

TEST(Machine, IdAndName) {
  TestDir d;
  std::ofstream(d / "id") << "  3D1219C7c4c5404AAA1f6d2a48adfda4\n";
  os::TESTING_ONLY_SetMachineIdFiles({d / "missing", d / "id"});
  EXPECT_EQ(MachineGuid(), "3d1219c7c4c5404aaa1f6d2a48adfda4");
  std::ofstream(d / "empty") << "\n";
  os::TESTING_ONLY_SetMachineIdFiles({d / "missing", d / "empty"});
  try {
    MachineGuid();
    ADD_FAILURE() << "no error";
  } catch (const ENavo& e) {
    EXPECT_STREQ(e.what(), "cannot read the machine id (MachineGuid)");
  }
  os::TESTING_ONLY_SetMachineIdFiles({});
  if (FileExistsU("/etc/machine-id")) {
    std::string id = ReadBytes("/etc/machine-id");
    EXPECT_EQ(MachineGuid(), LowerKey(id.substr(0, id.find('\n'))));
  }
  char host[256] = "";
  gethostname(host, sizeof host);
  EXPECT_EQ(ComputerNameU(), host);
}
