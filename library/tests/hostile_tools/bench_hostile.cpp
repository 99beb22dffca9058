// The engine on hostile input. Each row reports the time of one call and "extra_MB", the
// most memory (resident, above what the process held before the call) the call needed.
//
// BM_HostileUrl/<case>: check_network_request on a request built from an odd URL (empty,
// 2 MB, invalid UTF-8, NUL inside, IDN, bracketed IPv6, "&" and "=" in the host, a 1 MB
// host of 500,000 labels, ...), against easylist + easyprivacy; building the request is
// part of the call. BM_HostilePage/<case>: url_cosmetic_resources of the same URLs.
// BM_HugeCaretRule: the first check against a list of one line of 4 MB of "^".
// BM_ManyExpressions: the first check against 100,000 rules like /ad12[0-9]+(x|y)*z/
// (each iteration a new engine, built untimed); BM_ManyExpressionsLongHost and
// BM_ManyExpressionsLongOtherHost the checks of a URL with a 40 KB host (of those rules'
// literals, of other words) after the first one, whose time and memory are the counters
// first_ms and first_extra_MB; BM_ManyExpressionsLongHostZ the first host with a "z" in
// the path, which every rule needs, so thousands of rules are candidates to run.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sievra/engine.h"
#include "sievra/request.h"

namespace {

const std::string kAssets = "/usr/share/chromium/extensions/ublock-origin/assets/";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << path << " (package webext-ublock-origin-chromium)\n";
    std::exit(1);
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

sievra::Engine engine_of(std::vector<std::string> lists) {
  sievra::FilterSet set(false);
  for (std::string& text : lists) set.add_filter_list(std::move(text), {});
  return sievra::Engine::new_with_filter_set(std::move(set));
}

sievra::Engine& easy_lists() {
  static sievra::Engine engine = engine_of({read_file(kAssets + "thirdparties/easylist/easylist.txt"),
                                            read_file(kAssets + "thirdparties/easylist/easyprivacy.txt")});
  return engine;
}

// Resident memory in kB: the high-water mark (VmHWM) or now (VmRSS).
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.starts_with(prefix)) return std::atol(line.c_str() + prefix.size());
  return 0;
}

// Measures the peak of resident memory above its level when made.
class PeakMemory {
 public:
  PeakMemory() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";  // the high-water mark starts again
    base_kb_ = status_kb("VmRSS");
  }
  double extra_mb() const { return double(status_kb("VmHWM") - base_kb_) / 1024.0; }

 private:
  long base_kb_ = 0;
};

std::string many_labels(size_t labels) {
  std::string host;
  host.reserve(labels * 2 + 8);
  for (size_t i = 0; i < labels; ++i) host += "a.";
  return host + "com";
}

const std::vector<std::pair<std::string, std::string>>& hostile_urls() {
  static const std::vector<std::pair<std::string, std::string>> urls = {
      {"empty", ""},
      {"host_2MB", "https://" + std::string(2 << 20, 'a') + ".com/ad.js"},
      {"path_2MB", "https://ads.example.com/" + std::string(2 << 20, 'b')},
      {"labels_500k", "https://" + many_labels(500000) + "/ad.js"},
      {"labels_100k_2MB", "https://" + many_labels(100000) + std::string(1 << 20, 'x') + ".com/"},
      {"invalid_utf8", "https://ex\xff\xfe" "ample.com/\xc3(ad.js"},
      {"nul_inside", std::string("https://doubleclick.net\0.example.com/ad.js", 43)},
      {"unicode", "https://bücher.example/straße/ad.js"},
      {"idn_punycode", "https://xn--bcher-kva.example/ad.js"},
      {"idn_2MB", "https://" + [] { std::string s; for (int i = 0; i < 700000; ++i) s += "ü"; return s; }() + ".de/"},
      {"ipv6", "https://[2001:db8::1]:8080/ads/banner.gif"},
      {"amp_eq_host", "https://a&b=c.doubleclick.net/ad.js"},
  };
  return urls;
}

void BM_HostileUrl(benchmark::State& state, size_t index) {
  sievra::Engine& engine = easy_lists();
  const std::string& url = hostile_urls()[index].second;
  double extra = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PeakMemory peak;
    state.ResumeTiming();
    auto request = sievra::Request::new_(url, "https://news.example.org/", "script", "GET");
    if (request) benchmark::DoNotOptimize(engine.check_network_request(*request));
    state.PauseTiming();
    extra = std::max(extra, peak.extra_mb());
    state.ResumeTiming();
  }
  state.counters["extra_MB"] = extra;
}

void BM_HostilePage(benchmark::State& state, size_t index) {
  sievra::Engine& engine = easy_lists();
  const std::string& url = hostile_urls()[index].second;
  double extra = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PeakMemory peak;
    state.ResumeTiming();
    benchmark::DoNotOptimize(engine.url_cosmetic_resources(url));
    state.PauseTiming();
    extra = std::max(extra, peak.extra_mb());
    state.ResumeTiming();
  }
  state.counters["extra_MB"] = extra;
}

// The first check of a new engine from `list` on `url`; building is untimed.
void first_check(benchmark::State& state, const std::string& list, const std::string& url) {
  double extra = 0;
  double store_mb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sievra::Engine engine = engine_of({list});
    store_mb = double(engine.context()->memory().size()) / (1 << 20);
    auto request = sievra::Request::new_(url, "https://news.example.org/", "script", "GET");
    PeakMemory peak;
    state.ResumeTiming();
    benchmark::DoNotOptimize(engine.check_network_request(*request));
    state.PauseTiming();
    extra = std::max(extra, peak.extra_mb());
    state.ResumeTiming();
  }
  state.counters["extra_MB"] = extra;
  state.counters["store_MB"] = store_mb;
}

void BM_HugeCaretRule(benchmark::State& state) {
  first_check(state, std::string(4 << 20, '^'), "https://ads.example.com/banner.gif");
}
BENCHMARK(BM_HugeCaretRule)->Unit(benchmark::kMillisecond)->Iterations(3);

std::string many_expressions() {
  std::string list;
  for (int i = 0; i < 100000; ++i) list += "/ad" + std::to_string(i) + "[0-9]+(x|y)*z/\n";
  return list;
}

std::string long_host_url() {
  std::string host;
  for (int i = 0; host.size() < 40000; ++i) host += "ad" + std::to_string(i) + "9";
  return "https://" + host + ".com/index.html";
}

void BM_ManyExpressions(benchmark::State& state) {
  first_check(state, many_expressions(), "https://ads.example.com/ad12345.gif");
}
BENCHMARK(BM_ManyExpressions)->Unit(benchmark::kMillisecond)->Iterations(3);

// The check of `url` after a first one, which is reported as first_ms.
void later_checks(benchmark::State& state, const std::string& url) {
  sievra::Engine engine = engine_of({many_expressions()});
  PeakMemory peak;
  const auto start = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(
      engine.check_network_request(*sievra::Request::new_(url, "", "script", "GET")));
  state.counters["first_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  state.counters["first_extra_MB"] = peak.extra_mb();
  for (auto _ : state) {
    auto request = sievra::Request::new_(url, "https://news.example.org/", "script", "GET");
    benchmark::DoNotOptimize(engine.check_network_request(*request));
  }
}

// A host of 40 KB of those rules' literals, about 8,000 of them.
void BM_ManyExpressionsLongHost(benchmark::State& state) { later_checks(state, long_host_url()); }
BENCHMARK(BM_ManyExpressionsLongHost)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same host with a "z" in the path: every rule whose literal the host holds is a
// candidate to run, though none matches.
void BM_ManyExpressionsLongHostZ(benchmark::State& state) {
  std::string url = long_host_url();
  url.replace(url.find("/index"), 6, "/z");
  later_checks(state, url);
}
BENCHMARK(BM_ManyExpressionsLongHostZ)->Unit(benchmark::kMillisecond)->Iterations(3);

// A host of 40 KB of other words.
void BM_ManyExpressionsLongOtherHost(benchmark::State& state) {
  std::string host;
  for (int i = 0; host.size() < 40000; ++i) host += "ab" + std::to_string(i * 7919 % 100000) + "c.";
  later_checks(state, "https://" + host + "com/ad12345x");
}
BENCHMARK(BM_ManyExpressionsLongOtherHost)->Unit(benchmark::kMillisecond)->Iterations(3);

const bool kRegistered = [] {
  for (size_t i = 0; i < hostile_urls().size(); ++i) {
    const std::string& name = hostile_urls()[i].first;
    benchmark::RegisterBenchmark(("BM_HostileUrl/" + name).c_str(), BM_HostileUrl, i)
        ->Unit(benchmark::kMillisecond)->Iterations(3);
    benchmark::RegisterBenchmark(("BM_HostilePage/" + name).c_str(), BM_HostilePage, i)
        ->Unit(benchmark::kMillisecond)->Iterations(3);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
