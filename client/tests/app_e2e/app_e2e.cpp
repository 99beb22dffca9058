// "navo start", "navo exit" and "navo run" through the real program: app folders on a vault
// of the hub stand-in (spaces) whose releases come from a second stand-in (the public
// channel), programs standing in for the application, and the exit semaphore the
// application creates.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "line_process.h"
#include "nvo_cmd.h"
#include "nvo_live.h"
#include "nvo_pull.h"
#include "nvo_push.h"
#include "nvo_update.h"
#include "os/os_lock.h"
#include "os/os_process.h"
#include "release_fixture.h"
#include "sync_fixture.h"

namespace fs = std::filesystem;
extern char** environ;

namespace {

constexpr int64_t T0 = 1700000000000;  // a file time, ms
const std::string ONE_SPACE = "[[sync]]\nspace = \"notes\"\nroot = \"notes\"\ninclude = [\"**\"]\n";

ReleaseHub* Rel = nullptr;

std::string NavoPath() { return std::string(std::getenv("NAVO_BUILD_DIR")) + "/bin/navo"; }

// navo ARGS --dir APP, ENV added to the environment.
NavoRun NavoIn(const std::string& app, std::vector<std::string> args, const std::vector<std::string>& env = {}) {
  // Before the arguments, which may end in "--" and the application's own.
  args.insert(args.begin(), {NavoPath(), "--dir", app});
  ProgramResult r = RunProgram(args, env);
  return NavoRun{r.code, r.out, r.err, TJson::parse(r.out, false, true)};
}

std::string Dump(const NavoRun& r) { return r.json.dump(-1); }
std::string Str(const std::string& s) { return TJson(s).dump(-1); }

void Write(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Starts ARGV in DIR; the caller ends and reaps it.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& dir, const std::string& outFile = "/dev/null") {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ), 0) << argv[0];
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int Reap(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A process id that no process has: a program that ended and was reaped.
uint32_t EndedPid() {
  pid_t p = Spawn({"/bin/true"}, "/");
  Reap(p);
  return static_cast<uint32_t>(p);
}

// A copy of /bin/sleep named NAME in APP, so that a process runs a program from the folder.
std::string Napper(const std::string& app, const std::string& name) {
  const std::string path = app + "/" + name;
  fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
  return path;
}

// Polls COND every 10 ms for up to MS.
template <class F>
bool Eventually(F cond, int ms = 10000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// The exit semaphore of PID, as the application creates it, removed at the end.
struct ExitSemaphore {
  std::string name;
  sem_t* sem;
  explicit ExitSemaphore(uint32_t pid) : name("/navo-exit-" + std::to_string(pid)) {
    sem_unlink(name.c_str());
    sem = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
  }
  ~ExitSemaphore() {
    if (sem != SEM_FAILED) sem_close(sem);
    sem_unlink(name.c_str());
  }
  int Value() const {
    int v = -1;
    sem_getvalue(sem, &v);
    return v;
  }
};

// The folder lock of APP held by the test.
struct HeldLock {
  os::LockHandle h = os::INVALID_LOCK;
  explicit HeldLock(const std::string& app) {
    fs::create_directories(app + "/.navo");
    EXPECT_EQ(os::TryLockFile(app + "/.navo/lock", h), os::LockResult::Held);
  }
  ~HeldLock() { Release(); }
  void Release() {
    os::UnlockFile(h);
    h = os::INVALID_LOCK;
  }
};

// The report of a first push of one small file: its blob and the tree in one pack. The
// sealed size varies with the seal, so reports are compared with "bytes" zeroed (NoBytes).
std::string PushReport(const std::string& space, int64_t rev = 1, int64_t files = 1, int64_t uploaded = 2,
                       int64_t bytes = 0) {
  return R"({"space":"jov.)" + space + R"(","action":"push","status":"pushed","rev":)" + std::to_string(rev) +
         R"(,"files":)" + std::to_string(files) + R"(,"uploaded":)" + std::to_string(uploaded) + R"(,"bytes":)" +
         std::to_string(bytes) + R"(,"packs":1})";
}

// DOC's text with the "bytes" of its pushes that uploaded something set to 0.
std::string NoBytes(const TJson& doc) {
  TJson sync = doc.at("sync");
  for (int64_t k = 0; k < sync.size(); ++k)
    if (sync.at(k).at("uploaded").get_int64() > 0) sync.at(k).set_item("bytes", int64_t{0});
  return doc.dump(-1);
}

class AppE2E : public ::testing::Test {
protected:
  // Release 1 and 2 differ in one file; 3 holds the files of 2 under a new version.
  static void SetUpTestSuite() {
    SyncVault::Pub();
    Rel = new ReleaseHub();
    // The two stand-ins have their own throwaway CAs; the copies trust both.
    static TestDir ca;
    const std::string both = ca / "both.pem";
    Write(both, FileText(SyncVault::Pub().hub->ca_dir() + "/ca.pem") + FileText(Rel->server->ca_dir() + "/ca.pem"));
    setenv("SSL_CERT_FILE", both.c_str(), 1);
    Rel->Publish(1, {{"readme.txt", "release one"}, {"lib/core.dll", "core"}});
    Rel->Publish(2, {{"readme.txt", "release two"}, {"lib/core.dll", "core"}});
    Rel->Publish(3, {{"readme.txt", "release two"}, {"lib/core.dll", "core"}});
  }
  static void TearDownTestSuite() { delete Rel; }
  void SetUp() override { SyncVault::Reset(); }

  // An app folder NAME on the release channel; with KEY the vault's key file; TOP among the
  // top keys, SPACES after them.
  std::string App(const std::string& name, bool key, const std::string& top = "", const std::string& spaces = SPACES) {
    const std::string app = v.Copy(name);
    if (!key) fs::remove(app + "/navo.key");
    Write(app + "/navo.toml", Rel->Config(top + spaces));
    return app;
  }

  // Installs release INSTALLED in APP and stages release STAGED (0: none) beside it, as an
  // earlier run of the agent left them. The key file stays aside meanwhile: the releases
  // come from the public channel.
  static void Releases(const std::string& app, int64_t installed, int64_t staged) {
    const bool key = fs::exists(app + "/navo.key");
    if (key) fs::rename(app + "/navo.key", app + "/navo.key.aside");
    const TAppConfig cfg = LoadAppConfig(app);
    const THub hub = MakeHub(HubBase(cfg.Hub), "");
    TState st = LoadState(app);
    StageRelease(cfg, hub, st, installed);
    ASSERT_EQ(ApplyStaged(cfg, st).Seq, installed);
    if (staged > 0) StageRelease(cfg, hub, st, staged);
    ASSERT_EQ(StagedSeq(app), staged);
    if (key) fs::rename(app + "/navo.key.aside", app + "/navo.key");
  }

  SyncVault v;
};

// ---- start ----

TEST_F(AppE2E, StartWithoutUpdatesOrConfiguration) {
  TestDir d;
  struct Case {
    const char* what;
    std::string toml;  // "" for no navo.toml
    std::string error;
  } cases[] = {
      {"no key, no hub", "app = \"jov\"\nchannel = \"beta\"\npubkey = \"" + std::string(128, 'a') + "\"\n", NOUPDATES},
      {"navo.toml missing", "", d / "missing/navo.toml is missing: this folder is not registered with navo"},
  };
  for (const Case& c : cases) {
    const std::string app = d / (c.toml.empty() ? "missing" : "plain");
    fs::create_directories(app);
    if (!c.toml.empty()) Write(app + "/navo.toml", c.toml);
    NavoRun r = NavoIn(app, {"start"});
    EXPECT_EQ(r.code, 0) << c.what;
    // One message: the closing members do not read a missing navo.toml a second time.
    EXPECT_EQ(Dump(r), R"({"errors":[)" + Str(c.error) +
                           R"(],"sync":[],"restart":false,"key":false,"updates":false,"installed":0,"version":"",)"
                           R"("staged":0,"client":)" + Str(LoadClientId(app).Id) + "}")
        << c.what << r.err;
  }
}

TEST_F(AppE2E, StartAndExitRefuseBadProcessIds) {
  TestDir d;
  Write(d / "navo.toml", Rel->Config());
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"start", "--pid", "abc"}, "--pid must be a process id"},
      {{"start", "--pid", "0"}, "--pid must be a process id"},
      {{"exit"}, "exit needs --wait-pid (the app's process id)"},
      {{"exit", "--restart"}, "exit needs --wait-pid (the app's process id)"},
      {{"exit", "--wait-pid", "12x"}, "--wait-pid must be a process id"},
  };
  for (const Case& c : cases) {
    NavoRun r = NavoIn(d.path(), c.args);
    EXPECT_EQ(r.code, 2) << c.args[0];
    EXPECT_EQ(Dump(r), R"({"ok":false,"error":)" + Str(c.error) + "}") << c.args[0];
  }
}

TEST_F(AppE2E, StartReportsABrokenStateTwiceAndStopsBeforeInstalled) {
  const std::string app = App("a", false, "", "");
  Write(app + "/.navo/state.toml", "installed = [broken\n");
  NavoRun r = NavoIn(app, {"start"});
  EXPECT_EQ(r.code, 0);
  ASSERT_TRUE(r.json.is_object()) << r.out << r.err;
  const TJson errors = r.json.at("errors");
  ASSERT_EQ(errors.size(), 2) << r.out;
  EXPECT_EQ(errors.at(int64_t{0}).get_string(), errors.at(int64_t{1}).get_string());
  EXPECT_NE(errors.at(int64_t{0}).get_string().find("state.toml"), std::string::npos) << r.out;
  EXPECT_EQ(Dump(r), R"({"errors":)" + errors.dump(-1) + R"(,"sync":[],"restart":false,"key":false,"updates":true})");
}

// The program already runs from the folder under another pid: nothing is applied or pulled.
// Under the caller's own pid the same folder applies its staged release, which replaced a
// file: "update" first, a restart (exit code 10) and no pull, not even a hello.
TEST_F(AppE2E, StartLeavesTheFolderToAnotherCopyAndRestartsAfterReplacingFiles) {
  const std::string app = App("a", true, "exe = \"jov\"\n");
  Releases(app, 1, 2);
  pid_t running = Spawn({Napper(app, "jov"), "30"}, app);
  ASSERT_TRUE(Eventually([&] { return ProcessAlive(static_cast<uint32_t>(running)); }));

  NavoRun other = NavoIn(app, {"start", "--pid", std::to_string(EndedPid())});
  EXPECT_EQ(other.code, 0);
  EXPECT_EQ(Dump(other), R"({"errors":["jov already runs from this folder: not touching its files"],"sync":[],)"
                         R"("restart":false,"key":true,"updates":true,"installed":1,"version":"1.1","staged":2,)"
                         R"("client":)" + Str(LoadClientId(app).Id) + "}");
  EXPECT_EQ(FileText(app + "/readme.txt"), "release one");

  NavoRun own = NavoIn(app, {"start", "--pid", std::to_string(running)});
  EXPECT_EQ(own.code, 10) << own.err;
  EXPECT_EQ(Dump(own), R"({"update":{"seq":2,"version":"1.2","replaced":1,"removed":0},"errors":[],"sync":[],)"
                       R"("restart":true,"key":true,"updates":true,"installed":2,"version":"1.2","staged":0,)"
                       R"("client":)" + Str(LoadClientId(app).Id) + "}");
  EXPECT_EQ(FileText(app + "/readme.txt"), "release two");
  EXPECT_TRUE(SyncVault::Requests().empty()) << "no hello and no pull after a restarting update";
  kill(running, SIGKILL);
  Reap(running);
}

// A staged release that changes no file: applied, and the spaces are pulled as usual; the
// live cache of the last run is gone before the pull.
TEST_F(AppE2E, StartAppliesAReleaseThatChangesNothingAndPulls) {
  const std::string a = App("a", true);
  PutFile(a, "notes/n.txt", "from a", T0);
  ASSERT_EQ(v.Sync(a, {"--push"}).code, 0);

  const std::string b = App("b", true);
  Releases(b, 2, 3);
  PutFile(b, ".navo/sync/live/notes.head", "{\"rev\":9,\"tree\":\"00\"}", T0);
  NavoRun r = NavoIn(b, {"start", "--pid", std::to_string(EndedPid())});
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(r.json.is_object()) << r.out;
  EXPECT_EQ(r.json.at("update").dump(-1), R"({"seq":3,"version":"1.3","replaced":0,"removed":0})");
  EXPECT_EQ(r.json.at("errors").dump(-1), "[]");
  EXPECT_EQ(r.json.at("restart").dump(-1), "false");
  const TJson sync = r.json.at("sync");
  ASSERT_EQ(sync.size(), 2) << r.out;
  EXPECT_EQ(sync.at(int64_t{0}).at("status").get_string(), "pulled") << r.out;
  EXPECT_EQ(sync.at(int64_t{1}).at("status").get_string(), "empty") << r.out;
  EXPECT_EQ(FileText(b + "/notes/n.txt"), "from a");
  EXPECT_FALSE(fs::exists(b + "/.navo/sync/live")) << "the heads of the last run are older than this pull";
  EXPECT_EQ(r.json.at("installed").dump(-1), "3");
}

TEST_F(AppE2E, StartWithAKeyButNoSpacesSaysNoHello) {
  const std::string app = App("a", true, "", "");
  NavoRun r = NavoIn(app, {"start"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(Dump(r), R"({"errors":[],"sync":[],"restart":false,"key":true,"updates":true,"installed":0,)"
                     R"("version":"","staged":0,"client":)" + Str(LoadClientId(app).Id) + "}");
  EXPECT_TRUE(SyncVault::Requests().empty());
}

// One space fails (its root is a file in B): the other is still pulled, exit code 0.
TEST_F(AppE2E, StartReportsAFailingSpaceAndPullsTheOther) {
  const std::string a = App("a", true);
  PutFile(a, "notes/n.txt", "n", T0);
  PutFile(a, "prefs/p.json", "{\"x\":1}", T0);
  ASSERT_EQ(v.Sync(a, {"--push"}).code, 0);
  const std::string b = App("b", true);
  PutFile(b, "notes", "a file where the space's folder belongs", T0);
  NavoRun r = NavoIn(b, {"start"});
  EXPECT_EQ(r.code, 0);
  ASSERT_TRUE(r.json.is_object()) << r.out;
  EXPECT_EQ(r.json.at("errors").dump(-1), R"x(["sync: a space failed (see sync)"])x");
  EXPECT_EQ(r.json.at("sync").at(int64_t{0}).at("status").get_string(), "failed") << r.out;
  EXPECT_EQ(r.json.at("sync").at(int64_t{1}).at("status").get_string(), "pulled") << r.out;
  EXPECT_EQ(FileText(b + "/prefs/p.json"), "{\"x\":1}");
}

// Another navo holds the folder past start's limit (shortened here): the lock's message, nothing
// applied, no hello and no pull, the live cache kept, and still the whole document with code 0.
TEST_F(AppE2E, StartSkipsApplyAndPullWhileTheLockStaysBusy) {
  const std::string app = App("a", true);
  Releases(app, 1, 2);
  PutFile(app, ".navo/sync/live/notes.head", "{\"rev\":9,\"tree\":\"00\"}", T0);
  HeldLock lock(app);
  NavoRun r = NavoIn(app, {"start", "--pid", std::to_string(EndedPid())}, {"NAVO_TEST_START_LOCK_MS=1000"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Dump(r), R"x({"errors":["another navo is working in this folder (lock busy for 1 s)"],"sync":[],)x"
                     R"("restart":false,"key":true,"updates":true,"installed":1,"version":"1.1","staged":2,)"
                     R"("client":)" + Str(LoadClientId(app).Id) + "}");
  EXPECT_EQ(FileText(app + "/readme.txt"), "release one");
  EXPECT_TRUE(fs::exists(app + "/.navo/sync/live/notes.head"));
  EXPECT_TRUE(SyncVault::Requests().empty());
}

// Without a usable libcurl.so.4 or libcrypto.so.3 (one that does not load, or one without the
// functions the agent calls), which the agent loads only when it first needs them, the step
// that needs them fails with a clear message and start still writes its whole document.
TEST_F(AppE2E, StartWithoutItsNetworkOrCryptoLibraryReportsItAndGoesOn) {
  const std::string app = App("a", true);
  Dl_info zlib{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&zlibVersion), &zlib), 0);
  const std::string https = "hub: POST /vault/hello: WinHttpOpen: The HTTPS library libcurl.so.4 is missing or "
                            "cannot be loaded (1001)";
  const std::string crypto = "CNG open SHA256 failed (0xC0000225)";  // as when no provider has the algorithm
  struct Case {
    const char* lib;
    bool junk;  // a file that is no library; else zlib under the library's name
    std::string error;
  } cases[] = {
      {"libcurl.so.4", true, https},
      {"libcurl.so.4", false, https},
      {"libcrypto.so.3", true, crypto},
      {"libcrypto.so.3", false, crypto},
  };
  for (const Case& c : cases) {
    TestDir libs;
    if (c.junk)
      Write(libs / c.lib, "not a shared library");
    else
      fs::create_symlink(zlib.dli_fname, libs / c.lib);
    NavoRun r = NavoIn(app, {"start"}, {"LD_LIBRARY_PATH=" + libs.path()});
    EXPECT_EQ(r.code, 0) << c.lib << c.junk;
    EXPECT_EQ(Dump(r), R"({"errors":[)" + Str("sync: " + c.error) + R"(],"sync":[],"restart":false,"key":true,)"
                       R"("updates":true,"installed":0,"version":"","staged":0,"client":)" + Str(LoadClientId(app).Id) + "}")
        << c.lib << c.junk << r.err;
  }
  EXPECT_TRUE(SyncVault::Requests().empty());
}

// ---- exit ----

// The exit semaphore is posted once the lock is held, before the application has ended;
// the listed child program is waited for, the other not.
TEST_F(AppE2E, ExitPostsOnceAfterTheLockAndWaitsForListedChildren) {
  const std::string app = App("a", true, "exe = \"jov\"\nwait_images = [\"helper\"]\n");
  PutFile(app, "notes/n.txt", "note", T0);
  Napper(app, "helper");
  Napper(app, "other");
  // The listed child outlives the application by a wide margin even on a busy machine.
  Write(app + "/jov", "#!/bin/sh\n./helper 10 & echo $! > helper.pid\n./other 30 & echo $! > other.pid\nread x\n");
  fs::permissions(app + "/jov", fs::perms::owner_all);
  // The application waits on its standard input; a fifo lets the test end it.
  const std::string fifo = app + "/quit";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  pid_t jov = 0;
  {
    std::vector<char*> args = {const_cast<char*>("./jov"), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, app.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "quit", O_RDWR, 0);
    ASSERT_EQ(posix_spawn(&jov, (app + "/jov").c_str(), &fa, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ASSERT_TRUE(Eventually([&] { return fs::exists(app + "/other.pid") && FileText(app + "/other.pid").size() > 1; }));
  ExitSemaphore sem(static_cast<uint32_t>(jov));
  ASSERT_NE(sem.sem, SEM_FAILED);

  HeldLock lock(app);
  TestDir out;
  pid_t exitp = Spawn({NavoPath(), "exit", "--wait-pid", std::to_string(jov), "--dir", app}, app, out / "exit.json");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(sem.Value(), 0) << "posted before the lock was held";
  lock.Release();
  ASSERT_TRUE(Eventually([&] { return sem.Value() == 1; })) << "never posted";
  ASSERT_EQ(sem_trywait(sem.sem), 0);
  int status = 0;
  EXPECT_EQ(waitpid(exitp, &status, WNOHANG), 0) << "exit ended before the application";

  std::ofstream(fifo) << "bye\n";
  Reap(jov);
  EXPECT_EQ(Reap(exitp), 0);
  EXPECT_EQ(sem.Value(), 0) << "posted a second time";
  const uint32_t helper = static_cast<uint32_t>(std::stoul(FileText(app + "/helper.pid")));
  const uint32_t other = static_cast<uint32_t>(std::stoul(FileText(app + "/other.pid")));
  EXPECT_FALSE(ProcessAlive(helper)) << "the listed child was not waited for";
  EXPECT_TRUE(ProcessAlive(other)) << "an unlisted child was waited for";
  kill(static_cast<pid_t>(other), SIGKILL);
  const TJson doc = TJson::parse(FileText(out / "exit.json"), true, true);
  EXPECT_EQ(NoBytes(doc), R"({"waitedChildren":1,"errors":[],"sync":[)" + PushReport("notes") + "," +
                              R"({"space":"jov.prefs","action":"push","status":"current","rev":0,"uploaded":0,)"
                              R"("bytes":0,"packs":0}]})");
  EXPECT_NE(FileText(app + "/.navo/log.txt").find("exit: " + std::to_string(jov) + " ended, waited for 1 child processes"),
            std::string::npos);
}

// The application started again while exit waited: nothing applied or pushed, no relaunch.
TEST_F(AppE2E, ExitLeavesAnApplicationStartedAgainAlone) {
  const std::string app = App("a", true, "exe = \"jov\"\n");
  Releases(app, 1, 2);
  PutFile(app, "notes/n.txt", "note", T0);
  const std::string jov = Napper(app, "jov");
  pid_t first = Spawn({jov, "30"}, app);
  TestDir out;
  pid_t exitp =
      Spawn({NavoPath(), "exit", "--wait-pid", std::to_string(first), "--restart", "--dir", app}, app, out / "exit.json");
  ASSERT_TRUE(Eventually([&] { return FileText(app + "/.navo/log.txt").find("navo exit") != std::string::npos; }));
  pid_t second = Spawn({jov, "30"}, app);
  ASSERT_TRUE(Eventually([&] { return ProcessAlive(static_cast<uint32_t>(second)); }));
  kill(first, SIGKILL);
  Reap(first);
  EXPECT_EQ(Reap(exitp), 0);
  EXPECT_EQ(TJson::parse(FileText(out / "exit.json"), true, true).dump(-1),
            R"({"waitedChildren":0,"errors":["jov started again: update and sync wait for its exit"],"sync":[]})");
  EXPECT_EQ(StagedSeq(app), 2);
  EXPECT_EQ(FileText(app + "/readme.txt"), "release one");
  EXPECT_TRUE(SyncVault::Requests().empty());
  std::vector<os::ProcessEntry> procs;
  int running = 0;
  if (os::ListProcesses(procs))
    for (const os::ProcessEntry& p : procs)
      if (p.exe_name == "jov") ++running;
  EXPECT_EQ(running, 1) << "the application was started again";
  kill(second, SIGKILL);
  Reap(second);
}

// A staged release and two spaces: "update" before "errors", one push report per space; a
// restart without "exe" is the last error.
TEST_F(AppE2E, ExitAppliesPushesAndReportsARestartWithoutExe) {
  const std::string app = App("a", true);
  Releases(app, 1, 2);
  PutFile(app, "notes/n.txt", "note", T0);
  PutFile(app, "prefs/p.json", "{}", T0);
  NavoRun r = NavoIn(app, {"exit", "--wait-pid", std::to_string(EndedPid()), "--restart"});
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(r.json.is_object()) << r.out;
  EXPECT_EQ(NoBytes(r.json), R"({"waitedChildren":0,"update":{"seq":2,"version":"1.2","replaced":1,"removed":0},)"
                     R"("errors":["navo.toml has no exe to restart"],"sync":[)" +
                         PushReport("notes") + "," + PushReport("prefs") + "]}");
  EXPECT_EQ(FileText(app + "/readme.txt"), "release two");
}

// "--restart" starts the program again in its folder once the lock is released.
TEST_F(AppE2E, ExitRestartsTheApplicationAfterReleasingTheLock) {
  const std::string app = App("a", true, "exe = \"jov\"\n", "");
  Write(app + "/jov", "#!/bin/sh\nif flock -n .navo/lock true; then s=free; else s=held; fi\n"
                      "echo \"$(pwd) $s $$\" > started.tmp && mv started.tmp started\n");
  fs::permissions(app + "/jov", fs::perms::owner_all);
  NavoRun r = NavoIn(app, {"exit", "--wait-pid", std::to_string(EndedPid()), "--restart"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Dump(r), R"({"waitedChildren":0,"errors":[],"sync":[]})");
  ASSERT_TRUE(Eventually([&] { return fs::exists(app + "/started"); }));
  const std::string started = FileText(app + "/started");
  EXPECT_TRUE(started.starts_with(app + " free ")) << started;
  const std::string pid = started.substr(started.rfind(' ') + 1, started.size() - started.rfind(' ') - 2);
  EXPECT_NE(FileText(app + "/.navo/log.txt").find("restarted jov as " + pid), std::string::npos) << pid;
}

// A lock busy past its limit: the failure document, exit code 1, the semaphore untouched.
TEST_F(AppE2E, ExitGivesUpOnABusyLockWithoutPosting) {
  const std::string app = App("a", true);
  pid_t app_pid = Spawn({"/bin/sleep", "30"}, "/");
  ExitSemaphore sem(static_cast<uint32_t>(app_pid));
  ASSERT_NE(sem.sem, SEM_FAILED);
  HeldLock lock(app);
  NavoRun r = NavoIn(app, {"exit", "--wait-pid", std::to_string(app_pid)}, {"NAVO_TEST_EXIT_LOCK_MS=300"});
  EXPECT_EQ(r.code, 1);
  ASSERT_TRUE(r.json.is_object()) << r.out;
  EXPECT_EQ(r.json.at("ok").dump(-1), "false");
  EXPECT_TRUE(r.json.at("error").get_string().starts_with("another navo is working in this folder")) << r.out;
  EXPECT_EQ(r.json.size(), 2) << "no exit document: " << r.out;
  EXPECT_EQ(sem.Value(), 0);
  kill(app_pid, SIGKILL);
  Reap(app_pid);
}

// ---- run ----

const std::string ARGS_APP = "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done > args.txt\necho $$ > pid.txt\n";

TEST_F(AppE2E, RunWithoutExeStopsBeforeAnything) {
  const std::string app = App("a", true);
  Releases(app, 1, 2);
  NavoRun r = NavoIn(app, {"run", "--", "x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(Dump(r), R"({"ok":false,"error":"navo.toml has no exe: navo run does not know what to start"})");
  EXPECT_EQ(StagedSeq(app), 2);
  EXPECT_TRUE(SyncVault::Requests().empty());
}

// The application gets the arguments after "--" exactly; the hidden watch runs beside it only
// when updates are on.
TEST_F(AppE2E, RunPassesArgumentsAndStartsWatchOnlyWithUpdates) {
  TestDir d;
  const std::string keyless = d / "keyless";
  Write(keyless + "/navo.toml", "app = \"jov\"\nchannel = \"beta\"\npubkey = \"" + std::string(128, 'a') +
                                    "\"\nexe = \"app.sh\"\n");
  const std::string keyed = App("keyed", true, "exe = \"app.sh\"\n");
  for (const std::string& app : {keyless, keyed}) {
    Write(app + "/app.sh", ARGS_APP);
    fs::permissions(app + "/app.sh", fs::perms::owner_all);
    // The exit steps of run have no process id: the event of pid 0 is tried like any other.
    ExitSemaphore none(0);
    ASSERT_NE(none.sem, SEM_FAILED);
    NavoRun r = NavoIn(app, {"run", "--", "--dir", "a b", "", "--", "-x", "--restart"});
    EXPECT_EQ(none.Value(), 1);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(FileText(app + "/args.txt"), "--dir|a b||--|-x|--restart|");
    const std::string pid = FileText(app + "/pid.txt").substr(0, FileText(app + "/pid.txt").size() - 1);
    ASSERT_TRUE(r.json.is_object()) << r.out;
    TStringArray keys;
    for (const TJsonItem& m : r.json.items()) keys.push_back(m.key);
    EXPECT_EQ(keys, (TStringArray{"start", "pid", "exit"}));
    EXPECT_EQ(r.json.at("pid").dump(-1), pid);
    const std::string watch = "navo watch --dir " + app + " --pid " + pid;
    const std::string log = FileText(app + "/.navo/log.txt");
    EXPECT_NE(log.find("run: started app.sh as " + pid), std::string::npos) << log;
    if (app == keyless) {
      EXPECT_EQ(r.json.at("start").at("errors").dump(-1), "[" + Str(NOUPDATES) + "]");
      EXPECT_EQ(r.json.at("exit").dump(-1), R"({"errors":[],"sync":[]})");
      EXPECT_EQ(log.find("navo watch"), std::string::npos) << log;
    } else {
      EXPECT_EQ(r.json.at("start").at("errors").dump(-1), "[]") << r.out;
      EXPECT_EQ(r.json.at("exit").at("sync").size(), 2) << r.out;
      EXPECT_TRUE(Eventually([&] { return FileText(app + "/.navo/log.txt").find(watch) != std::string::npos; }))
          << FileText(app + "/.navo/log.txt");
    }
  }
}

// ---- the story of two copies ----

// "board" is live, "prefs" is not.
const std::string STORY_SPACES =
    "[[sync]]\nspace = \"board\"\nroot = \"board\"\ninclude = [\"**\"]\nlive = true\n"
    "[[sync]]\nspace = \"prefs\"\nroot = \"prefs\"\ninclude = [\"**\"]\njson = [\"*.json\"]\n";

// The fake application running from APP as its program "jov"; its exit document goes to
// OUT.
std::unique_ptr<LineProcess> StartFakeApp(const std::string& app, const std::string& out) {
  const std::string jov = app + "/jov";
  fs::copy_file(std::string(std::getenv("NAVO_BUILD_DIR")) + "/tests/navo-fakeapp", jov,
                fs::copy_options::overwrite_existing);
  return std::make_unique<LineProcess>(std::vector<std::string>{jov, "--navo", NavoPath(), "--exit-out", out});
}

// The next line of P whose "event" is EVENT, parsed.
TJson NextEvent(LineProcess& p, const std::string& event) {
  std::string line;
  while (p.ReadLine(line, 20000)) {
    TJson j = TJson::parse(line, false, true);
    if (j.is_object() && j.contains("event") && j.at("event").get_string() == event) return j;
  }
  ADD_FAILURE() << "no " << event << " event; stderr: " << p.Err();
  return TJson();
}

// The exit document in OUT once the exit that the application handed over to has written it.
TJson ExitDoc(const std::string& out) {
  TJson doc;
  Eventually([&] {
    doc = TJson::parse(FileText(out), false, true);
    return doc.is_object() && doc.contains("sync");
  }, 20000);
  return doc;
}

// Copy A starts (pulls nothing), edits and exits (pushes); copy B starts and has A's edits.
// A's next revision of the live space reaches B's live cache by a fetch-only pull while B
// runs, and B's "sync --live" puts it in place without asking the hub for a blob.
TEST_F(AppE2E, TwoCopiesHandOverThroughStartExitAndTheLiveCache) {
  TestDir outs;
  const std::string a = App("a", true, "exe = \"jov\"\n", STORY_SPACES);
  const std::string b = App("b", true, "exe = \"jov\"\n", STORY_SPACES);

  auto appA = StartFakeApp(a, outs / "a-exit.json");
  TJson start = NextEvent(*appA, "start");
  ASSERT_TRUE(start.is_object());
  EXPECT_EQ(start.at("code").dump(-1), "0");
  TJson doc = TJson::parse(start.at("out").get_string(), false, true);
  EXPECT_EQ(doc.at("errors").dump(-1), "[]") << start.dump(-1);
  EXPECT_EQ(doc.at("sync").dump(-1),
            R"([{"space":"jov.board","action":"pull","rev":0,"status":"empty"},)"
            R"({"space":"jov.prefs","action":"pull","rev":0,"status":"empty"}])");
  appA->Write("write board/plan.txt first plan\nwrite prefs/p.json {\"zoom\":2}\nexit\n");
  TJson exiting = NextEvent(*appA, "exiting");
  ASSERT_TRUE(exiting.is_object());
  EXPECT_EQ(exiting.at("posted").dump(-1), "true");
  doc = ExitDoc(outs / "a-exit.json");
  ASSERT_TRUE(doc.is_object()) << FileText(outs / "a-exit.json");
  EXPECT_EQ(NoBytes(doc), R"({"waitedChildren":0,"errors":[],"sync":[)" + PushReport("board") + "," +
                              PushReport("prefs") + "]}");
  EXPECT_EQ(appA->Wait(10000), 0);

  auto appB = StartFakeApp(b, outs / "b-exit.json");
  start = NextEvent(*appB, "start");
  ASSERT_TRUE(start.is_object());
  EXPECT_EQ(start.at("code").dump(-1), "0") << start.dump(-1);
  appB->Write("read board/plan.txt\nread prefs/p.json\n");
  EXPECT_EQ(NextEvent(*appB, "read").at("text").get_string(), "first plan");
  EXPECT_EQ(NextEvent(*appB, "read").at("text").get_string(), "{\"zoom\":2}");

  // A's next revision while B runs, and the fetch-only pull that B's watch would do.
  PutFile(a, "board/plan.txt", "second plan", T0 + 5000);
  ASSERT_EQ(v.Sync(a, {"--push"}).code, 0);
  {
    const TSyncContext ctx = MakeSyncContext(LoadAppConfig(b), LoadKeyFile(b), LoadClientId(b));
    TLockGuard lock(b, 5000);
    TState st = LoadState(b);
    const TJson heads = SyncHello(ctx, st);
    TJson head, res = TJson::ordered_object();
    ASSERT_TRUE(heads.find("jov.board", head));
    LiveFetch(ctx, 0, head, st, res);
    EXPECT_EQ(res.at("status").get_string(), "fetched") << res.dump(-1);
  }
  SyncVault::Reset();
  appB->Write("sync\nread board/plan.txt\n");
  TJson live = NextEvent(*appB, "synclive");
  ASSERT_TRUE(live.is_object());
  EXPECT_EQ(live.at("code").dump(-1), "0") << live.dump(-1);
  EXPECT_EQ(NextEvent(*appB, "read").at("text").get_string(), "second plan");
  for (const std::string& r : SyncVault::Requests())
    EXPECT_EQ(r.find("/v1/vault/get"), std::string::npos) << "a blob asked of the hub: " << r;
  EXPECT_EQ(LoadState(b).RevOf("board"), 2);

  appB->Write("exit\n");
  EXPECT_EQ(NextEvent(*appB, "exiting").at("posted").dump(-1), "true");
  doc = ExitDoc(outs / "b-exit.json");
  EXPECT_EQ(doc.at("errors").dump(-1), "[]") << doc.dump(-1);
}

}  // namespace
