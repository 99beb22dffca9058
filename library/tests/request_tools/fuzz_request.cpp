// Fuzzes parse_url, normalised_url_spans and Request::new_. The input is split at NUL bytes into the request URL,
// the source URL, the type and the method; the whole input is also parsed as one URL and
// looked up as one host.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sievra/network_rule_index.h"
#include "sievra/request.h"
#include "sievra/url_parser/url_parser.h"
#include "sievra/utils_domain.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

void check_url(std::string_view text) {
    auto parsed = sievra::parse_url(text);
    if (!parsed) return;
    const sievra::UrlSpans& s = parsed->spans;
    require(s.scheme_end > 0 && s.scheme_end + 3 <= s.host_start);
    require(parsed->url.compare(s.scheme_end, 3, "://") == 0);
    require(s.host_start < s.host_end && s.host_end <= parsed->url.size());
    require(s.domain_start <= s.domain_end && s.domain_end <= s.host_end - s.host_start);
    for (char c : parsed->scheme()) require(c == lower(c));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_url(input);
    // A URL said to normalise to itself does, with the same offsets.
    if (auto spans = sievra::normalised_url_spans(input)) {
        std::string out;
        const auto full = sievra::normalise_url_to(input, out);
        require(full && out == input && full->scheme_end == spans->scheme_end &&
                full->host_start == spans->host_start && full->host_end == spans->host_end);
    }
    // The remembered suffix answers must give what the suffix list gives for the host.
    const sievra::DomainSpan domain = sievra::get_host_domain(input);
    require(input.substr(domain.start, domain.end - domain.start) ==
            sievra::registrable_domain(input));

    std::string_view parts[4];
    std::string_view rest = input;
    for (int i = 0; i < 4; ++i) {
        const size_t cut = i < 3 ? rest.find('\0') : std::string_view::npos;
        parts[i] = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
    auto request = sievra::Request::new_(parts[0], parts[1], parts[2], parts[3]);
    require(request.has_value() == sievra::parse_url(parts[0]).has_value());
    if (!request) return 0;
    require(request->raw_url() == parts[0]);
    // A long URL may be read where it stands rather than normalised into a copy: the same
    // text and host (in lower case) either way.
    const auto normalised = sievra::parse_url(parts[0]);
    std::string normalised_host(normalised->hostname());
    for (char& c : normalised_host) c = lower(c);
    require(request->url() == normalised->url && request->hostname() == normalised_host);
    const std::string_view url = request->url();
    const std::string_view lowered = request->url_lower_cased();
    require(url.size() == lowered.size());
    for (size_t i = 0; i < url.size(); ++i) require(lowered[i] == lower(url[i]));
    require(!request->hostname().empty());
    // Rules anchored to a host see a suffix of it that starts a label and fits a DNS name.
    const std::string_view host = request->hostname();
    const std::string_view anchor_part = sievra::host_anchor_part(host);
    require(host.ends_with(anchor_part) && sievra::fits_dns_name(anchor_part));
    require(anchor_part.size() == host.size() || anchor_part.empty() ||
            host[host.size() - anchor_part.size() - 1] == '.');
    require(!sievra::fits_dns_name(host) || anchor_part == host);
    require(!request->hostname_hashes().empty());
    // The host's facts, which a table of the thread may have given, are the host's own.
    const sievra::HostnameHashes expected_hashes = sievra::hostname_hashes_from_labels(host);
    require(std::equal(request->hostname_hashes().begin(), request->hostname_hashes().end(),
                       expected_hashes.begin(), expected_hashes.end()));
    require(request->host_labels() == sievra::host_label_bits(anchor_part));
    const auto& tokens = request->request_tokens();
    require(tokens.size() >= 1 && tokens.size() <= 256 && tokens[tokens.size() - 1] == 0);
    // The tokens are those of the general tokenizer, whatever path they took.
    sievra::TokenBuffer general;
    sievra::fast_tokenizer_no_regex(lowered, false, false, general);
    general.push_back(0);
    require(std::equal(tokens.begin(), tokens.end(), general.begin(), general.end()));
    require(request->is_third_party() || request->source_hostname_hashes().has_value());
    // The party: different registrable domains, or a source URL that does not parse.
    if (auto source = sievra::parse_url(parts[1])) {
        const auto parsed = sievra::parse_url(parts[0]);
        std::string domain(parsed->domain()), source_domain(source->domain());
        for (char& c : domain) c = lower(c);
        for (char& c : source_domain) c = lower(c);
        require(request->is_third_party() == (domain != source_domain));
    } else {
        require(request->is_third_party());
    }
    return 0;
}
