#include "sievra/request.h"

#include <cstring>


#include "sievra/utils.h"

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
    if (t == "beacon" || t == "ping") return RequestType::Ping;
    if (t == "csp_report") return RequestType::CspReport;
    if (t == "document" || t == "main_frame") return RequestType::Document;
    if (t == "font") return RequestType::Font;
    if (t == "image" || t == "imageset") return RequestType::Image;
    if (t == "media") return RequestType::Media;
    if (t == "object" || t == "object_subrequest") return RequestType::Object;
    if (t == "script") return RequestType::Script;
    if (t == "stylesheet") return RequestType::Stylesheet;
    if (t == "sub_frame" || t == "subdocument") return RequestType::Subdocument;
    if (t == "websocket") return RequestType::Websocket;
    if (t == "xhr" || t == "xmlhttprequest") return RequestType::Xmlhttprequest;
    return RequestType::Other;
}

std::optional<RequestMethod> parse_request_method(std::string_view text) {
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

std::optional<Request> Request::new_(std::string_view url, std::string_view source_url,
                                     std::string_view request_type, std::string_view method) {
    Request request;
    // One buffer for the raw URL, the normalised URL, its lower-cased copy and, while the
    // party is decided, the source URL; the slack covers a little growth by normalising.
    std::string& text = request.text_;
    text.reserve(url.size() * 3 + source_url.size() + 64);
    text.assign(url);
    request.raw_len_ = request.url_start_ = url.size();
    auto spans = parse_url_to(url, text, &request.hostname_hashes_);
    if (!spans) return std::nullopt;
    request.from_detailed_parameters(*spans, source_url, request_type, method);
    return request;
}

void Request::from_detailed_parameters(const UrlSpans& spans, std::string_view source_url,
                                       std::string_view request_type, std::string_view method) {
    url_len_ = text_.size() - url_start_;
    lower_start_ = text_.size();
    scheme_len_ = spans.scheme_end;
    host_start_ = spans.host_start;
    host_len_ = spans.host_end - spans.host_start;
    text_.resize(lower_start_ + url_len_);
    char* const lowered = text_.data() + lower_start_;
    std::memcpy(lowered, text_.data() + url_start_, url_len_);
    ascii_lower_in_place(lowered, url_len_);

    method_ = parse_request_method(method);

    const size_t scratch = text_.size();
    HostnameHashes source_hashes;
    if (auto source = parse_url_to(source_url, text_, &source_hashes)) {
        // Views only now: appending the source may have moved the buffer.
        char* source_host = text_.data() + scratch + source->host_start;
        const size_t source_host_len = source->host_end - source->host_start;
        ascii_lower_in_place(source_host, source_host_len);
        const std::string_view source_domain(source_host + source->domain_start,
                                             source->domain_end - source->domain_start);
        const std::string_view domain = hostname().substr(
            spans.domain_start, spans.domain_end - spans.domain_start);
        is_third_party_ = source_domain != domain;
        source_hostname_hashes_ = std::move(source_hashes);
        text_.resize(scratch);
    } else {
        is_third_party_ = true;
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

    calculate_tokens(url_lower_cased(), tokens_);
}

}  // namespace sievra
