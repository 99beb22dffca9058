// The agent's entry, driven through the real program: usage, options, exit codes, the
// failure document and the command log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "run_program.h"
#include "std_json.h"
#include "test_dir.h"

namespace fs = std::filesystem;

namespace {

std::string Navo() { return std::string(std::getenv("NAVO_BUILD_DIR")) + "/bin/navo"; }

std::string Golden(const std::string& name) {
  std::ifstream f(std::string(std::getenv("NAVO_SOURCE_DIR")) + "/client/tests/golden/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

ProgramResult RunNavo(std::vector<std::string> args) {
  args.insert(args.begin(), Navo());
  return RunProgram(args);
}

// The failure document of a run: {"ok": false, "error": ...} in CR LF lines.
std::string ErrorOf(const ProgramResult& r) {
  TJson j = TJson::parse(r.out, false, true);
  if (!j.is_object() || j.size() != 2 || !j.contains("ok") || j.at("ok").get_bool()) return "<no failure document>";
  return j.at("error").get_string();
}

}  // namespace

TEST(Entry, HelpAndItsExitCodes) {
  const std::string usage = Golden("usage.txt");
  ASSERT_FALSE(usage.empty());
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  for (const Case& c : {Case{{}, 2}, Case{{"--help"}, 2}, Case{{"help"}, 0}, Case{{"status", "--help"}, 0},
                        Case{{"--help", "nonsense"}, 0}}) {
    ProgramResult r = RunNavo(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, usage);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Entry, UsageErrorsComeBeforeHelp) {
  TestDir dir;
  ProgramResult r = RunNavo({"status", "--dir", dir.path(), "--help", "--pid"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(ErrorOf(r), "--pid needs a value");
  EXPECT_EQ(r.err, "navo: --pid needs a value\r\n");
  EXPECT_NE(r.out.find("\r\n"), std::string::npos);
}

TEST(Entry, UnknownCommandAndTheLog) {
  TestDir dir;
  ProgramResult r = RunNavo({"--dir", dir.path(), "frobnicate", "x"});
  EXPECT_EQ(r.code, 2);
  std::string usage = Golden("usage.txt");
  std::string lf;
  for (size_t i = 0; i < usage.size(); ++i)
    if (!(usage[i] == '\r' && i + 1 < usage.size() && usage[i + 1] == '\n')) lf += usage[i];
  EXPECT_EQ(ErrorOf(r), "unknown command frobnicate\n" + lf.substr(0, lf.size() - 1));
  std::string log = ReadFile(dir.path() + "/.navo/log.txt");
  // Args from the third on: the folder and the command word again.
  EXPECT_NE(log.find("] navo frobnicate " + dir.path() + " frobnicate x\r\n"), std::string::npos) << log;
  // The usage text's line ends are escaped: one entry, one line.
  EXPECT_NE(log.find("] failed: unknown command frobnicate\\nnavo 1.2.0 "), std::string::npos) << log;
  EXPECT_EQ(log.find('\n'), log.find("\r\n") + 1);
  EXPECT_TRUE(log.ends_with(" (a public channel).\r\n")) << log;
}

// Options that no command defines are refused before anything runs: taken as flags, a
// mistyped "--dry-run" once let "sync" push.
TEST(Entry, UnknownOptionsAreRefusedByName) {
  TestDir dir;
  std::string usage;
  for (char c : Golden("usage.txt"))
    if (c != '\r') usage += c;
  usage.pop_back();
  struct Case {
    std::vector<std::string> args;
    std::string option;
  };
  const Case cases[] = {
      {{"sync", "--dry-run"}, "--dry-run"},
      {{"status", "--bogus"}, "--bogus"},
      {{"--bogus"}, "--bogus"},                       // before help without a command word
      {{"status", "--help", "--bogus"}, "--bogus"},   // and before help with one
      {{"update", "--Apply"}, "--Apply"},             // names compare exactly
      {{"status", "--dir=" + dir.path()}, "--dir="},  // there is no name=value form
      {{"send", "chat", "--text=secret-7"}, "--text="},  // and its value is not shown
      {{"status", "---pid", "1"}, "---pid"},
      {{"sync", "--push", "--every", "10", "--x"}, "--x"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--dir", dir.path()});
    SCOPED_TRACE(args[0] + " " + c.option);
    ProgramResult r = RunNavo(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(ErrorOf(r), "unknown option " + c.option + "\n" + usage);
    EXPECT_TRUE(r.err.starts_with("navo: unknown option " + c.option + "\r\n")) << r.err;
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
    // Nothing ran: not even the log was opened.
    EXPECT_FALSE(fs::exists(dir.path() + "/.navo"));
  }
}

// Every option a command defines passes the check, wherever it stands; a value may look like
// an option, and what follows a lone "--" belongs to the application.
TEST(Entry, EveryDefinedOptionIsAccepted) {
  TestDir dir;
  const std::vector<std::string> values = {"dir", "pid", "wait-pid", "channel", "version", "hub",
                                           "out", "space", "text", "file", "every"};
  const std::vector<std::string> flags = {"help", "apply", "force", "restart", "live", "pull", "push", "replace"};
  std::vector<std::vector<std::string>> runs;
  for (const std::string& v : values) runs.push_back({"--" + v, v == "dir" ? dir.path() : "--bogus", "version"});
  for (const std::string& f : flags) runs.push_back({"version", "--" + f});
  runs.push_back({"version", "--dir", dir.path(), "--", "--bogus"});
  for (const std::vector<std::string>& args : runs) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    ProgramResult r = RunNavo(args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
  }
}

// The value of --text is a relayed secret: the command log leaves it out wherever the option
// stands, also before the command word; a "--text" that is another option's value or stands
// after "--" is no option and is logged as it is.
TEST(Entry, TheCommandLogNeverHoldsTheTextWhereverItsOptionStands) {
  struct Case {
    std::vector<std::string> args;  // "D" stands for the folder
    std::string logged;             // the log line's text after "] "
  };
  const Case cases[] = {
      {{"--text", "secret-1", "send", "chat", "--dir", "D"}, "navo send send chat --dir D"},
      {{"--dir", "D", "--text", "secret-2", "send", "chat"}, "navo send D --text send chat"},
      {{"send", "--text", "secret-3", "chat", "--dir", "D"}, "navo send --text chat --dir D"},
      {{"send", "chat", "--dir", "D", "--text", "secret-4"}, "navo send chat --dir D --text"},
      {{"send", "chat", "--text", "secret-5", "--text", "secret-6", "--dir", "D"}, "navo send chat --text --text --dir D"},
      {{"send", "chat", "--file", "--text", "--dir", "D"}, "navo send chat --file --text --dir D"},
      {{"nope", "--dir", "D", "--", "--text", "x"}, "navo nope --dir D -- --text x"},
  };
  for (const Case& c : cases) {
    TestDir dir;
    std::vector<std::string> args = c.args;
    for (std::string& a : args)
      if (a == "D") a = dir.path();
    RunNavo(args);
    std::string log = ReadFile(dir.path() + "/.navo/log.txt");
    std::string want = c.logged;
    want.replace(want.find(" D"), 2, " " + dir.path());
    const size_t at = log.find("] ");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.substr(at + 2, log.find("\r\n") - at - 2), want);
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  }
}

TEST(Entry, VersionNeedsNoFolderAndLogsNothing) {
  TestDir dir;
  ProgramResult r = RunNavo({"version", "--dir", dir.path()});
  EXPECT_EQ(r.code, 0);
  TJson j = TJson::parse(r.out, true, true);
  EXPECT_EQ(j.dump(), "{\"navo\":\"1.2.0\",\"exe\":\"" + fs::canonical(Navo()).string() + "\"}");
  EXPECT_NE(r.out.find("{\r\n \"navo\": \"1.2.0\",\r\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir.path() + "/.navo"));
}

TEST(Entry, DirOptionAndRest) {
  TestDir dir;
  fs::create_directories(dir.path() + "/b");
  fs::create_directories(dir.path() + "/c");
  // The first --dir counts; the value may look like an option; after "--" nothing counts.
  ProgramResult r = RunNavo({"nope", "--dir", dir.path() + "/a/../b", "--dir", dir.path() + "/c", "--", "--dir", "/x"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(fs::exists(dir.path() + "/b/.navo/log.txt"));
  EXPECT_FALSE(fs::exists(dir.path() + "/c/.navo"));
  fs::create_directories(fs::current_path() / "--force");
  r = RunNavo({"nope", "--dir", "--force"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(fs::exists(fs::current_path() / "--force/.navo/log.txt"));
  fs::remove_all(fs::current_path() / "--force");
}

TEST(Entry, AFolderThatCannotBeMadeAbsoluteFailsWithCode1) {
  const std::string dir(5000, 'd');
  ProgramResult r = RunNavo({"status", "--dir", dir});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(ErrorOf(r), "bad path " + dir);
  EXPECT_EQ(r.err, "navo: bad path " + dir + "\r\n");
}

// A reader that went away must not end the agent by a signal: the write fails instead.
TEST(Entry, OutputIntoAClosedPipeDoesNotKill) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  const std::string navo = Navo();
  char* argv[] = {const_cast<char*>(navo.c_str()), const_cast<char*>("version"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, navo.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
}
