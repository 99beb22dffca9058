#include "nvo_hub.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "error_of.h"
#include "hub_fixture.h"
#include "nvo_pack.h"
#include "nvo_push.h"
#include "nvo_sync_transfer.h"
#include "test_dir.h"

namespace fs = std::filesystem;

namespace {

class HubClientTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { server = new HubServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override { server_call("DELETE", "/test/log"); }

  // A hub whose base is the stand-in's root, so the test routes are reachable.
  static THub Root(const std::string& token = "") { return MakeHub(server->Url(""), token); }
  static TJson server_call(const std::string& method, const std::string& path) {
    return Root().Call(method, path, TJson(), 10000);
  }
  static TJson LastRequest() {
    TJson log = server_call("GET", "/test/log").at("requests");
    return log.at(log.size() - 1);
  }
  template <class F>
  static std::string ErrorOf(F f) {
    try {
      f();
    } catch (const ENavo& e) {
      return e.what();
    }
    return "";
  }

  static HubServer* server;
  TestDir dir;
};

HubServer* HubClientTest::server = nullptr;

}  // namespace

TEST(HubBase, TrailingSlashes) {
  EXPECT_EQ(HubBase("https://h.example//"), "https://h.example/v1");
  EXPECT_EQ(HubBase("https://h.example"), "https://h.example/v1");
  EXPECT_EQ(HubBase("HTTPS://H/x/"), "HTTPS://H/x/v1");
  EXPECT_EQ(HubBase(""), "/v1");
}

TEST(Headers, TokenAndRefusedControlCharacters) {
  EXPECT_EQ(Headers("", "X: 1\r\n"), "X: 1\r\n");
  EXPECT_EQ(Headers("nvv_t", ""), "Authorization: Bearer nvv_t\r\n");
  EXPECT_THROW(Headers("a\r\nX-Evil: 1", ""), ENavo);
  EXPECT_THROW(Headers("a\nb", ""), ENavo);
}

TEST(JsonReaders, JStrAndJInt) {
  TJson j = TJson::parse(R"({"s": "x", "n": 5, "f": 5.9, "ns": "5", "z": null, "neg": -3})");
  struct Case {
    const char* key;
    std::string str;
    int64_t num;
  };
  for (const Case& c : {Case{"s", "x", 0}, Case{"n", "", 5}, Case{"f", "", 5}, Case{"ns", "5", 0},
                        Case{"z", "", 0}, Case{"neg", "", -3}, Case{"missing", "", 0}}) {
    EXPECT_EQ(JStr(j, c.key), c.str) << c.key;
    EXPECT_EQ(JInt(j, c.key), c.num) << c.key;
  }
  EXPECT_EQ(JStr(TJson::parse("[1]"), "s"), "");
  EXPECT_EQ(JInt(TJson(), "n"), 0);
  TJson ids = IdArray({"a", "b"});
  EXPECT_EQ(ids.dump(), R"(["a","b"])");
}

// What the sync reads from the hello, commit and missing answers. A malformed answer fails
// with the agent's own text, never with the JSON library's.
TEST(SyncAnswers, MalformedAnswersFailWithTheAgentsText) {
  const std::string noHeads = "hub: the hello answer's \"heads\" is not an object";
  const std::string noMissing = "hub: the missing answer's \"missing\" is not an array";
  const std::string noRev = "push jov.data: the hub's commit answer names no new revision";
  struct Case {
    const char* answer;
    std::string hello, commit, missing;  // each reader's error, "(no error)" when it reads
  };
  const Case cases[] = {
      {R"({"heads": {"jov.data": {"rev": 3}}, "rev": 8, "missing": ["a", 7, "b"]})", "(no error)", "(no error)",
       "(no error)"},
      {R"({})", noHeads, noRev, noMissing},
      {R"([1, 2])", noHeads, noRev, noMissing},
      {R"("heads")", noHeads, noRev, noMissing},
      {R"({"heads": [], "rev": 7, "missing": "a"})", noHeads, noRev, noMissing},
      {R"({"heads": null, "rev": "9", "missing": {"0": "a"}})", noHeads, noRev, noMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const TJson j = ParseAnswer(c.answer);
    EXPECT_EQ(ErrorOf([&] { HelloHeads(j); }), c.hello);
    EXPECT_EQ(ErrorOf([&] { CommittedRev(j, 7, "jov.data"); }), c.commit);
    EXPECT_EQ(ErrorOf([&] { MissingIds(j); }), c.missing);
  }
  EXPECT_EQ(JInt(HelloHeads(ParseAnswer(cases[0].answer)).at("jov.data"), "rev"), 3);
  EXPECT_EQ(CommittedRev(ParseAnswer(cases[0].answer), 7, "jov.data"), 8);
  EXPECT_EQ(MissingIds(ParseAnswer(cases[0].answer)), (TStringArray{"a", "b"}));
}

// A refused commit: moved on (409, with the hub's head or none), blobs lost (400 naming
// "missing"), or any other refusal, which stands; only a 404's "missing" lists blobs a
// pack lacks.
TEST(SyncAnswers, RefusedCommitsAndDownloads) {
  struct Case {
    int32_t status;
    const char* body;
    TCommitRefusal why;
    int64_t headRev;
    TStringArray lacking;
  };
  const Case cases[] = {
      {409, R"({"head": {"rev": 12, "tree": "t"}})", TCommitRefusal::Moved, 12, {}},
      {409, "<html>", TCommitRefusal::Moved, 0, {}},
      {400, R"({"missing": ["x"]})", TCommitRefusal::Missing, 0, {}},
      {400, R"({"error": "bad body"})", TCommitRefusal::Other, 0, {}},
      {404, R"({"missing": ["x", 1, "y"]})", TCommitRefusal::Other, 0, {"x", "y"}},
      {404, R"({"missing": "x"})", TCommitRefusal::Other, 0, {}},
      {500, R"({"head": {"rev": 3}, "missing": ["x"]})", TCommitRefusal::Other, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const EHubError e("hub: POST /vault/commit: refused", c.status, ParseAnswer(c.body));
    TJson head = TJson::parse("{}");
    EXPECT_EQ(ReadCommitRefusal(e, head), c.why);
    EXPECT_EQ(JInt(head, "rev"), c.headRev);
    EXPECT_TRUE(c.why == TCommitRefusal::Moved ? head.is_null() == (c.headRev == 0) : head.is_null());
    EXPECT_EQ(MissingOf(e), c.lacking);
  }
}

TEST_F(HubClientTest, AuthorizationOnlyWithAToken) {
  Root().Get("/test/answer?body=%7B%7D", 10000);
  TJson headers = LastRequest().at("headers");
  EXPECT_FALSE(headers.contains("authorization"));
  Root("nvv_abc").Post("/test/answer?body=%7B%7D", TJson::parse(R"({"a":1})"));
  TJson req = LastRequest();
  EXPECT_EQ(JStr(req.at("headers"), "authorization"), "Bearer nvv_abc");
  EXPECT_EQ(JStr(req.at("headers"), "content-type"), "application/json");
  EXPECT_EQ(JStr(req, "method"), "POST");
}

TEST_F(HubClientTest, RefusalsAndTheirMessages) {
  THub h = Root();
  // A refusal with a JSON "error".
  try {
    h.Post("/test/answer?status=409&type=application/json&body=%7B%22error%22%3A%22moved%22%7D", TJson::object());
    FAIL();
  } catch (const EHubError& e) {
    EXPECT_EQ(std::string(e.what()),
              "hub: POST /test/answer?status=409&type=application/json&body=%7B%22error%22%3A%22moved%22%7D: 409 moved");
    EXPECT_EQ(e.Status, 409);
    EXPECT_EQ(JStr(e.Body, "error"), "moved");
  }
  // An HTML page: its first 200 bytes, and a discarded body.
  std::string page(300, 'p');
  try {
    h.Get("/test/answer?status=502&body=" + page, 10000);
    FAIL();
  } catch (const EHubError& e) {
    EXPECT_EQ(std::string(e.what()), "hub: GET /test/answer?status=502&body=" + page + ": 502 " + page.substr(0, 200));
    EXPECT_TRUE(e.Body.is_discarded());
  }
  // An excerpt that would cut a character, or holds bytes that are not UTF-8, stays valid
  // UTF-8 (it goes into a JSON document).
  std::string hex;
  for (int i = 0; i < 199; ++i) hex += "61";
  hex += "e282ac";  // the euro sign straddles byte 200
  try {
    h.Get("/test/answer?status=500&hex=" + hex, 10000);
    FAIL();
  } catch (const EHubError& e) {
    std::string msg = e.what();
    EXPECT_EQ(msg.substr(msg.find(": 500 ") + 6), std::string(199, 'a'));
  }
  try {
    h.Get("/test/answer?status=500&hex=61ff62", 10000);
    FAIL();
  } catch (const EHubError& e) {
    EXPECT_EQ(std::string(e.what()).substr(std::string(e.what()).find(": 500 ") + 6), "a\xEF\xBF\xBD" "b");
  }
  // A 2xx answer that is not JSON.
  EXPECT_EQ(ErrorOf([&] { h.Get("/test/answer?status=204", 10000); }),
            "hub: /test/answer?status=204: the answer is not JSON");
  // A 201 is a success for a JSON call.
  EXPECT_EQ(JInt(h.Get("/test/answer?status=201&body=%7B%22n%22%3A1%7D", 10000), "n"), 1);
  // No answer at all: the transport text.
  THub closed = MakeHub("https://127.0.0.1:1", "");
  EXPECT_EQ(ErrorOf([&] { closed.Get("/x", 5000); }), "hub: GET /x: connect: 서버에 연결할 수 없음 (12029)");
}

TEST_F(HubClientTest, PacksAcceptOnly200) {
  THub h = Root();
  const std::string out = dir.path() + "/pack";
  try {
    h.GetPack("/test/answer?status=201&body=NVPK", {std::string(64, 'a')}, out);
    FAIL();
  } catch (const EHubError& e) {
    EXPECT_EQ(e.Status, 201);
    EXPECT_EQ(std::string(e.what()), "hub: POST /test/answer?status=201&body=NVPK: 201 ");
  }
  EXPECT_FALSE(fs::exists(out));
  TJson req = LastRequest();
  EXPECT_EQ(JStr(req.at("headers"), "content-type"), "application/json");

  h.GetPack("/test/answer?body=NVPK", {std::string(64, 'a')}, out);
  std::ifstream f(out);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "NVPK");

  {
    TPackWriter w(out, true);
    w.AddBytes(std::string(64, 'b'), "data");
    w.Finish();
  }
  EXPECT_TRUE(h.PutPack("/test/answer?status=200", out, true).is_discarded());
  req = LastRequest();
  EXPECT_EQ(JStr(req.at("headers"), "content-encoding"), "deflate");
  EXPECT_EQ(JStr(req.at("headers"), "content-type"), "application/octet-stream");
  EXPECT_EQ(JInt(req, "bodySize"), static_cast<int64_t>(fs::file_size(out)));
  EXPECT_TRUE(fs::exists(out));  // an upload never deletes its input
  EXPECT_THROW(h.PutPack("/test/answer?status=201&body=%7B%7D", out, false), EHubError);
}

TEST_F(HubClientTest, StreamedPacksStopOnTheTakersErrorOrTheHubs) {
  THub h = Root();
  const TStringArray ids = {std::string(64, 'a')};
  std::string got;
  auto take = [&got](const char* data, size_t n) { got.append(data, n); };
  // 200 KiB of the stand-in's stream, in the order sent.
  h.GetPack("/test/stream?bytes=204800", ids, take);
  ASSERT_EQ(got.size(), 204800u);
  EXPECT_EQ(static_cast<unsigned char>(got[204799]), 204799 % 251);

  // Another 2xx answer is a refusal, and none of its body is taken.
  got.clear();
  EXPECT_EQ(ErrorOf([&] { h.GetPack("/test/answer?status=201&body=NVPK", ids, take); }),
            "hub: POST /test/answer?status=201&body=NVPK: 201 ");
  EXPECT_EQ(got, "");

  // An answer cut off mid-body fails with the transport's text after part was taken.
  EXPECT_EQ(ErrorOf([&] { h.GetPack("/test/answer?drop=1&body=0123456789", ids, take); }),
            "hub: POST /test/answer?drop=1&body=0123456789: read: 연결이 끊김 (12030)");
  EXPECT_EQ(got, "01234");

  // What the taker raises stops the download and comes out unchanged.
  size_t calls = 0;
  EXPECT_EQ(ErrorOf([&] {
              h.GetPack("/test/stream?bytes=104857600", ids, [&calls](const char*, size_t) {
                ++calls;
                throw ENavo("the taker's own error");
              });
            }),
            "the taker's own error");
  EXPECT_EQ(calls, 1u);
}
