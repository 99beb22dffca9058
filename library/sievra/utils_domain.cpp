#include "sievra/utils_domain.h"

#include <arpa/inet.h>
#include <idn2.h>
#include <libpsl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "sievra/filters/byte_scan.h"
#include "sievra/utils.h"
#include "sievra/utils_search.h"
#include "sievra/utils_unicode.h"

namespace sievra {
namespace {

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

// A host lower-cased into a NUL-terminated buffer for the C look-ups; hosts fit
// 253 bytes, longer texts fall back to the heap.
class CHost {
 public:
  explicit CHost(std::string_view host) {
    if (host.size() >= sizeof(small_)) {
      big_.assign(host.size(), '\0');
      ptr_ = big_.data();
    }
    for (size_t i = 0; i < host.size(); ++i) ptr_[i] = lower(host[i]);
    ptr_[host.size()] = '\0';
  }
  const char* c_str() const { return ptr_; }

 private:
  char small_[256];
  std::string big_;
  char* ptr_ = small_;
};

const psl_ctx_t* public_suffix_list() {
  static const psl_ctx_t* const list = psl_builtin();
  return list;
}

// The next label separator at or after pos: "." or one of the dots that IDNA maps to
// "." (U+3002, U+FF0E, U+FF61). Gives its position (host.size() when none) and length.
std::pair<size_t, size_t> next_label_separator(std::string_view host, size_t pos) {
  for (; pos < host.size(); ++pos) {
    if (host[pos] == '.') return {pos, 1};
    const std::string_view rest = host.substr(pos);
    for (std::string_view dot : {"\u3002", "\uff0e", "\uff61"})
      if (rest.starts_with(dot)) return {pos, dot.size()};
  }
  return {host.size(), 0};
}

bool is_ipv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    unsigned value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 4) {
      value = value * 10 + unsigned(s[i] - '0');
      ++i;
    }
    size_t digits = i - start;
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) return parts == 4;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
}

// Code points that a host label may hold under UTS 46 but that IDNA2008, and so
// libidn2, disallows: emoji and other symbols, which browsers accept in host names.
struct CodeRange {
  char32_t first, last;
};
constexpr CodeRange kIdnaSymbols[] = {
#include "sievra/idna_symbols.inc"
};

bool is_idna_symbol(char32_t c) {
  const auto* it = std::upper_bound(std::begin(kIdnaSymbols), std::end(kIdnaSymbols), c,
                                    [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(kIdnaSymbols) && c <= (it - 1)->last;
}

// Punycode (RFC 3492) of one label's code points.
namespace punycode {
constexpr uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
constexpr uint32_t kInitialBias = 72, kInitialN = 128;

uint32_t adapt(uint32_t delta, uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  uint32_t k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

uint32_t threshold(uint32_t k, uint32_t bias) {
  return k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
}

std::optional<std::string> encode(const std::u32string& in) {
  std::string out;
  for (char32_t c : in)
    if (c < 0x80) out += char(c);
  const size_t basic = out.size();
  if (basic > 0) out += '-';
  uint32_t n = kInitialN, bias = kInitialBias;
  uint64_t delta = 0;
  for (size_t h = basic; h < in.size();) {
    char32_t m = 0x10FFFF + 1;
    for (char32_t c : in)
      if (c >= n && c < m) m = c;
    delta += uint64_t(m - n) * (h + 1);
    if (delta > UINT32_MAX) return std::nullopt;
    n = m;
    for (char32_t c : in) {
      if (c < n && ++delta > UINT32_MAX) return std::nullopt;
      if (c != n) continue;
      uint64_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        const uint32_t t = threshold(k, bias);
        if (q < t) break;
        const uint64_t d = t + (q - t) % (kBase - t);
        out += char(d < 26 ? 'a' + d : '0' + (d - 26));
        q = (q - t) / (kBase - t);
      }
      out += char(q < 26 ? 'a' + q : '0' + (q - 26));
      bias = adapt(uint32_t(delta), uint32_t(h + 1), h == basic);
      delta = 0;
      ++h;
    }
    ++delta;
    ++n;
  }
  return out;
}

std::optional<std::u32string> decode(std::string_view in) {
  std::u32string out;
  size_t pos = 0;
  if (const size_t dash = in.rfind('-'); dash != std::string_view::npos) {
    for (size_t i = 0; i < dash; ++i) {
      if (static_cast<unsigned char>(in[i]) >= 0x80) return std::nullopt;
      out += char32_t(in[i]);
    }
    pos = dash + 1;
  }
  uint32_t n = kInitialN, bias = kInitialBias;
  uint64_t i = 0;
  while (pos < in.size()) {
    const uint64_t old_i = i;
    uint64_t w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (pos >= in.size()) return std::nullopt;
      const char c = in[pos++];
      uint32_t digit;
      if (c >= 'a' && c <= 'z') digit = uint32_t(c - 'a');
      else if (c >= 'A' && c <= 'Z') digit = uint32_t(c - 'A');
      else if (c >= '0' && c <= '9') digit = uint32_t(c - '0') + 26;
      else return std::nullopt;
      i += digit * w;
      if (i > UINT32_MAX) return std::nullopt;
      const uint32_t t = threshold(k, bias);
      if (digit < t) break;
      w *= kBase - t;
      if (w > UINT32_MAX) return std::nullopt;
    }
    const uint64_t points = out.size() + 1;
    bias = adapt(uint32_t(i - old_i), uint32_t(points), old_i == 0);
    if (n + i / points > 0x10FFFF) return std::nullopt;
    n += uint32_t(i / points);
    i %= points;
    if (n < 0x80 || (n >= 0xD800 && n < 0xE000)) return std::nullopt;
    out.insert(out.begin() + std::ptrdiff_t(i), char32_t(n));
    ++i;
  }
  return out;
}
}  // namespace punycode

std::optional<std::string> label_to_ascii(std::string_view label);

// A label that libidn2 refuses for holding a symbol: the runs between symbols are
// mapped by libidn2, the symbols kept, and the whole label encoded again.
std::optional<std::string> symbol_label_to_ascii(std::string_view label) {
  std::u32string mapped;
  std::string run;
  bool symbol = false;
  auto flush = [&]() -> bool {
    if (run.empty()) return true;
    std::optional<std::string> ascii = label_to_ascii(run);
    run.clear();
    if (!ascii) return false;
    if (ascii->starts_with("xn--")) {
      auto decoded = punycode::decode(std::string_view(*ascii).substr(4));
      if (!decoded) return false;
      mapped += *decoded;
    } else {
      for (char c : *ascii) mapped += char32_t(c);
    }
    return true;
  };
  for (size_t pos = 0; pos < label.size();) {
    const size_t start = pos;
    const char32_t c = utf8_next(label, pos);
    if (c == 0xFFFD && label.substr(start, pos - start) != "\xEF\xBF\xBD") return std::nullopt;
    if (!is_idna_symbol(c)) {
      run.append(label.substr(start, pos - start));
      continue;
    }
    symbol = true;
    if (!flush()) return std::nullopt;
    mapped += c;
  }
  if (!symbol || !flush()) return std::nullopt;
  auto encoded = punycode::encode(mapped);
  if (!encoded) return std::nullopt;
  return "xn--" + *encoded;
}

// One label as ASCII: an ASCII label lower-cased (one that starts with "xn--" must be
// the Punycode of a valid non-ASCII label), any other by UTS 46, non-transitional.
std::optional<std::string> label_to_ascii(std::string_view label) {
  if (is_ascii(label)) {
    std::string lowered = ascii_lowercase(label);
    if (!lowered.starts_with("xn--")) return lowered;
    // Valid only when it decodes to non-ASCII text that converts back to the same label.
    auto decoded = punycode::decode(std::string_view(lowered).substr(4));
    if (!decoded || std::all_of(decoded->begin(), decoded->end(),
                                [](char32_t c) { return c < 0x80; }))
      return std::nullopt;
    std::string text;
    for (char32_t c : *decoded) append_utf8(text, c);
    auto again = label_to_ascii(text);
    if (!again || *again != lowered) return std::nullopt;
    return lowered;
  }
  const std::string input(label);
  char* output = nullptr;
  const int rc = idn2_to_ascii_8z(input.c_str(), &output, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc == IDN2_DISALLOWED) return symbol_label_to_ascii(label);
  if (rc != IDN2_OK) return std::nullopt;
  std::string out(output);
  idn2_free(output);
  return out;
}

bool has_ace_prefix(std::string_view host) {
  for (size_t i = 0; i + 4 <= host.size(); ++i)
    if ((host[i] == 'x' || host[i] == 'X') && (host[i + 1] == 'n' || host[i + 1] == 'N') &&
        host[i + 2] == '-' && host[i + 3] == '-' && (i == 0 || host[i - 1] == '.'))
      return true;
  return false;
}

}  // namespace

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

uint64_t lowercase_host_hash(std::string_view host) {
  if (!byte_scan::has_capital(host)) return fast_hash(host);
  return fast_hash(ascii_lowercase(host));
}

std::optional<std::string> domain_to_ascii(std::string_view host) {
  if (is_ascii(host) && !has_ace_prefix(host)) return ascii_lowercase(host);
  if (host.find('\0') != std::string_view::npos) return std::nullopt;
  // Converting costs time with every byte; no name a page can reach needs this much text.
  if (host.size() > kMaxConvertedHost) return std::nullopt;
  // Label by label, so that an ASCII label next to a non-ASCII one is only lowered:
  // libidn2 would refuse the whole host for an ASCII label such as "ab--c".
  std::string out;
  out.reserve(host.size() + 16);
  size_t start = 0;
  while (true) {
    const auto [end, separator_len] = next_label_separator(host, start);
    const std::optional<std::string> label = label_to_ascii(host.substr(start, end - start));
    if (!label) return std::nullopt;
    out += *label;
    if (end == host.size()) return out;
    out += '.';
    start = end + separator_len;
  }
}

bool is_ip_address(std::string_view host) {
  if (is_ipv4(host)) return true;
  // The longest IPv6 text (with an IPv4 tail) has 45 characters.
  if (host.size() > 45 || host.find(':') == std::string_view::npos) return false;
  char text[46];
  std::memcpy(text, host.data(), host.size());
  text[host.size()] = '\0';
  in6_addr addr;
  return inet_pton(AF_INET6, text, &addr) == 1;
}

size_t dns_name_tail(std::string_view host) {
  if (host.size() <= kMaxDnsNameLength) return 0;
  const size_t dot = host.find('.', host.size() - kMaxDnsNameLength - 1);
  if (dot != std::string_view::npos && dot + 1 < host.size()) return dot + 1;
  const size_t last = find_last_byte(host, '.', host.size() - 1);
  return last == std::string_view::npos ? 0 : last + 1;
}

std::string_view host_anchor_part(std::string_view host) {
  if (fits_dns_name(host)) return host;
  const std::string_view tail = host.substr(dns_name_tail(host));
  return fits_dns_name(tail) ? tail : std::string_view();
}

std::string_view registrable_domain(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.front() == '[' || is_ip_address(host)) return host;
  if (host.find('\0') != std::string_view::npos) return host;
  const size_t tail = dns_name_tail(host);
  if (tail > 0 && host.front() == '.') return host;  // as the list answers for one
  if (tail > 0) {
    // The tail's domain, or the label before the tail with it when the tail is a suffix.
    const std::string_view rest = host.substr(tail);
    const std::string_view domain = registrable_domain(rest);
    if (domain.size() < rest.size() || !is_public_suffix(rest)) return domain;
    // npos + 1 is 0.
    return host.substr(tail >= 2 ? find_last_byte(host, '.', tail - 1) + 1 : 0);
  }
  CHost c(host);
  const char* found = psl_registrable_domain(public_suffix_list(), c.c_str());
  if (found == nullptr) return host;
  return host.substr(size_t(found - c.c_str()));
}

bool is_public_suffix(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  CHost c(name);
  return psl_is_public_suffix(public_suffix_list(), c.c_str()) != 0;
}

}  // namespace sievra
