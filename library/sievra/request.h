// One network request as the engine sees it: the normalised URL and its lower-cased copy,
// the host name, the host-name hashes of the request and source hosts, the request type
// and method codes, scheme and party flags and the URL's tokens.
//
// A `Request` is built per check and owned by the caller; it owns all its texts (one
// buffer, inline unless the URL is long) and its tokens (inline), and may be copied.
// Building one is thread-safe (each thread keeps its own scratch buffer, the facts of the
// last source URL it read and those of recent hosts, request_host_cache.h); a `Request`
// itself belongs to one thread at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sievra/large_block.h"
#include "sievra/url_parser/url_parser.h"
#include "sievra/utils_tokenizer.h"

namespace sievra {

// Request type codes; the gaps (0, 3, 4, 15) are codes that no type text gives.
enum class RequestType : uint8_t {
    Reserved0 = 0,  // counts as ping for rule masks
    CspReport = 1,
    Document = 2,
    Reserved3 = 3,
    Reserved4 = 4,
    Font = 5,
    Image = 6,
    Media = 7,
    Object = 8,
    Other = 9,
    Ping = 10,
    Script = 11,
    Stylesheet = 12,
    Subdocument = 13,
    Websocket = 14,
    Reserved15 = 15,
    Xmlhttprequest = 16,
};

// The rule-mask bit that lets a rule apply to requests of `type`.
uint32_t request_type_mask_bit(RequestType type);

// Maps a type text (compared exactly, case matters) to its code; unknown texts are Other.
RequestType cpt_match_type(std::string_view type_text);

enum class RequestMethod : uint8_t {
    Connect = 0,
    Delete = 1,
    Get = 2,
    Head = 3,
    Options = 4,
    Patch = 5,
    Post = 6,
    Put = 7,
    Other = 8,
};

// Maps a method text (ASCII case ignored) to its code; the empty text gives no method.
std::optional<RequestMethod> parse_request_method(std::string_view method_text);

// The tokens of a lower-cased URL followed by the token 0.
void calculate_tokens(std::string_view url_lower_cased, TokenBuffer& tokens);

// The only failure of building a request.
enum class RequestError : uint8_t { UrlParse };

class Request {
    struct Key {
        explicit Key() = default;
    };

public:
    // For `new_` only (Key is private): lets it build the request inside its result.
    explicit Request(Key) {}

    // Builds the request from the texts of one check. nullopt (`RequestError::UrlParse`)
    // when the request URL does not parse; a bad source URL makes the request third party.
    static std::optional<Request> new_(std::string_view url, std::string_view source_url,
                                       std::string_view request_type, std::string_view method);

    std::string_view url() const { return view(url_start_, url_len_); }
    std::string_view raw_url() const { return view(raw_start_, raw_len_); }
    std::string_view url_lower_cased() const { return view(lower_start_, url_len_); }
    // The URL rules match against: lower-cased unless the rule matches case.
    std::string_view get_url(bool match_case) const {
        return match_case ? url() : url_lower_cased();
    }
    // The request host in ASCII lower case.
    std::string_view hostname() const { return view(lower_start_ + host_start_, host_len_); }
    std::string_view scheme() const { return view(url_start_, scheme_len_); }

    const HostnameHashes& hostname_hashes() const { return hostname_hashes_; }
    // Absent when the source URL does not parse.
    const std::optional<HostnameHashes>& source_hostname_hashes() const {
        return source_hostname_hashes_;
    }
    const TokenBuffer& request_tokens() const { return tokens_; }
    // host_label_bits of the part of the host that host-anchored rules see
    // (host_anchor_part).
    uint32_t host_labels() const { return host_labels_; }

    bool is_http() const { return is_http_; }
    bool is_https() const { return is_https_; }
    bool is_supported() const { return is_supported_; }
    bool is_third_party() const { return is_third_party_; }
    std::optional<RequestMethod> method() const { return method_; }
    RequestType request_type() const { return request_type_; }

private:
    // Room for the texts of a URL of up to 192 bytes (384 when it is in lower case).
    static constexpr size_t kInlineText = 384;

    // The bytes of the texts: kInlineText of them inside, more in a large block
    // (large_block.h). Growing keeps the bytes in use and leaves the new ones unset:
    // every byte is written before it is read, so filling a long URL's room with zeros
    // first would be waste.
    class Text {
    public:
        Text() = default;
        Text(const Text& other) { copy_from(other); }
        Text(Text&& other) noexcept { take(other); }
        Text& operator=(const Text& other);
        Text& operator=(Text&& other) noexcept;
        ~Text() { release(); }

        char* data() { return block_ ? block_ : inline_; }
        const char* data() const { return block_ ? block_ : inline_; }
        size_t size() const { return size_; }
        // Room for `n` bytes in all, just that much when it is a new large block.
        void reserve(size_t n) {
            if (n > capacity()) grow(n);
        }
        void resize(size_t n) {
            if (n > capacity()) grow(std::max(n, 2 * capacity()));
            size_ = n;
        }

    private:
        size_t capacity() const { return block_ ? capacity_ : kInlineText; }
        void grow(size_t n);
        void copy_from(const Text& other);
        void take(Text& other);
        void release();

        char* block_ = nullptr;  // the large block, when the texts are in one
        size_t capacity_ = 0;    // of the large block
        size_t size_ = 0;
        char inline_[kInlineText];  // NOLINT: deliberately left unset
    };

    // The second half of `new_`: `normalised` is the normalised URL (the raw one or in
    // `scratch`), whose offsets are `spans`; fills every field, using `scratch` for the
    // source URL once `normalised` is copied.
    void from_detailed_parameters(std::string_view raw_url, const UrlSpans& spans,
                                  std::string_view normalised, LargeString& scratch,
                                  std::string_view source_url, std::string_view request_type,
                                  std::string_view method);
    std::string_view view(size_t start, size_t len) const {
        return std::string_view(text_.data(), text_.size()).substr(start, len);
    }

    // The raw URL unless it is the normalised one, then the lower-cased URL, then the
    // normalised URL unless it is in lower case already (most are).
    // A long URL's texts are one large block (large_block.h): fresh, it costs a page
    // fault per 2 MiB written rather than per 4 KiB.
    Text text_;
    size_t raw_start_ = 0;
    size_t raw_len_ = 0;
    size_t url_start_ = 0;
    size_t url_len_ = 0;
    size_t lower_start_ = 0;
    size_t scheme_len_ = 0;
    size_t host_start_ = 0;  // within the URL
    size_t host_len_ = 0;

    HostnameHashes hostname_hashes_;
    std::optional<HostnameHashes> source_hostname_hashes_;
    TokenBuffer tokens_;
    uint32_t host_labels_ = 0;
    bool is_http_ = false;
    bool is_https_ = false;
    bool is_supported_ = false;
    bool is_third_party_ = false;
    std::optional<RequestMethod> method_;
    RequestType request_type_ = RequestType::Other;
};

}  // namespace sievra
