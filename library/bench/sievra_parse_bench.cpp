// Parsing speed of the packaged easylist and easyprivacy (webext-ublock-origin-chromium).
//
// ParseLists: every line of both lists through parse_filter, as the engine build does;
//   the time per iteration is the whole parse, the rate counts network rules.
// NetworkFilterParse: only the lines that are network rules, through NetworkFilter::parse.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sievra/lists.h"
#include "sievra/utils_unicode.h"

namespace {

const char* const kLists[] = {
    "/usr/share/chromium/extensions/ublock-origin/assets/thirdparties/easylist/easylist.txt",
    "/usr/share/chromium/extensions/ublock-origin/assets/thirdparties/easylist/easyprivacy.txt",
};

// Reads both lists once, on first call, into a static, so file reading is never part of a timed
// loop; a missing file ends the program with status 1.
const std::vector<std::string>& list_texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (const char* path : kLists) {
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "cannot read %s (run scripts/install-deps)\n", path);
        std::exit(1);
      }
      std::stringstream text;
      text << in.rdbuf();
      out.push_back(text.str());
    }
    return out;
  }();
  return texts;
}

void ParseLists(benchmark::State& state) {
  size_t rules = 0;
  for (auto _ : state) {
    // Reset each iteration so the counter reports the rules of one full parse, not a sum over
    // iterations.
    rules = 0;
    for (const std::string& text : list_texts()) {
      sievra::ListCounts counts = sievra::parse_list(
          text, false, {}, [](sievra::NetworkFilter&& f) { benchmark::DoNotOptimize(f.mask); },
          [](sievra::CosmeticFilter&& f) { benchmark::DoNotOptimize(f.mask); });
      rules += counts.network_rules;
    }
  }
  state.counters["network_rules"] = double(rules);
  // An iteration-invariant rate multiplies the count by the number of iterations and divides by
  // the elapsed time, giving rules per second.
  state.counters["rules_per_s"] =
      benchmark::Counter(double(rules), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(ParseLists)->Unit(benchmark::kMillisecond);

void NetworkFilterParse(benchmark::State& state) {
  // Views into the static list texts, which live until the program ends, so they stay valid in the
  // timed loop.
  std::vector<std::string_view> lines;
  for (const std::string& text : list_texts()) {
    sievra::ListLines split(text);
    while (auto line = split.next()) {
      std::string_view trimmed = sievra::trim_white_space(*line);
      // Lines are filtered by type here, outside the timed loop, so only NetworkFilter::parse is
      // measured.
      if (!trimmed.empty() && sievra::detect_filter_type(trimmed) == sievra::FilterType::Network)
        lines.push_back(trimmed);
    }
  }
  for (auto _ : state) {
    for (std::string_view line : lines) {
      auto result = sievra::NetworkFilter::parse(line, false);
      benchmark::DoNotOptimize(result);
    }
  }
  state.counters["rules_per_s"] =
      benchmark::Counter(double(lines.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(NetworkFilterParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
