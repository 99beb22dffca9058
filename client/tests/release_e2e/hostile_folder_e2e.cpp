// The real navo program against a hostile hub and a hostile app folder: pack answers that
// never end, planted links and pipes, a full disk and a permissive umask. Each run must
// end at once with its error, in little memory, and leave the folder as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "app_folder.h"

namespace fs = std::filesystem;

namespace {

constexpr long MAXRSS_KB = 256 * 1024;

// A release file named like navo's own records must not meet them in the trash.
const TFileList R1 = {{"jov", "#!/bin/sh\necho one\n"}, {"lib/core.dll", "core 1"}, {"lib/old.dll", "old"},
                      {"res/a.txt", "a"}, {"installed.json", "release file 1"}};
const TFileList R2 = {{"jov", "#!/bin/sh\necho two\n"}, {"lib/core.dll", "twenty bytes of core"},
                      {"lib/add/new.dll", "new"}, {"res/a.txt", "a"}, {"installed.json", "release file 2"}};

class HostileFolderE2E : public ::testing::Test {
protected:
  static void SetUpTestSuite() { hub = new ReleaseHub(); }
  static void TearDownTestSuite() { delete hub; }

  // An app folder in D with R1 installed; R2 is published as the next release.
  static std::string InstalledApp(const TestDir& d) {
    const std::string app = NewApp(*hub, d);
    hub->Publish(++last, R1);
    ProgramResult r = RunNavo(app, {"update", "--apply"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    hub->Publish(++last, R2);
    return app;
  }

  static void BlobFault(const std::string& data, const std::string& fault) {
    TJson body = TJson::object();
    body.set_item("id", ToHex(Sha256(data)));
    body.set_item("fault", fault);
    hub->Test("/test/blob-fault", body);
  }

  static ReleaseHub* hub;
  static int64_t last;
};
ReleaseHub* HostileFolderE2E::hub = nullptr;
int64_t HostileFolderE2E::last = 0;

// Runs navo ARGS on DIR under a time limit, so that a run that would never end fails the
// test instead of hanging it; SECONDS receives how long it took.
ProgramResult RunLimited(const std::string& dir, std::vector<std::string> args, double& seconds) {
  args.insert(args.begin(), {"/usr/bin/timeout", "-s", "KILL", "60", Navo()});
  args.insert(args.end(), {"--dir", dir});
  auto t0 = std::chrono::steady_clock::now();
  ProgramResult r = RunProgram(args);
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return r;
}

// Whether the staging folder holds nothing: absent, or empty.
bool NoStaging(const std::string& app) {
  const std::string dir = app + "/.navo/update";
  return !fs::exists(dir) || fs::is_empty(dir);
}

// A pack answer that goes on without end is refused at the first byte it may not hold:
// a record larger than its file (announced as 2 GiB for 20 bytes), a record sent again
// after it was received, bytes after the terminator.
TEST_F(HostileFolderE2E, EndlessPackAnswersAreRefusedAtOnce) {
  const std::string core = ToHex(Sha256("twenty bytes of core"));
  struct Case {
    std::string fault, error;
  };
  const Case cases[] = {
      {"oversize", "a file from the hub is larger than the release says: " + core},
      {"repeat", "the hub sent a file that was not asked for: " + core},
      {"junk", "the hub sent bytes after the end of the pack"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    TestDir d;
    const std::string app = InstalledApp(d);
    const auto before = Snapshot(app);
    BlobFault("twenty bytes of core", c.fault);
    double seconds = 0;
    ProgramResult r = RunLimited(app, {"update", "--apply"}, seconds);
    BlobFault("twenty bytes of core", "none");
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(JStr(Doc(r), "error"), c.error) << r.out;
    EXPECT_LT(seconds, 20);
    EXPECT_LT(r.peak_kib, MAXRSS_KB);
    std::printf("%s: refused after %.2f s, peak memory %ld KiB\n", c.fault.c_str(), seconds, r.peak_kib);
    EXPECT_EQ(Snapshot(app), before);
    EXPECT_TRUE(NoStaging(app));
    // The honest answer installs the release.
    r = RunNavo(app, {"update", "--apply"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    Expect(R2, app);
  }
}

// A link (or a file) planted where the release has a folder: the update is refused before
// anything moves, and neither the app folder nor the folder the link points to changes,
// also at the next run. A link in the state folder's place is refused as well.
TEST_F(HostileFolderE2E, NothingIsWrittenThroughAPlantedLink) {
  struct Case {
    std::string planted, error;
  };
  const Case cases[] = {
      {"lib", "cannot put lib/core.dll in place: APP/lib is a symbolic link or not a folder (nothing was changed)"},
      {".navo", "lock APP/.navo/lock: Too many levels of symbolic links (40)"},
      {"lib as a file", "cannot put lib/core.dll in place: APP/lib is a symbolic link or not a folder (nothing was changed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.planted);
    TestDir d;
    const std::string app = InstalledApp(d);
    const std::string name = c.planted.substr(0, c.planted.find(' '));
    // Another folder whose files look like the installed release's: tempting to replace
    // and to move to the trash as dropped files.
    fs::rename(app + "/" + name, d / "elsewhere");
    Put(d / "elsewhere/own.txt", "its own file");
    if (c.planted == "lib as a file") {
      Put(app + "/lib", "not a folder");
    } else {
      fs::create_directory_symlink(d / "elsewhere", app + "/" + name);
    }
    const auto before = Snapshot(app), outside = Snapshot(d / "elsewhere");
    std::string error = c.error;
    error.replace(error.find("APP"), 3, app);
    for (int run = 1; run <= 2; ++run) {
      double seconds = 0;
      ProgramResult r = RunLimited(app, {"update", "--apply"}, seconds);
      EXPECT_EQ(r.code, 1) << r.out << r.err;
      EXPECT_EQ(JStr(Doc(r), "error"), error) << r.out;
      EXPECT_LT(r.peak_kib, MAXRSS_KB);
      EXPECT_EQ(Snapshot(app), before);
      EXPECT_EQ(Snapshot(d / "elsewhere"), outside);
    }
  }
}

// With umask 000 the folders navo makes (the state folder, its staging folders, the
// release's folders) are 0755, not writable by others.
TEST_F(HostileFolderE2E, FoldersAreMadeWithTheirOwnModeWhateverTheUmask) {
  TestDir d;
  const std::string app = NewApp(*hub, d);
  hub->Publish(++last, R2);
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/bin/sh", "-c", "umask 000; exec \"$0\" \"$@\"", Navo()});
    args.insert(args.end(), {"--dir", app});
    ProgramResult r = RunProgram(args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
  };
  run({"update"});
  for (const std::string dir : {".navo", ".navo/update", ".navo/update/files", ".navo/update/files/lib/add"})
    EXPECT_EQ(ModeOf(app + "/" + dir), 0755u) << dir;
  run({"apply"});
  for (const std::string dir : {"lib", "lib/add"}) EXPECT_EQ(ModeOf(app + "/" + dir), 0755u) << dir;
  for (const std::string file : {".navo/state.toml", ".navo/installed.json", "lib/core.dll"})
    EXPECT_EQ(ModeOf(app + "/" + file), 0644u) << file;
}

// Under umask 0777 the lock and the log are still made 0644: a file its owner may not open
// would make every later command of that user fail ("Permission denied"). Root opens any
// file, so the commands run as an unprivileged user that owns the folder.
TEST_F(HostileFolderE2E, TheLockAndTheLogMadeUnderUmask0777ServeTheNextCommand) {
  TestDir d;
  const std::string app = NewApp(*hub, d);
  std::vector<std::string> as;
  if (geteuid() == 0) {
    ASSERT_EQ(RunProgram({"/bin/chown", "-R", "nobody:nogroup", d.path()}).code, 0);
    as = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  }
  auto run = [&](const std::string& umask) {
    std::vector<std::string> args = as;
    args.insert(args.end(), {"/bin/sh", "-c", "umask " + umask + "; exec \"$0\" \"$@\"", Navo(), "apply", "--dir", app});
    return RunProgram(args);
  };
  ProgramResult first = run("0777");
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_EQ(ModeOf(app + "/.navo/lock"), 0644u);
  EXPECT_EQ(ModeOf(app + "/.navo/log.txt"), 0644u);
  ProgramResult next = run("0022");
  EXPECT_EQ(next.code, 0) << next.out << next.err;
  std::string log;
  ASSERT_TRUE(TryReadBytes(app + "/.navo/log.txt", log));
  // Each run logged its command line, and neither failed.
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("] navo apply --dir ", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 2u) << log;
  EXPECT_EQ(log.find("failed:"), std::string::npos) << log;
}

// A pipe where navo reads a file of its own makes it fail at once with the file's name,
// instead of waiting for a writer; a pipe as the log only loses the log's lines.
TEST_F(HostileFolderE2E, APipeInAFilesPlaceIsRefusedAtOnce) {
  struct Case {
    std::string file;
    std::vector<std::string> args;
    std::string error;  // empty: the command succeeds
  };
  const Case cases[] = {
      {"navo.toml", {"check"}, "read APP/navo.toml: Not a regular file (1000)"},
      {"navo.key", {"check"}, "read APP/navo.key: Not a regular file (1000)"},
      {".navo/state.toml", {"status"}, "read APP/.navo/state.toml: Not a regular file (1000)"},
      {".navo/installed.json", {"update"}, "read APP/.navo/installed.json: Not a regular file (1000)"},
      {".navo/log.txt", {"check"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TestDir d;
    const std::string app = InstalledApp(d);
    fs::remove(app + "/" + c.file);
    ASSERT_EQ(mkfifo((app + "/" + c.file).c_str(), 0644), 0);
    const auto before = Snapshot(app);
    double seconds = 0;
    ProgramResult r = RunLimited(app, c.args, seconds);
    EXPECT_LT(seconds, 20);
    if (c.error.empty()) {
      EXPECT_EQ(r.code, 0) << r.out << r.err;
    } else {
      std::string error = c.error;
      error.replace(error.find("APP"), 3, app);
      EXPECT_EQ(r.code, 1) << r.out << r.err;
      EXPECT_EQ(JStr(Doc(r), "error"), error) << r.out;
    }
    EXPECT_EQ(Snapshot(app), before);
    EXPECT_TRUE(fs::is_fifo(app + "/" + c.file));
  }
}

// A full disk when the records are written after the swap: the swap is undone, so the
// folder and the records still name the installed release and "(nothing was changed)" is
// true; the next apply installs the staged release.
TEST_F(HostileFolderE2E, FullDiskAfterTheSwapUndoesIt) {
  struct Case {
    std::string fault, error;
  };
  const Case cases[] = {
      {"write:1+:ENOSPC:APP/.navo/installed.json.navo-tmp",
       "write APP/.navo/installed.json.navo-tmp: No space left on device (28) (nothing was changed)"},
      {"write:1+:ENOSPC:APP/.navo/state.toml.navo-tmp",
       "write APP/.navo/state.toml.navo-tmp: No space left on device (28) (nothing was changed)"},
      {"rename:1+:EIO:APP/.navo/state.toml", "replace APP/.navo/state.toml: Input/output error (5) (nothing was changed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    TestDir d;
    const std::string app = InstalledApp(d);
    ASSERT_EQ(RunNavo(app, {"update"}).code, 0);
    const auto before = Snapshot(app);
    const std::string installed = ReadBytes(app + "/.navo/installed.json"), state = ReadBytes(app + "/.navo/state.toml");
    auto fill = [&](std::string text) {
      for (size_t at; (at = text.find("APP")) != std::string::npos;) text.replace(at, 3, app);
      return text;
    };
    auto r = faultinject::Run({Navo(), "apply", "--dir", app}, fill(c.fault));
    EXPECT_TRUE(r.Fired());
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(JStr(TJson::parse(r.out, false), "error"), fill(c.error)) << r.out;
    EXPECT_EQ(Snapshot(app), before);
    EXPECT_EQ(ReadBytes(app + "/.navo/installed.json"), installed);
    EXPECT_EQ(ReadBytes(app + "/.navo/state.toml"), state);
    ProgramResult again = RunNavo(app, {"apply"});
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    Expect(R2, app);
  }
}

// A staging that runs out of space, or past the file size limit, removes what it wrote;
// the size limit's signal does not end navo without a word.
TEST_F(HostileFolderE2E, StagingOutOfSpaceLeavesNothing) {
  TestDir d;
  const std::string app = InstalledApp(d);
  const auto before = Snapshot(app);
  auto r = faultinject::Run({Navo(), "update", "--dir", app}, "write:1+:ENOSPC:" + app + "/.navo/update/files/*");
  EXPECT_TRUE(r.Fired());
  EXPECT_EQ(r.exit_code, 1) << r.out;
  const std::string error = JStr(TJson::parse(r.out, false), "error");
  EXPECT_TRUE(error.starts_with("write " + app + "/.navo/update/files/")) << error;
  EXPECT_TRUE(error.ends_with(": No space left on device (28)")) << error;
  EXPECT_TRUE(NoStaging(app));
  EXPECT_EQ(Snapshot(app), before);

  // 64 KiB to download under a limit of a few KiB.
  hub->Publish(++last, {{"jov", "#!/bin/sh\n"}, {"lib/big.dll", std::string(65536, 'b')}});
  ProgramResult limited = RunProgram({"/usr/bin/prlimit", "--fsize=4096", Navo(), "update", "--dir", app});
  EXPECT_EQ(limited.code, 1) << "signal " << limited.code - 128 << limited.out << limited.err;
  EXPECT_TRUE(JStr(Doc(limited), "error").ends_with(": File too large (27)")) << limited.out;
  EXPECT_TRUE(NoStaging(app));
  EXPECT_EQ(Snapshot(app), before);
}

}  // namespace
