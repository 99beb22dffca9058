/*
 * Tests the per-folder client id, the state file and the folder lock, each test in its own
 * temporary folder. The client id is created once, then reused while its machine, path and id
 * still check out. State files are checked by round trips and against ReadByToml, the general TOML
 * reader, so that LoadState and ParseState read any text as that reader does. The lock tests time
 * the polling between threads and check that a lock holds across processes but does not pass
 * through exec into a child.
 */
#include "nvo_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "nvo_base.h"
#include "nvo_config.h"
#include "test_dir.h"
#include "state_reference.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// tmp is declared before dir, so dir is built from an already made folder; swapping the two
// members would read tmp before it exists.
class StateTest : public ::testing::Test {
protected:
  std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Truncates and rewrites the file in binary mode, so the text keeps its exact bytes, with no
  // line-end translation.
  void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  TestDir tmp;
  const std::string dir = tmp.path();
};

// Whole milliseconds on the steady clock, truncated, so that clock changes cannot skew the lock
// timings.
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
  // The created file has exactly five line feeds: the comment header plus the id, machine and path
  // fields.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  EXPECT_EQ(text.rfind("# 이 복사본의 고유 클라이언트 id.", 0), 0u);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto mtime = fs::last_write_time(file);

  TClientId b = LoadClientId(dir);
  EXPECT_FALSE(b.Fresh);
  EXPECT_EQ(b.Id, a.Id);
  // An unchanged write time shows that the second load only reads the file and never rewrites it.
  EXPECT_EQ(fs::last_write_time(file), mtime);
  EXPECT_EQ(Read(file), text);

  // The same folder written in other letter case keeps the id.
  std::string upper = dir;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  // The rewritten file drops the header and stores the path in upper case; the id must still be
  // kept, so the path comparison ignores letter case.
  Write(file, "id = \"" + a.Id + "\"\nmachine = \"" + a.Machine + "\"\npath = \"" + upper + "\"\n");
  EXPECT_EQ(LoadClientId(dir).Id, a.Id);
}

TEST_F(StateTest, OtherMachineFolderOrMalformedIdMakesANewOne) {
  TClientId a = LoadClientId(dir);
  const std::string file = dir + "/.navo/client.toml";
  // Each text breaks exactly one thing: another machine, another folder, an id starting with
  // upper-case "C", or an id that is an integer.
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
  // Eight threads race on the first call. A single id among them shows that creating the file is
  // serialized and that the losers read the winner's id.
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
  // Setting "docs" again updates it in place, so the saved order is docs then cfg, as the next
  // check requires.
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

  // Values of the wrong kind are skipped rather than refused: the quoted installed_seq leaves 0,
  // and the string "notes" is dropped while "docs" is kept.
  Write(dir + "/.navo/state.toml", "installed_seq = \"7\"\n[space]\nnotes = \"12\"\ndocs = 12\n");
  l = LoadState(dir);
  EXPECT_EQ(l.InstalledSeq, 0);
  EXPECT_EQ(l.SpaceNames, TStringArray{"docs"});
  EXPECT_EQ(l.RevOf("docs"), 12);

  // A name that is not a bare key is written quoted, so the file stays readable.
  Write(dir + "/.navo/state.toml", "[space]\n\"a b\" = 1\n");
  SaveState(dir, LoadState(dir));
  EXPECT_EQ(LoadState(dir).RevOf("a b"), 1);

  // An unterminated array is a syntax error, so LoadState throws ENavo.
  Write(dir + "/.navo/state.toml", "installed_seq = [");
  EXPECT_THROW(LoadState(dir), ENavo);
}

// Renders a state on one line so EXPECT_EQ shows any difference; seq 7, version "x" and docs at 4
// give "7 [x] docs=4".
std::string Shown(const TState& s) {
  std::string out = std::to_string(s.InstalledSeq) + " [" + s.InstalledVersion + "]";
  for (size_t i = 0; i < s.SpaceNames.size(); ++i) out += " " + s.SpaceNames[i] + "=" + std::to_string(s.SpaceRevs[i]);
  return out;
}

TEST_F(StateTest, LargeStateFileReadsWholeInNameOrderAndWritesBackSo) {
  // Spaces in no order, then a few added after a load (at the end, out of order too).
  constexpr int64_t kSpaces = 200000;
  TState s;
  s.InstalledSeq = 41;
  s.InstalledVersion = "2025.02.03-040506";
  std::map<std::string, int64_t> expected;
  for (int64_t i = 0; i < kSpaces; ++i) {
    // 7919 shares no factor with 200000 (2^6·5^5), so i*7919 mod kSpaces is a permutation: each
    // name appears once, in scrambled order (i=1 gives space-7919, i=2 gives space-15838).
    const std::string name = "space-" + std::to_string((i * 7919) % kSpaces);
    s.SpaceNames.push_back(name);
    s.SpaceRevs.push_back(i + 1);
    expected[name] = i + 1;
  }
  SaveState(dir, s);
  TState l = LoadState(dir);
  EXPECT_EQ(l.InstalledSeq, 41);
  EXPECT_EQ(l.InstalledVersion, "2025.02.03-040506");
  ASSERT_EQ(l.SpaceNames.size(), expected.size());
  ASSERT_EQ(l.SpaceRevs.size(), expected.size());
  size_t k = 0;
  for (const auto& [name, rev] : expected) {  // a std::map is ordered by bytes, as the reader
    ASSERT_EQ(l.SpaceNames[k], name) << k;
    ASSERT_EQ(l.SpaceRevs[k], rev) << name;
    ++k;
  }
  // The names added after the load must still come back in byte order: "Space" sorts first because
  // 'S' is below 's', and "space-" sorts before "space-0".
  for (const char* added : {"space-zz", "space-0a", "space-100000b", "Space", "space-"}) {
    l.SetRev(added, 7);
    expected[added] = 7;
  }
  SaveState(dir, l);
  const std::string written = Read(dir + "/.navo/state.toml");
  TState again = LoadState(dir);
  ASSERT_EQ(again.SpaceNames.size(), expected.size());
  k = 0;
  for (const auto& [name, rev] : expected) {
    ASSERT_EQ(again.SpaceNames[k], name) << k;
    ASSERT_EQ(again.SpaceRevs[k], rev) << name;
    ++k;
  }
  // The fast reader and the TOML reference must agree on the very bytes that SaveState wrote.
  EXPECT_EQ(Shown(again), Shown(ReadByToml(written)));
  // What was read is written back in the order read.
  SaveState(dir, again);
  TState once = LoadState(dir);
  SaveState(dir, once);
  EXPECT_EQ(Read(dir + "/.navo/state.toml"), [&] {
    std::string text = "# navo 가 관리한다: 설치된 릴리스와 동기화 공간의 기준 판.\ninstalled_seq = 41\n"
                       "installed_version = \"2025.02.03-040506\"\n\n[space]\n";
    for (const auto& [name, rev] : expected) text += name + " = " + std::to_string(rev) + "\n";
    return text;
  }());
}

// Texts in the form the agent writes and around it: each is read as the general TOML reader
// reads it, or refused as it refuses it.
TEST_F(StateTest, StateTextsReadAsTheTomlReaderReadsThem) {
  // The exact text SaveState writes up to and including the [space] header; most cases append
  // space lines to it.
  const std::string head = "# navo 가 관리한다: 설치된 릴리스와 동기화 공간의 기준 판.\ninstalled_seq = 3\n"
                           "installed_version = \"v 1.2 \xC3\xA9\"\n\n[space]\n";
  const std::vector<std::string> texts = {
      "",
      "\n\n",
      head,
      head + "b = 2\na = 1\nc = 3\n",
      head + "a = 1\nb = 2\nc = 3",                       // no line feed at the end
      head + "a = 1\nc = 3\nb = 2\nab = 4\n",             // added spaces at the end
      head + "b = 1\n\"a b\" = 2\n\"b\" = 3\n",            // a quoted name equal to a bare one
      head + "\"\" = 1\n\"\xEA\xB0\x80\" = 2\n\"x\\\"y\" = 3\n",  // empty, non-ASCII, escaped names
      head + "a = 1\na = 2\n",                            // a repeated name
      head + "c = 1\nb = 1\na = 1\nb = 2\n",              // repeated among the added ones
      head + "a = -5\nb = 0\n",
      head + "a = -0\n",
      head + "a = +7\n",
      head + "a = 1_000\n",
      head + "a = 0x1F\n",
      head + "a = 07\n",
      head + "a = -07\n",
      head + "a = 9223372036854775807\nb = -9223372036854775808\n",
      head + "a = 9223372036854775808\n",
      head + "a = \"1\"\nb = 2\nc = 1.5\nd = true\n",       // values of other kinds are skipped
      head + "a = 1 # note\n",
      head + "b=2\n",
      head + " c = 3\n",
      head + "d =  4\n",
      head + "d = 4 \n",
      head + "a = 1\r\nb = 2\r\n",
      head + "# a comment \t with a tab\na = 1\n#\x01\n",
      head + "# \xFF\na = 1\n",
      head + "a.b = 1\n",
      head + "a = 1\n[space]\nb = 2\n",
      head + "a = 1\n[other]\nb = 2\n",
      head + "installed_seq = 9\n",                        // a space of that name
      "installed_seq = 3\ninstalled_seq = 4\n",
      "installed_seq = \"3\"\ninstalled_version = 4\n[space]\na = 1\n",
      "installed_version = \"a\\tb\"\n",
      "installed_version = \"a\tb\"\ninstalled_version_x = 1\n",
      "[space]\n\"a\\tb\" = 1\n",
      "installed_version = \"\xC3\"\n",
      "\"installed_seq\" = 5\n",
      "space = {a = 1}\n",
      "[space]\n'lit' = 1\n\"open = 1\n",
      "\xEF\xBB\xBFinstalled_seq = 8\n",
  };
  // A refusal is compared by its message as well, so ParseState must fail wherever the reference
  // fails, and with the same text.
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::string want, got;
    try {
      want = Shown(ReadByToml(text));
    } catch (const ENavo& e) {
      want = std::string("refused: ") + e.what();
    }
    try {
      got = Shown(ParseState(text, "state.toml"));
    } catch (const ENavo& e) {
      got = std::string("refused: ") + e.what();
    }
    EXPECT_EQ(got, want);
  }
}

TEST_F(StateTest, LockBetweenThreadsPollsAndTimesOut) {
  TLockHandle h = AcquireLock(dir, 0);
  ASSERT_NE(h, INVALID_LOCK);
  TLockHandle other = INVALID_LOCK;
  auto t0 = Clock::now();
  // A timeout of 0 makes a single try, so the call returns at once.
  EXPECT_FALSE(TryLock(dir, 0, other));
  EXPECT_LT(MsSince(t0), 40);  // exactly one try
  t0 = Clock::now();
  EXPECT_FALSE(TryLock(dir, 200, other));
  EXPECT_GE(MsSince(t0), 200);
  // A failed TryLock leaves the handle it was given at INVALID_LOCK.
  EXPECT_EQ(other, INVALID_LOCK);
  try {
    AcquireLock(dir, 1500);
    FAIL();
  } catch (const ENavo& e) {
    // The 1500 ms timeout is shown as "1 s", in whole seconds, truncated.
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
  // ReleaseLock resets the handle to INVALID_LOCK, which is why a second release does nothing.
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
    // The prober exits 0 only when TryLock fails, which shows the lock is seen as busy from
    // another process.
    _exit(TryLock(dir, 100, x) ? 1 : 0);  // busy in another process
  }
  int status = 0;
  waitpid(prober, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ReleaseLock(h);
  TLockHandle again = INVALID_LOCK;
  EXPECT_TRUE(TryLock(dir, 0, again));  // the sleeping child holds nothing
  ReleaseLock(again);
  // The sleeper is killed and reaped so that it does not outlive the test.
  kill(sleeper, SIGKILL);
  waitpid(sleeper, &status, 0);
}
