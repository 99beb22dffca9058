#include "sievra/request_host_cache.h"

#include <cstring>

#include "sievra/network_rule_index.h"
#include "sievra/utils.h"
#include "sievra/utils_domain.h"

namespace sievra {

namespace {

// Where a host (not empty) is kept: from its length and its first and last eight bytes,
// which tell most hosts apart at the cost of two loads; hosts that share them only share
// a slot.
size_t slot_of(std::string_view host) {
    const size_t n = host.size();
    uint64_t head = 0, tail = 0;
    if (n >= 8) {
        std::memcpy(&head, host.data(), 8);
        std::memcpy(&tail, host.data() + n - 8, 8);
    } else {
        std::memcpy(&head, host.data(), n);
    }
    const uint64_t mixed = (head * 0x9E3779B97F4A7C15ull) ^ (tail * 0xC2B2AE3D27D4EB4Full) ^ n;
    return size_t((mixed * 0xFF51AFD7ED558CCDull) >> 32) % RequestHostCache::kSlots;
}

// Whether the n bytes (1 to 255) at `a` and `b` are the same: a word at a time, the last
// word ending at the last byte, with no call.
inline bool same_bytes(const char* a, const char* b, size_t n) {
    auto word = [](const char* p) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    };
    if (n >= 8) {
        uint64_t differ = 0;
        for (size_t i = 0; i + 8 < n; i += 8) differ |= word(a + i) ^ word(b + i);
        return (differ | (word(a + n - 8) ^ word(b + n - 8))) == 0;
    }
    if (n >= 4) {
        uint32_t x, y, z, w;
        std::memcpy(&x, a, 4);
        std::memcpy(&y, b, 4);
        std::memcpy(&z, a + n - 4, 4);
        std::memcpy(&w, b + n - 4, 4);
        return ((x ^ y) | (z ^ w)) == 0;
    }
    uint32_t differ = 0;
    for (size_t i = 0; i < n; ++i) differ |= uint32_t(uint8_t(a[i]) ^ uint8_t(b[i]));
    return differ == 0;
}

}  // namespace

DomainSpan RequestHostFacts::domain(std::string_view lower_host) {
    if (has_domain_) return {domain_start_, domain_end_};
    // From the thread's remembered suffix-list answers, which the hosts of a site share.
    const DomainSpan found = host_domain(lower_host);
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

RequestHostFacts& RequestHostCache::facts(std::string_view lower_host) {
    const size_t n = lower_host.size();
    if (n == 0 || n > kMaxSlotHost) {
        if (n == 0 || !fits_dns_name(lower_host)) {
            long_host_.clear();  // so that no host is taken for the empty one
            uncached_.fill(lower_host);
        } else if (lower_host != long_host_) {
            long_host_.clear();  // until the facts below are the host's, should anything throw
            uncached_.fill(lower_host);
            long_host_.assign(lower_host);
        }
        return uncached_;
    }
    Slot& slot = slots_[slot_of(lower_host)];
    if (slot.host_len != n || !same_bytes(slot.host, lower_host.data(), n)) {
        slot.host_len = 0;  // until the facts below are the host's, should anything throw
        slot.facts.fill(lower_host);
        std::memcpy(slot.host, lower_host.data(), n);
        slot.host_len = uint8_t(n);
    }
    return slot.facts;
}

}  // namespace sievra
