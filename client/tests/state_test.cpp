#include "nvo_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "nvo_base.h"
#include "test_dir.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

class StateTest : public ::testing::Test {
protected:
  std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  TestDir tmp;
  const std::string dir = tmp.path();
};

long MsSince(Clock::time_point t0) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

}  // namespace

TEST_F(StateTest, ClientIdIsMadeOnceAndKept) {
  TClientId a = LoadClientId(dir);
  EXPECT_TRUE(a.Fresh);
  EXPECT_EQ(a.Id.size(), 17u);
  EXPECT_EQ(a.Id[0], 'c');
  EXPECT_EQ(a.Machine, MachineGuid());
  const std::string file = dir + "/.navo/client.toml";
  std::string text = Read(file);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  EXPECT_EQ(text.rfind("# 이 복사본의 고유 클라이언트 id.", 0), 0u);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto mtime = fs::last_write_time(file);

  TClientId b = LoadClientId(dir);
  EXPECT_FALSE(b.Fresh);
  EXPECT_EQ(b.Id, a.Id);
  EXPECT_EQ(fs::last_write_time(file), mtime);
  EXPECT_EQ(Read(file), text);

  // The same folder written in other letter case keeps the id.
  std::string upper = dir;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  Write(file, "id = \"" + a.Id + "\"\nmachine = \"" + a.Machine + "\"\npath = \"" + upper + "\"\n");
  EXPECT_EQ(LoadClientId(dir).Id, a.Id);
}

TEST_F(StateTest, OtherMachineFolderOrMalformedIdMakesANewOne) {
  TClientId a = LoadClientId(dir);
  const std::string file = dir + "/.navo/client.toml";
  const std::string others[] = {
      "id = \"" + a.Id + "\"\nmachine = \"other\"\npath = \"" + dir + "\"\n",
      "id = \"" + a.Id + "\"\nmachine = \"" + a.Machine + "\"\npath = \"/elsewhere\"\n",
      "id = \"C" + a.Id.substr(1) + "\"\nmachine = \"" + a.Machine + "\"\npath = \"" + dir + "\"\n",
      "id = 5\nmachine = \"" + a.Machine + "\"\npath = \"" + dir + "\"\n",
  };
  for (const std::string& text : others) {
    Write(file, text);
    TClientId b = LoadClientId(dir);
    EXPECT_TRUE(b.Fresh) << text;
    EXPECT_NE(b.Id, a.Id);
  }
}

TEST_F(StateTest, ConcurrentFirstCallsAgreeOnOneId) {
  std::vector<std::thread> threads;
  std::vector<std::string> ids(8);
  for (size_t i = 0; i < ids.size(); ++i) threads.emplace_back([&, i] { ids[i] = LoadClientId(dir).Id; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
}

TEST_F(StateTest, StateFileRoundTripAndKinds) {
  TState s = LoadState(dir);
  EXPECT_EQ(s.InstalledSeq, 0);
  s.InstalledSeq = 7;
  s.InstalledVersion = "1.2 \"beta\"";
  SaveState(dir, s);
  EXPECT_EQ(Read(dir + "/.navo/state.toml"),
            "# navo 가 관리한다: 설치된 릴리스와 동기화 공간의 기준 판.\ninstalled_seq = 7\n"
            "installed_version = \"1.2 \\\"beta\\\"\"\n");
  s.SetRev("docs", 3);
  s.SetRev("cfg", 9);
  s.SetRev("docs", 4);
  EXPECT_EQ(s.RevOf("docs"), 4);
  EXPECT_EQ(s.RevOf("none"), 0);
  SaveState(dir, s);
  EXPECT_NE(Read(dir + "/.navo/state.toml").find("\n\n[space]\ndocs = 4\ncfg = 9\n"), std::string::npos);
  TState l = LoadState(dir);
  EXPECT_EQ(l.InstalledSeq, 7);
  EXPECT_EQ(l.InstalledVersion, s.InstalledVersion);
  EXPECT_EQ(l.RevOf("cfg"), 9);

  Write(dir + "/.navo/state.toml", "installed_seq = \"7\"\n[space]\nnotes = \"12\"\ndocs = 12\n");
  l = LoadState(dir);
  EXPECT_EQ(l.InstalledSeq, 0);
  EXPECT_EQ(l.SpaceNames, TStringArray{"docs"});
  EXPECT_EQ(l.RevOf("docs"), 12);

  // A name that is not a bare key is written quoted, so the file stays readable.
  Write(dir + "/.navo/state.toml", "[space]\n\"a b\" = 1\n");
  SaveState(dir, LoadState(dir));
  EXPECT_EQ(LoadState(dir).RevOf("a b"), 1);

  Write(dir + "/.navo/state.toml", "installed_seq = [");
  EXPECT_THROW(LoadState(dir), ENavo);
}

TEST_F(StateTest, LockBetweenThreadsPollsAndTimesOut) {
  TLockHandle h = AcquireLock(dir, 0);
  ASSERT_NE(h, INVALID_LOCK);
  TLockHandle other = INVALID_LOCK;
  auto t0 = Clock::now();
  EXPECT_FALSE(TryLock(dir, 0, other));
  EXPECT_LT(MsSince(t0), 40);  // exactly one try
  t0 = Clock::now();
  EXPECT_FALSE(TryLock(dir, 200, other));
  EXPECT_GE(MsSince(t0), 200);
  EXPECT_EQ(other, INVALID_LOCK);
  try {
    AcquireLock(dir, 1500);
    FAIL();
  } catch (const ENavo& e) {
    EXPECT_STREQ(e.what(), "another navo is working in this folder (lock busy for 1 s)");
  }
  // Released while another thread waits: it gets the lock at its next poll.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    ReleaseLock(h);
  });
  t0 = Clock::now();
  EXPECT_TRUE(TryLock(dir, 5000, other));
  EXPECT_LT(MsSince(t0), 1000);
  releaser.join();
  EXPECT_EQ(h, INVALID_LOCK);
  ReleaseLock(h);  // twice is harmless
  ReleaseLock(other);
}

TEST_F(StateTest, LockBetweenProcessesAndNotInheritedByAChild) {
  TLockHandle h = AcquireLock(dir, 0);
  // A child that execs a program must not keep the lock after the parent lets it go.
  pid_t sleeper = fork();
  if (sleeper == 0) {
    execl("/bin/sleep", "sleep", "5", static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_t prober = fork();
  if (prober == 0) {
    TLockHandle x = INVALID_LOCK;
    _exit(TryLock(dir, 100, x) ? 1 : 0);  // busy in another process
  }
  int status = 0;
  waitpid(prober, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ReleaseLock(h);
  TLockHandle again = INVALID_LOCK;
  EXPECT_TRUE(TryLock(dir, 0, again));  // the sleeping child holds nothing
  ReleaseLock(again);
  kill(sleeper, SIGKILL);
  waitpid(sleeper, &status, 0);
}
