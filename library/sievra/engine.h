// The filter engine: the immutable rule store built from a FilterSet, and its readers.
//
// Engine::new_with_filter_set parses every line of every list once, files the network
// rules (network_filter_list.h) and the cosmetic rules (cosmetic_filter_cache_builder.h),
// writes one source record per list, and finishes one FlatBuffers buffer that becomes
// the engine's read-only rule store, shared with the engine's readers through a
// FilterDataContext. The engine answers network checks (through its Blocker) and
// per-page cosmetic questions (through its CosmeticFilterCache), with the resources of
// its ResourceStorage: an empty one until use_resource_storage installs another. A line that gives no rule is counted,
// never fatal; only exhausted memory or a store past the 2 GiB limit of the buffer ends
// the build, with an exception ("cannot grow buffer beyond 2 gigabytes" for the latter),
// and then no engine exists.
//
// An Engine and everything it holds belong to one thread at a time.
#pragma once

#include "sievra/blocker.h"
#include "sievra/cosmetic_filter_cache.h"
#include "sievra/engine_flat_builder.h"
#include "sievra/filter_data_context.h"
#include "sievra/lists.h"
#include "sievra/resources/resource_storage.h"

#include <vector>

namespace sievra {

class Engine {
 public:
  static Engine new_with_filter_set(FilterSet filter_set);
  // The same over a given builder (one with a lower size limit, for instance).
  static Engine new_with_filter_set_internal(FilterSet filter_set, EngineFlatBuilder builder);

  // Finishes the buffer around the written lists and records, and sets up the readers.
  static Engine new_with_flatbuffer_offsets(
      EngineFlatBuilder builder, NetworkRulesOffset network_rules,
      flatbuffers::Offset<fb::CosmeticFilters> cosmetic_filters,
      const std::vector<flatbuffers::Offset<fb::SourceInfo>>& source_info, bool debug);

  // The network decision for a request; a redirect names a resource of the store. One
  // check at a time (see blocker.h).
  BlockerResult check_network_request(const Request& request);

  // Replaces the resource store (the one before is released).
  void use_resource_storage(ResourceStorage storage) { resources_ = std::move(storage); }
  const ResourceStorage& resources() const { return resources_; }

  // What the cosmetic rules ask of the page at this URL; the empty answer for a URL that
  // does not parse. Holds the regex cache for its generic-hide check.
  UrlSpecificResources url_cosmetic_resources(std::string_view url);

  // The rule store.
  const FilterDataContextRef& context() const { return context_; }
  const fb::Engine& root() const { return *context_->root(); }
  Blocker& blocker() { return blocker_; }
  const CosmeticFilterCache& cosmetic_cache() const { return cosmetic_cache_; }

 private:
  explicit Engine(FilterDataContextRef context);

  FilterDataContextRef context_;
  Blocker blocker_;
  CosmeticFilterCache cosmetic_cache_;
  ResourceStorage resources_;
};

}  // namespace sievra
