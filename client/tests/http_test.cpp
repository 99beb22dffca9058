#include "nvo_http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>
#include <vector>

#include "hub_fixture.h"
#include "nvo_base.h"
#include "nvo_crypto.h"

namespace {

// The floor's window shortened for this program (read by the first request); the deadline
// keeps twice the time-out, which the tests choose.
const bool kShortWindow = setenv("NAVO_TEST_HTTP_LIMITS", "0,1500", 1) == 0;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A loopback port where nothing listens.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool Get(const std::string& url, THttpResult& res, const std::string& outfile = "",
         int32_t timeoutms = 10000) {
  return HttpRequest("GET", url, "", "", "", outfile, timeoutms, res);
}

class Http : public testing::Test {
protected:
  static void SetUpTestSuite() { hub_ = new HubServer(); }
  static void TearDownTestSuite() {
    delete hub_;
    hub_ = nullptr;
  }

  // The stand-in's log of requests (JSON text), cleared afterwards.
  std::string TakeLog() {
    THttpResult res;
    EXPECT_TRUE(Get(hub_->Url("/test/log"), res)) << res.error;
    THttpResult cleared;
    HttpRequest("DELETE", hub_->Url("/test/log"), "", "", "", "", 10000, cleared);
    return res.body;
  }

  static HubServer* hub_;
  TestDir dir_;
};

HubServer* Http::hub_ = nullptr;

}  // namespace

// First in this program: eight threads make the process's first request at the same moment
// and share the one session.
TEST_F(Http, EightThreadsFirstRequestAtOnce) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<THttpResult> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      Get(hub_->Url("/test/answer?body=thread" + std::to_string(t)), results[t]);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(results[t].error, "");
    EXPECT_EQ(results[t].status, 200);
    EXPECT_EQ(results[t].body, "thread" + std::to_string(t));
  }
}

TEST(HttpUrl, Split) {
  struct Case { const char* url; bool secure; const char* host; int port; const char* path; };
  for (const Case& c : {
           Case{"https://hub.example", true, "hub.example", 443, "/"},
           Case{"HTTPS://hub.example:8443/v1/x", true, "hub.example", 8443, "/v1/x"},
           Case{"https://hub.example:abc/p", true, "hub.example", 443, "/p"},
           Case{"https://hub.example:/p", true, "hub.example", 443, "/p"},
           Case{"https://[::1]:8443/p?q", true, "::1", 8443, "/p?q"},
           Case{"https://[fe80::2]/p", true, "fe80::2", 443, "/p"},
           Case{"http://h/a/b?x=%41&y=1", false, "h", 80, "/a/b?x=%41&y=1"},
           Case{"http://h?x=1", false, "h", 80, "?x=1"},
           Case{"http://user@h:81/", false, "user@h", 81, "/"},
           Case{"https://h:70000/", true, "h", 0, "/"},
           Case{"https://h:0/", true, "h", 0, "/"},
       }) {
    THttpTarget t;
    ASSERT_TRUE(SplitUrl(c.url, t)) << c.url;
    EXPECT_EQ(t.secure, c.secure) << c.url;
    EXPECT_EQ(t.host, c.host) << c.url;
    EXPECT_EQ(t.port, c.port) << c.url;
    EXPECT_EQ(t.path, c.path) << c.url;
  }
}

TEST(HttpUrl, RefusedBeforeAnyNetworkUse) {
  struct Case { const char* url; std::string error; };
  for (const Case& c : {
           Case{"ftp://h/x", "not an http(s) URL: ftp://h/x"},
           Case{"hub.example/x", "not an http(s) URL: hub.example/x"},
           Case{"https://h:70000/", "connect: 주소가 올바르지 않음 (12005)"},
           Case{"https:///x", "connect: 주소가 올바르지 않음 (12005)"},
       }) {
    THttpResult res;
    res.status = 7;
    EXPECT_FALSE(Get(c.url, res)) << c.url;
    EXPECT_EQ(res.error, c.error);
    EXPECT_EQ(res.status, 0);
  }
}

TEST(HttpErrors, NetErrorTexts) {
  EXPECT_EQ(NetError(12002), "시간 초과 (12002)");
  EXPECT_EQ(NetError(12175), "TLS 오류 (12175)");
  EXPECT_EQ(NetError(12153), "A request header is invalid. (12153)");
  EXPECT_EQ(NetError(4242), "(4242)");
}

TEST(HttpErrors, RefusedConnectionAndBadHeaders) {
  std::string url = "https://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
  THttpResult res;
  EXPECT_FALSE(Get(url, res));
  EXPECT_EQ(res.error, "connect: 서버에 연결할 수 없음 (12029)");
  EXPECT_EQ(res.status, 0);

  for (const char* headers : {"X-A: 1\nX-B: 2\r\n", "X-A: 1\rX-B: 2\r\n", "X-A: a\x01\r\n",
                              "No colon\r\n", "Bad name: 1\r\n"}) {
    EXPECT_FALSE(HttpRequest("GET", url, headers, "", "", "", 1000, res));
    EXPECT_EQ(res.error, "send: A request header is invalid. (12153)") << headers;
  }
}

TEST(HttpErrors, ProxyFromTheEnvironment) {
  // Through a proxy, a name that resolves nowhere still reaches the (refusing) proxy; a
  // direct request would fail to resolve it.
  std::string proxy = "http://127.0.0.1:" + std::to_string(ClosedPort());
  setenv("https_proxy", proxy.c_str(), 1);
  THttpResult res;
  EXPECT_FALSE(Get("https://hub.example.invalid/x", res));
  unsetenv("https_proxy");
  EXPECT_EQ(res.error, "connect: 서버에 연결할 수 없음 (12029)");
}

TEST(HttpErrors, BracketedIpv6Literal) {
  // A listener that never answers: reaching it ends in a receive time-out, not a refusal.
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    if (fd >= 0) close(fd);
    GTEST_SKIP() << "no IPv6 loopback";
  }
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  THttpResult res;
  EXPECT_FALSE(Get("http://[::1]:" + std::to_string(ntohs(a.sin6_port)) + "/x", res, "", 300));
  close(fd);
  EXPECT_EQ(res.error, "receive: 시간 초과 (12002)");
}

TEST_F(Http, AnswersToMemoryAndWhatWasSent) {
  THttpResult res;
  ASSERT_TRUE(HttpRequest("POST", hub_->Url("/test/answer?status=201&body=made"),
                          "Content-Type: application/json\r\nX-Empty:\r\n", "{\"a\":1}", "", "",
                          10000, res))
      << res.error;
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "made");
  EXPECT_EQ(res.error, "");
  ASSERT_TRUE(HttpRequest("DELETE", hub_->Url("/test/answer?a=%20b"), "", "", "", "", 10000, res));
  std::string log = TakeLog();
  EXPECT_NE(log.find(R"("method":"POST","path":"/test/answer?status=201&body=made")"),
            std::string::npos) << log;
  EXPECT_NE(log.find(R"("content-type":"application/json")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("x-empty":"")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("user-agent":"navo")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("bodySize":7)"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("method":"DELETE","path":"/test/answer?a=%20b")"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("expect"), std::string::npos) << log;
  // A body the caller did not type goes without a made-up type.
  EXPECT_EQ(log.find("x-www-form-urlencoded"), std::string::npos) << log;
}

TEST_F(Http, ToFileOnlyFor2xx) {
  std::string out = dir_ / "answer";
  THttpResult res;
  ASSERT_TRUE(Get(hub_->Url("/test/answer?status=404&body=missing"), res, out));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "missing");
  EXPECT_FALSE(Exists(out));

  std::ofstream(out) << "old content that is longer";
  ASSERT_TRUE(Get(hub_->Url("/test/answer?body=new"), res, out)) << res.error;
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(Slurp(out), "new");

  // An empty 2xx answer still makes (here: empties) the file.
  ASSERT_TRUE(Get(hub_->Url("/test/answer?status=204"), res, out)) << res.error;
  EXPECT_EQ(res.status, 204);
  EXPECT_TRUE(Exists(out));
  EXPECT_EQ(Slurp(out), "");

  // A streamed download arrives whole and in order.
  ASSERT_TRUE(Get(hub_->Url("/test/stream?bytes=3000017"), res, out)) << res.error;
  std::string got = Slurp(out);
  ASSERT_EQ(got.size(), 3000017u);
  for (size_t i = 0; i < got.size(); i += 4999)
    ASSERT_EQ(static_cast<unsigned char>(got[i]), i % 251) << i;

  EXPECT_FALSE(Get(hub_->Url("/test/answer"), res, dir_ / "no/such/folder/file"));
  EXPECT_EQ(res.error, "write " + (dir_ / "no/such/folder/file") + ": No such file or directory (2)");
  EXPECT_EQ(res.status, 200);
}

TEST_F(Http, CompressedAnswersAreDecoded) {
  std::string text(5000, 'z');
  for (const char* encoding : {"gzip", "deflate"}) {
    std::string url = hub_->Url("/test/answer?encoding=" + std::string(encoding) + "&body=" + text);
    THttpResult res;
    ASSERT_TRUE(Get(url, res)) << res.error;
    EXPECT_EQ(res.body, text) << encoding;
    std::string out = dir_ / encoding;
    ASSERT_TRUE(Get(url, res, out)) << res.error;
    EXPECT_EQ(Slurp(out), text) << encoding;
  }
}

TEST_F(Http, BodyFromFile) {
  std::string content;
  for (int i = 0; i < 200000; ++i) content.push_back(static_cast<char>(i % 253));
  std::ofstream(dir_ / "body", std::ios::binary) << content;
  std::ofstream(dir_ / "empty");
  THttpResult res;
  ASSERT_TRUE(HttpRequest("POST", hub_->Url("/test/answer?body=ok"), "", "ignored", dir_ / "body",
                          "", 10000, res))
      << res.error;
  EXPECT_EQ(res.body, "ok");
  ASSERT_TRUE(HttpRequest("POST", hub_->Url("/test/answer"), "", "", dir_ / "empty", "", 10000,
                          res));
  std::string log = TakeLog();
  EXPECT_NE(log.find(R"("bodySize":200000,"bodySha256":")" + ToHex(Sha256(content))),
            std::string::npos) << log;
  EXPECT_NE(log.find(R"("content-length":"0")"), std::string::npos) << log;

  std::string missing = dir_ / "missing";
  EXPECT_FALSE(HttpRequest("POST", hub_->Url("/test/answer"), "", "", missing, "", 10000, res));
  EXPECT_EQ(res.error, "read " + missing + ": No such file or directory (2)");

  // Sparse: 4 GiB costs no disk.
  std::string huge = dir_ / "huge";
  std::ofstream(huge).close();
  ASSERT_EQ(truncate(huge.c_str(), int64_t{1} << 32), 0);
  EXPECT_FALSE(HttpRequest("POST", hub_->Url("/test/answer"), "", "", huge, "", 10000, res));
  EXPECT_EQ(res.error, "request body too large");
}

TEST_F(Http, BodyFileThatShrinksWhileSent) {
  // Sparse, so it costs no disk; sending 48 MiB takes far longer than noticing the start.
  std::string body = dir_ / "shrinks";
  std::ofstream(body).close();
  ASSERT_EQ(truncate(body.c_str(), int64_t{48} << 20), 0);
  TakeLog();
  THttpResult res;
  std::thread sender([&] {
    HttpRequest("POST", hub_->Url("/test/answer?shrink"), "", "", body, "", 10000, res);
  });
  // The stand-in logs a request as soon as it starts, before its body arrives.
  for (int i = 0; i < 1000; ++i) {
    THttpResult log;
    Get(hub_->Url("/test/log"), log);
    if (log.body.find("shrink") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(truncate(body.c_str(), 1000), 0);
  sender.join();
  EXPECT_EQ(res.error, "read " + body + ": Input/output error (5)");
  EXPECT_EQ(res.status, 0);
}

TEST_F(Http, RedirectIsNotFollowed) {
  THttpResult res;
  ASSERT_TRUE(Get(hub_->Url("/test/answer?status=302&body=moved&header=Location:%20/elsewhere"),
                  res, dir_ / "out"));
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.body, "moved");
  EXPECT_FALSE(Exists(dir_ / "out"));
  std::string log = TakeLog();
  EXPECT_EQ(log.find("\"path\":\"/elsewhere"), std::string::npos) << log;
}

TEST_F(Http, TimeOutsAndDroppedConnections) {
  using Clock = std::chrono::steady_clock;
  THttpResult res;
  auto started = Clock::now();
  EXPECT_FALSE(Get(hub_->Url("/test/answer?delay=5000"), res, "", 300));
  EXPECT_EQ(res.error, "receive: 시간 초과 (12002)");
  EXPECT_EQ(res.status, 0);
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(2500));

  // Headers, then a pause longer than the limit: the status stays.
  EXPECT_FALSE(Get(hub_->Url("/test/answer?stall=5000&body=late"), res, "", 300));
  EXPECT_EQ(res.error, "read: 시간 초과 (12002)");
  EXPECT_EQ(res.status, 200);

  // A slow answer within the limit is no failure: the limit is on pauses, not the total.
  EXPECT_TRUE(Get(hub_->Url("/test/answer?delay=400&body=slow"), res, "", 2000)) << res.error;

  std::string body(6000, 'd');
  EXPECT_FALSE(Get(hub_->Url("/test/answer?status=200&drop=1&body=" + body), res));
  EXPECT_EQ(res.error, "read: 연결이 끊김 (12030)");
  EXPECT_EQ(res.status, 200);
}

TEST_F(Http, ConnectionsAreReused) {
  TakeLog();
  std::thread([&] {
    for (int i = 0; i < 3; ++i) {
      THttpResult res;
      EXPECT_TRUE(Get(hub_->Url("/test/answer?body=again"), res)) << res.error;
    }
  }).join();
  std::string log = TakeLog();
  std::vector<std::string> ports;
  for (size_t at = log.find("\"remotePort\":"); at != std::string::npos;
       at = log.find("\"remotePort\":", at + 1))
    ports.push_back(log.substr(at, log.find(',', at) - at));
  ASSERT_EQ(ports.size(), 3u) << log;
  EXPECT_EQ(ports[1], ports[0]);
  EXPECT_EQ(ports[2], ports[0]);
}

TEST_F(Http, CertificateOfAnotherCaIsRefused) {
  HubServer::Shell("'" + std::string(std::getenv("NAVO_SOURCE_DIR")) + "/scripts/make-test-ca' --other '" +
                   dir_.path() + "'");
  std::string trusted = std::getenv("SSL_CERT_FILE");
  setenv("SSL_CERT_FILE", (dir_ / "other-ca.pem").c_str(), 1);
  THttpResult res;
  // A fresh thread: connections of this thread to the stand-in were made with the right CA.
  std::thread([&] { Get(hub_->Url("/test/answer"), res); }).join();
  setenv("SSL_CERT_FILE", trusted.c_str(), 1);
  EXPECT_EQ(res.error, "connect: TLS 오류 (12175)");
  EXPECT_EQ(res.status, 0);
}

TEST_F(Http, FailedLookupDoesNotSpoilTheThread) {
  // The thread's handle is reused after each failure: every request fails only for its own cause.
  std::thread([&] {
    THttpResult res;
    EXPECT_FALSE(Get("https://no-such-host.invalid/x", res, "", 2000));
    EXPECT_EQ(res.error, "connect: 서버 이름을 찾지 못함 (12007)");
    EXPECT_FALSE(Get("https://127.0.0.1:" + std::to_string(ClosedPort()) + "/x", res));
    EXPECT_EQ(res.error, "connect: 서버에 연결할 수 없음 (12029)");
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(Get(hub_->Url("/test/answer?body=back"), res)) << res.error;
      EXPECT_EQ(res.body, "back");
      EXPECT_TRUE(Get(hub_->Url("/test/stream?bytes=100000"), res, dir_ / "out")) << res.error;
    }
  }).join();
}

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The stand-in's next answer to METHOD PATH is the hostile one that JSON (members after
// "path") describes.
void Hostile(const HubServer& hub, const std::string& method, const std::string& path, const std::string& json) {
  THttpResult res;
  ASSERT_TRUE(HttpRequest("POST", hub.Url("/test/hostile"), "Content-Type: application/json\r\n",
                          R"({"method":")" + method + R"(","path":")" + path + "\"," + json + "}", "", "", 10000, res))
      << res.error;
  ASSERT_EQ(res.status, 200) << res.body;
}

}  // namespace

TEST_F(Http, AnswersInMemoryAreCapped) {
  ASSERT_TRUE(kShortWindow);
  const std::string too_large = "answer too large (over 32 MiB)";
  THttpResult res;
  // Exactly the cap is an answer; one byte more is not.
  ASSERT_TRUE(Get(hub_->Url("/test/stream?bytes=" + std::to_string(HTTP_MAX_MEMORY_ANSWER)), res)) << res.error;
  EXPECT_EQ(res.body.size(), HTTP_MAX_MEMORY_ANSWER);
  EXPECT_FALSE(Get(hub_->Url("/test/stream?bytes=" + std::to_string(HTTP_MAX_MEMORY_ANSWER + 1)), res));
  EXPECT_EQ(res.error, too_large);
  EXPECT_EQ(res.status, 200);

  // Endless answers, refusals too, and a bomb whose decoded size passes the cap.
  struct Case { std::string hostile; int status; };
  for (const Case& c : {Case{R"("kind":"endless")", 200}, Case{R"("kind":"endless","status":502)", 502},
                        Case{R"("kind":"gzip-bomb")", 200}, Case{R"("kind":"gzip-bomb","status":404)", 404}}) {
    Hostile(*hub_, "GET", "/v1/answer", c.hostile);
    auto start = Clock::now();
    EXPECT_FALSE(Get(hub_->Url("/v1/answer"), res)) << c.hostile;
    EXPECT_LT(SecondsSince(start), 10.0) << c.hostile;
    EXPECT_EQ(res.error, too_large) << c.hostile;
    EXPECT_EQ(res.status, c.status) << c.hostile;
    EXPECT_EQ(res.body.size(), 0u) << c.hostile;
  }

  // A 2xx answer streamed into a file is not held, so the cap does not apply to it.
  std::string out = dir_ / "large";
  ASSERT_TRUE(Get(hub_->Url("/test/stream?bytes=" + std::to_string(HTTP_MAX_MEMORY_ANSWER + 4096)), res, out))
      << res.error;
  EXPECT_EQ(std::filesystem::file_size(out), HTTP_MAX_MEMORY_ANSWER + 4096);
  // Its refusal is held, and capped.
  Hostile(*hub_, "GET", "/v1/refused", R"("kind":"endless","status":500)");
  EXPECT_FALSE(Get(hub_->Url("/v1/refused"), res, out));
  EXPECT_EQ(res.error, too_large);
  EXPECT_EQ(res.status, 500);
}

TEST_F(Http, DeadlineAndFloorBesidesTheIdleTimeOut) {
  ASSERT_TRUE(kShortWindow);
  THttpResult res;
  // A byte every 100 ms never trips the idle limit of 1 s; the whole must end within 2 s.
  Hostile(*hub_, "GET", "/v1/drip", R"("kind":"drip","every":100)");
  auto start = Clock::now();
  EXPECT_FALSE(Get(hub_->Url("/v1/drip"), res, "", 1000));
  double took = SecondsSince(start);
  EXPECT_EQ(res.error, "read: answer not complete within 2 s");
  EXPECT_EQ(res.status, 200);
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 6.0);

  // Streamed into a file, the same trickle fails the throughput floor over its window.
  std::string out = dir_ / "drip";
  Hostile(*hub_, "GET", "/v1/drip", R"("kind":"drip","every":100)");
  start = Clock::now();
  EXPECT_FALSE(Get(hub_->Url("/v1/drip"), res, out, 1000));
  took = SecondsSince(start);
  EXPECT_EQ(res.error, "read: transfer slower than 1 KiB/s for 1500 ms");
  EXPECT_EQ(res.status, 200);
  EXPECT_GE(took, 1.4);
  EXPECT_LT(took, 6.0);

  // Silence before the answer is the idle limit's alone: a streamed answer after a pause
  // longer than the window, or a small trickle that ends within it, arrives.
  EXPECT_TRUE(Get(hub_->Url("/test/answer?delay=2000&body=late"), res, out, 5000)) << res.error;
  EXPECT_EQ(Slurp(out), "late");
  Hostile(*hub_, "GET", "/v1/drip", R"("kind":"drip","every":100,"hex":"7b7d")");
  EXPECT_TRUE(Get(hub_->Url("/v1/drip"), res, out, 1000)) << res.error;
  EXPECT_EQ(Slurp(out), "{}");
  // A slow answer to memory within twice its time-out arrives too.
  Hostile(*hub_, "GET", "/v1/drip", R"("kind":"drip","every":300,"hex":"7b7d")");
  EXPECT_TRUE(Get(hub_->Url("/v1/drip"), res, "", 500)) << res.error;
  EXPECT_EQ(res.body, "{}");
}

TEST(HttpHostile, EndlessAnswerHeadIsRefused) {
  // A plain-HTTP listener whose answer head never ends.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread server([fd] {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    (void)!read(c, buf, sizeof buf);
    std::string head = "HTTP/1.1 200 OK\r\n";
    std::string line = "X-Pad: " + std::string(1000, 'h') + "\r\n";
    for (int i = 0; i < 100000; ++i) {
      const std::string& out = i == 0 ? head : line;
      if (send(c, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
    }
    close(c);
  });
  THttpResult res;
  EXPECT_FALSE(Get("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x", res, "", 5000));
  server.join();
  close(fd);
  EXPECT_EQ(res.error, "receive: 서버 응답이 올바르지 않음 (12152)");
}

TEST(HttpHostile, SlowReaderOfAnUploadFailsTheFloor) {
  ASSERT_TRUE(kShortWindow);
  // A plain-HTTP listener that takes the request body at about 500 bytes a second.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::atomic<bool> done{false};
  std::thread server([fd, &done] {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[100];
    // What the client had buffered keeps coming after it gave up.
    while (!done && read(c, buf, sizeof buf) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    close(c);
  });
  TestDir dir;
  std::string body = dir / "body";
  std::ofstream(body).close();
  ASSERT_EQ(truncate(body.c_str(), int64_t{32} << 20), 0);
  THttpResult res;
  auto start = Clock::now();
  EXPECT_FALSE(HttpRequest("POST", "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x", "", "", body, "",
                           5000, res));
  double took = SecondsSince(start);
  done = true;
  server.join();
  close(fd);
  EXPECT_EQ(res.error, "send: transfer slower than 1 KiB/s for 1500 ms");
  EXPECT_GE(took, 1.4);
  EXPECT_LT(took, 8.0);
}
