#include "sievra/resources/resource_reader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

namespace sievra {
namespace {

// A JSON value as far as the records need it, with the offsets of its first character
// and (containers) just past its last, so a problem can name its position. Containers
// deeper than kKeptDepth keep no children: only their type matters.
struct JsonNode {
  enum class Type : uint8_t { Null, Bool, Integer, Float, String, Array, Object };
  Type type = Type::Null;
  bool negative = false;  // Integer: the sign, with the magnitude below
  uint64_t magnitude = 0;
  std::string text;  // String
  std::vector<JsonNode> items;  // Array, or Object's values
  std::vector<std::string> keys;  // Object's keys, one per item
  size_t begin = 0;
  size_t end = 0;
};

constexpr size_t kKeptDepth = 3;  // the file's array, a record, a member's value
// The reader recurses once per level; deeper documents are refused.
constexpr size_t kMaxDepth = 128;
constexpr std::string_view kTooDeep = "Nesting deeper than 128 levels";

class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
 public:
  explicit TreeBuilder(rapidjson::InsituStringStream& stream) : stream_(stream) {}

  bool too_deep() const { return too_deep_; }

  // The reader reports null, true and false after taking them, numbers and strings
  // before moving its stream past them.
  bool Null() { return scalar(node_of(JsonNode::Type::Null), 4); }
  bool Bool(bool value) { return scalar(node_of(JsonNode::Type::Bool), value ? 4 : 5); }
  bool Int(int v) { return Int64(v); }
  bool Uint(unsigned v) { return Uint64(v); }
  bool Int64(int64_t v) {
    JsonNode node = node_of(JsonNode::Type::Integer);
    node.negative = v < 0;
    node.magnitude = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
    return scalar(std::move(node));
  }
  bool Uint64(uint64_t v) {
    JsonNode node = node_of(JsonNode::Type::Integer);
    node.magnitude = v;
    return scalar(std::move(node));
  }
  bool Double(double) { return scalar(node_of(JsonNode::Type::Float)); }
  bool String(const char* s, rapidjson::SizeType length, bool) {
    JsonNode node = node_of(JsonNode::Type::String);
    node.text.assign(s, length);
    return scalar(std::move(node));
  }
  bool Key(const char* s, rapidjson::SizeType length, bool) {
    if (skipping_ == 0) key_.assign(s, length);
    return true;
  }
  bool StartObject() { return start(JsonNode::Type::Object); }
  bool EndObject(rapidjson::SizeType) { return end(); }
  bool StartArray() { return start(JsonNode::Type::Array); }
  bool EndArray(rapidjson::SizeType) { return end(); }

  JsonNode& root() { return root_; }

 private:
  static JsonNode node_of(JsonNode::Type type) {
    JsonNode node;
    node.type = type;
    return node;
  }
  JsonNode* add(JsonNode node) {
    if (open_.empty()) {
      root_ = std::move(node);
      return &root_;
    }
    JsonNode& parent = *open_.back();
    if (parent.type == JsonNode::Type::Object) parent.keys.push_back(key_);
    parent.items.push_back(std::move(node));
    return &parent.items.back();
  }
  bool scalar(JsonNode node, size_t taken = 0) {
    if (skipping_ > 0) return true;
    node.begin = stream_.Tell() - taken;
    add(std::move(node));
    return true;
  }
  // Only the innermost open container gains children, so the pointers to the open ones
  // stay valid.
  bool start(JsonNode::Type type) {
    if (++depth_ > kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    JsonNode* node = add(node_of(type));
    node->begin = stream_.Tell() - 1;  // past the opening bracket
    if (open_.size() < kKeptDepth) {
      open_.push_back(node);
    } else {
      skipped_ = node;
      skipping_ = 1;
    }
    return true;
  }
  bool end() {
    --depth_;
    if (skipping_ > 0) {
      if (--skipping_ == 0) skipped_->end = stream_.Tell();
      return true;
    }
    open_.back()->end = stream_.Tell();
    open_.pop_back();
    return true;
  }

  rapidjson::InsituStringStream& stream_;  // for positions only
  size_t depth_ = 0;
  bool too_deep_ = false;
  JsonNode root_;
  std::vector<JsonNode*> open_;
  JsonNode* skipped_ = nullptr;
  size_t skipping_ = 0;
  std::string key_;
};

std::string at_position(std::string message, std::string_view json, size_t offset) {
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset && i < json.size(); ++i) {
    if (json[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  const size_t column = offset >= line_start ? offset - line_start + 1 : 1;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// A text quoted in a message, cut after 64 bytes (at a character boundary): the file
// may hold long contents.
std::string quoted(std::string_view text) {
  constexpr size_t kShown = 64;
  if (text.size() <= kShown) return "\"" + std::string(text) + "\"";
  size_t cut = kShown;
  while (cut > 0 && (uint8_t(text[cut]) & 0xC0) == 0x80) --cut;
  return "\"" + std::string(text.substr(0, cut)) + "\"...";
}

std::string found(const JsonNode& node) {
  switch (node.type) {
    case JsonNode::Type::Null: return "null";
    case JsonNode::Type::Bool: return "a boolean";
    case JsonNode::Type::Integer:
      return "the integer " + std::string(node.negative ? "-" : "") + std::to_string(node.magnitude);
    case JsonNode::Type::Float: return "a floating-point number";
    case JsonNode::Type::String: return "the string " + quoted(node.text);
    case JsonNode::Type::Array: return "an array";
    case JsonNode::Type::Object: return "an object";
  }
  return "a value";
}

// The checks of one file; the first problem is kept with the offset it refers to.
class RecordReader {
 public:
  explicit RecordReader(std::string_view json) : json_(json) {}

  std::string message() const { return at_position(*error_, json_, error_offset_); }

  // A problem with a value, at its first character.
  bool fail(const JsonNode& node, std::string message) { return fail_at(node.begin, std::move(message)); }
  // A problem found at the end of a container (something missing), at its closing bracket.
  bool fail_at_end(const JsonNode& node, std::string message) {
    return fail_at(node.end > 0 ? node.end - 1 : 0, std::move(message));
  }
  bool fail_at(size_t offset, std::string message) {
    if (!error_) {
      error_ = std::move(message);
      error_offset_ = offset;
    }
    return false;
  }
  bool wrong_type(const JsonNode& node, std::string_view expected) {
    return fail(node, "invalid type: found " + found(node) + ", expected " + std::string(expected));
  }

  bool read_string(const JsonNode& node, std::string& out) {
    if (node.type != JsonNode::Type::String) return wrong_type(node, "a string");
    out = node.text;
    return true;
  }

  bool read_strings(const JsonNode& node, std::vector<std::string>& out) {
    if (node.type != JsonNode::Type::Array) return wrong_type(node, "an array of strings");
    out.clear();
    for (const JsonNode& item : node.items) {
      if (!read_string(item, out.emplace_back())) return false;
    }
    return true;
  }

  bool read_permission(const JsonNode& node, PermissionMask& out) {
    if (node.type != JsonNode::Type::Integer) {
      return wrong_type(node, "an integer from 0 to 255");
    }
    if (node.negative || node.magnitude > 255) {
      return fail(node, "permission " + std::string(node.negative ? "-" : "") +
                            std::to_string(node.magnitude) +
                            " out of range, expected an integer from 0 to 255");
    }
    out = PermissionMask(uint8_t(node.magnitude));
    return true;
  }

  // "template", {"template": null} or {"mime": "type/text"}.
  bool read_kind(const JsonNode& node, ResourceType& out) {
    const auto unknown = [&](const std::string& word) {
      return fail(node, "unknown kind " + quoted(word) + ", expected \"mime\" or \"template\"");
    };
    if (node.type == JsonNode::Type::String) {
      if (node.text == "template") {
        out = ResourceType::template_kind();
        return true;
      }
      if (node.text == "mime") return fail(node, "kind \"mime\" without its value");
      return unknown(node.text);
    }
    if (node.type != JsonNode::Type::Object) {
      return wrong_type(node, "a kind: \"template\" or an object with \"mime\" or \"template\"");
    }
    if (node.items.size() != 1) {
      return fail(node, "a kind object must have exactly one member, \"mime\" or \"template\"");
    }
    const JsonNode& value = node.items[0];
    if (node.keys[0] == "template") {
      if (value.type != JsonNode::Type::Null) return wrong_type(value, "null");
      out = ResourceType::template_kind();
      return true;
    }
    if (node.keys[0] == "mime") {
      std::string type;
      if (!read_string(value, type)) return false;
      out = ResourceType::mime(MimeType::from_str(type));
      return true;
    }
    return unknown(node.keys[0]);
  }

  bool read_member(size_t index, const JsonNode& value, Resource& out) {
    switch (index) {
      case 0: return read_string(value, out.name);
      case 1: return read_strings(value, out.aliases);
      case 2: return read_kind(value, out.kind);
      case 3: return read_string(value, out.content);
      case 4: return read_strings(value, out.dependencies);
      default: return read_permission(value, out.permission);
    }
  }

  bool read_entry(const JsonNode& node, ListEntry& out) {
    static constexpr std::string_view kMembers[] = {"title", "file", "permission"};
    const auto read = [&](size_t index, const JsonNode& value) {
      switch (index) {
        case 0: return read_string(value, out.title);
        case 1: return read_string(value, out.file);
        default: return read_permission(value, out.permission);
      }
    };
    if (node.type == JsonNode::Type::Array) {
      if (node.items.size() < 3) {
        return fail_at_end(node, "array ends at position " + std::to_string(node.items.size()) +
                                     ", expected a list entry of 3 elements");
      }
      if (node.items.size() > 3) {
        return fail(node, "array has " + std::to_string(node.items.size()) +
                              " elements, expected a list entry of 3 elements");
      }
      for (size_t i = 0; i < 3; ++i) {
        if (!read(i, node.items[i])) return false;
      }
      return true;
    }
    if (node.type != JsonNode::Type::Object) return wrong_type(node, "a list entry");
    bool seen[3] = {};
    for (size_t m = 0; m < node.items.size(); ++m) {
      size_t index = 0;
      while (index < 3 && kMembers[index] != node.keys[m]) ++index;
      if (index == 3) continue;  // unknown members are skipped, whatever their value
      if (seen[index]) {
        return fail(node.items[m], "duplicate member \"" + node.keys[m] + "\"");
      }
      seen[index] = true;
      if (!read(index, node.items[m])) return false;
    }
    for (size_t index = 0; index < 3; ++index) {
      if (!seen[index]) {
        return fail_at_end(node, "missing member \"" + std::string(kMembers[index]) + "\"");
      }
    }
    return true;
  }

  bool read_record(const JsonNode& node, Resource& out) {
    static constexpr std::string_view kMembers[] = {"name",    "aliases",      "kind",
                                                    "content", "dependencies", "permission"};
    static constexpr size_t kRequired[] = {0, 2, 3};
    if (node.type == JsonNode::Type::Array) {
      // Name, aliases, kind and content must be there; the last two may be left off.
      if (node.items.size() < 4) {
        return fail_at_end(node, "array ends at position " + std::to_string(node.items.size()) +
                              ", expected a resource record of 6 elements");
      }
      if (node.items.size() > 6) {
        return fail(node, "array has " + std::to_string(node.items.size()) +
                              " elements, expected a resource record of 6 elements");
      }
      for (size_t i = 0; i < node.items.size(); ++i) {
        if (!read_member(i, node.items[i], out)) return false;
      }
      return true;
    }
    if (node.type != JsonNode::Type::Object) return wrong_type(node, "a resource record");
    bool seen[6] = {};
    for (size_t m = 0; m < node.items.size(); ++m) {
      size_t index = 0;
      while (index < 6 && kMembers[index] != node.keys[m]) ++index;
      if (index == 6) continue;  // unknown members are skipped, whatever their value
      if (seen[index]) {
        return fail(node.items[m], "duplicate member \"" + node.keys[m] + "\"");
      }
      seen[index] = true;
      if (!read_member(index, node.items[m], out)) return false;
    }
    for (size_t index : kRequired) {
      if (!seen[index]) {
        return fail_at_end(node, "missing member \"" + std::string(kMembers[index]) + "\"");
      }
    }
    return true;
  }

 private:
  std::string_view json_;
  std::optional<std::string> error_;
  size_t error_offset_ = 0;
};

// Reads the whole text into a tree; the reader's message on failure.
std::optional<std::string> parse_tree(std::string_view json, TreeBuilder& builder,
                                      rapidjson::InsituStringStream& stream) {
  rapidjson::Reader reader;
  const rapidjson::ParseResult parsed =
      reader.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseInsituFlag>(stream,
                                                                                          builder);
  if (parsed.IsError()) {
    std::string_view message = rapidjson::GetParseError_En(parsed.Code());
    if (message.ends_with('.')) message.remove_suffix(1);
    size_t at = parsed.Offset();
    if (builder.too_deep()) {
      message = kTooDeep;
      --at;  // the opening bracket, which the reader has taken
    }
    // The reader files a raw control character under a bad escape; name it plainly.
    if (parsed.Code() == rapidjson::kParseErrorStringEscapeInvalid && at < json.size() &&
        uint8_t(json[at]) < 0x20) {
      message = "Control character in string";
    }
    // The offset names the offending character itself.
    return at_position(std::string(message), json, at);
  }

  // The reader takes a NUL byte for the end of the text.
  if (stream.Tell() != json.size()) {
    return at_position("The document root must not be followed by other values", json,
                       stream.Tell());
  }
  return std::nullopt;
}

// A JSON array of records, each read by `read` (a RecordReader member).
template <typename Record, typename Read>
std::variant<std::vector<Record>, std::string> parse_records(std::string_view json,
                                                             std::string_view expected,
                                                             Read read) {
  // Parsed in place in a copy: the reader then needs no stack of its own (whose first use
  // in this version of the reader does arithmetic on a null pointer), and recursion is
  // bounded by the depth limit of the tree builder.
  // The reader takes the first NUL for the end, but its UTF-8 check reads up to three
  // bytes of a sequence without looking: the padding keeps those reads inside the copy.
  std::string copy(json);
  copy.append(8, '\0');
  rapidjson::InsituStringStream stream(copy.data());
  TreeBuilder builder(stream);
  if (auto error = parse_tree(json, builder, stream)) return *std::move(error);

  RecordReader records(json);
  const JsonNode& root = builder.root();
  std::vector<Record> out;
  if (root.type != JsonNode::Type::Array) {
    records.wrong_type(root, expected);
    return records.message();
  }
  out.reserve(root.items.size());
  for (const JsonNode& item : root.items) {
    if (!(records.*read)(item, out.emplace_back())) return records.message();
  }
  return out;
}

}  // namespace

std::variant<std::vector<Resource>, std::string> parse_resources(std::string_view json) {
  return parse_records<Resource>(json, "an array of resource records", &RecordReader::read_record);
}

std::variant<std::vector<ListEntry>, std::string> parse_list_index(std::string_view json) {
  return parse_records<ListEntry>(json, "an array of list entries", &RecordReader::read_entry);
}

}  // namespace sievra
