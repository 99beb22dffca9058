// What a push leaves out or refuses before it sends anything ("navo sync" between real
// copies against the hub stand-in): a file larger than the hub takes stays on its copy and
// out of the pushed tree, where any earlier version of it stays, so the rest of the space
// syncs and no copy loses its version; and a tree larger than a copy can pull is never
// committed, with a message that says why.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "nvo_sync_transfer.h"
#include "sync_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t T0 = 1700000000000;  // a file time, ms

int64_t Count(const std::vector<std::string>& log, const std::string& request) {
  return std::count(log.begin(), log.end(), request);
}

class PushLimitsE2E : public ::testing::Test {
protected:
  void SetUp() override {
    SyncVault::Reset();
    a = v.Copy("a");
    b = v.Copy("b");
  }

  SyncVault v;
  std::string a, b;
};

// Files past the limit are sparse: they cost no disk, only the scan's reading.
TEST_F(PushLimitsE2E, AFileLargerThanTheHubTakesStaysHereAndEveryCopyKeepsItsVersion) {
  PutFile(a, "notes/big.bin", "version 1", T0);
  PutFile(a, "notes/a.txt", "a", T0);
  ASSERT_EQ(v.Sync(a).code, 0);
  ASSERT_EQ(v.Sync(b).code, 0);
  ASSERT_EQ(ReadBytes(b + "/notes/big.bin"), "version 1");

  // One file the other copies hold grows past the limit, a new one starts there, and two
  // other files change.
  const uintmax_t tooLarge = static_cast<uintmax_t>(MAXSYNCFILEBYTES) + 1;
  fs::resize_file(a + "/notes/big.bin", tooLarge);
  std::ofstream(a + "/notes/new.bin").close();
  fs::resize_file(a + "/notes/new.bin", tooLarge);
  PutFile(a, "notes/a.txt", "a2", T0 + 1000);
  PutFile(a, "notes/c.txt", "c", T0 + 1000);

  SyncVault::Reset();
  const NavoRun r = v.Sync(a, {"--push"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const TJson pushed = Report(r, "push", "notes");
  ASSERT_EQ(JStr(pushed, "status"), "pushed") << r.out;
  // a.txt, c.txt, and big.bin as the hub holds it.
  ASSERT_EQ(JInt(pushed, "files"), 3) << r.out;
  // The two small files and the tree, nothing of the large ones.
  EXPECT_EQ(JInt(pushed, "uploaded"), 3) << r.out;
  int64_t sent = 0;
  for (int64_t size : SyncVault::BodySizes("/v1/vault/put")) sent += size;
  EXPECT_LT(sent, 4096);
  const std::string log = ReadBytes(a + "/.navo/log.txt");
  for (const char* name : {"big.bin", "new.bin"})
    EXPECT_NE(log.find("push jov.notes skips " + std::string(name) + ": the file is larger than the hub takes (" +
                       std::to_string(MAXSYNCFILEBYTES) + " bytes at most)\r\n"),
              std::string::npos)
        << name;
  EXPECT_EQ(fs::file_size(a + "/notes/big.bin"), tooLarge);
  EXPECT_EQ(fs::file_size(a + "/notes/new.bin"), tooLarge);

  // Nothing is left to push here, and the other copy takes the rest with its version kept.
  const NavoRun again = v.Sync(a);
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(JStr(Report(again, "push", "notes"), "status"), "current") << again.out;
  const NavoRun other = v.Sync(b);
  ASSERT_EQ(other.code, 0) << other.out << other.err;
  EXPECT_EQ(Files(b, "notes"), (std::map<std::string, std::pair<std::string, int64_t>>{
                                   {"a.txt", {"a2", T0 + 1000}},
                                   {"big.bin", {"version 1", T0}},
                                   {"c.txt", {"c", T0 + 1000}},
                               }));
  EXPECT_EQ(JStr(Report(other, "push", "notes"), "status"), "current") << other.out;
}

// Paths of about a thousand bytes reach the limit with some 15,400 (empty) files.
TEST_F(PushLimitsE2E, ATreeLargerThanACopyCanPullIsNeverCommitted) {
  const std::string deep = "notes/" + std::string(250, 'x') + "/" + std::string(250, 'y') + "/" + std::string(250, 'z');
  fs::create_directories(a + "/" + deep);
  // Each line: id, size "0", a 13-digit time and the path, tab-separated.
  const size_t line = 64 + 1 + 1 + 1 + 13 + 1 + (deep.size() - 6 + 1 + 255) + 1;
  const size_t files = static_cast<size_t>(MAXTREEBYTES) / line + 1;
  for (size_t k = 0; k < files; ++k) {
    std::string name = std::to_string(k);
    name += std::string(255 - name.size(), 'n');
    std::ofstream(a + "/" + deep + "/" + name).close();
  }
  PutFile(a, "prefs/p.json", "{}", T0);

  const NavoRun r = v.Sync(a, {"--push"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  const std::string error = JStr(Report(r, "push", "notes"), "error");
  EXPECT_EQ(error, "push jov.notes: its tree would be " + std::to_string(12 + files * line) + " bytes, more than the " +
                       std::to_string(MAXTREEBYTES) + " a copy takes; sync fewer files or shorter paths")
      << r.out;
  // The other space goes on; nothing of this one was sent or committed.
  EXPECT_EQ(JStr(Report(r, "push", "prefs"), "status"), "pushed") << r.out;
  const std::vector<std::string> log = SyncVault::Requests();
  EXPECT_EQ(Count(log, "POST /v1/vault/commit"), 1);
  EXPECT_EQ(Count(log, "POST /v1/vault/put"), 1);

  // With fewer files the space syncs again, no hand work beyond that.
  for (size_t k = 10; k < files; ++k) {
    std::string name = std::to_string(k);
    fs::remove(a + "/" + deep + "/" + name + std::string(255 - name.size(), 'n'));
  }
  const NavoRun fewer = v.Sync(a);
  ASSERT_EQ(fewer.code, 0) << fewer.out << fewer.err;
  EXPECT_EQ(JInt(Report(fewer, "push", "notes"), "files"), 10) << fewer.out;
  const NavoRun other = v.Sync(b);
  EXPECT_EQ(other.code, 0) << other.out << other.err;
  EXPECT_EQ(Files(b, "notes").size(), 10u);
}

}  // namespace
