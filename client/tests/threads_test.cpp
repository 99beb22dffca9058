// The process-wide HTTP session and crypto providers, first used by three threads at once:
// every thread gets working handles, and (under ThreadSanitizer, `make tsan`) no race.
// This program must hold no other test: the handles are made once per process.
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "hub_fixture.h"
#include "nvo_config.h"
#include "nvo_crypto.h"
#include "nvo_http.h"
#include "nvo_relay.h"

namespace {

struct TThreadResult {
  std::string sha, hmac, sealed, pub, sig;
  bool http = false;
  std::string body;
};

TEST(ProcessHandles, FirstUsedByThreeThreadsAtOnce) {
  HubServer hub;  // runs node; the agent's own handles stay untouched until the threads start
  constexpr int N = 3;
  std::latch crypto(N), http(N);
  std::vector<TThreadResult> out(N);
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i) {
    threads.emplace_back([&, i] {
      TThreadResult& r = out[static_cast<size_t>(i)];
      crypto.arrive_and_wait();
      r.sha = ToHex(Sha256("same"));
      r.hmac = ToHex(HmacSha256("key", "same"));
      const TKeyFile key = KeyFromSecret("https://hub.example", "v0123456789abcdef", std::string(32, 'k'));
      r.sealed = SealMessage(key, "jov.chat", "from thread " + std::to_string(i));
      std::string priv;
      EcGenerate(priv, r.pub);
      r.sig = EcSign(priv, "signed");
      http.arrive_and_wait();
      THttpResult res;
      r.http = HttpRequest("GET", hub.Url("/test/answer?body=t" + std::to_string(i)), "", "", "", "", 10000, res) &&
               res.status == 200;
      r.body = res.body;
    });
  }
  for (std::thread& t : threads) t.join();

  const TKeyFile key = KeyFromSecret("https://hub.example", "v0123456789abcdef", std::string(32, 'k'));
  for (int i = 0; i < N; ++i) {
    const TThreadResult& r = out[static_cast<size_t>(i)];
    EXPECT_EQ(r.sha, ToHex(Sha256("same")));
    EXPECT_EQ(r.hmac, ToHex(HmacSha256("key", "same")));
    std::string text;
    EXPECT_TRUE(OpenMessage(key, "jov.chat", r.sealed, text));
    EXPECT_EQ(text, "from thread " + std::to_string(i));
    EXPECT_TRUE(EcVerify(r.pub, "signed", r.sig));
    EXPECT_TRUE(r.http);
    EXPECT_EQ(r.body, "t" + std::to_string(i));
  }
  EXPECT_NE(out[0].pub, out[1].pub);
  EXPECT_NE(out[0].sealed, out[1].sealed);
}

}  // namespace
