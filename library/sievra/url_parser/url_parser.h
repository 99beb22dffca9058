// The reduced URL parser of the filter engine: it reads a URL as far as its host,
// writes a normalised form (lower-cased scheme, "//", encoded user info, the host as
// written or, for a non-ASCII host, in its ASCII form, then the rest unchanged) and
// finds the host's registrable domain with the Public Suffix List.
//
// Stateless and thread-safe; results own their text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "sievra/large_block.h"
#include "sievra/url_parser/host_facts.h"

namespace sievra {

// Offsets of one parsed URL within its normalised text.
struct UrlSpans {
    size_t scheme_end = 0;    // the ":" after the scheme
    size_t host_start = 0;
    size_t host_end = 0;
    size_t domain_start = 0;  // within the host
    size_t domain_end = 0;    // within the host
};

struct RequestUrl {
    std::string url;  // the normalised URL
    UrlSpans spans;

    std::string_view scheme() const { return std::string_view(url).substr(0, spans.scheme_end); }
    // The host as written in the normalised URL (case kept).
    std::string_view hostname() const {
        return std::string_view(url).substr(spans.host_start, spans.host_end - spans.host_start);
    }
    // The registrable domain of the host, in the host's own case.
    std::string_view domain() const {
        return hostname().substr(spans.domain_start, spans.domain_end - spans.domain_start);
    }
};

// Parses `text`; nothing for a URL without a usable scheme, a "file" URL, a non-special
// scheme without "//", an empty host or a host that IDNA refuses.
std::optional<RequestUrl> parse_url(std::string_view text);

// The same, appending the normalised URL to `out` (which is not cleared); the offsets are
// relative to the old end of `out`. On failure `out` keeps its old length. When
// `hostname_hashes` is given, it receives `hostname_hashes_from_labels` of the host in
// ASCII lower case.
std::optional<UrlSpans> parse_url_to(std::string_view text, std::string& out,
                                     HostnameHashes* hostname_hashes = nullptr);

// parse_url_to without the host's facts: the domain offsets stay 0, so the suffix list is
// not asked.
std::optional<UrlSpans> normalise_url_to(std::string_view text, std::string& out);
std::optional<UrlSpans> normalise_url_to(std::string_view text, LargeString& out);

// The spans that normalise_url_to would give `text`, when it is sure to write `text`
// unchanged; nothing means either kind of URL. Reads no further than the host: a URL of
// megabytes then needs no normalised copy.
std::optional<UrlSpans> normalised_url_spans(std::string_view text);

// The span [first, second) of `host` that is its registrable domain: the host is compared
// in ASCII lower case with trailing dots left out; an IPv4 address or a bracketed host is
// its own domain; a host that is itself a public suffix is its own domain; a host that the
// suffix list cannot read is its own domain.
DomainSpan get_host_domain(std::string_view host);

}  // namespace sievra
