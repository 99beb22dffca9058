// sv_check agrees with the engine's own check on every request of the peers' corpus:
// blocked, redirect and rewrite alike, and every redirect is the data URL of the real
// resource file it names (carriage returns removed from text files).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "corpus_env.h"
#include "jov_sievra.h"
#include "resource_dir.h"
#include "sievra/request.h"
#include "sievra/utils_base64.h"

namespace {

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Agreement, CInterfaceAndEngineOnTheCorpus) {
  const auto corpus = test_corpus();
  if (!corpus) GTEST_SKIP() << "no request corpus (the peers' harness was not found)";
  const std::string dir = env_or_empty("SIEVRA_RESOURCES");
  // The C handle and the engine are loaded separately from the same directory, so each request is
  // answered twice by independent instances and the two answers can be compared text for text.
  Handle* h = sv_create(dir.c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  auto loaded = sievra::load(dir);
  ASSERT_TRUE(std::holds_alternative<sievra::LoadedHandle>(loaded));
  sievra::Engine& engine = std::get<sievra::LoadedHandle>(loaded).handle->engine;

  size_t blocked = 0, redirected = 0, rewritten = 0, checked = 0, differing = 0;
  for (size_t i = 0; i < corpus->url.size(); ++i) {
    const std::string &url = corpus->url[i], &source = corpus->source[i], &type = corpus->type[i];
    CheckOutput out{};
    const int32_t r = sv_check(h, url.c_str(), source.c_str(), type.c_str(), "GET", &out);
    const auto request = sievra::Request::new_(url, source, type, "GET");
    // Both answers are rendered as "result blocked redirect rewritten", with "-" for absent texts;
    // when the request does not parse, the C interface is expected to return 0 with a cleared
    // record.
    std::string expected = "0 0 - -";
    if (request) {
      const sievra::BlockerResult result = engine.check_network_request(*request);
      const bool block = result.should_block();
      expected = std::string("1 ") + (block ? "1 " : "0 ") +
                 (block && result.redirect_data_url ? *result.redirect_data_url : "-") + " " +
                 std::string(!block && result.stripped_url ? std::string_view(*result.stripped_url) : "-");
      // A redirect is the real file's content.
      if (block && result.redirect_data_url && result.redirect_name && redirected < 2000) {
        const sievra::ResourceImpl* resource = engine.resources().get_resource(*result.redirect_name);
        ASSERT_NE(resource, nullptr) << *result.redirect_name;
        // Only the first 2000 redirects are compared with their file, since each comparison
        // rereads that resource from disk.
        std::string content = file_bytes(dir + "/ubo/src/web_accessible_resources/" + resource->name);
        const std::string_view url_text = *result.redirect_data_url;
        // The MIME type lies between the five characters of "data:" and the first ';'; for
        // example, "data:application/javascript;base64,..." gives "application/javascript".
        const std::string mime = std::string(url_text.substr(5, url_text.find(';') - 5));
        if (mime == "application/javascript" || mime == "text/html" || mime == "text/plain") std::erase(content, '\r');
        EXPECT_EQ(sievra::base64_decode(url_text.substr(url_text.find(',') + 1)), content) << resource->name;
      }
    }
    const std::string got = std::to_string(r) + " " + std::to_string(out.blocked) + " " +
                            (out.redirect ? out.redirect : "-") + " " + (out.rewritten ? out.rewritten : "-");
    // Every mismatch is counted, but only the first five are printed; the count is asserted after
    // the loop.
    if (got != expected && differing++ < 5) {
      ADD_FAILURE() << url << ": " << got.substr(0, 200) << " vs " << expected.substr(0, 200);
    }
    // r is 1 only when the check ran, so this counts the parsed requests.
    checked += r;
    blocked += out.blocked;
    redirected += out.redirect != nullptr;
    rewritten += out.rewritten != nullptr;
    if (out.redirect != nullptr) {
      EXPECT_TRUE(std::string_view(out.redirect).starts_with("data:")) << url;
    }
    sv_free(out.redirect);
    sv_free(out.rewritten);
  }
  sv_destroy(h);
  EXPECT_EQ(differing, 0u);
  // The corpus exercises each kind of answer.
  EXPECT_GT(blocked, 1000u);
  // These thresholds guard against a corpus or resource directory that silently stops producing
  // redirects or rewrites.
  EXPECT_GT(redirected, 100u);
  EXPECT_GT(rewritten, 100u);
  std::printf("%zu requests, %zu checked, %zu blocked, %zu redirected, %zu rewritten\n", corpus->url.size(),
              checked, blocked, redirected, rewritten);
}

}  // namespace
