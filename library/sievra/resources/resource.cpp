#include "sievra/resources/resource.h"

#include <array>

#include "sievra/utils_base64.h"
#include "sievra/utils_unicode.h"

namespace sievra {
namespace {

constexpr std::array<std::string_view, 12> kMimeTexts = {
    "text/css",        "image/gif",  "text/html",       "application/javascript",
    "application/json", "audio/mp3", "video/mp4",       "image/png",
    "text/plain",      "text/xml",   "fn/javascript",   "application/octet-stream",
};

// Bit per code: css, html, javascript, json, plain, xml, fn/javascript.
constexpr uint32_t kTextualCodes = 0x71D;

bool is_valid_utf8(std::string_view bytes) {
  for (size_t pos = 0; pos < bytes.size();) {
    const size_t start = pos;
    // An ill-formed sequence decodes as U+FFFD over one byte; a real U+FFFD takes three.
    if (utf8_next(bytes, pos) == 0xFFFD && pos - start == 1) return false;
  }
  return true;
}

}  // namespace

MimeType MimeType::from_str(std::string_view text) {
  // The last entry is Unknown's display text, not a type of its own.
  for (size_t code = 0; code < Unknown; ++code) {
    if (kMimeTexts[code] == text) return MimeType(Code(code));
  }
  return MimeType(Unknown);
}

std::string_view MimeType::as_str() const { return kMimeTexts[code_]; }

bool MimeType::is_textual() const { return (kTextualCodes >> code_) & 1; }

bool MimeType::supports_dependencies() const {
  return code_ == ApplicationJavascript || code_ == FnJavascript;
}

bool ResourceType::supports_scriptlet_injection() const {
  return is_template() || code_ == MimeType::ApplicationJavascript;
}

bool ResourceType::supports_redirect() const {
  return !is_template() && code_ != MimeType::FnJavascript;
}

std::optional<ResourceContent> ResourceContent::text_from_base64(std::string_view base64) {
  std::optional<std::string> bytes = base64_decode(base64);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return ResourceContent(std::move(*bytes), true);
}

std::optional<ResourceContent> ResourceContent::raw_from_base64(std::string_view base64) {
  std::optional<std::string> bytes = base64_decode(base64);
  if (!bytes) return std::nullopt;
  return ResourceContent(std::move(*bytes), false);
}

}  // namespace sievra
