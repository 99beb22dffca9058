// What the engine derives from a host name alone: its registrable domain and the hashes
// of its label suffixes. Both depend only on the host in ASCII lower case, and hosts
// recur (every sub-request of a page names the same source, the same servers serve many
// pages), so each thread remembers its recent answers in a direct-mapped table (1024
// hosts, about 0.2 MB once full). The domain, which costs suffix-list look-ups, is only
// worked out when asked for; the suffix-list answers are kept apart from that table
// (4096 names), for host_domain. Nothing is shared between threads; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <absl/container/inlined_vector.h>

namespace sievra {

// The span [start, end) of a host that is its registrable domain.
struct DomainSpan {
    size_t start = 0;
    size_t end = 0;
};

// Hashes of a host's label suffixes: the whole host, then the text after each "." that is
// not the last character. Empty for an empty host.
using HostnameHashes = absl::InlinedVector<uint64_t, 8>;
HostnameHashes hostname_hashes_from_labels(std::string_view host);

// Lowers the ASCII letters of text[0, len) in place; other bytes stay.
void ascii_lower_in_place(char* text, size_t len);

struct HostFacts {
    DomainSpan domain;      // of the host as given (lower-casing keeps offsets)
    HostnameHashes hashes;  // of the host in ASCII lower case
};

// The facts of `host` (any ASCII case). The reference stays valid until the next call of
// a function of this header on the same thread.
const HostFacts& host_facts(std::string_view host);

// hostname_hashes_from_labels(lower_host), remembered; `lower_host` is in ASCII lower
// case. With `domain`, also the host's registrable domain (as host_facts gives it). The
// reference stays valid as host_facts' does.
const HostnameHashes& host_hashes(std::string_view lower_host, DomainSpan* domain = nullptr);

// The registrable domain of `lower_host` (in ASCII lower case) as host_facts gives it,
// worked out from the thread's remembered suffix-list answers alone: for a caller that
// keeps the domains of its own hosts.
DomainSpan host_domain(std::string_view lower_host);

// What two hosts in ASCII lower case show of their registrable domains without the
// suffix list: equal hosts (but for trailing dots) have the same domain; hosts that share
// fewer than two whole trailing labels have different ones; other pairs need the domains.
enum class DomainRelation : uint8_t { Same, Different, Unknown };
DomainRelation domain_relation_by_labels(std::string_view a, std::string_view b);

// Whether two hosts in ASCII lower case have the same registrable domain.
bool same_registrable_domain(std::string_view a, std::string_view b);

}  // namespace sievra
