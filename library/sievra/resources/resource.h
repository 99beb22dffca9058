// Resources: named content that rules refer to (redirect payloads, scriptlets and the
// scripts they depend on). `Resource` is a record as it arrives (JSON, base64 content);
// `ResourceImpl` is what the store keeps, with the content decoded. `MimeType` and
// `ResourceType` say what a resource is and where it may serve.
//
// Plain values: pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sievra/resources/permission_mask.h"

namespace sievra {

// The content types a resource may have; every other type text is `Unknown` (code 11).
class MimeType {
 public:
  enum Code : uint8_t {
    TextCss = 0,
    ImageGif = 1,
    TextHtml = 2,
    ApplicationJavascript = 3,
    ApplicationJson = 4,
    AudioMp3 = 5,
    VideoMp4 = 6,
    ImagePng = 7,
    TextPlain = 8,
    TextXml = 9,
    FnJavascript = 10,
    Unknown = 11,
  };

  constexpr MimeType(Code code) : code_(code) {}

  // Exact, case-sensitive comparison with the type texts; anything else is Unknown.
  static MimeType from_str(std::string_view text);
  // The type text; Unknown shows as "application/octet-stream".
  std::string_view as_str() const;

  // Stored as UTF-8 text rather than raw bytes.
  bool is_textual() const;
  // May list dependencies: the two JavaScript types.
  bool supports_dependencies() const;

  constexpr Code code() const { return code_; }
  bool operator==(const MimeType&) const = default;

 private:
  Code code_;
};

// A resource's kind: a scriptlet template, or content of a MIME type.
class ResourceType {
 public:
  static constexpr uint8_t kTemplateCode = 255;

  static constexpr ResourceType template_kind() { return ResourceType(kTemplateCode); }
  static constexpr ResourceType mime(MimeType type) { return ResourceType(type.code()); }

  bool is_template() const { return code_ == kTemplateCode; }
  // The MIME type; only for a kind that is not a template.
  MimeType mime_type() const { return MimeType(MimeType::Code(code_)); }
  // 255 for the template kind, else the MIME type's code.
  uint8_t code() const { return code_; }

  // May be named by a scriptlet rule: templates and application/javascript.
  bool supports_scriptlet_injection() const;
  // May be served as a redirect: everything but templates and fn/javascript.
  bool supports_redirect() const;

  bool operator==(const ResourceType&) const = default;

 private:
  constexpr explicit ResourceType(uint8_t code) : code_(code) {}
  uint8_t code_;
};

// One record as read from a resource file (resource_reader.h) or assembled from files.
struct Resource {
  std::string name;
  std::vector<std::string> aliases;
  ResourceType kind = ResourceType::template_kind();
  std::string content;  // standard base64, canonical padding
  std::vector<std::string> dependencies;
  PermissionMask permission;
};

// Decoded content: UTF-8 text or raw bytes.
class ResourceContent {
 public:
  // nullopt when the base64 is not strict or (for text) the bytes are not UTF-8.
  static std::optional<ResourceContent> text_from_base64(std::string_view base64);
  static std::optional<ResourceContent> raw_from_base64(std::string_view base64);

  bool is_text() const { return is_text_; }
  // The text's UTF-8 bytes, or the raw bytes.
  const std::string& bytes() const { return bytes_; }

 private:
  ResourceContent(std::string bytes, bool is_text) : bytes_(std::move(bytes)), is_text_(is_text) {}
  std::string bytes_;
  bool is_text_;
};

// A stored resource.
struct ResourceImpl {
  std::string name;
  std::vector<std::string> aliases;
  ResourceType kind;
  ResourceContent content;
  std::vector<std::string> dependencies;
  PermissionMask permission;
  // For an injectable kind whose text defines a function (a function-style scriptlet):
  // the function's name, found once when the resource is stored.
  std::optional<std::string> function_name;
};

}  // namespace sievra
