// The relay client: topic names, sealed messages (checked against a reference written with
// node's crypto from the byte layout alone) and the long poll's requests and answers.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "error_of.h"
#include "nvo_base.h"
#include "nvo_hub.h"
#include "nvo_relay.h"
#include "run_program.h"
#include "test_dir.h"

namespace {

// Derives a key file from a fixed hub address, a fixed id and a 32-byte secret of FILL repeated,
// so tests can pass different characters to get two keys that must not open each other's messages.
TKeyFile Key(char fill) { return KeyFromSecret("https://hub.example", "v0123456789abcdef", std::string(32, fill)); }

// A bare name gets the app as prefix, and a name with one dot is kept as given once both parts
// pass. The refusals cover upper case, an empty name, a leading digit, two dots, an empty part on
// either side, an upper-case app, and query characters.
TEST(RelayTopic, NamesAndRefusals) {
  struct Case {
    const char* app;
    const char* topic;
    const char* want;  // the full name, or the error text
  } cases[] = {
      {"notes", "chat", "notes.chat"},
      {"notes", "other.chat", "other.chat"},
      {"notes", "a-1", "notes.a-1"},
      {"notes", "Chat", "topic \"Chat\" is not a name (a-z, 0-9, -; at most 32)"},
      {"notes", "", "topic \"\" is not a name (a-z, 0-9, -; at most 32)"},
      {"notes", "1chat", "topic \"1chat\" is not a name (a-z, 0-9, -; at most 32)"},
      {"notes", "a.b.c", "topic \"a.b.c\" is not <app>.<name>"},
      {"notes", ".chat", "topic \".chat\" is not <app>.<name>"},
      {"notes", "other.", "topic \"other.\" is not <app>.<name>"},
      {"notes", "Other.chat", "topic \"Other.chat\" is not <app>.<name>"},
      {"notes", "other.chat&x=1", "topic \"other.chat&x=1\" is not <app>.<name>"},
  };
  for (const Case& c : cases) {
    std::string got;
    std::string err = ErrorOf([&] { got = TopicName(c.app, c.topic); });
    // ErrorOf yields "(no error)" when nothing is thrown, so one expected column holds either the
    // full name or the error text.
    EXPECT_EQ(err == "(no error)" ? got : err, c.want) << c.topic;
  }
  // 32 characters is the longest accepted name, and 33 is refused with the same message.
  const std::string longest(32, 'x');
  EXPECT_EQ(TopicName("notes", longest), "notes." + longest);
  EXPECT_EQ(ErrorOf([&] { TopicName("notes", longest + "x"); }),
            "topic \"" + longest + "x\" is not a name (a-z, 0-9, -; at most 32)");

  // Each topic is expanded as TopicName does and joined with commas. Only the first bad topic is
  // reported: "Bad" comes before "a.b.c".
  EXPECT_EQ(TopicList("jov", {"chat", "other.news", "x"}), "jov.chat,other.news,jov.x");
  EXPECT_EQ(ErrorOf([] { TopicList("jov", {"chat", "Bad", "a.b.c"}); }),
            "topic \"Bad\" is not a name (a-z, 0-9, -; at most 32)");
}

TEST(RelayBase64, RoundTripAndRefusals) {
  // Lengths 0 to 6 cover each remainder of length mod 3, and so each amount of padding; the last
  // string adds bytes above 0x7f.
  for (const std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\x00"}) {
    std::string back;
    ASSERT_TRUE(Base64Decode(Base64Encode(s), back));
    EXPECT_EQ(back, s);
  }
  // Eight bytes encode to twelve characters with one "=".
  EXPECT_EQ(Base64Encode("foobar?>"), "Zm9vYmFyPz4=");
  // These bytes map to the characters 62 and 63, which shows that "+" and "/" are used rather than
  // "-" and "_".
  EXPECT_EQ(Base64Encode(std::string("\xfb\xff", 2)), "+/8=");
  std::string out;
  EXPECT_TRUE(Base64Decode("Zm9vYg", out));  // trailing "=" may be missing
  EXPECT_EQ(out, "foob");
  // Surplus trailing "=" are accepted as well as missing ones.
  EXPECT_TRUE(Base64Decode("Zm9vYg===", out));
  EXPECT_EQ(out, "foob");
  // Refused: an "=" before the end, five characters (a remainder of one character cannot hold a
  // whole byte), a space, a line break, and the "-" and "_" alphabet.
  for (const char* bad : {"Zm9=vYg==", "Zm9vY", "Zm 9v", "Zm9v\n", "Zm9v-_"}) EXPECT_FALSE(Base64Decode(bad, out)) << bad;
}

TEST(RelaySeal, OpensOnlyWithItsKeyAndTopic) {
  const TKeyFile key = Key('a');
  const std::string a = SealMessage(key, "jov.chat", "hello");
  const std::string b = SealMessage(key, "jov.chat", "hello");
  EXPECT_NE(a, b) << "a new nonce for every message";
  std::string text;
  for (const std::string& d : {a, b}) {
    EXPECT_TRUE(OpenMessage(key, "jov.chat", d, text));
    EXPECT_EQ(text, "hello");
  }
  std::string raw;
  ASSERT_TRUE(Base64Decode(a, raw));
  // The layout is the 4-byte magic, a 12-byte nonce, a body as long as the text (5 for "hello")
  // and a 16-byte tag, so 37 bytes here.
  EXPECT_EQ(raw.substr(0, 4), "NVM1");
  EXPECT_EQ(raw.size(), 4u + 12 + 5 + 16);

  // Each of these is refused with false and an empty text.
  std::string changed = a;
  // Swapping A and B always changes the character, and position 30 decodes to bytes past the
  // nonce, so the text still decodes but must fail authentication.
  changed[30] = changed[30] == 'A' ? 'B' : 'A';
  std::string notMagic = raw;
  // Changes the magic's last byte, which leaves the rest intact.
  notMagic[3] = '2';
  // Thirty-one bytes is one short of the smallest sealed message (4 + 12 + 16 for an empty text).
  // Whitespace anywhere and a non-base64 last character are refused, not skipped.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"jov.other", a},                              // another topic
      {"jov.chat", changed},                         // one character changed
      {"jov.chat", a.substr(0, 20) + " " + a.substr(20)},  // a space
      {"jov.chat", a.substr(0, 20) + "\n" + a.substr(20)}, // a line break
      {"jov.chat", a + "\r\n"},
      {"jov.chat", Base64Encode(notMagic)},
      {"jov.chat", Base64Encode(raw.substr(0, 31))},  // 31 bytes
      {"jov.chat", a.substr(0, a.size() - 1) + "!"},
      {"jov.chat", ""},
  };
  for (const auto& [topic, data] : refused) {
    // Presetting "x" shows that OpenMessage empties the text on every refusal.
    text = "x";
    EXPECT_FALSE(OpenMessage(key, topic, data, text)) << topic << " " << data;
    EXPECT_EQ(text, "");
  }
  EXPECT_FALSE(OpenMessage(Key('b'), "jov.chat", a, text)) << "another vault key";
}

TEST(RelaySeal, EmptyTextAndTheLimit) {
  const TKeyFile key = Key('c');
  const std::string empty = SealMessage(key, "jov.chat", "");
  // An empty text seals to 4 + 12 + 16 = 32 bytes, which is 11 base64 groups or 44 characters
  // ending in one "=".
  EXPECT_EQ(empty.size(), 44u);  // 32 bytes
  std::string text = "x";
  EXPECT_TRUE(OpenMessage(key, "jov.chat", empty, text));
  EXPECT_EQ(text, "");
  // Trailing "=" are not required.
  EXPECT_TRUE(OpenMessage(key, "jov.chat", empty.substr(0, empty.find('=')), text));

  // RELAYMAXTEXT bytes still seal and open. One byte more throws, naming the limit and the size.
  const std::string most(RELAYMAXTEXT, 'm');
  const std::string sealed = SealMessage(key, "jov.chat", most);
  EXPECT_TRUE(OpenMessage(key, "jov.chat", sealed, text));
  EXPECT_EQ(text, most);
  EXPECT_EQ(ErrorOf([&] { SealMessage(key, "jov.chat", most + "m"); }),
            "a relay message is at most 131072 bytes (this one: 131073)");
}

// A reference written from the byte layout alone: node's AES-256-GCM opens what this code
// seals, and seals what this code opens.
TEST(RelaySeal, AgreesWithAnIndependentReference) {
  TestDir tmp;
  const std::string script = tmp / "ref.js";
  // The script takes op, key hex, topic and one argument. The topic is the AAD, so a wrong topic
  // makes node's final() throw.
  std::ofstream(script) << R"(
const c = require('node:crypto');
const [op, keyHex, topic, arg] = process.argv.slice(2);
const key = Buffer.from(keyHex, 'hex');
if (op === 'open') {
  const raw = Buffer.from(arg, 'base64');
  if (raw.subarray(0, 4).toString('latin1') !== 'NVM1') throw new Error('magic');
  const d = c.createDecipheriv('aes-256-gcm', key, raw.subarray(4, 16));
  d.setAAD(Buffer.from(topic, 'utf8'));
  d.setAuthTag(raw.subarray(raw.length - 16));
  const text = Buffer.concat([d.update(raw.subarray(16, raw.length - 16)), d.final()]);
  process.stdout.write(text.toString('hex'));
} else {
  const nonce = c.randomBytes(12);
  const e = c.createCipheriv('aes-256-gcm', key, nonce);
  e.setAAD(Buffer.from(topic, 'utf8'));
  const body = Buffer.concat([e.update(Buffer.from(arg, 'hex')), e.final()]);
  process.stdout.write(Buffer.concat([Buffer.from('NVM1'), nonce, body, e.getAuthTag()]).toString('base64'));
}
)";
  const TKeyFile key = Key('d');
  // The script uses these hex bytes as the raw AES-256 key, so EncKey must be the very key the
  // seal uses.
  const std::string keyHex = ToHex(key.EncKey);
  // The texts are empty, UTF-8 with a NUL kept by the explicit length 14, and 1000 bytes. Hex
  // output carries the NUL through stdout unchanged.
  for (const std::string& text : {std::string(), std::string("h\xC3\xA9llo \x00 world", 14), std::string(1000, 'z')}) {
    const std::string sealed = SealMessage(key, "jov.chat", text);
    // With 2>&1, any node error text ends up in the compared output, which makes a failure
    // visible.
    EXPECT_EQ(RunShell("node " + script + " open " + keyHex + " jov.chat " + sealed + " 2>&1"), ToHex(text));
    // RunShell's output starts with "exit status not 0" when node exits with an error.
    EXPECT_TRUE(RunShell("node " + script + " open " + keyHex + " jov.other " + sealed + " 2>/dev/null")
                    .starts_with("exit status not 0"));
    // The quotes keep an empty hex text as one empty argument rather than a missing one.
    const std::string theirs = RunShell("node " + script + " seal " + keyHex + " jov.chat '" + ToHex(text) + "' 2>&1");
    std::string opened = "x";
    EXPECT_TRUE(OpenMessage(key, "jov.chat", theirs, opened)) << theirs;
    EXPECT_EQ(opened, text);
  }
}

// A relay whose hub calls are answered by the test, which records them.
struct FakeHub {
  // One recorded hub GET: its path and the timeout the relay passed.
  struct Call {
    std::string path;
    int32_t timeoutms;
  };
  std::vector<Call> calls;
  std::vector<TJson> answers;  // in order; a null one raises
  // Relay under test, built on a hub that is never reached because TEST_Get stands in for its GET.
  TRelay relay;

  FakeHub() {
    relay = MakeRelay(MakeHub("https://hub.example/v1", "tok"), "jov.chat,jov.notes", "c0123456789abcdef");
    // The n-th call gets the n-th answer. at() throws if a test makes more calls than it gave
    // answers, and a null answer throws as an unreachable hub would.
    relay.TEST_Get = [this](const std::string& path, int32_t ms) {
      calls.push_back({path, ms});
      TJson a = answers.at(calls.size() - 1);
      if (a.is_null()) throw ENavo("hub: GET " + path + ": unreachable");
      return a;
    };
  }
};

// The first poll joins: it has no boot, after or wait, takes a 30 s timeout whatever the wait,
// sets fresh, and keeps boot and cursor while dropping the messages. Later polls send after=Cursor
// and wait, with a timeout of wait + 25 s: 50 gives 75000 and 3 gives 28000.
TEST(RelayPoll, JoinsThenWaitsAfterTheCursor) {
  FakeHub f;
  f.answers = {TJson::parse(R"({"boot":"b1","cursor":7,"messages":[{"seq":7}]})"),
               TJson::parse(R"({"boot":"b1","cursor":9,"reset":false,"missed":false,
                               "messages":[{"seq":8},{"seq":9}]})"),
               TJson::parse(R"({"cursor":9,"messages":[]})")};
  bool fresh = false;
  TJson m = f.relay.Poll(50, fresh);
  EXPECT_TRUE(fresh);
  EXPECT_EQ(m.dump(), "[]") << "a join never delivers messages";
  EXPECT_EQ(f.calls[0].path, "/vault/relay/poll?topics=jov.chat,jov.notes&client=c0123456789abcdef");
  EXPECT_EQ(f.calls[0].timeoutms, 30000);
  EXPECT_EQ(f.relay.Boot, "b1");
  EXPECT_EQ(f.relay.Cursor, 7);

  m = f.relay.Poll(50, fresh);
  EXPECT_FALSE(fresh);
  EXPECT_EQ(m.dump(), R"([{"seq":8},{"seq":9}])");
  EXPECT_EQ(f.calls[1].path,
            "/vault/relay/poll?topics=jov.chat,jov.notes&client=c0123456789abcdef&boot=b1&after=7&wait=50");
  EXPECT_EQ(f.calls[1].timeoutms, 75000);
  EXPECT_EQ(f.relay.Cursor, 9);

  m = f.relay.Poll(3, fresh);
  EXPECT_EQ(f.calls[2].path.substr(f.calls[2].path.find("&boot")), "&boot=b1&after=9&wait=3");
  EXPECT_EQ(f.calls[2].timeoutms, 28000);
  EXPECT_EQ(f.relay.Boot, "b1") << "an answer without a stream id keeps the old one";
}

TEST(RelayPoll, JoinWithoutStreamIdAndFailuresKeepTheState) {
  // A join needs a non-empty string boot. Missing, empty, a number, or an answer that is not an
  // object all fail and leave Boot empty.
  for (const char* answer : {R"({"cursor":3})", R"({"boot":"","cursor":3})", R"({"boot":7})", "[]"}) {
    FakeHub f;
    f.answers = {TJson::parse(answer)};
    bool fresh = true;
    EXPECT_EQ(ErrorOf([&] { f.relay.Poll(50, fresh); }), "hub: the relay gave no stream id") << answer;
    EXPECT_EQ(f.relay.Boot, "");
  }
  FakeHub f;
  // The null answer makes the second poll throw. Boot and Cursor keep the join's values.
  f.answers = {TJson::parse(R"({"boot":"b1","cursor":4})"), TJson()};
  bool fresh = false;
  f.relay.Poll(50, fresh);
  EXPECT_EQ(ErrorOf([&] { f.relay.Poll(50, fresh); }).rfind("hub: GET ", 0), 0u);
  EXPECT_EQ(f.relay.Boot, "b1");
  EXPECT_EQ(f.relay.Cursor, 4);
}

// After a join, messages are taken only from an array. The cursor is taken only from an integer
// and otherwise becomes 0. fresh is set only by a boolean true in reset or missed, and missed
// still delivers its messages. A new non-empty boot replaces the old one.
TEST(RelayPoll, OddAnswers) {
  struct Case {
    const char* answer;
    bool fresh;
    int64_t cursor;
    const char* messages;
    const char* boot;
  } cases[] = {
      {R"({"cursor":5})", false, 5, "[]", "b1"},
      {R"({"cursor":5,"messages":{"seq":1}})", false, 5, "[]", "b1"},
      {R"({"cursor":5,"messages":"x"})", false, 5, "[]", "b1"},
      {R"({"messages":[{"seq":2}]})", false, 0, R"([{"seq":2}])", "b1"},
      {R"({"cursor":"6"})", false, 0, "[]", "b1"},
      {R"({"cursor":5,"reset":"true"})", false, 5, "[]", "b1"},
      {R"({"cursor":5,"reset":1,"missed":"yes"})", false, 5, "[]", "b1"},
      {R"({"cursor":5,"reset":true})", true, 5, "[]", "b1"},
      {R"({"cursor":5,"missed":true,"messages":[{"seq":5}]})", true, 5, R"([{"seq":5}])", "b1"},
      {R"({"boot":"b2","cursor":1,"reset":true})", true, 1, "[]", "b2"},
      {R"({"boot":"","cursor":1})", false, 1, "[]", "b1"},
      {R"([1,2])", false, 0, "[]", "b1"},
      {R"("text")", false, 0, "[]", "b1"},
  };
  for (const Case& c : cases) {
    FakeHub f;
    f.answers = {TJson::parse(R"({"boot":"b1","cursor":4})"), TJson::parse(c.answer)};
    bool fresh = false;
    f.relay.Poll(50, fresh);
    TJson m = f.relay.Poll(50, fresh);
    EXPECT_EQ(fresh, c.fresh) << c.answer;
    EXPECT_EQ(f.relay.Cursor, c.cursor) << c.answer;
    EXPECT_EQ(m.dump(), c.messages) << c.answer;
    EXPECT_EQ(f.relay.Boot, c.boot) << c.answer;
  }
}

// A stream id holding "&", "=", "#", a space or a line break stays one query value.
TEST(RelayPoll, OutsideValuesCannotChangeTheRequest) {
  FakeHub f;
  f.answers = {TJson::parse(R"({"boot":"b&after=0&wait=120\r\nX-Evil: 1 #%","cursor":4})"),
               TJson::parse(R"({"cursor":4})")};
  // Client is set after MakeRelay, so it reaches the query as given and must be escaped there.
  f.relay.Client = "c01&topics=x";
  bool fresh = false;
  f.relay.Poll(50, fresh);
  f.relay.Poll(50, fresh);
  // Each value is percent-encoded, so its "&", "=", CR LF, space, "#" and "%" cannot add
  // parameters or header lines.
  EXPECT_EQ(f.calls[1].path,
            "/vault/relay/poll?topics=jov.chat,jov.notes&client=c01%26topics%3Dx"
            "&boot=b%26after%3D0%26wait%3D120%0D%0AX-Evil%3A%201%20%23%25&after=4&wait=50");
  // Letters, digits, "-", ".", "_", "~" and "," pass through. Every other byte, UTF-8 ones
  // included, becomes "%" and upper-case hex.
  EXPECT_EQ(QueryValue("a-z.0_9~,"), "a-z.0_9~,");
  EXPECT_EQ(QueryValue("\xC3\xA9+/"), "%C3%A9%2B%2F");
}

// Only messages of a joined topic, and of no hub event but a commit, are for the listener.
TEST(RelayPoll, StrayMessages) {
  // A default THub is enough, since Stray only inspects the message.
  TRelay r = MakeRelay(THub(), "jov.chat,jov.news", "c0123456789abcdef");
  const std::string notJoined = ", a topic not joined, is dropped";
  struct Case {
    const char* message;
    std::string why;  // "" for a message of the listener
  } cases[] = {
      {R"({"topic":"jov.chat","data":"x"})", ""},
      {R"({"topic":"jov.news","sys":"commit","rev":2})", ""},
      {R"({"topic":"jov.news","sys":"","data":"x"})", ""},
      {R"({"topic":"jov.new","data":"x"})", R"(a message on "jov.new")" + notJoined},
      {R"({"topic":"jov.chat,jov.news"})", R"(a message on "jov.chat,jov.news")" + notJoined},
      {R"({"topic":"jov.chat,"})", R"(a message on "jov.chat,")" + notJoined},
      {R"({"data":"x"})", R"(a message on "")" + notJoined},
      {R"({"topic":7})", R"(a message on "")" + notJoined},
      {"[1]", R"(a message on "")" + notJoined},
      {R"({"topic":"jov.chat","sys":"Commit"})", R"(the hub event "Commit" on jov.chat is not one navo knows; dropped)"},
      {R"({"topic":"jov.chat","sys":"x\u0000y"})", std::string("the hub event \"x") + '\0' + "y\" on jov.chat is not one navo knows; dropped"},
  };
  // Stray returns "" for a message of the listener, and otherwise the log line. The topic must
  // equal one joined topic exactly, not the joined list or a prefix. A missing or non-string topic
  // shows as "". A sys that is absent, empty or exactly "commit" passes, and any other value is
  // quoted raw, NUL included.
  for (const Case& c : cases) EXPECT_EQ(r.Stray(TJson::parse(c.message)), c.why) << c.message;
  // A long name is cut for the log.
  const std::string name(1000, 'n');
  // A topic longer than 64 characters is cut to its first 64, followed by "...".
  EXPECT_EQ(r.Stray(TJson::parse(R"({"topic":")" + name + R"("})")),
            "a message on \"" + name.substr(0, 64) + "...\"" + notJoined);
}

}  // namespace
