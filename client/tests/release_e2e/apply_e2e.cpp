// Installing a staged release around the application's process, with the real navo program:
// refusing while the app runs, waiting for its process, starting it again, and a process
// killed at each step of an apply.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app_folder.h"

namespace fs = std::filesystem;
extern char** environ;

namespace {

// The app's program: started, it writes to its standard streams and leaves proof of its
// working folder, release and process id in "started".
std::string AppProgram(const std::string& release) {
  return "#!/bin/sh\necho noise; echo noise >&2\necho \"$(pwd) " + release +
         " $$\" > started.tmp && mv started.tmp started\n";
}

// Old to new: one file changed, one dropped (its folder stays for the other), one added in
// a new folder, one kept.
const TFileList OLD = {{"jov", AppProgram("old")}, {"lib/core.dll", "core old"}, {"lib/gone.dll", "gone"},
                       {"res/a.txt", "a"}};
const TFileList NEW = {{"jov", AppProgram("new")}, {"lib/core.dll", "core new"}, {"lib/add/new.dll", "new"},
                       {"res/a.txt", "a"}};

// Starts ARGV (ARGV[0] a path) in the background; the caller reaps it.
pid_t Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0) << argv[0];
  return pid;
}

// Waits up to 10 s for PATH to appear; its content, or "" when it did not.
std::string AwaitFile(const std::string& path) {
  std::string data;
  for (int i = 0; i < 1000 && !TryReadBytes(path, data); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return data;
}

class ApplyE2E : public ::testing::Test {
protected:
  static void SetUpTestSuite() { hub = new ReleaseHub(); }
  static void TearDownTestSuite() { delete hub; }

  // An app folder in D (TOP among navo.toml's top keys) with OLD installed and NEW staged;
  // NEW's release number is returned in SEQ.
  static std::string StagedApp(const TestDir& d, const std::string& top, int64_t& seq) {
    const std::string app = NewApp(*hub, d, top);
    hub->Publish(++last, OLD);
    ProgramResult r = RunNavo(app, {"update", "--apply"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    seq = ++last;
    hub->Publish(seq, NEW);
    r = RunNavo(app, {"update"});
    EXPECT_EQ(JInt(Doc(r).at("staged"), "seq"), seq) << r.out << r.err;
    return app;
  }

  static std::string Applied(int64_t seq) {
    return R"({"seq":)" + std::to_string(seq) + R"(,"version":"1.)" + std::to_string(seq) +
           R"(","replaced":3,"removed":1})";
  }

  static int64_t Installed(const std::string& app) { return JInt(Doc(RunNavo(app, {"check"})), "installed"); }

  static ReleaseHub* hub;
  static int64_t last;
};
ReleaseHub* ApplyE2E::hub = nullptr;
int64_t ApplyE2E::last = 0;

TEST_F(ApplyE2E, UpdateApplyRefusedWhileTheAppRunsUnlessForced) {
  TestDir d;
  const std::string app = NewApp(*hub, d, "exe = \"bin/jovapp\"\n");
  // A real program as the app's exe: a script would run as its interpreter.
  fs::create_directories(app + "/bin");
  fs::copy_file("/bin/sleep", app + "/bin/jovapp");
  pid_t running = Spawn({app + "/bin/jovapp", "60"});
  hub->Publish(++last, OLD);
  const auto before = Snapshot(app);

  ProgramResult r = RunNavo(app, {"update", "--apply"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(JStr(Doc(r), "error"),
            "bin/jovapp is running from this folder: close it, or stage only (navo update) and let navo exit apply it");
  EXPECT_EQ(Snapshot(app), before);
  EXPECT_FALSE(fs::exists(app + "/.navo/update"));

  r = RunNavo(app, {"update", "--apply", "--force"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(JInt(Doc(r).at("applied"), "seq"), last);
  Expect(OLD, app);
  kill(running, SIGKILL);
  waitpid(running, nullptr, 0);
}

TEST_F(ApplyE2E, WaitPidAppliesOnceTheProcessHasEnded) {
  TestDir d;
  int64_t seq = 0;
  const std::string app = StagedApp(d, "", seq);
  // The app's last act before it ends: it reads its own program file.
  pid_t app_pid = Spawn({"/bin/sh", "-c", "sleep 1; cat '" + app + "/jov' > '" + (d / "seen") + "'"});
  ProgramResult r = RunNavo(app, {"apply", "--wait-pid", std::to_string(app_pid)});
  waitpid(app_pid, nullptr, 0);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(Doc(r).dump(-1), Applied(seq));
  EXPECT_EQ(ReadBytes(d / "seen"), AppProgram("old"));
  Expect(NEW, app);

  // A process that has ended or never was is not waited for.
  pid_t ended = Spawn({"/bin/true"});
  waitpid(ended, nullptr, 0);
  for (const std::string& pid : {std::to_string(ended), std::string("2147483647")}) {
    r = RunProgram({"/usr/bin/timeout", "30", Navo(), "apply", "--wait-pid", pid, "--dir", app});
    EXPECT_EQ(r.code, 0) << pid << r.out << r.err;
    EXPECT_EQ(Doc(r).dump(-1), R"({"seq":0,"version":"","replaced":0,"removed":0})") << pid;
  }
}

TEST_F(ApplyE2E, RestartStartsTheNewProgramFromTheAppFolder) {
  TestDir d;
  int64_t seq = 0;
  const std::string app = StagedApp(d, "exe = \"jov\"\n", seq);
  pid_t app_pid = Spawn({"/bin/sleep", "0.3"});
  ProgramResult r = RunNavo(app, {"apply", "--wait-pid", std::to_string(app_pid), "--restart"});
  waitpid(app_pid, nullptr, 0);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(Doc(r).dump(-1), Applied(seq));
  const std::string proof = AwaitFile(app + "/started"), prefix = fs::canonical(app).string() + " new ";
  ASSERT_TRUE(proof.starts_with(prefix)) << proof;
  const std::string pid = proof.substr(prefix.size(), proof.size() - prefix.size() - 1);
  EXPECT_NE(ReadBytes(app + "/.navo/log.txt").find("] restarted jov as " + pid + "\r\n"), std::string::npos) << pid;
  // The started program holds neither of navo's output pipes: what it writes is not taken
  // for navo's output, and the reader saw the end of it when navo ended.
  EXPECT_EQ(r.out.find("noise"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("noise"), std::string::npos) << r.err;
}

// The release is in place before the restart is tried; its failure is the command's.
TEST_F(ApplyE2E, FailedRestartAfterTheApply) {
  struct Case {
    std::string top, error;
  };
  const Case cases[] = {
      {"", "navo.toml has no exe to restart"},
      {"exe = \"bin/jov\"\n", "start bin/jov: No such file or directory (2)"},
      {"exe = \"lib/core.dll\"\n", "start lib/core.dll: Permission denied (13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    TestDir d;
    int64_t seq = 0;
    const std::string app = StagedApp(d, c.top, seq);
    ProgramResult r = RunNavo(app, {"apply", "--restart"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(JStr(Doc(r), "error"), c.error);
    Expect(NEW, app);
    EXPECT_EQ(Installed(app), seq);
    EXPECT_EQ(Doc(RunNavo(app, {"apply"})).dump(-1), R"({"seq":0,"version":"","replaced":0,"removed":0})");
  }
}

// A copy of APP in W on which navo ARGS was killed with SIGKILL just before its K-th CALL
// on a path that matches APP's copy + WHERE.
std::string KilledCopy(const TestDir& w, const std::string& app, std::vector<std::string> args,
                       const std::string& call, int k, const std::string& where) {
  const std::string dir = w / "app";
  fs::copy(app, dir, fs::copy_options::recursive);
  args.insert(args.begin(), Navo());
  args.insert(args.end(), {"--dir", dir});
  auto killed = faultinject::Run(args, call + ":" + std::to_string(k) + ":KILL:" + dir + where);
  EXPECT_TRUE(killed.Fired());
  EXPECT_EQ(killed.exit_code, 128 + SIGKILL);
  return dir;
}

// Killed before any rename of an apply, or before any removal in the staging folder: the
// next apply, or update --apply, puts the app folder wholly on the new release.
TEST_F(ApplyE2E, KilledAnywhereInAnApplyTheNextRunFinishesIt) {
  TestDir t;
  int64_t seq = 0;
  const std::string app = StagedApp(t, "", seq);
  const std::string staged = ReadBytes(app + "/.navo/update/manifest.json");

  TestDir ref;
  fs::copy(app, ref / "app", fs::copy_options::recursive);
  const std::string rules = "rename:0:EIO:" + (ref / "app") + "/*,unlink:0:EIO:" + (ref / "app/.navo/update") + "/*";
  auto clean = faultinject::Run({Navo(), "apply", "--dir", ref / "app"}, rules);
  ASSERT_EQ(clean.exit_code, 0) << clean.out;
  const auto expected = Snapshot(ref / "app");
  EXPECT_FALSE(expected.count("lib/gone.dll"));
  EXPECT_EQ(expected.at("jov.log"), "user log|420");
  EXPECT_EQ(expected.at("data/prefs.json"), "{\"theme\":\"dark\"}|420");
  ASSERT_GE(clean.Calls("rename"), 6);
  ASSERT_GE(clean.Calls("unlink"), 3);

  for (const std::string call : {"rename", "unlink"}) {
    for (int k = 1; k <= clean.Calls(call); ++k) {
      for (const std::vector<std::string>& next : {std::vector<std::string>{"apply"}, {"update", "--apply"}}) {
        SCOPED_TRACE(call + " " + std::to_string(k) + ", then " + next.back());
        TestDir w;
        const std::string dir = KilledCopy(w, app, {"apply"}, call, k, call == "rename" ? "/*" : "/.navo/update/*");
        ProgramResult again = RunNavo(dir, next);
        EXPECT_EQ(again.code, 0) << again.out << again.err;
        EXPECT_EQ(Snapshot(dir), expected);
        EXPECT_EQ(ReadBytes(dir + "/.navo/installed.json"), staged);
        EXPECT_EQ(Installed(dir), seq);
      }
    }
  }
}

// A newer release replaces a staged one, killed at each removal of the old staging: what
// the next apply installs is wholly one release.
TEST_F(ApplyE2E, KilledWhileAStagingIsReplacedNoMixIsInstalled) {
  TestDir t;
  int64_t seq = 0;
  const std::string app = StagedApp(t, "", seq);
  hub->Publish(++last, {{"jov", AppProgram("newer")}, {"lib/core.dll", "core newer"}, {"res/a.txt", "a"}});
  // Where it may end: on the installed release, the staged one or the newer one.
  TestDir ref1, ref2;
  fs::copy(app, ref1 / "app", fs::copy_options::recursive);
  fs::copy(app, ref2 / "app", fs::copy_options::recursive);
  ASSERT_EQ(RunNavo(ref1 / "app", {"apply"}).code, 0);
  auto clean = faultinject::Run({Navo(), "update", "--dir", ref2 / "app"}, "unlink:0:EIO:" + (ref2 / "app/.navo/update") + "/*");
  ASSERT_EQ(clean.exit_code, 0) << clean.out;
  ASSERT_EQ(RunNavo(ref2 / "app", {"apply"}).code, 0);
  const auto old = Snapshot(app), staged = Snapshot(ref1 / "app"), newer = Snapshot(ref2 / "app");
  ASSERT_GE(clean.Calls("unlink"), 3);

  for (int k = 1; k <= clean.Calls("unlink"); ++k) {
    SCOPED_TRACE("unlink " + std::to_string(k));
    TestDir w;
    const std::string dir = KilledCopy(w, app, {"update"}, "unlink", k, "/.navo/update/*");
    ProgramResult r = RunNavo(dir, {"apply"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const auto now = Snapshot(dir);
    EXPECT_TRUE(now == old || now == staged || now == newer) << r.out;
  }
}

}  // namespace
