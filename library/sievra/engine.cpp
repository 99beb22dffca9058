#include "sievra/engine.h"

#include "sievra/flatbuffers/flat_builder.h"
#include "sievra/flatbuffers/flat_serialize.h"
#include "sievra/cosmetic_filter_cache_builder.h"
#include "sievra/large_block.h"
#include "sievra/network_filter_list.h"

#include <algorithm>
#include <variant>

namespace sievra {
namespace {

constexpr uint32_t kNoDebugData = 0xffffffff;

// What the lines of one list gave.
struct ListCount {
  int32_t network = 0;
  int32_t cosmetic = 0;
  int32_t parse_error = 0;
  std::vector<std::string_view> invalid_lines;  // debug builds only
};

flatbuffers::Offset<fb::SourceInfo> write_source_info(const ListSource& list,
                                                      const ListCount& count, bool debug,
                                                      EngineFlatBuilder& builder) {
  flatbuffers::Offset<flatbuffers::String> title = 0, homepage = 0;
  if (list.metadata.title) title = builder.create_string(*list.metadata.title);
  if (list.metadata.homepage) homepage = builder.create_string(*list.metadata.homepage);
  StringVectorOffset invalid_lines = 0;
  if (debug) invalid_lines = serialize_vec(builder.raw_builder(), count.invalid_lines);

  fb::SourceInfoBuilder info(builder.raw_builder());
  info.add_title(title);
  info.add_homepage(homepage);
  info.add_network_filter_count(count.network);
  info.add_cosmetic_filter_count(count.cosmetic);
  info.add_parse_error(count.parse_error);
  info.add_invalid_lines(invalid_lines);
  return info.Finish();
}

}  // namespace

Engine::Engine(FilterDataContextRef context)
    : context_(std::move(context)),
      blocker_(Blocker::from_context(context_)),
      cosmetic_cache_(context_) {}

BlockerResult Engine::check_network_request(const Request& request) {
  const auto lookup = [this](std::string_view name) {
    return resources_.get_redirect_resource(name);
  };
  return blocker_.check_with(request, lookup);
}

UrlSpecificResources Engine::url_cosmetic_resources(std::string_view url) {
  const std::optional<Request> page = Request::new_(url, url, "document", "get");
  if (!page) return UrlSpecificResources::empty();
  const bool generic_hide = blocker_.check_generic_hide(*page);
  return cosmetic_cache_.hostname_cosmetic_resources(resources_, page->hostname(), generic_hide);
}

Engine Engine::new_with_filter_set(FilterSet filter_set) {
  // The store comes out at about one and a half times the size of the list texts:
  // room for that up front spares the builder most of its copies as it grows.
  size_t text_size = 0;
  for (const ListSource& list : filter_set.lists()) text_size += list.text.size();
  const size_t initial = std::clamp<size_t>(text_size + text_size / 2, 1024, size_t(1) << 30);
  Engine engine = new_with_filter_set_internal(std::move(filter_set),
                                               EngineFlatBuilder(new_flat_builder(initial)));
  // The build's large temporaries (list texts, tables) would stay as this thread's
  // blocks for reuse: megabytes that a loaded engine has no use for.
  large_block_release_spares();
  return engine;
}

Engine Engine::new_with_filter_set_internal(FilterSet filter_set, EngineFlatBuilder builder) {
  const bool debug = filter_set.debug();
  // Rule lines run to some 30 bytes on average: a sizing hint, not a count.
  size_t text_size = 0;
  for (const ListSource& list : filter_set.lists()) text_size += list.text.size();
  NetworkRulesBuilder network_rules(text_size / 32);
  // Most network rules have a host name or a pattern, a few an option.
  builder.reserve_shared_strings(text_size / 40);
  CosmeticFilterCacheBuilder cosmetic_rules;

  // Parsed rules borrow from the list texts, and pooled ones wait until the lists are
  // written: filter_set stays in place until the end of this function.
  std::vector<flatbuffers::Offset<fb::SourceInfo>> source_info;
  source_info.reserve(filter_set.lists().size());
  const auto& lists = filter_set.lists();
  for (size_t i = 0; i < lists.size(); ++i) {
    const ListSource& list = lists[i];
    ListCount count;
    ListLines lines(list.text);
    uint32_t line_number = 0;
    while (auto line = lines.next()) {
      ParseFilterResult result = parse_filter(*line, debug, list.options);
      if (auto* rule = std::get_if<NetworkFilter>(&result)) {
        network_rules.add_filter(std::move(*rule), debug ? uint32_t(i) : kNoDebugData,
                                 debug ? line_number : kNoDebugData, builder);
        ++count.network;
      } else if (auto* cosmetic = std::get_if<CosmeticFilter>(&result)) {
        cosmetic_rules.add_filter(std::move(*cosmetic), builder);
        ++count.cosmetic;
      } else {
        ++count.parse_error;
        if (debug) count.invalid_lines.push_back(*line);
      }
      ++line_number;
    }
    source_info.push_back(write_source_info(list, count, debug, builder));
  }

  const NetworkRulesOffset rules = std::move(network_rules).serialize(builder);
  const auto cosmetic = cosmetic_rules.serialize(builder);
  return new_with_flatbuffer_offsets(std::move(builder), rules, cosmetic, source_info, debug);
}

Engine Engine::new_with_flatbuffer_offsets(
    EngineFlatBuilder builder, NetworkRulesOffset network_rules,
    flatbuffers::Offset<fb::CosmeticFilters> cosmetic_filters,
    const std::vector<flatbuffers::Offset<fb::SourceInfo>>& source_info, bool debug) {
  const SourceInfoVectorOffset sources = builder.raw_builder().CreateVector(source_info);
  VerifiedFlatbufferMemory memory =
      std::move(builder).finish(network_rules, cosmetic_filters, sources, debug);
  return Engine(FilterDataContext::make(std::move(memory)));
}

}  // namespace sievra
