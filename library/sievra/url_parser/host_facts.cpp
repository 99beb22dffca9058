#include "sievra/url_parser/host_facts.h"

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "sievra/utils.h"
#include "sievra/utils_domain.h"
#include "sievra/wide_vectors.h"

#include <libpsl.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace sievra {
namespace {

// Answers of the Public Suffix List for single names, remembered per thread: hosts that
// are new still share their parents ("doubleclick.net", "co.uk") with earlier ones. A
// slot holds its name (one cache line in all), so a look-up reads nothing else.
class SuffixCache {
public:
    static constexpr size_t kSlots = 4096;
    static constexpr size_t kMaxCachedName = 62;

    // `name` is lower case and NUL-terminated at name.size().
    bool is_public_suffix(std::string_view name) {
        if (name.empty() || name.size() > kMaxCachedName)
            return psl_is_public_suffix(list(), name.data()) != 0;
        Slot& slot = slots_[fx_hash_bytes(name) & (kSlots - 1)];
        if (std::string_view(slot.name, slot.name_len) != name) {
            slot.name_len = 0;  // until name and answer agree
            slot.answer = psl_is_public_suffix(list(), name.data()) != 0;
            std::memcpy(slot.name, name.data(), name.size());
            slot.name_len = uint8_t(name.size());
        }
        return slot.answer;
    }

private:
    static const psl_ctx_t* list() {
        static const psl_ctx_t* const builtin = psl_builtin();
        return builtin;
    }
    struct alignas(64) Slot {
        uint8_t name_len = 0;  // 0 while unused: the empty name is never kept
        bool answer = false;
        char name[kMaxCachedName];
    };
    static_assert(sizeof(Slot) == 64);
    std::array<Slot, kSlots> slots_;
};

// The thread's suffix-list answers and scratch space for find_domain: made on the thread's
// first domain, apart from the table of host facts, which a thread that only builds
// requests never needs.
struct DomainFinder {
    SuffixCache suffixes;
    std::string trimmed;  // scratch, keeps its capacity
};

DomainFinder& domain_finder() {
    thread_local std::unique_ptr<DomainFinder> finder;
    if (!finder) finder = std::make_unique<DomainFinder>();
    return *finder;
}

// The length of `host` without its trailing dots.
size_t trimmed_length(std::string_view host) {
    size_t len = host.size();
    while (len > 0 && host[len - 1] == '.') --len;
    return len;
}

// The registrable domain as `registrable_domain` gives it, with each suffix's answer taken
// from the thread's SuffixCache: the longest suffix that is public, found from the left,
// plus the label before it; the whole (trimmed) host when there is none or the host is an
// address.
DomainSpan find_domain(std::string_view lower_host) {
    const size_t len = trimmed_length(lower_host);
    const std::string_view name = lower_host.substr(0, len);
    if (name.empty() || name.front() == '[' || name.front() == '.' || is_ip_address(name) ||
        name.find('\0') != std::string_view::npos)
        return {0, len};
    // A host longer than a DNS name: from its tail (as registrable_domain looks it up),
    // in time linear in its length.
    if (len > kMaxDnsNameLength) return {len - registrable_domain(name).size(), len};
    // The suffixes below must end at a NUL, so look at a trimmed copy.
    DomainFinder& finder = domain_finder();
    SuffixCache& suffixes = finder.suffixes;
    std::string& trimmed = finder.trimmed;
    trimmed.assign(name);
    size_t start = 0;
    size_t regdom = std::string_view::npos;
    while (!suffixes.is_public_suffix(std::string_view(trimmed).substr(start))) {
        const size_t dot = trimmed.find('.', start);
        if (dot == std::string::npos) break;
        regdom = start;
        start = dot + 1;
    }
    return {regdom == std::string_view::npos ? 0 : regdom, len};
}

// Remembers, per host in lower case, its label hashes and, once asked for, its domain:
// a host whose domain is not needed never costs a suffix-list look-up.
class HostFactsCache {
public:
    static constexpr size_t kSlots = 1024;
    static constexpr size_t kMaxCachedHost = 255;

    const HostnameHashes& hashes(std::string_view lower_host) {
        if (lower_host.size() > kMaxCachedHost) {
            uncached_.hashes = hostname_hashes_from_labels(lower_host);
            return uncached_.hashes;
        }
        return slot(lower_host).facts.hashes;
    }

    const HostFacts& facts(std::string_view lower_host) {
        if (lower_host.size() > kMaxCachedHost) {
            uncached_.domain = find_domain(lower_host);
            uncached_.hashes = hostname_hashes_from_labels(lower_host);
            return uncached_;
        }
        Slot& found = slot(lower_host);
        if (!found.has_domain) {
            found.facts.domain = find_domain(lower_host);
            found.has_domain = true;
        }
        return found.facts;
    }

    // `host` in any ASCII case, lowered into scratch space.
    std::string_view lowered(std::string_view host) {
        lower_.assign(host);
        ascii_lower_in_place(lower_.data(), lower_.size());
        return lower_;
    }

private:
    struct Slot {
        std::string host;  // lower case
        HostFacts facts;
        bool has_domain = false;
        bool filled = false;
    };

    Slot& slot(std::string_view lower_host) {
        Slot& found = slots_[fx_hash_bytes(lower_host) & (kSlots - 1)];
        if (!found.filled || found.host != lower_host) {
            found.filled = false;  // until host and hashes agree, should either throw
            found.host.assign(lower_host);
            found.facts.hashes = hostname_hashes_from_labels(lower_host);
            found.has_domain = false;
            found.filled = true;
        }
        return found;
    }

    std::array<Slot, kSlots> slots_;
    std::string lower_;    // scratch, keeps its capacity
    HostFacts uncached_;   // the answer for a host too long to remember
};

HostFactsCache& cache() {
    // Made on a thread's first use, freed when the thread ends.
    thread_local std::unique_ptr<HostFactsCache> cache;
    if (!cache) cache = std::make_unique<HostFactsCache>();
    return *cache;
}

// Whether the whole trailing labels that `a` and `b` share are two or more (both hosts
// without trailing dots, and different).
bool share_two_labels(std::string_view a, std::string_view b) {
    size_t k = 0;  // equal trailing bytes
    while (k < a.size() && k < b.size() && a[a.size() - 1 - k] == b[b.size() - 1 - k]) ++k;
    std::string_view common = a.substr(a.size() - k);
    // The first label of the common tail counts only when it is whole in both hosts.
    const bool whole_in_a = k == a.size() || a[a.size() - 1 - k] == '.';
    const bool whole_in_b = k == b.size() || b[b.size() - 1 - k] == '.';
    if (!(whole_in_a && whole_in_b)) {
        const size_t dot = common.find('.');
        common = dot == std::string_view::npos ? std::string_view() : common.substr(dot + 1);
    }
    return common.find('.') != std::string_view::npos;
}

#ifdef SIEVRA_WIDE_VECTORS
SIEVRA_WIDE_CODE_BEGIN
// hostname_hashes_from_labels for a host of 1 to 64 bytes with at most eight label
// suffixes, all hashed at once: suffix k in lane k, its word w (bytes 8w to 8w + 7,
// taken from the host's vector by a permute) into SeaHash's lane w % 4 while the suffix
// has bytes there. False, with `hashes` untouched, for a host of more suffixes.
SIEVRA_WIDE_TARGET bool label_hashes_wide(std::string_view host, HostnameHashes& hashes) {
    const size_t n = host.size();
    const __m512i v = _mm512_maskz_loadu_epi8(_bzhi_u64(~uint64_t(0), unsigned(n)), host.data());
    // A suffix starts the host and after each "." but a last one.
    const uint64_t dots = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('.')) &
                          _bzhi_u64(~uint64_t(0), unsigned(n - 1));
    const uint64_t starts_at = 1 | (dots << 1);
    const size_t count = size_t(_mm_popcnt_u64(starts_at));
    if (count > 8) return false;
    const __m512i start = _mm512_cvtepu8_epi64(
        _mm512_castsi512_si128(_mm512_maskz_compress_epi8(starts_at, byte_places())));
    const __m512i len = _mm512_sub_epi64(_mm512_set1_epi64(int64_t(n)), start);
    const __m512i places = eight_places_from(start);
    const __m512i one = _mm512_set1_epi64(1);
    __m512i lanes[4];
    for (size_t x = 0; x < 4; ++x) lanes[x] = _mm512_set1_epi64(int64_t(kSeaHashSeeds[x]));
    // The longest suffix (the host) has ceil(n / 8) words; places past the host wrap,
    // and are masked off.
    for (size_t w = 0; 8 * w < n; ++w) {
        const __m512i left = _mm512_sub_epi64(len, _mm512_set1_epi64(int64_t(8 * w)));
        const __mmask8 has_word = _mm512_cmpgt_epi64_mask(left, _mm512_setzero_si512());
        const __m512i word = _mm512_permutexvar_epi8(
            _mm512_add_epi8(places, _mm512_set1_epi8(char(8 * w))), v);
        // (1 << 8 * left) - 1, all ones from 8 bytes on: a shift by 64 or more gives 0.
        const __m512i mask =
            _mm512_sub_epi64(_mm512_sllv_epi64(one, _mm512_slli_epi64(left, 3)), one);
        __m512i& lane = lanes[w % 4];
        lane = _mm512_mask_mov_epi64(
            lane, has_word, diffuse_words(_mm512_xor_si512(lane, _mm512_and_si512(word, mask))));
    }
    const __m512i mixed =
        _mm512_xor_si512(_mm512_ternarylogic_epi64(lanes[0], lanes[1], lanes[2], 0x96),
                         _mm512_xor_si512(lanes[3], len));
    hashes.resize(count);
    _mm512_mask_storeu_epi64(hashes.data(), __mmask8(_bzhi_u32(0xff, unsigned(count))),
                             diffuse_words(mixed));
    return true;
}
SIEVRA_WIDE_CODE_END
#endif

}  // namespace

// Sixteen bytes at a time where SSE2 is there, else eight: a byte in 'A'..'Z' gets 0x20.
void ascii_lower_in_place(char* text, size_t len) {
    size_t i = 0;
#ifdef __SSE2__
    const __m128i before_a = _mm_set1_epi8('A' - 1);
    const __m128i after_z = _mm_set1_epi8('Z' + 1);
    const __m128i bit = _mm_set1_epi8(0x20);
    for (; i + 16 <= len; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        // Signed compares: bytes from 0x80 on are negative and so never upper case.
        const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, before_a), _mm_cmplt_epi8(v, after_z));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(text + i),
                         _mm_or_si128(v, _mm_and_si128(upper, bit)));
    }
#endif
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        std::memcpy(&w, text + i, 8);
        const uint64_t low7 = w & ~kHigh;
        const uint64_t at_least_a = low7 + (0x80 - 'A') * kOnes;
        const uint64_t above_z = low7 + (0x80 - 'Z' - 1) * kOnes;
        const uint64_t upper = (at_least_a ^ above_z) & ~w & kHigh;
        w |= upper >> 2;
        std::memcpy(text + i, &w, 8);
    }
    for (; i < len; ++i) {
        if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] + ('a' - 'A'));
    }
}

HostnameHashes hostname_hashes_from_labels(std::string_view host) {
    HostnameHashes hashes;
    if (host.empty()) return hashes;
#ifdef SIEVRA_WIDE_VECTORS
    if (host.size() <= 64 && has_wide_vectors() && label_hashes_wide(host, hashes)) return hashes;
#endif
    hashes.push_back(fast_hash(host));
    // Only suffixes a DNS name can be: a longer one names no rule, and hashing each of
    // them would make a host of many labels cost the square of its length.
    const size_t first = host.size() > kMaxDnsNameLength + 1 ? host.size() - kMaxDnsNameLength - 1 : 0;
    for (size_t i = first; i + 1 < host.size(); ++i) {
        if (host[i] == '.') hashes.push_back(fast_hash(host.substr(i + 1)));
    }
    return hashes;
}

const HostFacts& host_facts(std::string_view host) {
    HostFactsCache& facts = cache();
    return facts.facts(facts.lowered(host));
}

const HostnameHashes& host_hashes(std::string_view lower_host, DomainSpan* domain) {
    HostFactsCache& facts = cache();
    if (domain) {
        const HostFacts& found = facts.facts(lower_host);
        *domain = found.domain;
        return found.hashes;
    }
    return facts.hashes(lower_host);
}

DomainSpan host_domain(std::string_view lower_host) { return find_domain(lower_host); }

DomainRelation domain_relation_by_labels(std::string_view a, std::string_view b) {
    a = a.substr(0, trimmed_length(a));
    b = b.substr(0, trimmed_length(b));
    if (a == b) return DomainRelation::Same;
    // A domain of one label is a whole host, so two different hosts can only share a
    // domain of two labels or more, and that domain ends both of them.
    return share_two_labels(a, b) ? DomainRelation::Unknown : DomainRelation::Different;
}

bool same_registrable_domain(std::string_view a, std::string_view b) {
    const DomainRelation relation = domain_relation_by_labels(a, b);
    if (relation != DomainRelation::Unknown) return relation == DomainRelation::Same;
    DomainSpan da, db;
    host_hashes(a, &da);
    host_hashes(b, &db);
    return a.substr(da.start, da.end - da.start) == b.substr(db.start, db.end - db.start);
}

}  // namespace sievra
