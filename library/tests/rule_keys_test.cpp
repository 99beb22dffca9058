// A rule must be filed only under a key that every URL it matches yields, else the
// requests it was written for never reach it. Checked on hand-picked rules through the
// blocker, and on every stored rule of the eight packaged lists through the index, with
// requests made from the rule itself (tests/engine_tools/rule_requests.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "packaged_lists.h"
#include "sievra/blocker.h"
#include "sievra/network_filter_list_match.h"
#include "tests/engine_tools/rule_requests.h"
#include "tests/engine_tools/store_reader.h"

namespace sievra {
namespace {

using testing::build_engine;
using testing::requests_for_rule;
using testing::stored_entries;

TEST(RuleKeys, RunsAtAnOpenEndOfThePatternAreNoKeys) {
  struct Case {
    const char* rule;
    const char* url;
  };
  // Each URL holds the rule's text only inside a longer word.
  const Case cases[] = {
      {"||d*wsapp.icu^", "https://dgwsapp.icu/"},
      {"||2025*maintenance.example^", "https://2025-sitemaintenance.example/"},
      {"||ads.example*banner", "https://ads.example/topbanner.gif"},
      {"ads/banner", "https://host.test/myads/banner"},
      {"ads/banner", "https://host.test/ads/bannerx"},
      {"ads|", "https://host.test/myads"},
      {"banner.gif|", "https://host.test/topbanner.gif"},
      {"*ad_frame.", "https://host.test/x/myad_frame.htm"},
      {"abissnet.net", "https://xabissnet.net/"},
  };
  for (const Case& c : cases) {
    const Engine engine = build_engine({c.rule});
    Blocker blocker = Blocker::from_context(engine.context());
    auto request = Request::new_(c.url, "https://page.example/", "image", "GET");
    ASSERT_TRUE(request) << c.url;
    EXPECT_TRUE(blocker.check(*request).should_block()) << c.rule << " for " << c.url;
  }
}

TEST(RuleKeys, AnchoredEndsStillGiveKeys) {
  // Anchored runs are whole URL words, so these rules are not left to key 0.
  for (const char* line : {"|https://ads.example/x", "/ads/banner|", "||host.example/ads/x",
                           "|ads/x|"}) {
    const Engine engine = build_engine({line});
    const auto entries = stored_entries(engine, NetworkListId::Filters);
    ASSERT_EQ(entries.size(), 1u) << line;
    EXPECT_NE(entries[0].key, 0u) << line;
  }
}

struct ListTally {
  size_t rules = 0, reached = 0, checked = 0;
  std::vector<std::string> missed;
};

// For every stored rule of every list: each request made from it that the rule matches
// must find it through the index.
ListTally check_every_rule(const Engine& engine) {
  ListTally tally;
  const FilterDataContext& context = *engine.context();
  RegexManager regexes;
  for (size_t id = 0; id < kNetworkListCount; ++id) {
    const NetworkFilterList list(context, id);
    for (const auto& entry : stored_entries(engine, NetworkListId(id))) {
      const fb::NetworkFilter& rule = *entry.rule;
      if (rule.tag()) continue;  // found only while its tag is on
      ++tally.rules;
      const FlatNetworkFilter flat(rule, context);
      bool reached = false;
      for (const auto& r : requests_for_rule(rule, entry.raw_line())) {
        auto request = Request::new_(r.url, r.source, r.type, r.method);
        if (!request || !flat.matches(*request, regexes)) continue;
        reached = true;
        ++tally.checked;
        const auto found = list.all_matches(*request, regexes);
        const bool hit = std::any_of(found.begin(), found.end(), [&](const auto& f) {
          return &f.table() == &rule;
        });
        if (!hit) {
          tally.missed.push_back(entry.raw_line() + "  for " + r.url + " from " + r.source);
          break;
        }
      }
      tally.reached += reached;
    }
  }
  return tally;
}

TEST(RuleKeys, EveryStoredRuleOfThePackagedListsIsFoundForRequestsItMatches) {
  const char* files[] = {"ublock/filters.min.txt",      "ublock/badware.min.txt",
                         "ublock/privacy.min.txt",      "ublock/unbreak.min.txt",
                         "ublock/quick-fixes.min.txt",  "thirdparties/easylist/easylist.txt",
                         "thirdparties/easylist/easyprivacy.txt",
                         "thirdparties/urlhaus-filter/urlhaus-filter-online.txt"};
  std::vector<std::string> texts;
  for (const char* f : files) texts.push_back(read_file(kAssets + f));
  const Engine engine = build_engine(texts);
  const ListTally tally = check_every_rule(engine);
  std::cout << tally.rules << " stored rules, " << tally.reached
            << " matched by a request made from them, " << tally.checked
            << " such requests checked\n";
  // Nearly every rule that is not an expression is reached, or the check proves little.
  EXPECT_GT(tally.reached, tally.rules * 8 / 10);
  for (size_t i = 0; i < std::min<size_t>(tally.missed.size(), 40); ++i)
    ADD_FAILURE() << "not found: " << tally.missed[i];
  EXPECT_EQ(tally.missed.size(), 0u);
}

}  // namespace
}  // namespace sievra
