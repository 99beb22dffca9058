// Measures Request::new_ for a typical third-party request: a 120-byte https URL of an ad
// server with a query, from an article page on another site.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string_view>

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

}  // namespace

BENCHMARK_MAIN();
