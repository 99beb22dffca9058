// Cost of finding the required literal runs of rule expressions, paid once per
// complete-expression rule when an engine is built.
//
// BM_Scan/RequiredLiterals, BM_Scan/LongestRequiredLiteral: every complete-expression rule of the
// packaged lists (webext-ublock-origin-chromium) once per iteration; the rate counts
// expressions.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sievra/lists.h"
#include "sievra/regex_literals.h"
#include "sievra/regex_manager.h"

namespace {

// Every list file is read from under this fixed directory.
const std::string kAssets = "/usr/share/chromium/extensions/ublock-origin/assets/";
const char* const kLists[] = {
    "thirdparties/easylist/easylist.txt", "thirdparties/easylist/easyprivacy.txt",
    "ublock/filters.min.txt",             "ublock/badware.min.txt",
    "ublock/privacy.min.txt",             "ublock/unbreak.min.txt",
    "ublock/quick-fixes.min.txt",
};

// Built once, on the first call from BM_Scan before its timed loop, so reading and parsing the
// lists is not counted in the measured time.
const std::vector<std::string>& expressions() {
  static const std::vector<std::string> out = [] {
    std::vector<std::string> found;
    for (const char* name : kLists) {
      std::ifstream in(kAssets + name, std::ios::binary);
      if (!in) {
        // A missing list ends the whole run with status 1 rather than measuring a smaller set.
        std::fprintf(stderr, "cannot read %s%s (run scripts/install-deps)\n", kAssets.c_str(),
                     name);
        std::exit(1);
      }
      std::stringstream text;
      text << in.rdbuf();
      const std::string list = text.str();
      sievra::ListLines lines(list);
      while (auto line = lines.next()) {
        sievra::ParseFilterResult result = sievra::parse_filter(*line, false, {});
        const auto* rule = std::get_if<sievra::NetworkFilter>(&result);
        // Keeps only parsed network rules that are complete expressions with a pattern of at least
        // 2 bytes.
        if (rule == nullptr || !rule->is_complete_regex() || rule->pattern.text().size() < 2)
          continue;
        // Converted with the same flags the other tools use, so the scan sees the text RE2
        // compiles.
        found.push_back(sievra::pattern_to_regex_text(rule->pattern.text(), false, false, true));
      }
    }
    return found;
  }();
  return out;
}

// Takes the scan as a function pointer, so one body can time any scan whatever its result type.
template <typename Result>
void BM_Scan(benchmark::State& state, Result (*scan)(std::string_view)) {
  const std::vector<std::string>& all = expressions();
  // DoNotOptimize keeps each result alive so the call is not dropped.
  for (auto _ : state)
    for (const std::string& e : all) benchmark::DoNotOptimize(scan(e));
  // The rate then counts expressions: iterations times the number of expressions.
  state.SetItemsProcessed(int64_t(state.iterations() * all.size()));
}
BENCHMARK_CAPTURE(BM_Scan, RequiredLiterals, &sievra::required_literals);

}  // namespace

BENCHMARK_MAIN();
