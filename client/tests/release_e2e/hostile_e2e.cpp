// The real navo program against a hostile hub and a hostile app folder: pack answers that
// never end, planted links and pipes, a full disk and a permissive umask. Each run must
// end at once with its error, in little memory, and leave the folder as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "app_folder.h"

namespace fs = std::filesystem;

namespace {

constexpr long MAXRSS_KB = 256 * 1024;

const TFileList R1 = {{"jov", "#!/bin/sh\necho one\n"}, {"lib/core.dll", "core 1"}, {"lib/old.dll", "old"},
                      {"res/a.txt", "a"}};
const TFileList R2 = {{"jov", "#!/bin/sh\necho two\n"}, {"lib/core.dll", "twenty bytes of core"},
                      {"lib/add/new.dll", "new"}, {"res/a.txt", "a"}};

class HostileE2E : public ::testing::Test {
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
ReleaseHub* HostileE2E::hub = nullptr;
int64_t HostileE2E::last = 0;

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
TEST_F(HostileE2E, EndlessPackAnswersAreRefusedAtOnce) {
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
    EXPECT_LT(r.maxrss_kb, MAXRSS_KB);
    EXPECT_EQ(Snapshot(app), before);
    EXPECT_TRUE(NoStaging(app));
    // The honest answer installs the release.
    r = RunNavo(app, {"update", "--apply"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    Expect(R2, app);
  }
}

}  // namespace
