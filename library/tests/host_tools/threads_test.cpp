// Handles on several threads at once: eight threads, each creating its own handle from
// the same directory and checking the corpus, give the same decisions as each other (so
// a second handle from a directory answers as the first). Run under ThreadSanitizer by
// `make tsan`; SIEVRA_THREAD_REQUESTS bounds the requests per thread there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corpus_env.h"
#include "jov_sievra.h"

namespace {

struct Decisions {
  std::string summary_head;  // the summary without its timings
  std::vector<std::string> lines;
  std::string host_script, site;
};

// The script's lines in byte order: scriptlets come in no fixed order, which may differ
// between handles.
std::string sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

void run(const std::string& dir, const sievra::RequestCorpus& corpus, size_t count, Decisions& d) {
  char* msg = nullptr;
  Handle* h = sv_create(dir.c_str(), &msg);
  if (msg != nullptr) {
    const std::string summary = msg;
    d.summary_head = summary.substr(0, summary.find(" parse_ms="));
    sv_free(msg);
  }
  if (h == nullptr) return;
  d.lines.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    CheckOutput out{};
    const int32_t r = sv_check(h, corpus.url[i].c_str(), corpus.source[i].c_str(), corpus.type[i].c_str(), "GET", &out);
    d.lines.push_back(std::to_string(r) + " " + std::to_string(out.blocked) + " " + (out.redirect ? out.redirect : "-") +
                      " " + (out.rewritten ? out.rewritten : "-"));
    sv_free(out.redirect);
    sv_free(out.rewritten);
  }
  char* script = sv_host_script(h, "www.youtube.com");
  d.host_script = script != nullptr ? sorted_lines(script) : "(NULL)";
  sv_free(script);
  char* site = sv_site("news.bbc.co.uk");
  d.site = site != nullptr ? site : "(NULL)";
  sv_free(site);
  sv_destroy(h);
}

TEST(Threads, EightHandlesAtOnceAgree) {
  const auto corpus = test_corpus();
  if (!corpus) GTEST_SKIP() << "no request corpus (the peers' harness was not found)";
  size_t count = corpus->url.size();
  if (const char* limit = std::getenv("SIEVRA_THREAD_REQUESTS")) count = std::min(count, size_t(std::atol(limit)));
  const std::string dir = env_or_empty("SIEVRA_RESOURCES");

  constexpr int kThreads = 8;
  std::vector<Decisions> decisions(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(run, dir, std::cref(*corpus), count, std::ref(decisions[t]));
  for (std::thread& t : threads) t.join();

  ASSERT_EQ(decisions[0].lines.size(), count) << decisions[0].summary_head;
  EXPECT_TRUE(decisions[0].summary_head.starts_with("lists=8 ")) << decisions[0].summary_head;
  size_t blocked = 0;
  for (const std::string& line : decisions[0].lines) blocked += line.starts_with("1 1 ");
  EXPECT_GT(blocked, count / 10);  // the corpus is rich in blocked requests
  EXPECT_GT(decisions[0].host_script.size(), 100u);
  EXPECT_EQ(decisions[0].site, "bbc.co.uk");
  for (int t = 1; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(decisions[t].summary_head, decisions[0].summary_head);
    EXPECT_EQ(decisions[t].host_script, decisions[0].host_script);
    EXPECT_EQ(decisions[t].site, decisions[0].site);
    ASSERT_EQ(decisions[t].lines.size(), count);
    size_t differing = 0;
    for (size_t i = 0; i < count; ++i) {
      if (decisions[t].lines[i] != decisions[0].lines[i] && differing++ < 5) {
        ADD_FAILURE() << corpus->url[i] << ": " << decisions[t].lines[i] << " vs " << decisions[0].lines[i];
      }
    }
    EXPECT_EQ(differing, 0u);
  }
}

}  // namespace
