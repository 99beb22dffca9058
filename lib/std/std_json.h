// std_json: the agent's JSON value. `TJson` is a handle over a reference-counted node
// (`TJsonValue`); an empty handle is the JSON null. Reading a member or element (`find`,
// `at`, `items`) shares the child node; storing a value (`set_item`, `push_back`) stores a
// deep copy, and `set_item` on an existing key refills that member's node in place, so a
// handle taken earlier sees the new value. Objects list their members in insertion order
// (ordered) or in bytewise key order (unordered). Strings are UTF-8 byte strings.
//
// Thread-safety: only the reference counts are atomic. A value, with every handle that
// shares its nodes, belongs to one thread at a time.
//
// Depth: parsing, copying, comparing, writing and releasing use explicit stacks, so a
// document nested as deep as memory allows never exhausts the machine stack.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "std_map.h"

// The kind of a node; the values are part of the interface.
enum class TJsonType : uint8_t {
  null,
  object,
  array,
  string,
  boolean,
  number_integer,   // signed 64-bit
  number_unsigned,  // unsigned 64-bit
  number_float,     // IEEE double
  binary,
  discarded,        // the result of a failed parse with exceptions off
};

// The kind word used in messages: "null", "object", ..., "number" for all three numbers.
const char* kind_name(TJsonType kind);

// Every error of the JSON library. The message reads
// "[json.exception.<kind word>.<id>] <text>".
class EJsonError : public std::runtime_error {
public:
  EJsonError(const std::string& message, int32_t id) : std::runtime_error(message), id(id) {}
  int32_t id;
};
class EJsonParseError : public EJsonError {
  using EJsonError::EJsonError;
};
class EJsonTypeError : public EJsonError {
  using EJsonError::EJsonError;
};
class EJsonOutOfRange : public EJsonError {
  using EJsonError::EJsonError;
};

[[noreturn]] void type_error(int32_t id, const std::string& text);
[[noreturn]] void out_of_range(int32_t id, const std::string& text);
[[noreturn]] void parse_error(int32_t id, const std::string& text);

class TJsonValue;
struct TNodeBlock;

// A node as handles hold it: an intrusive, atomic reference count. A new node starts
// with one reference, owned by whoever created it.
class IJsonNode {
public:
  IJsonNode(const IJsonNode&) = delete;
  IJsonNode& operator=(const IJsonNode&) = delete;

  void add_ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; the last one frees the node.
  void release() noexcept;
  uint32_t ref_count() const noexcept { return refs_.load(std::memory_order_acquire); }
  TJsonValue* node_object() noexcept;
  const TJsonValue* node_object() const noexcept;

protected:
  IJsonNode() noexcept = default;
  ~IJsonNode() = default;

private:
  std::atomic<uint32_t> refs_{1};
};

// The children of an object or array: `kids[k]` is the value of `keys->key(k)` (objects)
// or element k (arrays). Every entry holds a reference; a JSON null child is a node of
// kind null, never an empty entry.
struct TJsonKids {
  std::vector<IJsonNode*> kids;
  std::unique_ptr<TKeyIndex> keys;  // objects, from their first member on
};

// One node. Only the fields that belong to `kind` are meaningful: `s` for strings (and
// the bytes of binary values), `c` for objects and arrays. There is a single
// implementation of IJsonNode, so nodes carry no virtual table and stay small.
class TJsonValue final : public IJsonNode {
public:
  // A new node with one reference.
  static TJsonValue* create(TJsonType kind, bool ordered);
  // Frees a node whose last reference is gone (children included, without recursion).
  static void destroy(TJsonValue* v) noexcept;

  static bool is_container(TJsonType k) { return k == TJsonType::object || k == TJsonType::array; }
  bool is_container() const { return is_container(kind); }

  // Empties the node (children, key index, every value field) and sets KIND; the ordered
  // flag stays. Every change of `kind` goes through here.
  void reset_to(TJsonType kind);

  int64_t count() const { return is_container() ? static_cast<int64_t>(c.kids.size()) : 0; }
  TJsonValue* kid(int64_t k) const { return c.kids[static_cast<size_t>(k)]->node_object(); }
  const std::string& key(int64_t k) const { return c.keys->key(k); }
  // Capacity for NEED children (and keys): the larger of NEED, twice the old and 4.
  void grow(int64_t need);
  // Capacity for exactly N children (and keys), for a container whose size is known: a
  // document of many small containers keeps no room it never uses.
  void reserve(int64_t n);
  int64_t index_of(std::string_view key) const {
    return kind == TJsonType::object && c.keys ? c.keys->index_of(key) : -1;
  }
  // The position of KEY, appended with a fresh null node when absent.
  int64_t slot(std::string_view key);
  // Stores NODE (taking over its reference) under KEY; a present key keeps its position
  // and its previous value node is released.
  void put(std::string key, TJsonValue* node);
  // Appends NODE, taking over its reference.
  void append(TJsonValue* node);
  // The position of the K-th member in listing order: insertion order when ordered,
  // bytewise key order when not.
  int64_t order_at(int64_t k) const { return ordered ? k : c.keys->sorted_at(k); }

  TJsonType kind;
  // Objects: members listed in insertion order. Containers: the flag given to the
  // copies stored into them.
  bool ordered;
  bool b = false;
  union {
    int64_t i;  // also the subtype of a binary value
    uint64_t u;
    double f;
  };
  union {
    std::string s;
    TJsonKids c;
  };

  TNodeBlock* block = nullptr;  // the block a node made in bulk lives in

private:
  friend class TNodeArena;
  TJsonValue(TJsonType kind, bool ordered);
  ~TJsonValue();
};

// Makes nodes in bulk (the reader's nodes): they are cut from shared blocks instead of
// being allocated one by one. A block is freed with the last of its nodes, whichever
// thread drops it. Not thread-safe itself: one arena serves one parse.
class TNodeArena {
public:
  TNodeArena() = default;
  TNodeArena(const TNodeArena&) = delete;
  TNodeArena& operator=(const TNodeArena&) = delete;
  ~TNodeArena() { retire(); }
  // A new node with one reference, like TJsonValue::create.
  TJsonValue* make(TJsonType kind, bool ordered);

private:
  void retire() noexcept;
  TNodeBlock* block_ = nullptr;
  size_t used_ = 0;
};

inline TJsonValue* IJsonNode::node_object() noexcept { return static_cast<TJsonValue*>(this); }
inline const TJsonValue* IJsonNode::node_object() const noexcept {
  return static_cast<const TJsonValue*>(this);
}

// A deep copy of SRC in which every node carries ORDERED; an absent SRC gives a null node.
// Unordered objects are copied in key order.
TJsonValue* clone_node(const TJsonValue* src, bool ordered);
// DST takes over the content of SRC (SRC is left empty); DST keeps its identity and
// ordered flag, so every handle sharing DST sees the new content.
void move_into(TJsonValue* dst, TJsonValue* src);
// Drops the references in NODES without recursing per nesting level.
void release_children(std::vector<IJsonNode*>&& nodes);
// Equality of two nodes (an absent node counts as null); see TJson::equal.
bool node_equal(const TJsonValue* a, const TJsonValue* b);

class TJson;
struct TJsonItem;
using TJsonItems = std::vector<TJsonItem>;

class TJson {
public:
  TJson() noexcept = default;
  TJson(const TJson& other) noexcept;
  TJson(TJson&& other) noexcept : fnode(other.fnode) { other.fnode = nullptr; }
  TJson& operator=(const TJson& other) noexcept;
  TJson& operator=(TJson&& other) noexcept;
  ~TJson();

  // Conversions: a string, a signed 64-bit integer (any integer type is taken as one),
  // a boolean. The nodes carry the unordered flag.
  TJson(std::string_view s);
  TJson(const std::string& s) : TJson(std::string_view(s)) {}
  TJson(const char* s) : TJson(std::string_view(s)) {}
  TJson(bool b);
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  TJson(T v) : TJson(static_cast<int64_t>(v), 0) {}
  // No conversion from floating point: it would otherwise silently become a boolean.
  TJson(double) = delete;

  static TJson null() { return TJson(); }
  static TJson object();
  static TJson ordered_object();
  static TJson array();
  static TJson ordered_array();

  // Reads JSON text. With ALLOW_EXCEPTIONS false a failure gives a value of kind
  // discarded instead of raising EJsonParseError 101 / EJsonOutOfRange 406.
  // ORDERED_OBJECTS makes every parsed object list its members in insertion order.
  static TJson parse(std::string_view text, bool allow_exceptions = true,
                     bool ordered_objects = false);
  // Compact text for a negative INDENT, else pretty text with INDENT spaces per level.
  // Raises EJsonTypeError 316 for a string or key that is not well-formed UTF-8.
  std::string dump(int indent = -1) const;
  // Like dump, but gives false with OUT empty as soon as the text would be longer than
  // MAX_BYTES (pretty text of a deep value grows with the square of its depth). Writing
  // takes at most twice MAX_BYTES.
  bool dump_within(int indent, size_t max_bytes, std::string& out) const;

  TJsonType type() const { return fnode ? node()->kind : TJsonType::null; }
  const char* type_name() const { return kind_name(type()); }
  bool is_null() const { return type() == TJsonType::null; }
  bool is_boolean() const { return type() == TJsonType::boolean; }
  bool is_number() const;
  bool is_string() const { return type() == TJsonType::string; }
  bool is_array() const { return type() == TJsonType::array; }
  bool is_object() const { return type() == TJsonType::object; }
  bool is_discarded() const { return type() == TJsonType::discarded; }

  // 0 for null, the member or element count of a container, 1 for any other kind.
  int64_t size() const;
  bool contains(std::string_view key) const;
  // For an object holding KEY: FOUND shares the member and the result is true.
  // Otherwise FOUND is null and the result false. Never raises.
  bool find(std::string_view key, TJson& found) const;
  // The member, shared. Not an object: type_error 304; absent: out_of_range 403.
  TJson at(std::string_view key) const;
  // The element, shared. Not an array: type_error 304; out of range: out_of_range 401.
  TJson at(int64_t index) const;
  // The members of an object in listing order, sharing the values; empty otherwise.
  TJsonItems items() const;

  // Typed reads; the wrong kind raises type_error 302.
  std::string get_string() const;
  bool get_bool() const;
  // Booleans give 0 or 1, unsigned values their bits taken as signed, floats
  // float_to_int64.
  int64_t get_int64() const;
  // The boolean member KEY, or FALLBACK when absent. Not an object: type_error 306.
  bool value(std::string_view key, bool fallback) const;

  // Stores a deep copy of V under KEY. An empty handle becomes a new unordered object, a
  // null node an object in place; other non-objects raise type_error 305.
  void set_item(std::string_view key, const TJson& v);
  // Appends a deep copy of V. An empty handle becomes a new unordered array, a null node
  // an array in place; other non-arrays raise type_error 308.
  void push_back(const TJson& v);
  // A deep copy keeping the ordered flag; null for an empty handle.
  TJson clone() const;

  // Numbers compare across kinds by value; a discarded value equals nothing; an
  // unordered left side compares members as a set, an ordered one also their order.
  bool equal(const TJson& other) const { return node_equal(node(), other.node()); }
  friend bool operator==(const TJson& a, const TJson& b) { return a.equal(b); }

  // The node behind the handle, or nullptr for an empty handle.
  TJsonValue* node() const { return fnode ? fnode->node_object() : nullptr; }
  // A handle taking over the reference of NODE.
  static TJson adopt(TJsonValue* node) noexcept;
  // Empties the handle and gives its node; the caller takes over the reference.
  TJsonValue* detach() noexcept;

private:
  TJson(int64_t v, int);
  // Makes an empty handle or a null node into an empty container of KIND.
  TJsonValue* ensure_container(TJsonType kind);

  IJsonNode* fnode = nullptr;
};

// One member as `items` gives it.
struct TJsonItem {
  std::string key;
  TJson value;
};

// NaN and values outside the signed 64-bit range give the smallest 64-bit integer;
// every other value is truncated toward zero.
int64_t float_to_int64(double f);

// ---- what a parse costs

// What a JSON text holds as far as the memory of its parse goes, found by one pass that
// allocates nothing. Text that is not JSON is counted as well: a parse that fails part way
// has made no more than a whole one would.
struct TJsonCounts {
  uint64_t values = 0;      // nodes, containers included
  uint64_t containers = 0;  // objects and arrays
  uint64_t objects = 0;
  uint64_t members = 0;     // keys
  uint64_t depth = 0;       // the deepest nesting of containers
  uint64_t long_strings = 0;       // strings and keys of 16 bytes or more in the text (a
  uint64_t long_string_bytes = 0;  // shorter one is kept inside its node), and their bytes
  uint64_t widest_scalar = 0;      // bytes of the longest number or literal
};
TJsonCounts json_counts(std::string_view text);
// Upper bounds, in heap bytes, for a text of counts C: what its parsed tree keeps, and what
// TJson::parse takes besides while it runs.
uint64_t json_tree_bytes(const TJsonCounts& c);
uint64_t json_parse_work_bytes(const TJsonCounts& c);
// An upper bound, in heap bytes, of what comparing (node_equal) or freeing a value of
// counts C takes while it runs.
uint64_t json_walk_bytes(const TJsonCounts& c);
// An upper bound of what one heap block of N bytes takes, the allocator's own share
// included; allocations are modelled with it.
constexpr uint64_t heap_block(uint64_t n) { return n + 32; }
