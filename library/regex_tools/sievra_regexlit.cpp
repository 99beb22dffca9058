// sievra-regexlit [--show] [--requests FILE.jsonl [--every N]] LIST...
//
// Builds an engine from the lists and reports, for the stored complete-expression rules
// (single ones and fused sets), how many get a required literal run of 3 bytes or more;
// --show lists the expressions that get none.
// With a request corpus, also checks on real URLs (every Nth request, lower-cased and as
// given) that wherever a rule expression matches, the URL holds each of its runs; any
// counterexample is printed and makes the exit status 1.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "../benchtool/request_corpus.h"
#include "sievra/engine.h"
#include "sievra/regex_literals.h"
#include "sievra/regex_manager.h"
#include "sievra/utils_domain.h"

namespace {

namespace M = sievra::NetworkFilterMask;

// Runs shorter than this are counted as found but not as useful.
constexpr size_t kUsefulRun = 3;

// One stored expression and the runs the scan found in its compiled text.
struct Expression {
  std::string pattern;  // the rule form, "/.../"
  std::string text;     // what RE2 compiles
  std::vector<std::string> runs;
};

bool has_useful_run(const Expression& e) {
  for (const std::string& run : e.runs)
    if (run.size() >= kUsefulRun) return true;
  return false;
}

// Counterexamples found over the corpus.
size_t check_corpus(const std::vector<Expression>& expressions,
                    const sievra::RequestCorpus& corpus, size_t every) {
  // `matches` counts each URL form that matches, so one request can count twice.
  size_t faults = 0, matches = 0;
  for (const Expression& e : expressions) {
    if (e.runs.empty()) continue;
    // Compiled from the rule form, the way the engine compiles it, while the runs came from the
    // converted text.
    const std::string_view pattern[] = {e.pattern};
    const sievra::CompiledRegex re =
        sievra::compile_regex(sievra::FlatPatterns(pattern), false, false, true);
    for (size_t i = 0; i < corpus.url.size(); i += every) {
      // Each sampled URL is tried as given and lower-cased; a URL already in lower case is tried
      // twice.
      for (const std::string& url : {corpus.url[i], sievra::ascii_lowercase(corpus.url[i])}) {
        if (!sievra::regex_matches(re, url)) continue;
        ++matches;
        // The runs are looked for in lower case, as in the fuzzer's check.
        const std::string lower = sievra::ascii_lowercase(url);
        for (const std::string& run : e.runs) {
          if (lower.find(run) != std::string::npos) continue;
          ++faults;
          std::printf("FAULT: %s matches %s without \"%s\"\n", e.text.c_str(), url.c_str(),
                      run.c_str());
        }
      }
    }
  }
  std::printf("corpus check: %zu matches of expressions with runs, %zu faults\n", matches,
              faults);
  // The caller turns any nonzero count into exit status 1.
  return faults;
}

}  // namespace

int main(int argc, char** argv) {
  std::string requests;
  size_t every = 1;
  bool show = false;
  sievra::FilterSet set(false);
  size_t lists = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--show") {
      show = true;
    } else if (arg == "--requests" && i + 1 < argc) {
      requests = argv[++i];
    } else if (arg == "--every" && i + 1 < argc) {
      // A value atoi reads as 0 or less, text included, becomes 1, so every request is sampled.
      every = std::max(1, std::atoi(argv[++i]));
    } else {
      std::ifstream in(arg, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "sievra-regexlit: cannot read %s\n", arg.c_str());
        return 2;
      }
      std::stringstream text;
      text << in.rdbuf();
      set.add_filter_list(text.str(), {});
      ++lists;
    }
  }
  if (lists == 0) {
    std::fprintf(stderr, "usage: sievra-regexlit [--show] [--requests FILE.jsonl [--every N]] LIST...\n");
    return 2;
  }
  const sievra::Engine engine = sievra::Engine::new_with_filter_set(std::move(set));

  size_t entries = 0, singles = 0, single_useful = 0, sets = 0, members = 0,
         members_useful = 0, sets_useful = 0, refused = 0, refused_without_run = 0;
  std::vector<Expression> expressions;
  // A rule with several domains is stored once per domain; each counts once here.
  std::set<const sievra::fb::NetworkFilter*> seen;
  auto visit = [&](const sievra::fb::NetworkFilter* rule) {
    // `entries` counts before the dedupe below, so it counts stored entries, not rules.
    if (!(rule->mask() & M::IS_COMPLETE_REGEX)) return;
    ++entries;
    if (!seen.insert(rule).second) return;
    const sievra::FlatPatterns patterns(*rule);
    size_t useful = 0;
    for (size_t k = 0; k < patterns.size(); ++k) {
      const std::string_view p = patterns[k];
      // A short pattern is skipped but still counted in patterns.size(), so a fused set holding
      // one never counts as fully useful.
      if (p.size() < 2) continue;
      Expression e{std::string(p), sievra::pattern_to_regex_text(p, false, false, true), {}};
      e.runs = sievra::required_literals(e.text);
      const bool found = has_useful_run(e);
      const std::string_view one[] = {p};
      // Each pattern is compiled alone, so a set member that RE2 refuses is found even if the
      // others compile.
      const bool compiles = !std::holds_alternative<sievra::CompileFailed>(
          sievra::compile_regex(sievra::FlatPatterns(one), false, false, true));
      // The booleans add as 0 or 1.
      refused += !compiles;
      refused_without_run += !compiles && !found;
      if (show && !found)
        std::printf("no run%s: %s\n", compiles ? "" : " (refused by RE2)", e.text.c_str());
      useful += found;
      expressions.push_back(std::move(e));
    }
    // A rule holding several patterns counts as a fused set, otherwise as a single rule.
    if (rule->multi_patterns()) {
      ++sets;
      members += patterns.size();
      members_useful += useful;
      sets_useful += useful == patterns.size();
    } else {
      ++singles;
      single_useful += useful;
    }
  };
  // Walks every network list and all three of its maps, since a rule may be stored in any of them.
  const auto* all = engine.root().network_rules();
  for (uint32_t id = 0; id < all->size(); ++id) {
    const sievra::fb::NetworkFilterList* list = all->Get(id);
    for (const auto* values : {list->filter_map_values(), list->opt_domains_map_values(),
                               list->opt_to_domains_map_values()})
      for (const sievra::fb::NetworkFilter* rule : *values) visit(rule);
  }
  std::printf("stored entries of complete-expression rules: %zu\n", entries);
  std::printf("single complete-expression rules: %zu, with a run of >= %zu bytes: %zu\n",
              singles, kUsefulRun, single_useful);
  std::printf("fused sets: %zu with %zu members; members with such a run: %zu; "
              "sets where every member has one: %zu\n",
              sets, members, members_useful, sets_useful);
  std::printf("expressions RE2 refuses (never match): %zu, of them without a run: %zu\n",
              refused, refused_without_run);
  // Without a corpus only the counts are printed and the exit status is 0.
  if (requests.empty()) return 0;
  const std::optional<sievra::RequestCorpus> corpus = sievra::read_request_corpus(requests);
  if (!corpus) {
    std::fprintf(stderr, "sievra-regexlit: cannot read %s\n", requests.c_str());
    return 2;
  }
  return check_corpus(expressions, *corpus, every) == 0 ? 0 : 1;
}
