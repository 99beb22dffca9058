// Fuzzes the engine build: the input is one list (its first byte picks debug mode), and
// every build must finish with a well-formed store whose rules point only into the
// unique domain table.
#include "sievra/engine.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace sievra;

namespace {

void check_rules(const flatbuffers::Vector<flatbuffers::Offset<fb::NetworkFilter>>* rules,
                 uint32_t domain_count) {
  for (const fb::NetworkFilter* rule : *rules)
    for (const auto* domains : {rule->opt_domains(), rule->opt_not_domains(),
                                rule->opt_to_domains(), rule->opt_not_to_domains()})
      if (domains)
        for (uint32_t index : *domains)
          if (index >= domain_count) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FilterSet set(data[0] & 1);
  set.add_filter_list(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), {});
  const Engine engine = Engine::new_with_filter_set(std::move(set));

  const VerifiedFlatbufferMemory& memory = engine.context()->memory();
  flatbuffers::Verifier verifier(memory.data(), memory.size());
  if (!fb::VerifyEngineBuffer(verifier)) std::abort();
  const fb::Engine& root = engine.root();
  if (root.network_rules()->size() != 8 || root.source_info()->size() != 1) std::abort();
  const uint32_t domain_count = root.unique_domains_hashes()->size();
  for (const fb::NetworkFilterList* list : *root.network_rules()) {
    check_rules(list->filter_map_values(), domain_count);
    check_rules(list->opt_domains_map_values(), domain_count);
    check_rules(list->opt_to_domains_map_values(), domain_count);
  }
  return 0;
}
