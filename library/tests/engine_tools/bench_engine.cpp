// Measures Engine::new_with_filter_set on the real lists of the Debian package
// webext-ublock-origin-chromium: BM_BuildEasyLists builds from easylist + easyprivacy,
// BM_BuildAllLists from every filter list the package ships. Each iteration parses every
// line, files the rules, runs the optimiser and finishes the rule store; filling the
// FilterSet (a copy of the texts) is left out, and so is a first, untimed build. Counters: store_MB, the size of the finished
// rule store, and rules, the network rules handed to the store.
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

}  // namespace

BENCHMARK_MAIN();
