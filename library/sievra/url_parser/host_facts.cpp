#include "sievra/url_parser/host_facts.h"

#include <array>
#include <memory>
#include <string>

#include "sievra/utils.h"
#include "sievra/utils_domain.h"

namespace sievra {
namespace {

HostFacts compute_host_facts(std::string_view lower_host) {
    HostFacts facts;
    const std::string_view domain = registrable_domain(lower_host);
    facts.domain.start = static_cast<size_t>(domain.data() - lower_host.data());
    facts.domain.end = facts.domain.start + domain.size();
    facts.hashes = hostname_hashes_from_labels(lower_host);
    return facts;
}

class HostFactsCache {
public:
    static constexpr size_t kSlots = 512;
    static constexpr size_t kMaxCachedHost = 255;

    const HostFacts& get(std::string_view host) {
        std::string& lower = lower_;
        lower.assign(host);
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        }
        if (lower.size() > kMaxCachedHost) {
            uncached_ = compute_host_facts(lower);
            return uncached_;
        }
        Slot& slot = slots_[fx_hash_bytes(lower) & (kSlots - 1)];
        if (!slot.filled || slot.host != lower) {
            slot.facts = compute_host_facts(lower);
            slot.host = lower;
            slot.filled = true;
        }
        return slot.facts;
    }

private:
    struct Slot {
        std::string host;  // lower case
        HostFacts facts;
        bool filled = false;
    };
    std::array<Slot, kSlots> slots_;
    std::string lower_;     // scratch, keeps its capacity
    HostFacts uncached_;    // the answer for a host too long to remember
};

}  // namespace

HostnameHashes hostname_hashes_from_labels(std::string_view host) {
    HostnameHashes hashes;
    if (host.empty()) return hashes;
    hashes.push_back(fast_hash(host));
    for (size_t i = 0; i + 1 < host.size(); ++i) {
        if (host[i] == '.') hashes.push_back(fast_hash(host.substr(i + 1)));
    }
    return hashes;
}

const HostFacts& host_facts(std::string_view host) {
    // Made on a thread's first use: about 70 KiB, freed when the thread ends.
    thread_local std::unique_ptr<HostFactsCache> cache;
    if (!cache) cache = std::make_unique<HostFactsCache>();
    return cache->get(host);
}

}  // namespace sievra
