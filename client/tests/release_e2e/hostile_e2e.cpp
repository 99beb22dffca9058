// The release commands of the real navo program against a hostile hub: answers that never
// end, compressed bombs and answers that trickle in. Each run must end for the agent's own
// limit (not the hub's), within bounded memory, with its folder as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "app_folder.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Limits on the test hook's shortened times (see nvo_http.h).
constexpr int kDeadlineMs = 3000;
constexpr int kWindowMs = 2000;
constexpr long kPeakLimitKib = 256 * 1024;

struct TRun {
  ProgramResult r;
  double seconds = 0;
};

// Every file and folder of DIR, ".navo" included, but its log and lock.
std::map<std::string, std::string> WholeFolder(const std::string& dir) {
  std::map<std::string, std::string> out = Snapshot(dir);
  for (auto it = fs::recursive_directory_iterator(dir + "/.navo"); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    if (rel == ".navo/log.txt" || rel == ".navo/lock") continue;
    std::string data = "<dir>";
    if (!it->is_directory()) TryReadBytes(it->path().string(), data);
    out[rel] = data;
  }
  return out;
}

const TFileList R1 = {{"jov", "#!/bin/sh\necho one\n"}, {"lib/core.dll", "core 1"}};
const std::string kBig(200000, 'b');  // a file whose download can trickle for minutes
const TFileList R2 = {{"jov", "#!/bin/sh\necho two\n"}, {"lib/core.dll", "core 1"}, {"lib/big.dll", kBig}};

class HostileE2E : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    hub = new ReleaseHub();
    hub->Publish(1, R1);
  }
  static void TearDownTestSuite() { delete hub; }

  // navo ARGS on DIR, with the shortened deadline and window when SHORTENED (else the product's).
  static TRun Run(const std::string& dir, std::vector<std::string> args, bool shortened = true) {
    args.insert(args.begin(), Navo());
    args.push_back("--dir");
    args.push_back(dir);
    TRun run;
    auto start = Clock::now();
    std::string limits = "NAVO_TEST_HTTP_LIMITS=";
    if (shortened) limits += std::to_string(kDeadlineMs) + "," + std::to_string(kWindowMs);
    run.r = RunProgram(args, {limits});
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return run;
  }

  // The next answer of the stand-in to METHOD PATH (below /v1) is the hostile one that
  // MEMBERS (JSON members after "path") describe.
  static void Hostile(const std::string& method, const std::string& path, const std::string& members) {
    TJson body = TJson::parse("{" + members + "}", false, false);
    ASSERT_FALSE(body.is_discarded()) << members;
    body.set_item("method", method);
    body.set_item("path", "/v1" + path);
    hub->Test("/test/hostile", body);
  }

  static ReleaseHub* hub;
};
ReleaseHub* HostileE2E::hub = nullptr;

std::string Le64(uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

TEST_F(HostileE2E, CheckAgainstAnswersWithoutEnd) {
  TestDir d;
  const std::string app = NewApp(*hub, d);
  ASSERT_EQ(RunNavo(app, {"update", "--apply"}).code, 0);
  const auto before = WholeFolder(app);
  const std::string head = "/apps/jov/channels/beta";
  const std::string too_large = "hub: GET " + head + ": answer too large (over 32 MiB)";

  struct Case { std::string hostile; std::string command; };
  for (const Case& c : {Case{R"("kind":"endless")", "check"}, Case{R"("kind":"endless","status":502)", "check"},
                        Case{R"("kind":"gzip-bomb")", "check"}, Case{R"("kind":"gzip-bomb","status":503)", "check"},
                        Case{R"("kind":"gzip-bomb")", "update"}}) {
    SCOPED_TRACE(c.hostile + " " + c.command);
    Hostile("GET", head, c.hostile);
    TRun run = Run(app, {c.command}, false);
    EXPECT_EQ(run.r.code, 1) << run.r.out << run.r.err;
    EXPECT_NE(run.r.err.find(too_large), std::string::npos) << run.r.err;
    EXPECT_LT(run.r.peak_kib, kPeakLimitKib);
    EXPECT_LT(run.seconds, 60.0);  // the answer would never end
    EXPECT_EQ(WholeFolder(app), before);
  }
  // The hub back to normal: nothing was left in the way.
  TRun run = Run(app, {"check"});
  EXPECT_EQ(run.r.code, 0) << run.r.err;
}

// Within the size cap, an answer dense with values would still take gigabytes once parsed.
TEST_F(HostileE2E, CheckAgainstAnAnswerDenseWithValues) {
  TestDir d;
  const std::string app = NewApp(*hub, d);
  ASSERT_EQ(RunNavo(app, {"update", "--apply"}).code, 0);
  const auto before = WholeFolder(app);
  const std::string head = "/apps/jov/channels/beta";
  std::string dense = "[";
  for (int k = 0; k < 6000000; ++k) dense += "0,";
  dense += "0]";
  TJson force = TJson::object();
  force.set_item("method", "GET");
  force.set_item("path", "/v1" + head);
  force.set_item("status", 200);
  force.set_item("raw", dense);
  hub->Test("/test/force", force);
  TRun run = Run(app, {"check"}, false);
  EXPECT_EQ(run.r.code, 1) << run.r.out << run.r.err;
  EXPECT_NE(run.r.err.find("hub: " + head + ": the answer holds more than 1000000 JSON values"), std::string::npos)
      << run.r.err;
  EXPECT_LT(run.r.peak_kib, kPeakLimitKib);
  EXPECT_EQ(WholeFolder(app), before);
}

TEST_F(HostileE2E, UpdateAgainstTrickles) {
  TestDir d;
  const std::string app = NewApp(*hub, d);
  ASSERT_EQ(RunNavo(app, {"update", "--apply"}).code, 0);
  Expect(R1, app);
  hub->Publish(2, R2);
  const auto before = WholeFolder(app);

  // The channel head two bytes a second, for ever: the deadline ends the call, and with it
  // the command and its hold on the folder.
  const std::string head = "/apps/jov/channels/beta";
  Hostile("GET", head, R"("kind":"drip","every":500)");
  TRun run = Run(app, {"update"});
  EXPECT_EQ(run.r.code, 1) << run.r.out << run.r.err;
  EXPECT_NE(run.r.err.find("hub: GET " + head + ": read: answer not complete within 3 s"), std::string::npos)
      << run.r.err;
  EXPECT_GE(run.seconds, kDeadlineMs / 1000.0);
  EXPECT_LT(run.seconds, kDeadlineMs / 1000.0 + 8);
  EXPECT_LT(run.r.peak_kib, kPeakLimitKib);
  EXPECT_EQ(WholeFolder(app), before);

  // The pack of release 2 arrives a byte at a time: a true pack (the big file's record),
  // too slow for the throughput floor.
  const std::string blobs = "/apps/jov/releases/beta/2/blobs";
  std::string pack = "NVPK" + FromHex(ToHex(Sha256(kBig))) + Le64(kBig.size()) + kBig.substr(0, 2000);
  Hostile("POST", blobs, R"("kind":"drip","every":100,"hex":")" + ToHex(pack) + "\"");
  run = Run(app, {"update"});
  EXPECT_EQ(run.r.code, 1) << run.r.out << run.r.err;
  EXPECT_NE(run.r.err.find("hub: POST " + blobs + ": read: transfer slower than 1 KiB/s for 2 s"), std::string::npos)
      << run.r.err;
  EXPECT_GE(run.seconds, kWindowMs / 1000.0);
  EXPECT_LT(run.seconds, kWindowMs / 1000.0 + 8);
  EXPECT_LT(run.r.peak_kib, kPeakLimitKib);
  // The folder and its records as they were, and no staging folder (the hash cache may
  // have learnt the installed files).
  auto after = WholeFolder(app);
  std::erase_if(after, [](const auto& e) { return e.first.starts_with(".navo/update") || e.first == ".navo/hashes.tsv"; });
  auto expected = before;
  std::erase_if(expected, [](const auto& e) { return e.first == ".navo/hashes.tsv"; });
  EXPECT_EQ(after, expected);
  EXPECT_FALSE(fs::exists(app + "/.navo/update")) << "a failed staging leaves no staging folder";

  // The folder was released: the next run stages and applies release 2.
  run = Run(app, {"update", "--apply"});
  ASSERT_EQ(run.r.code, 0) << run.r.err;
  Expect(R2, app);
}

}  // namespace
