// The facts of a request host that every check reads: the hashes of its label suffixes,
// the label bits that host-anchored rules test (host_label_bits of host_anchor_part), and,
// once asked for, its registrable domain. The requests of pages go to a few hosts again
// and again (their own, CDNs, trackers), so each thread keeps the facts of recent hosts
// in a small direct-mapped table (512 hosts, about 60 KiB and the hosts' bytes) keyed by
// the exact host text. A host longer than a DNS name is never kept. No locks: one table
// per thread, and an entry belongs to the thread that asked for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sievra/url_parser/host_facts.h"

namespace sievra {

// What the table keeps of one host (in ASCII lower case).
class RequestHostFacts {
public:
    const HostnameHashes& hashes() const { return hashes_; }
    uint32_t labels() const { return labels_; }
    // The registrable domain of `lower_host`, which must be the host these facts are of;
    // worked out on the first call (suffix-list look-ups) and then remembered.
    DomainSpan domain(std::string_view lower_host);

private:
    friend class RequestHostCache;
    // Makes these the facts of `lower_host`.
    void fill(std::string_view lower_host);

    HostnameHashes hashes_;
    uint32_t labels_ = 0;
    // Within the host, which fits a DNS name when kept; valid when has_domain_.
    uint16_t domain_start_ = 0;
    uint16_t domain_end_ = 0;
    bool has_domain_ = false;
};

class RequestHostCache {
public:
    static constexpr size_t kSlots = 512;

    // The table of the calling thread, made on its first use and freed when it ends.
    static RequestHostCache& of_this_thread();

    // The facts of `lower_host`, from the table or worked out (and kept, when the host
    // fits a DNS name). The reference stays valid until the next call on this table.
    RequestHostFacts& facts(std::string_view lower_host);

private:
    struct Slot {
        std::string host;  // empty while unused: the empty host is never kept
        RequestHostFacts facts;
    };
    std::unique_ptr<Slot[]> slots_ = std::make_unique<Slot[]>(kSlots);
    RequestHostFacts uncached_;  // the facts of a host that is not kept
};

}  // namespace sievra
