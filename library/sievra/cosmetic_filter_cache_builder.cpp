/*
 * Collects cosmetic rules while the engine is built and writes them into the flat store.
 * add_filter sends rules without a host to add_generic_filter, which files plain selectors as
 * simple or complex id or class rules keyed by name, or else as misc generic selectors. Rules with
 * a host go to store_hostname_rule, which picks the kind, negates it for an exception, and files
 * it under the included hashes and its negation under the excluded ones. shared_string writes each
 * text to the builder once and reuses its offset. serialize writes every map and then clears the
 * builder-side state.
 */
#include "sievra/cosmetic_filter_cache_builder.h"

#include "sievra/cosmetic_filter_utils.h"

#include <stdexcept>
#include <string>

namespace sievra {
namespace {

std::span<const uint64_t> span_of(const HashList& list) {
  // A rule without this hash list contributes no hashes.
  if (!list) return {};
  return *list;
}

}  // namespace

SpecificFilterType SpecificFilterType::negated() const {
  // Indexed by the kind's value, so each entry must follow the order of Kind; each kind maps to
  // its opposite.
  static constexpr Kind kNegated[] = {Kind::Unhide,         Kind::Hide,
                                      Kind::UninjectScript, Kind::InjectScript,
                                      Kind::ProceduralActionException, Kind::ProceduralAction};
  return {kNegated[size_t(kind)], text, permission};
}

void CosmeticFilterCacheBuilder::add_filter(CosmeticFilter rule, EngineFlatBuilder& builder) {
  if (!rule.has_hostname_constraint()) {
    add_generic_filter(rule);
    return;
  }
  // A rule with a host may also carry a generic rule, which is stored as well as the host rule.
  if (std::optional<CosmeticFilter> generic = rule.hidden_generic_rule())
    add_generic_filter(*generic);
  store_hostname_rule(rule, builder);
}

void CosmeticFilterCacheBuilder::add_generic_filter(const CosmeticFilter& rule) {
  const std::optional<std::string_view> selector = rule.plain_css_selector();
  if (!selector) return;
  // A selector not starting with "#" or "." goes to the misc generic set.
  const char first = selector->empty() ? '\0' : (*selector)[0];
  if (first != '#' && first != '.') {
    misc_generic_selectors_.insert(*selector);
    return;
  }
  const std::optional<std::string> key = key_from_selector(*selector);
  // A selector without a key is dropped.
  if (!key) return;
  if (!key->starts_with(first))
    throw std::logic_error(first == '#' ? "assertion failed: key.starts_with('#')"
                                        : "assertion failed: key.starts_with('.')");
  const std::string_view name = std::string_view(*key).substr(1);
  // The empty name cannot occur: the key holds at least one character after its mark.
  if (*key == *selector) {
    (first == '#' ? simple_id_rules_ : simple_class_rules_).insert(name);
  } else {
    (first == '#' ? complex_id_rules_ : complex_class_rules_)
        .get_or_insert(name, {})
        .emplace_back(*selector);
  }
}

void CosmeticFilterCacheBuilder::store_hostname_rule(const CosmeticFilter& rule,
                                                     EngineFlatBuilder& builder) {
  const std::optional<std::string_view> selector = rule.plain_css_selector();
  if (!selector) return;
  // kind.text may view into json, so json has to live until store_hostname_filter has written or
  // copied it.
  std::string json;  // lives until the texts are written
  SpecificFilterType kind{SpecificFilterType::Kind::Hide, *selector, rule.permission};
  if (rule.is_scriptlet()) {
    // A scriptlet rule that also has an action is dropped.
    if (rule.action) return;
    kind.kind = SpecificFilterType::Kind::InjectScript;
  } else if (rule.action) {
    json = ProceduralOrActionFilter{{{CosmeticFilterOperator::Kind::CssSelector, *selector}},
                                    rule.action}
               .to_json();
    kind = {SpecificFilterType::Kind::ProceduralAction, json, rule.permission};
  }
  // An exception is stored as the opposite kind: a hiding exception becomes Unhide.
  if (rule.is_exception()) kind = kind.negated();

  store_hostname_filter(span_of(rule.host_hashes), span_of(rule.entity_hashes), kind, builder);
  // Excluded hashes get the negated kind, so the rule is undone on those hosts by the reader's
  // exception pass.
  store_hostname_filter(span_of(rule.excluded_host_hashes), span_of(rule.excluded_entity_hashes),
                        kind.negated(), builder);
}

void CosmeticFilterCacheBuilder::store_hostname_filter(std::span<const uint64_t> first,
                                                       std::span<const uint64_t> second,
                                                       const SpecificFilterType& kind,
                                                       EngineFlatBuilder& builder) {
  // With no hashes, nothing is written, not even the text.
  if (first.empty() && second.empty()) return;
  using Kind = SpecificFilterType::Kind;
  auto for_each_hash = [&](auto&& f) {
    for (uint64_t h : first) f(h);
    for (uint64_t h : second) f(h);
  };
  switch (kind.kind) {
    case Kind::Hide: {
      const StringOffset text = shared_string(kind.text, false, builder);
      for_each_hash([&](uint64_t h) { hostname_hide_.insert(h, text); });
      return;
    }
    case Kind::InjectScript: {
      // The permission is encoded into the stored text, which is temporary and therefore marked as
      // made.
      const std::string stored = encode_script_with_permission(kind.text, kind.permission);
      const StringOffset text = shared_string(stored, true, builder);
      for_each_hash([&](uint64_t h) { hostname_inject_script_.insert(h, text); });
      return;
    }
    default:
      break;
  }
  // The JSON of a rule with an action is made by store_hostname_rule; the other texts are
  // the rule's own.
  const bool made = kind.kind == Kind::ProceduralAction || kind.kind == Kind::ProceduralActionException;
  const StringOffset text = shared_string(kind.text, made, builder);
  auto list_of = [&](HostnameRule& rule) -> std::vector<StringOffset>& {
    switch (kind.kind) {
      case Kind::Unhide: return rule.unhide;
      case Kind::UninjectScript: return rule.uninject_script;
      case Kind::ProceduralAction: return rule.procedural_action;
      // Hide and InjectScript returned earlier, so the default case is ProceduralActionException.
      default: return rule.procedural_action_exception;
    }
  };
  for_each_hash(
      [&](uint64_t h) { list_of(hostname_rules_.get_or_insert(h, {})).push_back(text); });
}

StringOffset CosmeticFilterCacheBuilder::shared_string(std::string_view text, bool made,
                                                      EngineFlatBuilder& builder) {
  // Deduplication is by text alone: the same text used by two kinds shares one string offset.
  if (auto it = written_.find(text); it != written_.end()) return it->second;
  const StringOffset offset = builder.create_string(text);
  // A made text is copied into made_texts_ so that the map key outlives the caller's temporary
  // buffer.
  if (made) text = made_texts_.emplace_back(text);
  written_.emplace(text, offset);
  return offset;
}

flatbuffers::Offset<fb::CosmeticFilters> CosmeticFilterCacheBuilder::serialize(
    EngineFlatBuilder& builder) {
  flatbuffers::FlatBufferBuilder& fbb = builder.raw_builder();
  const auto complex_class = complex_class_rules_.finish(fbb);
  const auto complex_id = complex_id_rules_.finish(fbb);
  const auto hide = hostname_hide_.finish(fbb);
  const auto inject = hostname_inject_script_.finish(fbb);
  // An empty list is written as a null offset, an absent field that the reader treats as empty.
  auto optional_vector = [&](const std::vector<StringOffset>& texts) {
    return texts.empty() ? flatbuffers::Offset<flatbuffers::Vector<StringOffset>>()
                         : fbb.CreateVector(texts);
  };
  const auto rules = hostname_rules_.finish(fbb, [&](flatbuffers::FlatBufferBuilder& b,
                                                     const HostnameRule& rule) {
    const auto unhide = optional_vector(rule.unhide);
    const auto uninject = optional_vector(rule.uninject_script);
    const auto procedural = optional_vector(rule.procedural_action);
    const auto procedural_exception = optional_vector(rule.procedural_action_exception);
    return fb::CreateHostnameSpecificRules(b, unhide, uninject, procedural,
                                           procedural_exception);
  });
  const auto simple_class = simple_class_rules_.finish(fbb);
  const auto simple_id = simple_id_rules_.finish(fbb);
  const auto misc = misc_generic_selectors_.finish(fbb);
  // The recorded offsets and text copies belong to this buffer, and they are cleared along with
  // the generic maps.
  written_ = {};
  made_texts_ = {};
  simple_class_rules_ = {};
  simple_id_rules_ = {};
  complex_class_rules_ = {};
  complex_id_rules_ = {};
  return fb::CreateCosmeticFilters(fbb, simple_class, simple_id, misc, complex_class.first,
                                   complex_class.second, complex_id.first, complex_id.second,
                                   hide.first, hide.second, inject.first, inject.second,
                                   rules.first, rules.second);
}

}  // namespace sievra
