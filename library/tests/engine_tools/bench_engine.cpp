// Measures Engine::new_with_filter_set on the real lists of the Debian package
// webext-ublock-origin-chromium: BM_BuildEasyLists builds from easylist + easyprivacy,
// BM_BuildAllLists from every filter list the package ships. Each iteration parses every
// line, files the rules, runs the optimiser and finishes the rule store; filling the
// FilterSet (a copy of the texts) is left out, and so is a first, untimed build. Counters: store_MB, the size of the finished
// rule store, and rules, the network rules handed to the store.
//
// BM_UrlCosmeticResources asks the engine built from every list for the cosmetic answer
// of one page per iteration, cycling through pages of hosts that the lists' cosmetic
// rules name (every tenth one, with and without "www."), and of hosts that no rule names.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "sievra/engine.h"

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

std::vector<std::string> read_lists(const std::vector<std::string>& names) {
  std::vector<std::string> texts;
  for (const std::string& name : names) texts.push_back(read_file(kAssets + name));
  return texts;
}

void build(benchmark::State& state, const std::vector<std::string>& names) {
  const std::vector<std::string> texts = read_lists(names);
  size_t store_size = 0;
  int64_t rules = 0;
  // One build first, untimed: the first in a process also pays for one-time set-up
  // (public suffix and IDNA tables, the allocator's first pages).
  {
    sievra::FilterSet set(false);
    for (const std::string& text : texts) set.add_filter_list(text, {});
    benchmark::DoNotOptimize(sievra::Engine::new_with_filter_set(std::move(set)));
  }
  for (auto _ : state) {
    state.PauseTiming();
    sievra::FilterSet set(false);
    for (const std::string& text : texts) set.add_filter_list(text, {});
    state.ResumeTiming();
    sievra::Engine engine = sievra::Engine::new_with_filter_set(std::move(set));
    store_size = engine.context()->memory().size();
    rules = 0;
    for (const auto* info : *engine.root().source_info()) rules += info->network_filter_count();
    benchmark::DoNotOptimize(engine);
  }
  state.counters["store_MB"] = double(store_size) / (1024.0 * 1024.0);
  state.counters["rules"] = double(rules);
}

void BM_BuildEasyLists(benchmark::State& state) {
  build(state, {"thirdparties/easylist/easylist.txt", "thirdparties/easylist/easyprivacy.txt"});
}
BENCHMARK(BM_BuildEasyLists)->Unit(benchmark::kMillisecond);

void BM_BuildAllLists(benchmark::State& state) {
  build(state, {"thirdparties/easylist/easylist.txt", "thirdparties/easylist/easyprivacy.txt",
                "thirdparties/urlhaus-filter/urlhaus-filter-online.txt",
                "ublock/filters.min.txt", "ublock/privacy.min.txt", "ublock/badware.min.txt",
                "ublock/quick-fixes.min.txt", "ublock/unbreak.min.txt"});
}
BENCHMARK(BM_BuildAllLists)->Unit(benchmark::kMillisecond);

const std::vector<std::string> kAllLists = {
    "thirdparties/easylist/easylist.txt", "thirdparties/easylist/easyprivacy.txt",
    "thirdparties/urlhaus-filter/urlhaus-filter-online.txt",
    "ublock/filters.min.txt", "ublock/privacy.min.txt", "ublock/badware.min.txt",
    "ublock/quick-fixes.min.txt", "ublock/unbreak.min.txt"};

// Page URLs of hosts named before the "##" of the lists' cosmetic rules.
std::vector<std::string> page_urls(const std::vector<std::string>& texts) {
  std::vector<std::string> urls;
  size_t seen = 0;
  for (const std::string& text : texts) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      const size_t sharp = line.find("##");
      if (sharp == std::string::npos || sharp == 0) continue;
      const std::string host = line.substr(0, line.find(','));
      if (host.size() > sharp || host.find_first_of("~*/[") != std::string::npos) continue;
      if (seen++ % 10 != 0) continue;
      urls.push_back("https://" + host + "/");
      urls.push_back("https://www." + host + "/");
      urls.push_back("https://nothing-here-" + std::to_string(seen) + ".example/");
    }
  }
  return urls;
}

void BM_UrlCosmeticResources(benchmark::State& state) {
  const std::vector<std::string> texts = read_lists(kAllLists);
  sievra::FilterSet set(false);
  for (const std::string& text : texts) set.add_filter_list(text, {});
  sievra::Engine engine = sievra::Engine::new_with_filter_set(std::move(set));
  const std::vector<std::string> urls = page_urls(texts);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine.url_cosmetic_resources(urls[i]));
    if (++i == urls.size()) i = 0;
  }
  state.counters["pages"] = double(urls.size());
}
BENCHMARK(BM_UrlCosmeticResources)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
