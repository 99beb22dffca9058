#include "sievra/request_host_cache.h"

#include "sievra/network_rule_index.h"
#include "sievra/utils.h"
#include "sievra/utils_domain.h"

namespace sievra {

DomainSpan RequestHostFacts::domain(std::string_view lower_host) {
    if (has_domain_) return {domain_start_, domain_end_};
    // From the thread's larger table of host facts, which remembers the domains of more
    // hosts than this one, each of which cost suffix-list look-ups.
    DomainSpan found;
    host_hashes(lower_host, &found);
    // Only a kept host, which fits a DNS name, has its domain remembered.
    if (found.end <= kMaxDnsNameLength) {
        domain_start_ = uint16_t(found.start);
        domain_end_ = uint16_t(found.end);
        has_domain_ = true;
    }
    return found;
}

void RequestHostFacts::fill(std::string_view lower_host) {
    has_domain_ = false;
    hashes_ = hostname_hashes_from_labels(lower_host);
    labels_ = host_label_bits(host_anchor_part(lower_host));
}

RequestHostCache& RequestHostCache::of_this_thread() {
    thread_local std::unique_ptr<RequestHostCache> cache;
    if (!cache) cache = std::make_unique<RequestHostCache>();
    return *cache;
}

RequestHostFacts& RequestHostCache::facts(std::string_view lower_host) {
    if (lower_host.empty() || !fits_dns_name(lower_host)) {
        uncached_.fill(lower_host);
        return uncached_;
    }
    Slot& slot = slots_[fx_hash_bytes(lower_host) % kSlots];
    if (slot.host != lower_host) {
        slot.host.clear();  // until the facts below are the host's, should anything throw
        slot.facts.fill(lower_host);
        slot.host.assign(lower_host);
    }
    return slot.facts;
}

}  // namespace sievra
