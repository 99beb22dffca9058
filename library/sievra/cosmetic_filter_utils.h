// Helpers shared by the cosmetic store's writer and reader: the class or id key of a
// generic selector, the stored form of a scriptlet text with its lists' permission bits,
// and the location hashes under which a page finds its rules.
//
// Pure functions, safe from any thread. Selector keys of ASCII bytes are read by hand;
// the regular expressions for other keys are compiled once per process, when first needed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "sievra/resources/permission_mask.h"

namespace sievra {

// ".name" or "#name" when the selector begins with a class or id name (CSS escapes
// resolved), else nothing: «.ad > div» gives ".ad", «#\31 23» gives "#123", «div.ad»
// nothing.
std::optional<std::string> key_from_selector(std::string_view selector);
// The same answer from the regular expressions alone (what the hand-read form is checked
// against).
std::optional<std::string> key_from_selector_by_expressions(std::string_view selector);

// The text followed by the two lower-case hex digits of the bits («x» with 0x05: «x05»).
std::string encode_script_with_permission(std::string_view text, PermissionMask permission);
// The inverse; a text without two lower-case hex digits at its end gives ("", 0).
std::pair<std::string_view, PermissionMask> decode_script_with_permission(std::string_view stored);

// The hashes of every label suffix of text[..end] that begins after a "." at or before
// `start` (longest suffix last), then of text[..end] itself; nothing when end is 0.
using PageHashes = absl::InlinedVector<uint64_t, 8>;
void get_hashes_from_labels(std::string_view text, size_t end, size_t start, PageHashes& out);

// A page's hashes: the host's domain and every longer label suffix up to the whole host.
void get_hostname_hashes_from_labels(std::string_view hostname, std::string_view domain,
                                     PageHashes& out);
// The entity hashes (only for a domain with a "."): every label suffix of the host
// without its public suffix, shortest first, then the public suffix ("www.example.co.uk"
// with domain "example.co.uk": "example", "www.example", "co.uk").
void get_entity_hashes_from_labels(std::string_view hostname, std::string_view domain,
                                   PageHashes& out);

// Both lists: (hostname hashes, entity hashes). `domain` is a suffix of `hostname`.
std::pair<PageHashes, PageHashes> hostname_domain_hashes(std::string_view hostname,
                                                         std::string_view domain);

}  // namespace sievra
