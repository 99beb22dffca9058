// The engine built from the two large lists of the webext-ublock-origin-chromium package
// (installed by scripts/install-deps): the store must be a well-formed buffer whose lists
// are sorted and whose domain positions all point into the unique domain table.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "packaged_lists.h"
#include "sievra/engine.h"
#include "sievra/network_filter_list.h"

namespace sievra {
namespace {

template <typename Values>
void check_map(const flatbuffers::Vector<uint32_t>* keys, const Values* values,
               uint32_t domain_count, size_t& stored) {
  ASSERT_EQ(keys->size(), values->size());
  EXPECT_TRUE(std::is_sorted(keys->begin(), keys->end()));
  for (const fb::NetworkFilter* rule : *values) {
    ++stored;
    for (const auto* domains : {rule->opt_domains(), rule->opt_not_domains(),
                                rule->opt_to_domains(), rule->opt_not_to_domains()}) {
      if (!domains) continue;
      EXPECT_TRUE(std::is_sorted(domains->begin(), domains->end()));
      for (uint32_t index : *domains) ASSERT_LT(index, domain_count);
    }
  }
}

TEST(EngineRealLists, StoreIsWellFormed) {
  FilterSet set(false);
  for (const char* name : {"easylist.txt", "easyprivacy.txt"}) {
    std::string text = read_file(kAssets + "thirdparties/easylist/" + name);
    ASSERT_GT(text.size(), 100000u) << name;
    set.add_filter_list(std::move(text), {});
  }
  const Engine engine = Engine::new_with_filter_set(std::move(set));
  const VerifiedFlatbufferMemory& memory = engine.context()->memory();
  flatbuffers::Verifier::Options options;
  options.max_tables = 10'000'000;
  flatbuffers::Verifier verifier(memory.data(), memory.size(), options);
  ASSERT_TRUE(fb::VerifyEngineBuffer(verifier));

  const fb::Engine& root = engine.root();
  const uint32_t domain_count = root.unique_domains_hashes()->size();
  EXPECT_GT(domain_count, 1000u);
  size_t stored = 0;
  for (const fb::NetworkFilterList* list : *root.network_rules()) {
    check_map(list->filter_map_index(), list->filter_map_values(), domain_count, stored);
    check_map(list->opt_domains_map_index(), list->opt_domains_map_values(), domain_count, stored);
    check_map(list->opt_to_domains_map_index(), list->opt_to_domains_map_values(), domain_count,
              stored);
  }
  int64_t network = 0;
  for (const fb::SourceInfo* info : *root.source_info()) {
    EXPECT_GT(info->network_filter_count(), 10000);
    network += info->network_filter_count();
  }
  // Fusing and discarding make fewer entries than rules, filing some twice or under
  // several domains makes more: the two stay of one order of magnitude.
  EXPECT_GT(stored, size_t(network / 2));
  EXPECT_LT(stored, size_t(network * 2));
  // The token-less plain rules fused into a few rules under key 0 of the blocking list.
  const fb::NetworkFilterList* filters = root.network_rules()->Get(uint32_t(NetworkListId::Filters));
  size_t fused = 0;
  for (const fb::NetworkFilter* rule : *filters->filter_map_values())
    if (rule->multi_patterns()) ++fused;
  EXPECT_GT(fused, 0u);
}

}  // namespace
}  // namespace sievra
