// Host names: IDNA conversion to ASCII, IP address tests and the Public Suffix List.
//
// The Public Suffix List is libpsl's built-in copy, private section included. All
// functions are safe to call from any thread; the list is opened once per process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sievra {

// The longest host name DNS allows.
inline constexpr size_t kMaxDnsNameLength = 253;

// Whether `host` is short enough to be a DNS name: at most kMaxDnsNameLength bytes, one
// trailing dot aside.
inline bool fits_dns_name(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  return host.size() <= kMaxDnsNameLength;
}

// Where the longest suffix of `host` that starts a label and is at most kMaxDnsNameLength
// bytes long begins: 0 for a host that short, the start of its last label when even that
// label is longer.
size_t dns_name_tail(std::string_view host);

// The part of a request host that rules anchored to a host name are matched against: the
// host when it fits a DNS name; else its tail from dns_name_tail, the part its hashes and
// registrable domain come from, or "" when even its last label does not fit. No server
// has a longer name, and searching every label of a host of megabytes for each rule would
// cost its length per rule. An occurrence anchored in the tail is anchored at the same
// place in the whole host (the tail starts a label), so the tail finds no match that a
// search of the whole host over all its anchored occurrences would not.
std::string_view host_anchor_part(std::string_view host);

bool is_ascii(std::string_view text);

// ASCII letters A-Z lowered; every other byte unchanged.
std::string ascii_lowercase(std::string_view text);

// fast_hash of a host name in ASCII lower case (other bytes unchanged), as request hosts
// are hashed; copies only when there is a capital to lower.
uint64_t lowercase_host_hash(std::string_view host);

// A host name as ASCII, as browsers convert it (UTS 46, non-transitional, Punycode):
// emoji and other symbols, which IDNA2008 disallows, are accepted. An ASCII label is only
// lower-cased (IDNA processing would refuse valid ASCII hosts such as "ab--c.example"),
// but one that starts with "xn--" must be the Punycode of a valid label. nullopt when
// the host is refused, it is not UTF-8, or it needs converting and is longer than
// kMaxConvertedHost bytes.
inline constexpr size_t kMaxConvertedHost = 16 * kMaxDnsNameLength;
std::optional<std::string> domain_to_ascii(std::string_view host);

// Dotted-decimal IPv4 (four parts 0-255, no leading zeros) or an IPv6 address in its
// text forms, without brackets or zone.
bool is_ip_address(std::string_view host);

// The registrable domain of a host: its public suffix plus one label. The host itself
// when it is an IP address, starts with "[", is itself a public suffix or cannot be
// looked up. Trailing dots are not part of the result; the look-up ignores ASCII case.
// A host longer than a DNS name is looked up from dns_name_tail on (no public suffix is
// longer), so the answer costs time linear in its length.
// The result is a suffix of `host`, in the case it was given.
std::string_view registrable_domain(std::string_view host);

// Whether a name is a public suffix; a top label the list does not name counts as one.
bool is_public_suffix(std::string_view name);

}  // namespace sievra
