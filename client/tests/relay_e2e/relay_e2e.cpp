// "relay", "send" and "clients" through the real navo program and the hub stand-in: two
// copies of the application share one vault key; one listens, the other sends.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "line_process.h"
#include "nvo_base.h"
#include "nvo_config.h"
#include "nvo_crypto.h"
#include "nvo_relay.h"
#include "release_fixture.h"
#include "run_program.h"
#include "test_dir.h"

namespace {

std::string NavoExe() { return std::string(std::getenv("NAVO_BUILD_DIR")) + "/bin/navo"; }

void Put(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::string FileText(const std::string& path) {
  std::string s;
  TryReadBytes(path, s);
  return s;
}

class RelayE2E : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    hub = std::make_unique<ReleaseHub>();
    dirs = std::make_unique<TestDir>();
    key = std::make_unique<TKeyFile>(NewVault("shared"));
    for (const char* name : {"a", "b"}) {
      const std::string app = *dirs / name;
      ForceDirs(app);
      Put(app + "/navo.toml", hub->Config());
      WriteKeyFile(app + "/navo.key", *key);
    }
  }
  static void TearDownTestSuite() {
    key.reset();
    dirs.reset();
    hub.reset();
  }

  // A new vault on the stand-in and its key.
  static TKeyFile NewVault(const std::string& name) {
    return hub->NewVault(name);
  }

  static std::string App(const char* name) { return *dirs / name; }

  static ProgramResult Navo(const char* app, std::vector<std::string> args) {
    args.insert(args.begin(), NavoExe());
    args.insert(args.end(), {"--dir", App(app)});
    return RunProgram(args);
  }

  static std::unique_ptr<LineProcess> Relay(const char* app, std::vector<std::string> args) {
    args.insert(args.begin(), {NavoExe(), "relay"});
    args.insert(args.end(), {"--dir", App(app)});
    return std::make_unique<LineProcess>(args);
  }

  // The next line of P parsed with its members in order; null when none came in time.
  static TJson Next(LineProcess& p, int timeoutms = 15000) {
    std::string line;
    if (!p.ReadLine(line, timeoutms)) return TJson();
    return TJson::parse(line, false, true);
  }

  static std::string Client(const char* app) { return FileText(App(app) + "/.navo/client.toml"); }
  static std::string ClientId(const char* app) {
    std::string t = Client(app);
    size_t p = t.find("id = \"");
    return p == std::string::npos ? "" : t.substr(p + 6, 17);
  }

  static THub VaultHub() { return MakeHub(HubBase(hub->Url()), key->Token()); }

  static std::unique_ptr<ReleaseHub> hub;
  static std::unique_ptr<TestDir> dirs;
  static std::unique_ptr<TKeyFile> key;
};
std::unique_ptr<ReleaseHub> RelayE2E::hub;
std::unique_ptr<TestDir> RelayE2E::dirs;
std::unique_ptr<TKeyFile> RelayE2E::key;

TEST_F(RelayE2E, UsageAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string error;
  } cases[] = {
      {{"relay"}, 2, "relay needs the topics to listen to: navo relay TOPIC..."},
      {{"send"}, 2, "send needs one topic: navo send TOPIC --text T | --file F"},
      {{"send", "a", "b", "--text", "x"}, 2, "send needs one topic: navo send TOPIC --text T | --file F"},
      {{"send", "chat"}, 2, "send needs --text T or --file F"},
      {{"send", "Chat", "--text", "x"}, 1, "topic \"Chat\" is not a name (a-z, 0-9, -; at most 32)"},
      {{"relay", "chat", "a.b.c"}, 1, "topic \"a.b.c\" is not <app>.<name>"},
      {{"send", "chat", "--file", App("a") + "/long.txt"}, 1,
       "a relay message is at most 131072 bytes (this one: 131073)"},
      {{"send", "chat", "--file", App("a") + "/no-such-file"}, 1, ""},
  };
  Put(App("a") + "/long.txt", std::string(131073, 'x'));
  for (const Case& c : cases) {
    ProgramResult r = Navo("a", c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0] << " " << r.err;
    TJson doc = TJson::parse(r.out, false, true);
    if (!c.error.empty()) EXPECT_EQ(JStr(doc, "error"), c.error) << r.out;
    else EXPECT_TRUE(JStr(doc, "error").starts_with("read " + App("a") + "/no-such-file: ")) << r.out;
  }
  // Without a key file, all three refuse.
  TestDir bare;
  Put(bare / "navo.toml", hub->Config());
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"relay", "chat"}, {"send", "chat", "--text", "x"}, {"clients"}}) {
    args.insert(args.begin(), NavoExe());
    args.insert(args.end(), {"--dir", bare.path()});
    ProgramResult r = RunProgram(args);
    EXPECT_EQ(r.code, 1) << args[1];
    EXPECT_NE(JStr(TJson::parse(r.out, false, true), "error").find("is missing"), std::string::npos) << r.out;
  }
}

TEST_F(RelayE2E, ReceivesMessagesSystemEventsAndWhatItCannotOpen) {
  auto a = Relay("a", {"chat", "jov.news"});
  TJson j = Next(*a);
  ASSERT_FALSE(j.is_null()) << a->Err();
  const std::string aId = ClientId("a");
  EXPECT_EQ(j.dump(), R"({"event":"joined","topics":"jov.chat,jov.news","client":")" + aId + R"(","missed":false})");

  // --text and --file together: the file's bytes are sent.
  Put(App("b") + "/note.txt", "from the file \xE2\x9C\x93\n");
  ProgramResult s = Navo("b", {"send", "chat", "--text", "from the option", "--file", App("b") + "/note.txt"});
  ASSERT_EQ(s.code, 0) << s.err;
  TJson doc = TJson::parse(s.out, false, true);
  std::vector<std::string> keys;
  for (const TJsonItem& it : doc.items()) keys.push_back(it.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"topic", "seq", "time", "listeners"}));
  EXPECT_EQ(JStr(doc, "topic"), "jov.chat");
  EXPECT_EQ(JInt(doc, "listeners"), 1);
  const std::string bId = ClientId("b");

  j = Next(*a);
  EXPECT_EQ(j.dump(), R"({"topic":"jov.chat","from":")" + bId + R"(","time":")" + JStr(doc, "time") +
                          R"(","seq":)" + std::to_string(JInt(doc, "seq")) +
                          R"(,"event":"message","text":"from the file )" "\xE2\x9C\x93" R"(\n"})");

  // A text that is no UTF-8 arrives with U+FFFD in its place; the line stays JSON.
  Put(App("b") + "/bytes.bin", std::string("a\xFF" "b", 3));
  ASSERT_EQ(Navo("b", {"send", "news", "--file", App("b") + "/bytes.bin"}).code, 0);
  j = Next(*a);
  EXPECT_EQ(JStr(j, "text"), "a\xEF\xBF\xBD" "b") << j.dump();
  EXPECT_EQ(JStr(j, "topic"), "jov.news");

  // Messages that do not open with this key: another vault's key, another topic's seal,
  // a damaged text. Each is one "error" line; the relay goes on.
  const TKeyFile other = KeyFromSecret(hub->Url(), key->Vault, RandomBytes(32));
  for (const std::string& data : {SealMessage(other, "jov.chat", "x"), SealMessage(*key, "jov.other", "x"),
                                  std::string("Tk\nVNMQ=="), std::string("")}) {
    TJson body = TJson::ordered_object();
    body.set_item("topic", "jov.chat");
    body.set_item("client", bId);
    body.set_item("data", data);
    TJson r;
    try {
      r = VaultHub().Post("/vault/relay/send", body);
    } catch (const ENavo& e) {
      // The stand-in itself refuses data that is no Base64; a hub that relays it anyway
      // is covered by the unit tests.
      continue;
    }
    j = Next(*a);
    EXPECT_EQ(j.dump(), R"({"topic":"jov.chat","from":")" + bId + R"(","time":")" + JStr(r, "time") +
                            R"(","seq":)" + std::to_string(JInt(r, "seq")) +
                            R"(,"event":"error","error":"a message that this vault key does not open"})");
  }

  // A commit of the space jov.chat: its system event, with "rev" and no "text".
  const std::string tree = "navo-tree 1\n";
  const std::string treeId = ToHex(HmacSha256(key->IdKey, tree));
  {
    TestDir tmp;
    TPackWriter w(tmp / "p.pack", false);
    w.AddBytes(treeId, tree);
    w.Finish();
    VaultHub().PutPack("/vault/put", tmp / "p.pack", false);
  }
  TJson commit = TJson::ordered_object();
  commit.set_item("space", "jov.chat");
  commit.set_item("base", 0);
  commit.set_item("tree", treeId);
  commit.set_item("refs", TJson::array());
  commit.set_item("client", bId);
  VaultHub().Post("/vault/commit", commit);
  j = Next(*a);
  keys.clear();
  for (const TJsonItem& it : j.items()) keys.push_back(it.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"topic", "from", "time", "seq", "event", "rev"})) << j.dump();
  EXPECT_EQ(JStr(j, "event"), "commit");
  EXPECT_EQ(JInt(j, "rev"), 1);

  ProgramResult last = Navo("b", {"send", "news", "--text", "still here"});
  EXPECT_EQ(JStr(Next(*a), "text"), "still here");
  (void)last;
}

// What a hub hands a listener beyond what it joined is dropped with one log line each: a
// message of another topic (even one this vault key opens) and a hub event navo does not know.
// The relay goes on with the next real message.
TEST_F(RelayE2E, DropsMessagesOfTopicsNotJoinedAndUnknownHubEvents) {
  auto a = Relay("a", {"chat"});
  ASSERT_EQ(JStr(Next(*a), "event"), "joined") << a->Err();
  const std::string tree = std::string(64, 'a');
  struct Case {
    std::string message;  // as posted on the relay
    std::string log;      // the line logged for it
  } cases[] = {
      {R"({"topic":"jov.other","from":"c0000000000000001","data":")" + SealMessage(*key, "jov.other", "not yours") +
           R"("})",
       R"(relay: a message on "jov.other", a topic not joined, is dropped)"},
      {R"({"topic":"jov.other","sys":"commit","rev":3,"tree":")" + tree + R"("})",
       R"(relay: a message on "jov.other", a topic not joined, is dropped)"},
      {R"({"topic":"jov.chat","sys":"renamed","rev":4})",
       R"(relay: the hub event "renamed" on jov.chat is not one navo knows; dropped)"},
      {R"({"topic":"jov.chat","sys":"x\u001b[2J","rev":5})",
       R"(relay: the hub event "x\u001b[2J" on jov.chat is not one navo knows; dropped)"},
  };
  for (const Case& c : cases) {
    TJson post = TJson::object();
    post.set_item("vault", key->Vault);
    post.set_item("message", TJson::parse(c.message));
    post.set_item("to", "jov.chat");
    hub->Test("/test/relay-post", post);
  }
  ASSERT_EQ(Navo("b", {"send", "chat", "--text", "the next real one"}).code, 0);
  const TJson j = Next(*a);
  EXPECT_EQ(JStr(j, "event"), "message") << j.dump();
  EXPECT_EQ(JStr(j, "text"), "the next real one") << j.dump();
  const std::string log = FileText(App("a") + "/.navo/log.txt");
  size_t from = 0;
  for (const Case& c : cases) {
    const size_t at = log.find(c.log, from);
    EXPECT_NE(at, std::string::npos) << c.log << "\n" << log;
    if (at != std::string::npos) from = at + c.log.size();
  }
}

TEST_F(RelayE2E, AnswersInputLines) {
  // Listening on one topic and sending to others: every output line is an answer.
  auto a = Relay("a", {"quiet"});
  ASSERT_EQ(JStr(Next(*a), "event"), "joined") << a->Err();
  const std::string oneObject = "a line to send is one JSON object: {\\\"topic\\\": \\\"...\\\", \\\"text\\\": \\\"...\\\"}";
  struct Case {
    std::string line;
    std::string want;  // the answer with "seq" and "listeners" taken out; "" for none
  } cases[] = {
      {"", ""},
      {"   \t ", ""},
      {R"({"ref":7,"text":"hello","topic":"chat"})", R"({"ref":7,"event":"sent","topic":"jov.chat"})"},
      {R"(  {"topic":"other.news","text":"x","ref":{"b":1,"a":[2]}}  )",
       R"({"ref":{"b":1,"a":[2]},"event":"sent","topic":"other.news"})"},
      {R"({"topic":"chat","text":""})", R"({"event":"sent","topic":"jov.chat"})"},
      {R"([{"ref":1,"topic":"chat","text":"x"}])", R"({"event":"error","error":")" + oneObject + R"("})"},
      {"not json", R"({"event":"error","error":")" + oneObject + R"("})"},
      {R"({"ref":"r","topic":"chat"})", R"({"ref":"r","event":"error","error":"\"text\" (a string) is missing"})"},
      {R"({"ref":null,"topic":"chat","text":5})", R"({"ref":null,"event":"error","error":"\"text\" (a string) is missing"})"},
      {R"({"ref":1,"text":"x"})",
       R"j({"ref":1,"event":"error","error":"topic \"\" is not a name (a-z, 0-9, -; at most 32)"})j"},
      {R"({"ref":2,"text":"x","topic":"Bad"})",
       R"j({"ref":2,"event":"error","error":"topic \"Bad\" is not a name (a-z, 0-9, -; at most 32)"})j"},
      {R"({"ref":3,"topic":"chat","text":")" + std::string(131073, 'x') + R"("})",
       R"j({"ref":3,"event":"error","error":"a relay message is at most 131072 bytes (this one: 131073)"})j"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(a->Write(c.line + "\n"));
    if (c.want.empty()) continue;
    // A blank line has no answer: the next answer belongs to the next line.
    TJson j = Next(*a);
    ASSERT_FALSE(j.is_null()) << c.line;
    TJson shown = TJson::ordered_object();
    for (const TJsonItem& it : j.items())
      if (it.key != "seq" && it.key != "listeners") shown.set_item(it.key, it.value);
    EXPECT_EQ(shown.dump(), c.want) << c.line;
    if (JStr(j, "event") == "sent") {
      EXPECT_GT(JInt(j, "seq"), 0);
      EXPECT_TRUE(j.contains("listeners"));
    }
  }
  // Standard input ended: the relay goes on receiving.
  a->CloseInput();
  ASSERT_EQ(Navo("b", {"send", "quiet", "--text", "after the input"}).code, 0);
  EXPECT_EQ(JStr(Next(*a), "text"), "after the input");
  EXPECT_EQ(a->Wait(0), -1);
}

TEST_F(RelayE2E, ClientsInKeyOrder) {
  for (const char* id : {"cffffffffffffffff", "c0000000000000000"}) {
    TJson hello = TJson::ordered_object();
    hello.set_item("client", id);
    hello.set_item("app", "jov");
    hello.set_item("version", "1.0");
    hello.set_item("machine", "m");
    VaultHub().Post("/vault/hello", hello);
  }
  ProgramResult r = Navo("a", {"clients"});
  ASSERT_EQ(r.code, 0) << r.err;
  TJson doc = TJson::parse(r.out, false, true);
  std::vector<std::string> keys;
  for (const TJsonItem& it : doc.items()) keys.push_back(it.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"clients", "name", "vault"})) << r.out;
  EXPECT_EQ(JStr(doc, "vault"), key->Vault);
  TJson first = doc.at("clients").at(0);
  keys.clear();
  for (const TJsonItem& it : first.items()) keys.push_back(it.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "client", "machine", "path", "seen", "seq", "spaces", "version"}));
  EXPECT_EQ(JStr(first, "client"), "c0000000000000000");
}

// The log names the send but never holds its text, nor the lines a relay sends.
TEST_F(RelayE2E, TheLogNeverHoldsARelayedText) {
  ASSERT_EQ(Navo("b", {"send", "chat", "--text", "secret-words-1"}).code, 0);
  ASSERT_EQ(Navo("b", {"send", "--text", "secret-words-2", "chat"}).code, 0);
  auto b = Relay("b", {"quiet"});
  ASSERT_EQ(JStr(Next(*b), "event"), "joined");
  b->Write(R"({"topic":"chat","text":"secret-words-3"})" "\n");
  ASSERT_EQ(JStr(Next(*b), "event"), "sent");
  const std::string log = FileText(App("b") + "/.navo/log.txt");
  EXPECT_NE(log.find("navo send chat --text"), std::string::npos) << log;
  EXPECT_NE(log.find("navo send --text chat"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret-words"), std::string::npos) << log;
}

TEST_F(RelayE2E, EndsWithItsParentProcess) {
  // A process that does not run: no output, exit 0 at once.
  ProgramResult r = Navo("a", {"relay", "chat", "--pid", "999999999"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");

  LineProcess parent({"/bin/sleep", "30"});
  auto a = Relay("a", {"chat", "--pid", std::to_string(parent.pid())});
  ASSERT_EQ(JStr(Next(*a), "event"), "joined");
  kill(parent.pid(), SIGKILL);
  EXPECT_EQ(parent.Wait(5000), 128 + SIGKILL);
  EXPECT_EQ(a->Wait(5000), 0) << "the relay ends with its parent, also during a long poll";
}

// The hub's relay started afresh (new stream id): "joined" again with "missed", without
// any "offline"; the hub away: one "offline" line, then the same.
TEST_F(RelayE2E, RejoinsAfterAResetAndAnOutage) {
  auto a = Relay("a", {"chat"});
  ASSERT_EQ(JStr(Next(*a), "event"), "joined");
  TJson restart = TJson::object();
  restart.set_item("vault", key->Vault);
  restart.set_item("restart", true);
  hub->Test("/test/relay", restart);
  TJson j = Next(*a);
  EXPECT_EQ(JStr(j, "event"), "joined") << j.dump();
  EXPECT_TRUE(j.at("missed").get_bool());
  ASSERT_EQ(Navo("b", {"send", "chat", "--text", "after the reset"}).code, 0);
  EXPECT_EQ(JStr(Next(*a), "text"), "after the reset");

  // The hub goes away while the relay waits on it: one "offline" line, logged once.
  hub->server->Stop();
  j = Next(*a, 20000);
  EXPECT_EQ(JStr(j, "event"), "offline") << j.dump();
  EXPECT_NE(JStr(j, "error").find("hub: GET /vault/relay/poll?topics=jov.chat&client="), std::string::npos) << j.dump();
  // Away long enough for the next join to fail as well: no second line, no second log entry.
  sleep(6);
  hub->server->Restart();
  j = Next(*a, 20000);
  EXPECT_EQ(JStr(j, "event"), "joined") << j.dump();
  EXPECT_TRUE(j.contains("missed") && j.at("missed").get_bool());
  ASSERT_EQ(Navo("b", {"send", "chat", "--text", "after the restart"}).code, 0);
  EXPECT_EQ(JStr(Next(*a), "text"), "after the restart");
  const std::string log = FileText(App("a") + "/.navo/log.txt");
  const size_t first = log.find("relay: hub: GET /vault/relay/poll?topics=jov.chat");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("relay: hub:", first + 1), std::string::npos) << "logged once per run of failures";
}

// A hub that sends a stream id with "&" and a line break cannot change the next request.
TEST_F(RelayE2E, AStreamIdFromTheHubStaysOneValue) {
  TJson force = TJson::object();
  force.set_item("method", "GET");
  force.set_item("path", "/v1/vault/relay/poll");
  force.set_item("status", 200);
  force.set_item("body", TJson::parse(R"({"boot":"x&wait=0&topics=jov.secret\r\nX: y","cursor":0})"));
  hub->Test("/test/force", force);
  hub->Test("/test/log", TJson(), "DELETE");
  auto a = Relay("a", {"chat"});
  ASSERT_EQ(JStr(Next(*a), "event"), "joined");
  // The next poll carries the odd stream id; the stand-in answers it with a reset.
  TJson j = Next(*a);
  EXPECT_EQ(JStr(j, "event"), "joined") << j.dump();
  std::vector<TJson> polls = hub->Requests("/v1/vault/relay/poll");
  ASSERT_GE(polls.size(), 2u);
  // (The transport may write the escapes' hex digits in either case.)
  EXPECT_NE(LowerKey(JStr(polls[1], "path")).find("&boot=x%26wait%3d0%26topics%3djov.secret%0d%0ax%3a%20y&after=0&wait=50"),
            std::string::npos)
      << JStr(polls[1], "path");
}

}  // namespace
