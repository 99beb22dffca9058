#include "sievra/url_parser/url_parser.h"

#include <array>
#include <bit>

#include "sievra/utils_domain.h"
#include "sievra/wide_vectors.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace sievra {
namespace {

bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c; }
bool is_scheme_char(char c) {
    return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

// Bytes that user info writes as "%XX".
constexpr std::array<bool, 256> make_userinfo_set() {
    std::array<bool, 256> set{};
    for (int b = 0; b < 256; ++b) {
        set[b] = b <= 0x20 || b == 0x22 || b == 0x23 || b == 0x2F || (b >= 0x3A && b <= 0x40) ||
                 (b >= 0x5B && b <= 0x5E) || b == 0x60 || (b >= 0x7B && b <= 0x7D) || b >= 0x7F;
    }
    return set;
}
constexpr std::array<bool, 256> kUserinfoSet = make_userinfo_set();

// Appends `text` without TAB, LF and CR, percent-encoding the user-info set.
template <typename String>
void append_userinfo_part(std::string_view text, String& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : text) {
        if (is_tab_or_newline(c)) continue;
        auto b = static_cast<unsigned char>(c);
        if (kUserinfoSet[b]) {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
        } else {
            out.push_back(c);
        }
    }
}

template <typename String>
void append_without_tabs(std::string_view text, String& out) {
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (is_tab_or_newline(text[i])) {
            out.append(text.substr(start, i - start));
            start = i + 1;
        }
    }
    out.append(text.substr(start));
}

bool has_visible_char(std::string_view text) {
    for (char c : text) {
        if (!is_tab_or_newline(c)) return true;
    }
    return false;
}

// Character classes of the authority scan.
constexpr uint8_t kAuthorityEnd = 1;  // "/", "?", "#"
constexpr uint8_t kBackslash = 2;     // ends the authority of special schemes
constexpr uint8_t kAt = 4;
constexpr uint8_t kColon = 8;
constexpr uint8_t kBracket = 16;  // "[" or "]"
constexpr uint8_t kNonAscii = 32;
constexpr uint8_t kTabOrNewline = 64;

// The ASCII bytes that have a class; every byte from 0x80 on is kNonAscii.
constexpr char kClassedAscii[] = {'/', '?', '#', '\\', '@', ':', '[', ']', '\t', '\n', '\r'};

constexpr std::array<uint8_t, 256> make_char_classes() {
    std::array<uint8_t, 256> classes{};
    classes['/'] = classes['?'] = classes['#'] = kAuthorityEnd;
    classes['\\'] = kBackslash;
    classes['@'] = kAt;
    classes[':'] = kColon;
    classes['['] = classes[']'] = kBracket;
    classes['\t'] = classes['\n'] = classes['\r'] = kTabOrNewline;
    for (int b = 0x80; b < 256; ++b) classes[b] = kNonAscii;
    return classes;
}
constexpr std::array<uint8_t, 256> kCharClass = make_char_classes();

constexpr bool classed_ascii_agrees() {
    size_t classed = 0;
    for (int b = 0; b < 0x80; ++b) classed += kCharClass[b] != 0;
    for (char c : kClassedAscii)
        if (kCharClass[static_cast<unsigned char>(c)] == 0) return false;
    return classed == std::size(kClassedAscii);
}
static_assert(classed_ascii_agrees());

// The first position from `i` on of an ASCII byte that has a class or (with
// `non_ascii`) of a byte from 0x80 on, else text.size(). Sixteen bytes at a time where
// SSE2 is there: a host may run to megabytes.
size_t next_classed_byte(std::string_view text, size_t i, bool non_ascii) {
#ifdef __SSE2__
    if (i + 16 <= text.size()) {
        constexpr size_t kCount = std::size(kClassedAscii);
        __m128i wanted[kCount];
        for (size_t j = 0; j < kCount; ++j) wanted[j] = _mm_set1_epi8(kClassedAscii[j]);
        // The high bits of a block mark its bytes from 0x80 on, when they are wanted.
        const __m128i high = _mm_set1_epi8(non_ascii ? char(0x80) : 0);
        for (; i + 16 <= text.size(); i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
            __m128i hits = _mm_and_si128(v, high);
#pragma GCC unroll 16
            for (size_t j = 0; j < kCount; ++j) hits = _mm_or_si128(hits, _mm_cmpeq_epi8(v, wanted[j]));
            const unsigned marks = unsigned(_mm_movemask_epi8(hits));
            if (marks != 0) return i + size_t(std::countr_zero(marks));
        }
    }
#endif
    const uint8_t wanted = non_ascii ? 0xff : uint8_t(~kNonAscii);
    for (; i < text.size(); ++i)
        if (kCharClass[static_cast<unsigned char>(text[i])] & wanted) return i;
    return text.size();
}

// Bytes that most hosts are made of: lower-case letters, digits, "." and "-". None has a
// class, so a scan for a classed byte may skip them first, which takes fewer tests.
constexpr std::array<bool, 256> make_plain_host_bytes() {
    std::array<bool, 256> plain{};
    for (int c = 'a'; c <= 'z'; ++c) plain[c] = true;
    for (int c = '0'; c <= '9'; ++c) plain[c] = true;
    plain['.'] = plain['-'] = true;
    return plain;
}
constexpr std::array<bool, 256> kPlainHostByte = make_plain_host_bytes();

constexpr bool plain_host_bytes_have_no_class() {
    for (int b = 0; b < 256; ++b)
        if (kPlainHostByte[b] && kCharClass[b] != 0) return false;
    return true;
}
static_assert(plain_host_bytes_have_no_class());

#ifdef __SSE2__
// Bit i is set when byte i of the 16 at `p` is not a plain host byte.
inline unsigned unplain_host_bits(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compares: bytes from 0x80 on are negative and fall in no range.
    const __m128i lower =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('z' + 1)));
    const __m128i digit =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
    const __m128i dot_or_dash =
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('.')), _mm_cmpeq_epi8(v, _mm_set1_epi8('-')));
    const __m128i plain = _mm_or_si128(_mm_or_si128(lower, digit), dot_or_dash);
    return ~unsigned(_mm_movemask_epi8(plain)) & 0xffffu;
}
#endif

// next_classed_byte(text, i, true), for a host: past its plain bytes first.
size_t next_classed_host_byte(std::string_view text, size_t i) {
    const size_t n = text.size();
#ifdef __SSE2__
    for (; i + 16 <= n; i += 16) {
        if (const unsigned bits = unplain_host_bits(text.data() + i)) {
            i += size_t(std::countr_zero(bits));
            break;
        }
    }
    if (i < n && i + 16 > n && n >= 16) {
        // The last bytes as the end of the text's last 16, shifted to start at i.
        const unsigned bits = unplain_host_bits(text.data() + n - 16) >> (i + 16 - n);
        i = bits ? i + size_t(std::countr_zero(bits)) : n;
    }
#endif
    while (i < n && kPlainHostByte[static_cast<unsigned char>(text[i])]) ++i;
    if (i == n || kCharClass[static_cast<unsigned char>(text[i])] != 0) return i;
    return next_classed_byte(text, i, true);
}

bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "gopher";
}

// The authority of a special scheme from text[i] on, when it is a plain host, maybe with
// a port: `end` gets where it ends (the first "/", "?", "#" or "\\", else the text's end)
// and `colon` the first ":" before that, if any. False, when a byte before the end needs
// the general scan ("@", "[", "]", a tab or newline, or one from 0x80 on).
bool scan_plain_authority(std::string_view text, size_t i, size_t& end, size_t& colon) {
    colon = std::string_view::npos;
    for (end = i; (end = next_classed_host_byte(text, end)) < text.size(); ++end) {
        const uint8_t k = kCharClass[static_cast<unsigned char>(text[end])];
        if (k & (kAuthorityEnd | kBackslash)) return true;
        if (!(k & kColon)) return false;
        if (colon == std::string_view::npos) colon = end;
    }
    return true;
}

#ifdef SIEVRA_WIDE_VECTORS
SIEVRA_WIDE_CODE_BEGIN
enum class PlainUrl : uint8_t { Yes, No, Undecided };

// The bytes whose class (of `classes`, one per byte) has a bit of `mask`.
SIEVRA_WIDE_TARGET inline __mmask64 with_class(__m512i classes, uint8_t mask) {
    return _mm512_test_epi8_mask(classes, _mm512_set1_epi8(char(mask)));
}

// plain_http_spans for the first 64 bytes of `text` (not empty) in one vector: the class
// of each byte from a 128-byte table, the authority's end and its first ":" as bits.
// Undecided when the authority does not end in those bytes (the text is longer).
SIEVRA_WIDE_TARGET PlainUrl plain_http_spans_wide(std::string_view text, UrlSpans& spans) {
    const size_t n = text.size();
    const size_t m = n < 64 ? n : 64;
    const __mmask64 in_text = _bzhi_u64(~uint64_t(0), unsigned(m));
    const __m512i v = _mm512_maskz_loadu_epi8(in_text, text.data());
    // The first eight bytes, as a little-endian word; bytes past the text are 0.
    const uint64_t head = uint64_t(_mm_cvtsi128_si64(_mm512_castsi512_si128(v)));
    constexpr uint64_t kHttps = 0x2f2f3a7370747468ULL;  // "https://"
    constexpr uint64_t kHttp = 0x2f2f3a70747468ULL;     // "http://"
    size_t scheme_end;
    if (head == kHttps) {
        scheme_end = 5;
    } else if ((head & 0x00ffffffffffffffULL) == kHttp) {
        scheme_end = 4;
    } else {
        return PlainUrl::No;
    }
    const size_t host_start = scheme_end + 3;
    // The classes of ASCII bytes; a byte from 0x80 on reads its low seven bits' class,
    // and is told by its high bit instead.
    const __m512i classes = _mm512_permutex2var_epi8(
        _mm512_loadu_si512(kCharClass.data()), v, _mm512_loadu_si512(kCharClass.data() + 64));
    const __mmask64 high = _mm512_movepi8_mask(v);
    const __mmask64 scanned = in_text & ~_bzhi_u64(~uint64_t(0), unsigned(host_start));
    const __mmask64 ascii = ~high & scanned;
    const uint64_t ends = with_class(classes, kAuthorityEnd | kBackslash) & ascii;
    if (ends == 0 && n > 64) return PlainUrl::Undecided;
    const size_t end = ends != 0 ? size_t(_tzcnt_u64(ends)) : n;
    const uint64_t before_end = _bzhi_u64(~uint64_t(0), unsigned(end));
    // Any other classed byte in the authority needs the general reading.
    const uint64_t others = (with_class(classes, kAt | kBracket | kTabOrNewline) & ascii) |
                            (high & scanned);
    if ((others & before_end) != 0) return PlainUrl::No;
    const uint64_t colons = with_class(classes, kColon) & ascii & before_end;
    const size_t host_end = colons != 0 ? size_t(_tzcnt_u64(colons)) : end;
    // An empty host: more slashes, a backslash or a ":" right after the scheme.
    if (host_end <= host_start) return PlainUrl::No;
    spans = UrlSpans{};
    spans.scheme_end = scheme_end;
    spans.host_start = host_start;
    spans.host_end = host_end;
    return PlainUrl::Yes;
}
SIEVRA_WIDE_CODE_END
#endif

// The spans of a URL that is written as it normalises: "http://" or "https://" in lower
// case, then a plain host (see scan_plain_authority) that is not empty; nothing when it
// is not such a URL.
std::optional<UrlSpans> plain_http_spans(std::string_view text) {
#ifdef SIEVRA_WIDE_VECTORS
    if (!text.empty() && has_wide_vectors()) {
        UrlSpans spans;
        switch (plain_http_spans_wide(text, spans)) {
            case PlainUrl::Yes: return spans;
            case PlainUrl::No: return std::nullopt;
            case PlainUrl::Undecided: break;
        }
    }
#endif
    size_t scheme_end;
    if (text.starts_with("https://")) {
        scheme_end = 5;
    } else if (text.starts_with("http://")) {
        scheme_end = 4;
    } else {
        return std::nullopt;
    }
    const size_t host_start = scheme_end + 3;
    // More slashes (or a TAB among them) are left out of the normalised URL.
    if (host_start >= text.size() || text[host_start] == '/' || text[host_start] == '\\' ||
        is_tab_or_newline(text[host_start]))
        return std::nullopt;
    size_t end = text.size();
    size_t colon = std::string_view::npos;
    if (!scan_plain_authority(text, host_start, end, colon)) return std::nullopt;
    const size_t host_end = colon == std::string_view::npos ? end : colon;
    if (host_end == host_start) return std::nullopt;
    UrlSpans spans;
    spans.scheme_end = scheme_end;
    spans.host_start = host_start;
    spans.host_end = host_end;
    return spans;
}

// normalise_url_to for either kind of output text.
template <typename String>
std::optional<UrlSpans> normalise_into(std::string_view text, String& out) {
    // Leading and trailing C0 controls and spaces are not part of the URL.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    // Most URLs: the URL as written, in one piece.
    if (auto spans = plain_http_spans(text)) {
        out.append(text);
        return spans;
    }

    const size_t base = out.size();
    // Room for the URL as written, which most normalise to: a long one is then not
    // copied again as `out` grows.
    out.reserve(base + text.size() + 8);
    auto fail = [&]() -> std::optional<UrlSpans> {
        out.resize(base);
        return std::nullopt;
    };

    // Scheme; most URLs start with one of these two as written.
    size_t i = 0;
    const size_t n = text.size();
    if (text.starts_with("https:")) {
        out += "https";
        i = 5;
    } else if (text.starts_with("http:")) {
        out += "http";
        i = 4;
    } else {
        bool first = true;
        for (;; ++i) {
            if (i == n) return fail();
            char c = text[i];
            if (is_tab_or_newline(c)) continue;
            if (c == ':' && !first) break;
            if (first ? !is_ascii_alpha(c) : !is_scheme_char(c)) return fail();
            out.push_back(ascii_lower(c));
            first = false;
        }
    }
    ++i;  // the ":"
    UrlSpans spans;
    spans.scheme_end = out.size() - base;
    const std::string_view scheme = std::string_view(out).substr(base, spans.scheme_end);
    if (scheme == "file") return fail();
    const bool special = is_special_scheme(scheme);
    if (special) {
        while (i < n && (text[i] == '/' || text[i] == '\\' || is_tab_or_newline(text[i]))) ++i;
    } else {
        int slashes = 0;
        while (i < n && slashes < 2) {
            if (text[i] == '/') {
                ++slashes;
            } else if (!is_tab_or_newline(text[i])) {
                break;
            }
            ++i;
        }
        if (slashes < 2) return fail();
    }
    out += "://";

    // One pass over the authority finds its end, its last "@" and, after that "@", the
    // ":" that ends the host outside square brackets.
    const uint8_t end_mask = special ? (kAuthorityEnd | kBackslash) : kAuthorityEnd;
    size_t authority_end = i;
    size_t at = std::string_view::npos;
    size_t host_stop = std::string_view::npos;
    bool in_brackets = false;
    uint8_t seen = 0;  // classes met in the host
    // Non-ASCII bytes count only until the host has shown one: a host of megabytes of
    // them is then scanned as fast as an ASCII one.
    auto non_ascii_counts = [&] {
        return !(seen & kNonAscii) && host_stop == std::string_view::npos;
    };
    for (; (authority_end = next_classed_byte(text, authority_end, non_ascii_counts())) < n;
         ++authority_end) {
        const char c = text[authority_end];
        const uint8_t k = kCharClass[static_cast<unsigned char>(c)];
        if (k & end_mask) break;
        if (k & kAt) {
            at = authority_end;
            host_stop = std::string_view::npos;
            in_brackets = false;
            seen = 0;
        } else if (host_stop == std::string_view::npos) {
            if ((k & kColon) && !in_brackets) {
                host_stop = authority_end;
            } else {
                if (k & kBracket) in_brackets = c == '[';
                seen |= k;
            }
        }
    }

    // User info: everything before that "@".
    if (at != std::string_view::npos) {
        const std::string_view info = text.substr(i, at - i);
        const size_t colon = info.find(':');
        const std::string_view user = info.substr(0, colon);
        const std::string_view password =
            colon == std::string_view::npos ? std::string_view() : info.substr(colon + 1);
        const bool has_user = has_visible_char(user);
        const bool has_password = has_visible_char(password);
        append_userinfo_part(user, out);
        if (has_password) {
            out.push_back(':');
            append_userinfo_part(password, out);
        }
        if (has_user || has_password) out.push_back('@');
        i = at + 1;
    }

    // Host: up to the end of the authority or that ":".
    const size_t host_begin = i;
    i = host_stop == std::string_view::npos ? authority_end : host_stop;
    const bool ascii = !(seen & kNonAscii);
    spans.host_start = out.size() - base;
    const std::string_view raw_host = text.substr(host_begin, i - host_begin);
    if (ascii) {
        if (seen & kTabOrNewline) {
            append_without_tabs(raw_host, out);
        } else {
            out.append(raw_host);
        }
    } else {
        // Copied only to drop tabs and line breaks: a host of megabytes, which IDNA
        // refuses, then costs no copy.
        std::string cleaned;
        std::string_view host_text = raw_host;
        if (seen & kTabOrNewline) {
            append_without_tabs(raw_host, cleaned);
            host_text = cleaned;
        }
        auto converted = domain_to_ascii(host_text);
        if (!converted) return fail();
        out += std::string_view(*converted);
    }
    spans.host_end = out.size() - base;
    if (spans.host_end == spans.host_start) return fail();

    // Port, path, query and fragment stay as they are.
    out.append(text.substr(i));
    return spans;
}

}  // namespace

std::optional<UrlSpans> normalised_url_spans(std::string_view text) {
    if (text.empty() || static_cast<unsigned char>(text.front()) <= 0x20 ||
        static_cast<unsigned char>(text.back()) <= 0x20)
        return std::nullopt;
    return plain_http_spans(text);
}

std::optional<UrlSpans> normalise_url_to(std::string_view text, std::string& out) {
    return normalise_into(text, out);
}

std::optional<UrlSpans> normalise_url_to(std::string_view text, LargeString& out) {
    return normalise_into(text, out);
}

std::optional<UrlSpans> parse_url_to(std::string_view text, std::string& out,
                                     HostnameHashes* hostname_hashes) {
    const size_t base = out.size();
    std::optional<UrlSpans> spans = normalise_url_to(text, out);
    if (!spans) return std::nullopt;
    const HostFacts& facts = host_facts(std::string_view(out).substr(
        base + spans->host_start, spans->host_end - spans->host_start));
    spans->domain_start = facts.domain.start;
    spans->domain_end = facts.domain.end;
    if (hostname_hashes) *hostname_hashes = facts.hashes;
    return spans;
}

std::optional<RequestUrl> parse_url(std::string_view text) {
    RequestUrl parsed;
    auto spans = parse_url_to(text, parsed.url);
    if (!spans) return std::nullopt;
    parsed.spans = *spans;
    return parsed;
}

DomainSpan get_host_domain(std::string_view host) { return host_facts(host).domain; }

}  // namespace sievra
