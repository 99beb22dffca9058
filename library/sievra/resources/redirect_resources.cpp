/*
 * Reads the resource module's map literal by turning it into JSON through line and character
 * edits, parses that JSON with rapidjson, and then loads each named file from the folder into a
 * base64 Resource. assemble_web_accessible_resources reads the module and checks that it is UTF-8.
 * It passes the text to read_redirectable_resource_mapping, which runs map_as_json and then
 * read_entries, and it calls read_resource for each kept entry in map order. Every failure throws
 * through fail, so the first bad entry or file ends the whole load and no partial list is
 * returned.
 */
#include "sievra/resources/redirect_resources.h"

#include <sys/stat.h>

#include <optional>
#include <stdexcept>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "sievra/utils_base64.h"
#include "sievra/utils_file.h"
#include "sievra/utils_unicode.h"

namespace sievra {
namespace {

// The prefix of a failure where a step that cannot fail on good input did.
constexpr std::string_view kUnexpected = "a result expected to succeed failed: ";

[[noreturn]] void fail(std::string text) { throw std::runtime_error(std::move(text)); }

// The offset just past the White_Space characters at `pos`.
size_t skip_white_space(std::string_view text, size_t pos) {
  // utf8_next moves `next` past one character; `pos` follows only when that character was white
  // space, so it stops at the start of the first other character, or at text.size() on an empty or
  // all-white tail.
  while (pos < text.size()) {
    size_t next = pos;
    if (!is_white_space(utf8_next(text, next))) break;
    pos = next;
  }
  return pos;
}

// The line closes the map: white space, "]", white space, ")" at its start.
bool is_map_end(std::string_view line) {
  // "  ] )" gives true, while "]," gives false because the first character after "]" that is not
  // white space is ",".
  size_t pos = skip_white_space(line, 0);
  if (pos >= line.size() || line[pos] != ']') return false;
  pos = skip_white_space(line, pos + 1);
  return pos < line.size() && line[pos] == ')';
}

// The line without a trailing block comment that holds no quote character, and without
// the white space around that comment.
std::string_view drop_trailing_block_comment(std::string_view line) {
  // Where the line's text ends before its trailing white space.
  size_t end = 0;
  // Each character that is not white space sets `end` just past itself, so `end` ends past the
  // last such character; an all-white line leaves 0.
  for (size_t pos = 0; pos < line.size();) {
    if (!is_white_space(utf8_next(line, pos))) end = pos;
  }
  if (end < 4 || line.substr(end - 2, 2) != "*/") return line;
  const size_t close = end - 2;
  // The first "/*" from which no quote stands before the closing "*/".
  size_t last_quote = line.find_last_of("'\"", close == 0 ? 0 : close - 1);
  size_t from = last_quote == std::string_view::npos ? 0 : last_quote + 1;
  for (size_t open = line.find("/*", from); open != std::string_view::npos && open + 2 <= close;
       open = line.find("/*", open + 1)) {
    // Back over the white space before the comment.
    size_t start = open;
    while (start > 0) {
      size_t back = start - 1;
      while (back > 0 && (uint8_t(line[back]) & 0xC0) == 0x80) --back;
      size_t probe = back;
      if (!is_white_space(utf8_next(line, probe))) break;
      start = back;
    }
    // In the example the space at 4 is dropped and "'a'," is returned.
    return line.substr(0, start);
  }
  return line;
}

// The map literal rewritten as JSON text.
std::string map_as_json(std::string_view text) {
  std::string map;
  bool taking = false;
  while (!text.empty()) {
    // Lines split on LF, and a trailing CR is removed, so a CRLF module still matches the
    // declaration exactly.
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!taking) {
      // Lines before the exact declaration are skipped; the declaration line itself is kept so
      // that `map` starts with it.
      if (line != REDIRECTABLE_RESOURCES_DECLARATION) continue;
      taking = true;
    }
    // The closing line is not copied; the "]" appended after the loop closes the array in its
    // place.
    if (is_map_end(line)) break;
    const size_t comment = line.find("//");
    // Everything from the first "//" on the line goes, whatever comes before it.
    if (comment != std::string_view::npos) line = line.substr(0, comment);
    map += drop_trailing_block_comment(line);
  }
  map += ']';
  // A module without the declaration leaves `map` as just "]", which fails here.
  if (!map.starts_with(REDIRECTABLE_RESOURCES_DECLARATION)) {
    fail("assertion failed: map.starts_with(REDIRECTABLE_RESOURCES_DECLARATION)");
  }

  // From the "[" that ends the declaration: single quotes become double ones, and every
  // White_Space character goes, inside strings too.
  std::string_view rest = std::string_view(map).substr(REDIRECTABLE_RESOURCES_DECLARATION.size() - 1);
  // `rest` starts at the declaration's last character, "[", so the JSON text opens with the array.
  std::string compact;
  compact.reserve(rest.size());
  for (size_t pos = 0; pos < rest.size();) {
    const size_t start = pos;
    // A white-space character is skipped whole; any other character is copied byte by byte, with '
    // turned into ".
    if (is_white_space(utf8_next(rest, pos))) continue;
    for (size_t i = start; i < pos; ++i) compact += rest[i] == '\'' ? '"' : rest[i];
  }

  // A comma directly before "]", "}" or "," goes.
  std::string no_trailing;
  no_trailing.reserve(compact.size());
  for (size_t i = 0; i < compact.size(); ++i) {
    const char next = i + 1 < compact.size() ? compact[i + 1] : '\0';
    // "[1,]" becomes "[1]": the comma is dropped, and the following character is written and
    // stepped over.
    if (compact[i] == ',' && (next == ']' || next == '}' || next == ',')) {
      no_trailing += next;
      ++i;
    } else {
      no_trailing += compact[i];
    }
  }

  // A bare key after "{" or "," gets its quotes.
  const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto is_word = [&](char c) { return is_letter(c) || (c >= '0' && c <= '9') || c == '_'; };
  std::string json;
  json.reserve(no_trailing.size() + 16);
  const std::string_view s = no_trailing;
  for (size_t i = 0; i < s.size();) {
    // A key must start with a letter and be followed at once by ":" (no white space is left). For
    // example {alias:"x"} becomes {"alias":"x"}; a word without ":" is copied unchanged.
    if ((s[i] == '{' || s[i] == ',') && i + 1 < s.size() && is_letter(s[i + 1])) {
      size_t end = i + 2;
      while (end < s.size() && is_word(s[end])) ++end;
      if (end < s.size() && s[end] == ':') {
        json += s[i];
        json += '"';
        json.append(s.substr(i + 1, end - i - 1));
        json += "\":";
        i = end + 1;
        continue;
      }
    }
    json += s[i++];
  }
  return json;
}

std::string type_name(const rapidjson::Value& v) {
  switch (v.GetType()) {
    case rapidjson::kNullType: return "null";
    case rapidjson::kFalseType:
    case rapidjson::kTrueType: return "a boolean";
    case rapidjson::kObjectType: return "a map";
    case rapidjson::kArrayType: return "a sequence";
    case rapidjson::kStringType: return "a string";
    case rapidjson::kNumberType: return "a number";
  }
  return "a value";
}

[[noreturn]] void shape_error(std::string message) { fail(std::string(kUnexpected) + message); }

void expect_string(const rapidjson::Value& v, std::string_view expected) {
  if (!v.IsString()) {
    shape_error("invalid type: " + type_name(v) + ", expected " + std::string(expected));
  }
}

std::vector<ResourceProperties> read_entries(const std::string& json) {
  rapidjson::Document doc;
  // Iterative: the text is outside data and may nest deeply.
  doc.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(json.data(),
                                                                                     json.size());
  if (doc.HasParseError()) {
    std::string_view message = rapidjson::GetParseError_En(doc.GetParseError());
    if (message.ends_with('.')) message.remove_suffix(1);
    // White space is gone, so the whole map is one line.
    shape_error(std::string(message) + " at line 1 column " + std::to_string(doc.GetErrorOffset() + 1));
  }
  // The map must be a JSON array of [name, properties] pairs.
  if (!doc.IsArray()) shape_error("invalid type: " + type_name(doc) + ", expected a sequence");
  std::vector<ResourceProperties> out;
  for (const rapidjson::Value& entry : doc.GetArray()) {
    if (!entry.IsArray()) shape_error("invalid type: " + type_name(entry) + ", expected a tuple of size 2");
    if (entry.Size() != 2) {
      shape_error("invalid length " + std::to_string(entry.Size()) + ", expected a tuple of size 2");
    }
    expect_string(entry[0], "a resource file name");
    const rapidjson::Value& props = entry[1];
    if (!props.IsObject()) shape_error("invalid type: " + type_name(props) + ", expected struct JsResourceProperties");
    ResourceProperties kept{std::string(entry[0].GetString(), entry[0].GetStringLength()), {}};
    bool seen_alias = false, seen_data = false, seen_params = false, has_params = false;
    // Keys other than alias, data and params are ignored whatever their value; a repeated known
    // key fails.
    for (const auto& member : props.GetObject()) {
      const std::string_view key(member.name.GetString(), member.name.GetStringLength());
      const rapidjson::Value& value = member.value;
      bool* seen = key == "alias" ? &seen_alias : key == "data" ? &seen_data : key == "params" ? &seen_params : nullptr;
      if (seen == nullptr) continue;
      if (*seen) shape_error("duplicate field `" + std::string(key) + "`");
      *seen = true;
      if (key == "alias") {
        // An alias may be one string, an array of strings or null; null adds none.
        if (value.IsString()) {
          kept.aliases.emplace_back(value.GetString(), value.GetStringLength());
        } else if (value.IsArray()) {
          for (const rapidjson::Value& alias : value.GetArray()) {
            if (!alias.IsString()) shape_error("data did not match any variant of untagged enum ResourceAliasField");
            kept.aliases.emplace_back(alias.GetString(), alias.GetStringLength());
          }
        } else if (!value.IsNull()) {
          shape_error("data did not match any variant of untagged enum ResourceAliasField");
        }
      } else if (key == "data") {
        // "data" is only type-checked: a string or null, and never kept.
        if (!value.IsNull()) expect_string(value, "a string");
      } else {
        // A null "params" counts as absent; any array, even an empty one, leaves the entry out of
        // the result.
        if (value.IsNull()) continue;
        if (!value.IsArray()) shape_error("invalid type: " + type_name(value) + ", expected a sequence");
        for (const rapidjson::Value& param : value.GetArray()) expect_string(param, "a string");
        has_params = true;
      }
    }
    if (!has_params) out.push_back(std::move(kept));
  }
  return out;
}

// A path as a quoted string: double quotes around it, backslashes and quotes escaped.
std::string quoted_path(std::string_view path) {
  // For example, a\b"c becomes "a\\b\"c" in quotes.
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

Resource read_resource(const std::string& folder, const ResourceProperties& entry) {
  // The module names files of the folder, never one elsewhere on the host.
  if (!is_name_inside(entry.name)) {
    fail("resource file \"" + entry.name + "\" is not a name inside \"web_accessible_resources\"");
  }
  // The name has passed is_name_inside, so joining it keeps the path within the folder.
  const std::string path = join_path(folder, entry.name);
  struct stat st {};
  // Only a regular file (or a link to one) is read: a folder, a FIFO or a device is not
  // a resource, and reading a FIFO could block the load for ever.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    fail("Expected " + quoted_path(path) + " to be a file");
  }
  std::string error;
  bool opened = false;
  // `opened` tells a failure to open apart from a failure while reading, so the message names the
  // step that failed.
  std::optional<std::string> bytes = read_file(path, error, &opened);
  if (!bytes) {
    fail((opened ? "read resource file contents: " : "open resource file for reading: ") + error);
  }
  const MimeType mime = mime_from_extension(entry.name);
  // permission is left at its default 0, the mask a redirect resource may have.
  Resource resource;
  resource.name = entry.name;
  resource.aliases = entry.aliases;
  resource.kind = ResourceType::mime(mime);
  const auto code = mime.code();
  // Only html, JavaScript and plain-text files must be valid UTF-8 and lose every '\r' byte before
  // encoding; every other type is encoded byte for byte.
  if (code == MimeType::TextHtml || code == MimeType::ApplicationJavascript || code == MimeType::TextPlain) {
    if (const auto bad = first_invalid_utf8(*bytes)) {
      fail(std::string(kUnexpected) + "invalid utf-8 sequence from index " + std::to_string(*bad));
    }
    std::string text;
    text.reserve(bytes->size());
    for (char c : *bytes) {
      if (c != '\r') text += c;
    }
    resource.content = base64_encode(text);
  } else {
    resource.content = base64_encode(*bytes);
  }
  return resource;
}

}  // namespace

MimeType mime_from_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  // Without a dot there is no extension. "a.tar.JS" gives "JS", which is Unknown because the match
  // is case-sensitive.
  if (dot == std::string_view::npos) return MimeType::Unknown;
  const std::string_view ext = name.substr(dot + 1);
  static constexpr std::pair<std::string_view, MimeType::Code> kTypes[] = {
      {"css", MimeType::TextCss},   {"gif", MimeType::ImageGif},
      {"html", MimeType::TextHtml}, {"js", MimeType::ApplicationJavascript},
      {"json", MimeType::ApplicationJson}, {"mp3", MimeType::AudioMp3},
      {"mp4", MimeType::VideoMp4},  {"png", MimeType::ImagePng},
      {"txt", MimeType::TextPlain}, {"xml", MimeType::TextXml},
  };
  for (const auto& [text, code] : kTypes) {
    if (ext == text) return code;
  }
  return MimeType::Unknown;
}

std::vector<ResourceProperties> read_redirectable_resource_mapping(std::string_view module_text) {
  return read_entries(map_as_json(module_text));
}

std::vector<Resource> assemble_web_accessible_resources(const std::string& folder,
                                                        const std::string& module_path) {
  std::string error;
  std::optional<std::string> module = read_file(module_path, error);
  // Any invalid byte replaces the error text, so a readable but non-UTF-8 module fails with that
  // reason.
  if (module && first_invalid_utf8(*module)) error = "stream did not contain valid UTF-8";
  if (!module || !error.empty()) fail("read aliases path: " + error);
  std::vector<Resource> resources;
  // Entries are loaded in map order; the first missing or unreadable file throws, and no resources
  // are returned.
  for (const ResourceProperties& entry : read_redirectable_resource_mapping(*module)) {
    resources.push_back(read_resource(folder, entry));
  }
  return resources;
}

}  // namespace sievra
