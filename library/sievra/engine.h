// The filter engine: the immutable rule store built from a FilterSet, and its readers.
//
// Engine::new_with_filter_set parses every line of every list once, files the network
// rules (network_filter_list.h), writes one source record per list, and finishes one
// FlatBuffers buffer that becomes the engine's read-only rule store, shared with the
// engine's readers through a FilterDataContext. A line that gives no rule is counted,
// never fatal; only exhausted memory or a store past the 2 GiB limit of the buffer ends
// the build, with an exception ("cannot grow buffer beyond 2 gigabytes" for the latter),
// and then no engine exists.
//
// An Engine and everything it holds belong to one thread at a time.
#pragma once

#include "sievra/engine_flat_builder.h"
#include "sievra/filter_data_context.h"
#include "sievra/lists.h"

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

  // The rule store.
  const FilterDataContextRef& context() const { return context_; }
  const fb::Engine& root() const { return *context_->root(); }

 private:
  explicit Engine(FilterDataContextRef context) : context_(std::move(context)) {}

  FilterDataContextRef context_;
  // Resources (redirect payloads, scriptlets) are not part of the engine yet: it holds
  // none, so no rule can name one that exists.
};

// The cosmetic tables of a store without cosmetic rules: every table present and empty.
// The cosmetic side is not built yet, so every engine writes this.
flatbuffers::Offset<fb::CosmeticFilters> write_empty_cosmetic_filters(
    flatbuffers::FlatBufferBuilder& fbb);

}  // namespace sievra
