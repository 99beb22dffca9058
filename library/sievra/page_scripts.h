// The JavaScript texts a host runs in its pages: the generic script, the same for every
// page, and the script of one host, which guards on location.hostname.
//
// Both hide elements through a constructed style sheet in document.adoptedStyleSheets.
// The generic script adds one sheet of the generic selectors; the host script adds a
// sheet of the host's own selectors, or replaces every sheet when generic hiding is off
// for the host or one of the generic selectors is excepted there, and then runs the
// host's scriptlets. css_rules and js_string are the two text builders they share.
//
// Pure text functions; host_script asks the engine (one thread at a time, as the engine).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include "sievra/large_block.h"

namespace sievra {

class Engine;

// Hashing and equality of texts that let a set of owned texts be searched by view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return absl::Hash<std::string_view>{}(s); }
};
struct TextEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// The selectors that hide elements on every page: those of a page that no rule names.
// Searched by std::string_view too (the page answer's selectors are views).
using GenericSelectors = absl::flat_hash_set<std::string, TextHash, TextEq>;

// The style sheet hiding the selectors: one "SELECTOR{display:none!important}\n" per
// selector, in ascending byte order; "" for none. Selectors are not escaped as CSS.
std::string css_rules(std::vector<std::string_view> selectors);

// The text as a JavaScript string literal, quotation marks included. Bytes at or above
// 0x80 are copied unchanged.
std::string js_string(std::string_view text);

// The script hiding the generic selectors on any page; "" when there are none.
std::string generic_script(const GenericSelectors& generic);

// The script for pages of this host (taken exactly as given, case included), or "" when
// it has nothing to do there. A large string: the script holds the host, which may run
// to megabytes, and is then written to a large block (large_block.h).
LargeString host_script(Engine& engine, const GenericSelectors& generic, std::string_view host);

}  // namespace sievra
