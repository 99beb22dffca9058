// The facts of a request host that every check reads: the hashes of its label suffixes,
// the label bits that host-anchored rules test (host_label_bits of host_anchor_part), and,
// once asked for, its registrable domain. The requests of pages go to a few hosts again
// and again (their own, CDNs, trackers), so each thread keeps the facts of recent hosts
// in a small direct-mapped table (512 hosts, 64 KiB) keyed by the exact host text, which
// each slot holds beside the facts: a look-up reads one slot, two cache lines, and nothing
// else. A host longer than a slot's room (few are) is not kept there; the last such host
// that fits a DNS name is remembered on its own. No locks: one table per thread, and an
// entry belongs to the thread that asked for it.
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
    // The longest host a slot holds: a slot is two cache lines.
    static constexpr size_t kMaxSlotHost = 39;

    // The table of the calling thread, made on its first use and freed when it ends.
    // Inline: a request asks for it once or twice.
    static RequestHostCache& of_this_thread() {
        thread_local std::unique_ptr<RequestHostCache> cache;
        if (!cache) [[unlikely]]
            cache = std::make_unique<RequestHostCache>();
        return *cache;
    }

    // The facts of `lower_host`, from the table or worked out (and kept, when the host
    // fits a DNS name). The reference stays valid until the next call on this table.
    RequestHostFacts& facts(std::string_view lower_host);

private:
    // The host shares the second line with the end of the facts.
    struct alignas(64) Slot {
        RequestHostFacts facts;
        uint8_t host_len = 0;  // 0 while unused: the empty host is never kept
        char host[kMaxSlotHost];
    };
    static_assert(sizeof(Slot) == 128);

    std::unique_ptr<Slot[]> slots_ = std::make_unique<Slot[]>(kSlots);
    // The facts of a host that no slot holds; `long_host_` is the host they are of, when
    // it fits a DNS name (else empty).
    RequestHostFacts uncached_;
    std::string long_host_;
};

}  // namespace sievra
