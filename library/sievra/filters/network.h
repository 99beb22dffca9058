// Network rules: one trimmed list line parsed into a NetworkFilter.
//
// NetworkFilter::parse works in two stages: AbstractNetworkFilter::parse splits the
// line into exception marker, anchors, pattern bounds and options; NetworkFilter::parse
// checks the options, folds them into the masks and domain lists, and settles the
// pattern and host name. A line that breaks the syntax gives a NetworkFilterError,
// which callers only count.
//
// A NetworkFilter is a plain value. Its texts either borrow from the parsed line, which
// must outlive the filter, or own a copy (see CowStr). Parsing is pure and thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sievra/filters/byte_scan.h"
#include "sievra/filters/network_options.h"

namespace sievra {

// Bits of NetworkFilter::mask.
namespace NetworkFilterMask {
constexpr uint32_t FROM_IMAGE = 0x1;
constexpr uint32_t FROM_MEDIA = 0x2;
constexpr uint32_t FROM_OBJECT = 0x4;
constexpr uint32_t FROM_OTHER = 0x8;
constexpr uint32_t FROM_PING = 0x10;
constexpr uint32_t FROM_SCRIPT = 0x20;
constexpr uint32_t FROM_STYLESHEET = 0x40;
constexpr uint32_t FROM_SUBDOCUMENT = 0x80;
constexpr uint32_t FROM_WEBSOCKET = 0x100;
constexpr uint32_t FROM_XMLHTTPREQUEST = 0x200;
constexpr uint32_t FROM_FONT = 0x400;
constexpr uint32_t FROM_HTTP = 0x800;
constexpr uint32_t FROM_HTTPS = 0x1000;
constexpr uint32_t IS_IMPORTANT = 0x2000;
constexpr uint32_t MATCH_CASE = 0x4000;
constexpr uint32_t HAS_TO_DOMAINS = 0x8000;
constexpr uint32_t THIRD_PARTY = 0x10000;
constexpr uint32_t FIRST_PARTY = 0x20000;
constexpr uint32_t IS_REGEX = 0x40000;
constexpr uint32_t IS_LEFT_ANCHOR = 0x80000;
constexpr uint32_t IS_RIGHT_ANCHOR = 0x100000;
constexpr uint32_t IS_HOSTNAME_ANCHOR = 0x200000;
constexpr uint32_t IS_EXCEPTION = 0x400000;
constexpr uint32_t UNUSED_LOW = 0x800000;  // never set
constexpr uint32_t IS_COMPLETE_REGEX = 0x1000000;
constexpr uint32_t FROM_CSP_REPORT = 0x2000000;
constexpr uint32_t FROM_GET = 0x4000000;
constexpr uint32_t FROM_HEAD = 0x8000000;
constexpr uint32_t IS_HOSTNAME_REGEX = 0x10000000;
constexpr uint32_t FROM_DOCUMENT = 0x20000000;
constexpr uint32_t FROM_POST = 0x40000000;
constexpr uint32_t UNUSED_HIGH = 0x80000000;  // never set

constexpr uint32_t FROM_ALL_TYPES = 0x7ff;
constexpr uint32_t FROM_ALL_TYPES_AND_DOCUMENT = FROM_ALL_TYPES | FROM_DOCUMENT;
constexpr uint32_t FROM_ALL_METHODS = FROM_GET | FROM_HEAD | FROM_POST;
constexpr uint32_t FROM_ANY_SCHEME = FROM_HTTP | FROM_HTTPS;
constexpr uint32_t FROM_ANY_PARTY = FIRST_PARTY | THIRD_PARTY;
}  // namespace NetworkFilterMask

// Bits of NetworkFilter::features: build-time facts that decide the list a rule goes to.
namespace NetworkFilterFeaturesMask {
constexpr uint8_t BADFILTER = 0x1;
constexpr uint8_t REMOVEPARAM = 0x2;
constexpr uint8_t GENERIC_HIDE = 0x4;
constexpr uint8_t CSP = 0x8;
constexpr uint8_t REDIRECT = 0x10;
constexpr uint8_t REDIRECT_BLOCKS = 0x20;
}  // namespace NetworkFilterFeaturesMask

// A text that borrows from the list line or owns a copy. The copy is immutable and
// shared between copies of the CowStr, so copying never re-allocates.
class CowStr {
 public:
  CowStr() = default;
  static CowStr borrowed(std::string_view text) {
    CowStr s;
    s.view_ = text;
    return s;
  }
  static CowStr owned(std::string text) {
    CowStr s;
    s.own_ = std::make_shared<const std::string>(std::move(text));
    s.view_ = *s.own_;
    return s;
  }
  std::string_view view() const { return view_; }
  bool operator==(std::string_view other) const { return view_ == other; }

 private:
  std::string_view view_;  // into own_ when owned
  std::shared_ptr<const std::string> own_;
};

// The pattern of a rule: empty, one text, or a list of texts (made only when the store
// fuses rules).
class FilterPart {
 public:
  enum class Kind { Empty, Simple, AnyOf };

  FilterPart() = default;
  static FilterPart simple(CowStr text) {
    FilterPart p;
    p.value_ = std::move(text);
    return p;
  }
  static FilterPart any_of(std::vector<CowStr> texts) {
    FilterPart p;
    p.value_ = std::move(texts);
    return p;
  }

  Kind kind() const { return Kind(value_.index()); }
  bool is_empty() const { return kind() == Kind::Empty; }
  // The text of a Simple pattern; empty for the other kinds.
  std::string_view text() const {
    auto* s = std::get_if<CowStr>(&value_);
    return s ? s->view() : std::string_view();
  }
  // The texts of an AnyOf pattern; empty for the other kinds.
  const std::vector<CowStr>& texts() const;

 private:
  std::variant<std::monostate, CowStr, std::vector<CowStr>> value_;
};

struct NetworkFilter {
  FilterPart pattern;
  // fast_hash of each "domain"/"from" entry, sorted ascending, no duplicates.
  std::optional<std::vector<uint64_t>> opt_domains;
  std::optional<std::vector<uint64_t>> opt_not_domains;
  // The same for "to" entries.
  std::optional<std::vector<uint64_t>> opt_to_domains;
  std::optional<std::vector<uint64_t>> opt_not_to_domains;
  std::optional<CowStr> hostname;  // ASCII, of a "||" rule
  std::optional<CowStr> raw_line;  // only when parsed with debug on
  std::optional<CowStr> modifier_option;
  std::optional<CowStr> tag;
  uint64_t id = 0;  // fast_hash of the trimmed line: the order key of fused rules
  uint32_t mask = 0;
  uint8_t features = 0;
  bool broad_to_domains = false;  // every "to" include entry was a public suffix

  // The trimmed line as a rule, or why it is none.
  static std::variant<NetworkFilter, NetworkFilterError> parse(std::string_view line,
                                                               bool debug);

  // Content identity: equal for rules that differ only in "badfilter" or the tag, so a
  // "badfilter" rule names the rule it cancels.
  uint64_t get_id() const;

  bool is_csp() const { return features & NetworkFilterFeaturesMask::CSP; }
  bool is_removeparam() const { return features & NetworkFilterFeaturesMask::REMOVEPARAM; }
  bool is_generic_hide() const { return features & NetworkFilterFeaturesMask::GENERIC_HIDE; }
  bool is_redirect() const { return features & NetworkFilterFeaturesMask::REDIRECT; }
  bool is_badfilter() const { return features & NetworkFilterFeaturesMask::BADFILTER; }
  bool is_exception() const { return mask & NetworkFilterMask::IS_EXCEPTION; }
  bool is_important() const { return mask & NetworkFilterMask::IS_IMPORTANT; }
  bool is_regex() const { return mask & NetworkFilterMask::IS_REGEX; }
  bool is_complete_regex() const { return mask & NetworkFilterMask::IS_COMPLETE_REGEX; }
  bool is_left_anchor() const { return mask & NetworkFilterMask::IS_LEFT_ANCHOR; }
  bool is_right_anchor() const { return mask & NetworkFilterMask::IS_RIGHT_ANCHOR; }
  bool is_hostname_anchor() const { return mask & NetworkFilterMask::IS_HOSTNAME_ANCHOR; }
  bool match_case() const { return mask & NetworkFilterMask::MATCH_CASE; }
  bool first_party() const { return mask & NetworkFilterMask::FIRST_PARTY; }
  bool third_party() const { return mask & NetworkFilterMask::THIRD_PARTY; }
};

// Whether a pattern needs wildcard matching: it holds "*" or "^".
inline bool check_is_regex(std::string_view pattern) {
  return byte_scan::contains_any_of<'*', '^'>(pattern);
}

// A "to" entry that names a public suffix rather than a site.
bool is_broad_to_domain(std::string_view entry);

// Each new list, when not empty, is sorted, freed of duplicates and replaces the stored
// one; an empty new list leaves the stored one as it is.
void finish_hashed_domains(std::vector<uint64_t> include, std::vector<uint64_t> exclude,
                           std::optional<std::vector<uint64_t>>& out_include,
                           std::optional<std::vector<uint64_t>>& out_exclude);

}  // namespace sievra
