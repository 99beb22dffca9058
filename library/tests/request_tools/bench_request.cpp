// Measures Request::new_ for a typical third-party request: a 120-byte https URL of an ad
// server with a query, from an article page on another site. BM_RequestNew repeats one
// request, as a page's sub-requests repeat their hosts; BM_RequestNewColdHosts gives every
// request new hosts (their label hashes are new; sites under different top-level domains
// need no Public Suffix List look-up); BM_RequestNewColdSameSite gives every request a new
// site whose own servers serve it, so both hosts are looked up in the suffix list.
// With SIEVRA_REQUESTS naming a JSON-lines corpus ({"url","sourceUrl","type"}, as
// sievra-bench reads), BM_RequestNewCorpus builds its requests in order, round after round.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "benchtool/request_corpus.h"
#include "sievra/request.h"

namespace {

constexpr std::string_view kUrl =
    "https://securepubads.g.doubleclick.net/gampad/ads?gdfp_req=1&pvsid=3418023&corr=40962&"
    "output=ldjh&impl=fifs&adsid=xk91ab";
constexpr std::string_view kSource = "https://www.example-news.com/world/2026/12/some-article.html";

void BM_RequestNew(benchmark::State& state) {
    static_assert(kUrl.size() == 120);
    for (auto _ : state) {
        auto request = sievra::Request::new_(kUrl, kSource, "script", "GET");
        if (!request || !request->is_third_party()) std::abort();
        benchmark::DoNotOptimize(request);
    }
}
BENCHMARK(BM_RequestNew);

void BM_RequestNewColdHosts(benchmark::State& state) {
    constexpr size_t kCount = 4096;  // far more hosts than the per-thread domain cache holds
    std::vector<std::string> urls, sources;
    for (size_t i = 0; i < kCount; ++i) {
        const std::string n = std::to_string(i);
        urls.push_back("https://securepubads" + n + ".g.doubleclick.net/gampad/ads?gdfp_req=1&pvsid=" +
                       "3418023&corr=40962&output=ldjh&impl=fifs&adsid=xk91ab");
        sources.push_back("https://www.example-news" + n + ".co.uk/world/2026/12/some-article.html");
    }
    size_t i = 0;
    for (auto _ : state) {
        auto request = sievra::Request::new_(urls[i], sources[i], "script", "GET");
        if (!request || !request->is_third_party()) std::abort();
        benchmark::DoNotOptimize(request);
        i = (i + 1) % kCount;
    }
}
BENCHMARK(BM_RequestNewColdHosts);

void BM_RequestNewColdSameSite(benchmark::State& state) {
    constexpr size_t kCount = 4096;
    std::vector<std::string> urls, sources;
    for (size_t i = 0; i < kCount; ++i) {
        const std::string site = "example-news" + std::to_string(i) + ".co.uk";
        urls.push_back("https://static." + site + "/assets/js/player.min.js?v=20261214");
        sources.push_back("https://www." + site + "/world/2026/12/some-article.html");
    }
    size_t i = 0;
    for (auto _ : state) {
        auto request = sievra::Request::new_(urls[i], sources[i], "script", "GET");
        if (!request || request->is_third_party()) std::abort();
        benchmark::DoNotOptimize(request);
        i = (i + 1) % kCount;
    }
}
BENCHMARK(BM_RequestNewColdSameSite);

void BM_RequestNewCorpus(benchmark::State& state, const sievra::RequestCorpus& corpus) {
    if (corpus.url.empty()) {
        state.SkipWithError("SIEVRA_REQUESTS names no readable request corpus");
        return;
    }
    size_t i = 0;
    for (auto _ : state) {
        auto request = sievra::Request::new_(corpus.url[i], corpus.source[i], corpus.type[i], "GET");
        benchmark::DoNotOptimize(request);
        if (++i == corpus.url.size()) i = 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    sievra::RequestCorpus corpus;
    if (const char* path = std::getenv("SIEVRA_REQUESTS")) {
        corpus = sievra::read_request_corpus(path).value_or(sievra::RequestCorpus{});
        benchmark::RegisterBenchmark("BM_RequestNewCorpus", BM_RequestNewCorpus, corpus);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
