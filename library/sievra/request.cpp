#include "sievra/request.h"

#include <cstring>
#include <memory>
#include <utility>

#include "sievra/filters/byte_scan.h"
#include "sievra/request_host_cache.h"
#include "sievra/utils.h"
#include "sievra/utils_domain.h"

namespace sievra {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// What a request needs of its source URL. The sub-requests of a page come in runs that
// name the same source, so each thread keeps the facts of the last one it read.
// A page on a host of megabytes makes these texts large blocks (large_block.h).
struct SourceFacts {
    bool parsed = false;
    LargeString host;  // in ASCII lower case
    HostnameHashes hashes;
    uint32_t labels = 0;               // as a request to the host has them
    std::optional<DomainSpan> domain;  // taken from the host's facts when first needed
};

SourceFacts& source_facts(std::string_view source_url, LargeString& scratch) {
    thread_local LargeString last_url;
    thread_local bool known = false;
    thread_local SourceFacts facts;
    if (known && std::string_view(last_url) == source_url) return facts;
    known = false;  // until every field below is set
    facts.domain.reset();
    // A URL written as it normalises is read where it stands, without a copy.
    std::optional<UrlSpans> spans = normalised_url_spans(source_url);
    std::string_view normalised = source_url;
    if (!spans) {
        clear_with_room(scratch, source_url.size() + 8);
        spans = normalise_url_to(source_url, scratch);
        normalised = scratch;
    }
    facts.parsed = spans.has_value();
    if (spans) {
        const std::string_view host =
            normalised.substr(spans->host_start, spans->host_end - spans->host_start);
        clear_with_room(facts.host, host.size());
        facts.host.append(host);
        ascii_lower_in_place(facts.host.data(), facts.host.size());
        const RequestHostFacts& kept = RequestHostCache::of_this_thread().facts(facts.host);
        facts.hashes = kept.hashes();
        facts.labels = kept.labels();
    }
    clear_with_room(last_url, source_url.size());
    last_url.append(source_url);
    known = true;
    return facts;
}

// A host whose label hashes (hostname_hashes_from_labels) name each of its label suffixes:
// not empty, no "." at its end, and short enough to be a DNS name.
bool plain_dns_host(std::string_view host) {
    return !host.empty() && host.back() != '.' && fits_dns_name(host);
}

// Whether a request to `host` from the page of `source`, whose host is another text, is
// third party: whether their registrable domains differ. Two hosts can share one only
// when they share their last two labels, which their label hashes tell at once; a hash
// that matches by chance only costs the domains, which decide.
bool is_third_party_host(std::string_view host, RequestHostFacts& facts, SourceFacts& source) {
    if (plain_dns_host(host) && plain_dns_host(source.host)) {
        const HostnameHashes& a = facts.hashes();
        const HostnameHashes& b = source.hashes;
        // The hash of the last two labels is the last but one.
        if (a.size() < 2 || b.size() < 2 || a[a.size() - 2] != b[b.size() - 2]) return true;
    } else if (const DomainRelation relation = domain_relation_by_labels(host, source.host);
               relation != DomainRelation::Unknown) {
        return relation == DomainRelation::Different;
    }
    const DomainSpan domain = facts.domain(host);
    // The page's domain is kept with its host's facts, so the next page of the site has
    // it at once. (`facts` may be that slot's no more.)
    if (!source.domain)
        source.domain = RequestHostCache::of_this_thread().facts(source.host).domain(source.host);
    const std::string_view source_host = source.host;
    return host.substr(domain.start, domain.end - domain.start) !=
           source_host.substr(source.domain->start, source.domain->end - source.domain->start);
}

// Copies `from` into `to`, which is empty: a copy made by construction takes the words
// of an inline vector at once, where assignment goes element by element.
void copy_to_empty(HostnameHashes& to, const HostnameHashes& from) {
    if (from.size() > to.capacity()) {
        to = from;
        return;
    }
    std::destroy_at(&to);
    std::construct_at(&to, from);  // cannot throw: it allocates nothing
}

}  // namespace

uint32_t request_type_mask_bit(RequestType type) {
    switch (type) {
        case RequestType::Reserved0:
        case RequestType::Ping: return 0x10;
        case RequestType::CspReport: return 0x2000000;
        case RequestType::Document: return 0x20000000;
        case RequestType::Font: return 0x400;
        case RequestType::Image: return 0x1;
        case RequestType::Media: return 0x2;
        case RequestType::Object: return 0x4;
        case RequestType::Script: return 0x20;
        case RequestType::Stylesheet: return 0x40;
        case RequestType::Subdocument: return 0x80;
        case RequestType::Websocket: return 0x100;
        case RequestType::Xmlhttprequest: return 0x200;
        case RequestType::Reserved3:
        case RequestType::Reserved4:
        case RequestType::Reserved15:
        case RequestType::Other: return 0x8;
    }
    return 0x8;
}

RequestType cpt_match_type(std::string_view t) {
    // By length first: one or two comparisons for any text.
    switch (t.size()) {
        case 3:
            if (t == "xhr") return RequestType::Xmlhttprequest;
            break;
        case 4:
            if (t == "ping") return RequestType::Ping;
            if (t == "font") return RequestType::Font;
            break;
        case 5:
            if (t == "image") return RequestType::Image;
            if (t == "media") return RequestType::Media;
            break;
        case 6:
            if (t == "script") return RequestType::Script;
            if (t == "beacon") return RequestType::Ping;
            if (t == "object") return RequestType::Object;
            break;
        case 8:
            if (t == "document") return RequestType::Document;
            if (t == "imageset") return RequestType::Image;
            break;
        case 9:
            if (t == "sub_frame") return RequestType::Subdocument;
            if (t == "websocket") return RequestType::Websocket;
            break;
        case 10:
            if (t == "stylesheet") return RequestType::Stylesheet;
            if (t == "main_frame") return RequestType::Document;
            if (t == "csp_report") return RequestType::CspReport;
            break;
        case 11:
            if (t == "subdocument") return RequestType::Subdocument;
            break;
        case 14:
            if (t == "xmlhttprequest") return RequestType::Xmlhttprequest;
            break;
        case 17:
            if (t == "object_subrequest") return RequestType::Object;
            break;
        default:
            break;
    }
    return RequestType::Other;
}

std::optional<RequestMethod> parse_request_method(std::string_view text) {
    if (text == "GET") return RequestMethod::Get;  // nearly every request
    if (text.empty()) return std::nullopt;
    static constexpr std::pair<std::string_view, RequestMethod> kMethods[] = {
        {"connect", RequestMethod::Connect}, {"delete", RequestMethod::Delete},
        {"get", RequestMethod::Get},         {"head", RequestMethod::Head},
        {"options", RequestMethod::Options}, {"patch", RequestMethod::Patch},
        {"post", RequestMethod::Post},       {"put", RequestMethod::Put},
    };
    for (const auto& [name, code] : kMethods) {
        if (equals_ignoring_ascii_case(text, name)) return code;
    }
    return RequestMethod::Other;
}

void calculate_tokens(std::string_view url_lower_cased, TokenBuffer& tokens) {
    tokens.clear();
    tokenize_to(url_lower_cased, tokens);
    tokens.push_back(0);
}

Request::Text& Request::Text::operator=(const Text& other) {
    if (this != &other) {
        size_ = 0;  // nothing to keep
        copy_from(other);
    }
    return *this;
}

Request::Text& Request::Text::operator=(Text&& other) noexcept {
    if (this != &other) {
        release();
        take(other);
    }
    return *this;
}

void Request::Text::grow(size_t n) {
    char* const block = static_cast<char*>(large_block_allocate(n));
    std::memcpy(block, data(), size_);
    release();
    block_ = block;
    capacity_ = n;
}

void Request::Text::copy_from(const Text& other) {
    reserve(other.size_);
    std::memcpy(data(), other.data(), other.size_);
    size_ = other.size_;
}

void Request::Text::take(Text& other) {
    size_ = other.size_;
    if (other.block_) {
        block_ = std::exchange(other.block_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
    } else {
        std::memcpy(inline_, other.inline_, size_);
    }
    other.size_ = 0;
}

void Request::Text::release() {
    if (block_) large_block_free(block_, capacity_);
    block_ = nullptr;
    capacity_ = 0;
}

std::optional<Request> Request::new_(std::string_view url, std::string_view source_url,
                                     std::string_view request_type, std::string_view method) {
    // Built in place (no copy of the tokens on the way out) and returned by name.
    std::optional<Request> request(std::in_place, Key{});
    // The normalised URL, then the source URL, are parsed into a buffer of the thread
    // that keeps its capacity, so a request allocates nothing unless its texts are long.
    thread_local LargeString scratch;
    // A URL that is written as it normalises, as most are, is read where it stands: no
    // copy on the way, and none to compare with it (a URL of megabytes costs neither).
    if (auto spans = normalised_url_spans(url)) {
        request->from_detailed_parameters(url, *spans, url, scratch, source_url, request_type,
                                          method);
        return request;
    }
    clear_with_room(scratch, url.size() + 8);
    if (auto spans = normalise_url_to(url, scratch)) {
        request->from_detailed_parameters(url, *spans, scratch, scratch, source_url, request_type,
                                          method);
    } else {
        request.reset();
    }
    return request;
}

void Request::from_detailed_parameters(std::string_view raw_url, const UrlSpans& spans,
                                       std::string_view normalised, LargeString& scratch,
                                       std::string_view source_url,
                                       std::string_view request_type, std::string_view method) {
    // Most URLs come normalised already; then the raw URL is the normalised one. Most
    // are in lower case too; then the normalised URL is its lower-cased copy.
    const bool raw_is_normalised =
        normalised.data() == raw_url.data() ? normalised.size() == raw_url.size()
                                            : normalised == raw_url;
    raw_len_ = raw_url.size();
    url_len_ = normalised.size();
    lower_start_ = raw_is_normalised ? 0 : raw_url.size();
    scheme_len_ = spans.scheme_end;
    host_start_ = spans.host_start;
    host_len_ = spans.host_end - spans.host_start;
    // A long URL gets room for its own copy beside the lower-cased one at once, when it
    // has a capital letter: the copy then needs no move. A URL without one gets no room
    // it will not use: in a large block, the few bytes written past a huge page would
    // fault a whole one.
    const bool long_text = lower_start_ + url_len_ > kInlineText;
    const bool may_differ = !long_text || byte_scan::has_capital(normalised);
    if (long_text) text_.reserve(lower_start_ + (may_differ ? 2 : 1) * url_len_);
    text_.resize(lower_start_ + url_len_);
    char* text = text_.data();
    if (!raw_is_normalised) std::memcpy(text, raw_url.data(), raw_url.size());
    tokens_.clear();
    const bool lowering_changed = lower_and_tokenize_to(normalised, text + lower_start_, tokens_);
    tokens_.push_back(0);
    url_start_ = lower_start_;
    if (lowering_changed) {
        url_start_ = lower_start_ + url_len_;
        text_.resize(url_start_ + url_len_);
        text = text_.data();
        std::memcpy(text + url_start_, normalised.data(), url_len_);
    }
    raw_start_ = raw_is_normalised ? url_start_ : 0;

    method_ = parse_request_method(method);

    // The party from the two hosts; the suffix list only when their labels cannot tell.
    const std::string_view host = hostname();
    if (source_url == raw_url) {
        // A page's own request (a document is its own source): the same host, so first
        // party, without reading the URL a second time.
        const RequestHostFacts& facts = RequestHostCache::of_this_thread().facts(host);
        copy_to_empty(hostname_hashes_, facts.hashes());
        host_labels_ = facts.labels();
        source_hostname_hashes_ = hostname_hashes_;
        is_third_party_ = false;
    } else if (SourceFacts& source = source_facts(source_url, scratch);
               source.parsed && host == source.host) {
        // A request to the page's own host, as many are: its facts are known.
        source_hostname_hashes_ = source.hashes;
        copy_to_empty(hostname_hashes_, source.hashes);
        host_labels_ = source.labels;
        is_third_party_ = false;
    } else {
        RequestHostFacts& facts = RequestHostCache::of_this_thread().facts(host);
        copy_to_empty(hostname_hashes_, facts.hashes());
        host_labels_ = facts.labels();
        if (source.parsed) {
            source_hostname_hashes_ = source.hashes;
            is_third_party_ = is_third_party_host(host, facts, source);
        } else {
            is_third_party_ = true;
        }
    }

    const std::string_view scheme_text = scheme();
    request_type_ = cpt_match_type(request_type);
    if (scheme_text == "http") {
        is_http_ = is_supported_ = true;
    } else if (scheme_text == "https") {
        is_https_ = is_supported_ = true;
    } else if (scheme_text == "ws" || scheme_text == "wss") {
        is_supported_ = true;
        request_type_ = RequestType::Websocket;
    }
}

}  // namespace sievra
