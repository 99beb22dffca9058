#include "sievra/utils_domain.h"

#include <arpa/inet.h>
#include <idn2.h>
#include <libpsl.h>

#include <cstring>
#include <utility>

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

std::optional<std::string> domain_to_ascii(std::string_view host) {
  if (is_ascii(host)) return ascii_lowercase(host);
  if (host.find('\0') != std::string_view::npos) return std::nullopt;
  // Label by label, so that an ASCII label next to a non-ASCII one is only lowered:
  // libidn2 would refuse the whole host for an ASCII label such as "ab--c".
  std::string out;
  out.reserve(host.size() + 16);
  size_t start = 0;
  while (true) {
    const auto [end, separator_len] = next_label_separator(host, start);
    const std::string_view label = host.substr(start, end - start);
    if (is_ascii(label)) {
      out += ascii_lowercase(label);
    } else {
      const std::string input(label);
      char* output = nullptr;
      if (idn2_to_ascii_8z(input.c_str(), &output, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) !=
          IDN2_OK)
        return std::nullopt;
      out += output;
      idn2_free(output);
    }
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

std::string_view registrable_domain(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.front() == '[' || is_ip_address(host)) return host;
  if (host.find('\0') != std::string_view::npos) return host;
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
