#include "std_json.h"

#include <algorithm>
#include <cmath>

namespace {

const char* const KIND_NAMES[] = {"null",   "object", "array",  "string", "boolean",
                                  "number", "number", "number", "binary", "discarded"};

[[noreturn]] void fail_with(int kind, const char* word, int32_t id, const std::string& text) {
  std::string message = "[json.exception.";
  message += word;
  message += '.';
  message += std::to_string(id);
  message += "] ";
  message += text;
  switch (kind) {
    case 0: throw EJsonParseError(message, id);
    case 1: throw EJsonTypeError(message, id);
    default: throw EJsonOutOfRange(message, id);
  }
}

bool is_number_kind(TJsonType k) {
  return k == TJsonType::number_integer || k == TJsonType::number_unsigned ||
         k == TJsonType::number_float;
}

// Node content apart from children into a fresh node: kind, boolean, number, string.
void copy_scalar(TJsonValue* dst, const TJsonValue* src) {
  dst->reset_to(src->kind);
  dst->b = src->b;
  dst->u = src->u;
  if (!src->is_container()) dst->s = src->s;
}

}  // namespace

// Releases the references in KIDS without recursing per nesting level: a child held by
// nobody else hands its own children to the work list before it is freed, so freeing a
// node never has to free a subtree.
void release_children(std::vector<IJsonNode*>&& kids) {
  std::vector<IJsonNode*> work = std::move(kids);
  kids.clear();
  while (!work.empty()) {
    IJsonNode* n = work.back();
    work.pop_back();
    if (n->ref_count() != 1) {
      n->release();  // shared: someone else keeps it and its children
      continue;
    }
    // The list holds the only reference, so nobody can take another one meanwhile.
    TJsonValue* v = n->node_object();
    if (v->is_container() && !v->c.kids.empty()) {
      std::vector<IJsonNode*>& sub = v->c.kids;
      if (work.capacity() < work.size() + sub.size())
        work.reserve(2 * (work.size() + sub.size()));
      work.insert(work.end(), sub.begin(), sub.end());
      sub.clear();
    }
    TJsonValue::destroy(v);
  }
}

const char* kind_name(TJsonType kind) {
  auto k = static_cast<size_t>(kind);
  return k < std::size(KIND_NAMES) ? KIND_NAMES[k] : "unknown";
}

void type_error(int32_t id, const std::string& text) { fail_with(1, "type_error", id, text); }
void out_of_range(int32_t id, const std::string& text) { fail_with(2, "out_of_range", id, text); }
void parse_error(int32_t id, const std::string& text) { fail_with(0, "parse_error", id, text); }

int64_t float_to_int64(double f) {
  // 2^63 is exact as a double; every double below it and at or above -2^63 truncates
  // into range.
  if (std::isnan(f) || f >= 9223372036854775808.0 || f < -9223372036854775808.0)
    return INT64_MIN;
  return static_cast<int64_t>(f);
}

// ---- nodes

void IJsonNode::release() noexcept {
  // A count of one means the caller holds the only reference: nobody else can take a
  // new one, so the node can go without a locked decrement.
  if (refs_.load(std::memory_order_acquire) == 1 ||
      refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
    TJsonValue::destroy(node_object());
}

TJsonValue::TJsonValue(TJsonType kind, bool ordered) : kind(kind), ordered(ordered), u(0) {
  if (is_container())
    new (&c) TJsonKids();
  else
    new (&s) std::string();
}

TJsonValue* TJsonValue::create(TJsonType kind, bool ordered) {
  return new TJsonValue(kind, ordered);
}

// A block starts with one live count per slot; the arena gives back the slots it never
// used, and each node gives back its own when it goes.
struct TNodeBlock {
  static constexpr size_t NODES = 256;
  std::atomic<size_t> live{NODES};
  alignas(TJsonValue) unsigned char slots[NODES][sizeof(TJsonValue)];

  void drop(size_t n) noexcept {
    if (live.fetch_sub(n, std::memory_order_acq_rel) == n) delete this;
  }
};

void TJsonValue::destroy(TJsonValue* v) noexcept {
  TNodeBlock* b = v->block;
  if (!b) {
    delete v;
    return;
  }
  v->~TJsonValue();
  b->drop(1);
}

TJsonValue* TNodeArena::make(TJsonType kind, bool ordered) {
  if (!block_ || used_ == TNodeBlock::NODES) {
    retire();
    block_ = new TNodeBlock;
    used_ = 0;
  }
  auto* v = new (block_->slots[used_]) TJsonValue(kind, ordered);
  ++used_;
  v->block = block_;
  return v;
}

void TNodeArena::retire() noexcept {
  // A full block has no unused slots to give back; its nodes may all be gone already (a
  // failed parse frees them before the arena), and then the block went with the last one.
  if (block_ && used_ < TNodeBlock::NODES) block_->drop(TNodeBlock::NODES - used_);
  block_ = nullptr;
}

TJsonValue::~TJsonValue() {
  if (is_container()) {
    if (!c.kids.empty()) release_children(std::move(c.kids));
    c.~TJsonKids();
  } else {
    s.~basic_string();
  }
}

void TJsonValue::reset_to(TJsonType new_kind) {
  if (is_container()) {
    std::vector<IJsonNode*> old = std::move(c.kids);
    c.~TJsonKids();
    new (&s) std::string();
    release_children(std::move(old));
  } else {
    s.clear();
  }
  kind = new_kind;
  b = false;
  u = 0;
  if (is_container()) {
    s.~basic_string();
    new (&c) TJsonKids();
  }
}

void TJsonValue::grow(int64_t need) {
  auto cap = static_cast<int64_t>(c.kids.capacity());
  reserve(cap >= need ? cap : std::max({need, 2 * cap, int64_t{4}}));
}

void TJsonValue::reserve(int64_t n) {
  if (kind == TJsonType::object && !c.keys) c.keys = std::make_unique<TKeyIndex>();
  c.kids.reserve(static_cast<size_t>(n));
  if (kind == TJsonType::object) c.keys->reserve(n);
}

int64_t TJsonValue::slot(std::string_view key) {
  int64_t k = index_of(key);
  if (k >= 0) return k;
  TJsonValue* fresh = create(TJsonType::null, ordered);
  put(std::string(key), fresh);
  return count() - 1;
}

void TJsonValue::put(std::string key, TJsonValue* node) {
  int64_t k = index_of(key);
  if (k >= 0) {
    IJsonNode*& cell = c.kids[static_cast<size_t>(k)];
    IJsonNode* old = cell;
    cell = node;
    std::vector<IJsonNode*> gone{old};
    release_children(std::move(gone));
    return;
  }
  try {
    grow(count() + 1);
    c.keys->add(std::move(key));
  } catch (...) {
    node->release();  // the reference was handed over
    throw;
  }
  c.kids.push_back(node);  // cannot throw: grow made room
}

void TJsonValue::append(TJsonValue* node) {
  try {
    grow(count() + 1);
  } catch (...) {
    node->release();
    throw;
  }
  c.kids.push_back(node);
}

uint64_t json_tree_bytes(const TJsonCounts& c) {
  // Nodes, cut from blocks; every node is one child pointer of its container; an object
  // adds its key index: one string per key, past LINEAR_KEYS keys a table of at most four
  // slots per key, and the key order once asked for. A string's buffer grows by doubling,
  // so it holds at most twice its bytes.
  const uint64_t blocks = c.values / TNodeBlock::NODES + 1;
  return blocks * heap_block(sizeof(TNodeBlock)) + c.values * sizeof(IJsonNode*) + c.containers * heap_block(0) +
         c.objects * (heap_block(sizeof(TKeyIndex)) + 3 * heap_block(0)) +
         c.members * (sizeof(std::string) + 5 * sizeof(int64_t)) +
         2 * c.long_string_bytes + c.long_strings * heap_block(1);
}

uint64_t json_walk_bytes(const TJsonCounts& c) {
  // node_equal keeps a frame of two nodes and a position per level; freeing keeps a work
  // list of the nodes still to free. Both grow by doubling.
  const uint64_t frames = 3 * (c.depth + 1) * (2 * sizeof(void*) + sizeof(int64_t));
  const uint64_t pending = 3 * c.values * sizeof(IJsonNode*);
  return std::max(frames, pending) + 2 * heap_block(0);
}

// ---- copying, moving, equality

TJsonValue* clone_node(const TJsonValue* src, bool ordered) {
  TJsonValue* root = TJsonValue::create(TJsonType::null, ordered);
  if (!src) return root;
  TJson hold = TJson::adopt(root);  // frees the partial copy if an allocation fails
  copy_scalar(root, src);
  struct Frame {
    const TJsonValue* src;
    TJsonValue* dst;
    int64_t j;
  };
  std::vector<Frame> stack;
  if (src->count() > 0) {
    root->reserve(src->count());
    stack.push_back({src, root, 0});
  }
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.j == top.src->count()) {
      stack.pop_back();
      continue;
    }
    const TJsonValue* from = top.src;
    TJsonValue* into = top.dst;
    int64_t pos = from->kind == TJsonType::object ? from->order_at(top.j) : top.j;
    ++top.j;
    const TJsonValue* child = from->kid(pos);
    TJsonValue* copy = TJsonValue::create(TJsonType::null, ordered);
    copy_scalar(copy, child);
    if (from->kind == TJsonType::object)
      into->put(from->key(pos), copy);
    else
      into->append(copy);
    if (child->count() > 0) {
      copy->reserve(child->count());
      stack.push_back({child, copy, 0});  // invalidates TOP, which is not used again
    }
  }
  return hold.detach();
}

void move_into(TJsonValue* dst, TJsonValue* src) {
  if (dst == src) return;
  std::vector<IJsonNode*> old;
  if (dst->is_container()) old = std::move(dst->c.kids);
  dst->reset_to(src->kind);  // DST now has no children, so this releases nothing
  dst->b = src->b;
  dst->u = src->u;
  if (src->is_container())
    std::swap(dst->c, src->c);
  else
    std::swap(dst->s, src->s);
  release_children(std::move(old));
}

namespace {

bool scalar_equal(const TJsonValue* a, const TJsonValue* b) {
  using K = TJsonType;
  if (a->kind != b->kind) {
    auto mixed = [](const TJsonValue* x, const TJsonValue* y) {
      if (x->kind == K::number_integer && y->kind == K::number_float)
        return static_cast<double>(x->i) == y->f;
      if (x->kind == K::number_unsigned && y->kind == K::number_float)
        return static_cast<double>(x->u) == y->f;
      if (x->kind == K::number_integer && y->kind == K::number_unsigned)
        return x->u == y->u;
      return false;
    };
    return mixed(a, b) || mixed(b, a);
  }
  switch (a->kind) {
    case K::null: return true;
    case K::boolean: return a->b == b->b;
    case K::number_integer: return a->i == b->i;
    case K::number_unsigned: return a->u == b->u;
    case K::number_float: return a->f == b->f;
    case K::string: return a->s == b->s;
    case K::binary: return a->s == b->s && a->i == b->i;
    default: return false;  // containers are compared by the caller
  }
}

}  // namespace

bool node_equal(const TJsonValue* a, const TJsonValue* b) {
  // Shared by all threads, never changed and never freed.
  static const TJsonValue* const NULL_NODE = TJsonValue::create(TJsonType::null, false);
  if (!a) a = NULL_NODE;
  if (!b) b = NULL_NODE;

  struct Frame {
    const TJsonValue* a;
    const TJsonValue* b;
    int64_t j;
  };
  std::vector<Frame> stack;
  auto visit = [&stack](const TJsonValue* x, const TJsonValue* y) {
    if (x->kind == TJsonType::discarded || y->kind == TJsonType::discarded) return false;
    bool container = x->kind == TJsonType::object || x->kind == TJsonType::array;
    if (!container || x->kind != y->kind) return scalar_equal(x, y);
    if (x->count() != y->count()) return false;
    if (x->count() > 0) stack.push_back({x, y, 0});
    return true;
  };
  if (!visit(a, b)) return false;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.j == top.a->count()) {
      stack.pop_back();
      continue;
    }
    const TJsonValue* x = top.a;
    const TJsonValue* y = top.b;
    int64_t j = top.j++;
    const TJsonValue* xk;
    const TJsonValue* yk;
    if (x->kind == TJsonType::array) {
      xk = x->kid(j);
      yk = y->kid(j);
    } else {
      // An unordered left side pairs members in key order (whatever the right side's
      // flag), an ordered one in insertion order.
      int64_t pa = x->ordered ? j : x->c.keys->sorted_at(j);
      int64_t pb = x->ordered ? j : y->c.keys->sorted_at(j);
      if (x->key(pa) != y->key(pb)) return false;
      xk = x->kid(pa);
      yk = y->kid(pb);
    }
    if (!visit(xk, yk)) return false;  // may invalidate TOP, which is not used again
  }
  return true;
}

// ---- handles

TJson TJson::adopt(TJsonValue* node) noexcept {
  TJson t;
  t.fnode = node;
  return t;
}

TJson::TJson(const TJson& other) noexcept : fnode(other.fnode) {
  if (fnode) fnode->add_ref();
}

TJson& TJson::operator=(const TJson& other) noexcept {
  if (other.fnode) other.fnode->add_ref();
  IJsonNode* old = fnode;
  fnode = other.fnode;
  if (old) old->release();
  return *this;
}

TJson& TJson::operator=(TJson&& other) noexcept {
  if (this != &other) {
    IJsonNode* old = fnode;
    fnode = other.fnode;
    other.fnode = nullptr;
    if (old) old->release();
  }
  return *this;
}

TJson::~TJson() {
  if (fnode) fnode->release();
}

TJson::TJson(std::string_view s) {
  TJsonValue* v = TJsonValue::create(TJsonType::string, false);
  fnode = v;
  v->s.assign(s);
}

TJson::TJson(bool b) {
  TJsonValue* v = TJsonValue::create(TJsonType::boolean, false);
  v->b = b;
  fnode = v;
}

TJson::TJson(int64_t i, int) {
  TJsonValue* v = TJsonValue::create(TJsonType::number_integer, false);
  v->i = i;
  fnode = v;
}

TJson TJson::object() { return adopt(TJsonValue::create(TJsonType::object, false)); }
TJson TJson::ordered_object() { return adopt(TJsonValue::create(TJsonType::object, true)); }
TJson TJson::array() { return adopt(TJsonValue::create(TJsonType::array, false)); }
TJson TJson::ordered_array() { return adopt(TJsonValue::create(TJsonType::array, true)); }

bool TJson::is_number() const { return is_number_kind(type()); }

int64_t TJson::size() const {
  switch (type()) {
    case TJsonType::null: return 0;
    case TJsonType::object:
    case TJsonType::array: return node()->count();
    default: return 1;
  }
}

bool TJson::contains(std::string_view key) const {
  return is_object() && node()->index_of(key) >= 0;
}

bool TJson::find(std::string_view key, TJson& found) const {
  int64_t k = is_object() ? node()->index_of(key) : -1;
  if (k < 0) {
    found = TJson();
    return false;
  }
  TJsonValue* child = node()->kid(k);
  child->add_ref();
  found = adopt(child);
  return true;
}

TJson TJson::at(std::string_view key) const {
  if (!is_object()) type_error(304, std::string("cannot use at() with ") + type_name());
  int64_t k = node()->index_of(key);
  if (k < 0) out_of_range(403, "key '" + std::string(key) + "' not found");
  TJsonValue* child = node()->kid(k);
  child->add_ref();
  return adopt(child);
}

TJson TJson::at(int64_t index) const {
  if (!is_array()) type_error(304, std::string("cannot use at() with ") + type_name());
  if (index < 0 || index >= node()->count())
    out_of_range(401, "array index " + std::to_string(index) + " is out of range");
  TJsonValue* child = node()->kid(index);
  child->add_ref();
  return adopt(child);
}

TJsonItems TJson::items() const {
  TJsonItems out;
  if (!is_object()) return out;
  const TJsonValue* v = node();
  out.reserve(static_cast<size_t>(v->count()));
  for (int64_t j = 0; j < v->count(); ++j) {
    int64_t k = v->order_at(j);
    TJsonValue* child = v->kid(k);
    child->add_ref();
    out.push_back({v->key(k), adopt(child)});
  }
  return out;
}

std::string TJson::get_string() const {
  if (!is_string()) type_error(302, std::string("type must be string, but is ") + type_name());
  return node()->s;
}

bool TJson::get_bool() const {
  if (!is_boolean()) type_error(302, std::string("type must be boolean, but is ") + type_name());
  return node()->b;
}

int64_t TJson::get_int64() const {
  switch (type()) {
    case TJsonType::boolean: return node()->b ? 1 : 0;
    case TJsonType::number_integer: return node()->i;
    case TJsonType::number_unsigned: return static_cast<int64_t>(node()->u);
    case TJsonType::number_float: return float_to_int64(node()->f);
    default: type_error(302, std::string("type must be number, but is ") + type_name());
  }
}

bool TJson::value(std::string_view key, bool fallback) const {
  if (!is_object()) type_error(306, std::string("cannot use value() with ") + type_name());
  TJson member;
  if (!find(key, member)) return fallback;
  return member.get_bool();
}

TJsonValue* TJson::ensure_container(TJsonType kind) {
  if (!fnode) fnode = TJsonValue::create(TJsonType::null, false);
  TJsonValue* v = node();
  if (v->kind == TJsonType::null) v->reset_to(kind);
  return v;
}

TJsonValue* TJson::detach() noexcept {
  TJsonValue* v = node();
  fnode = nullptr;
  return v;
}

void TJson::set_item(std::string_view key, const TJson& v) {
  TJson keep = v;  // V may live inside this object; the copy is taken before any change
  TJsonValue* target = node();
  if (target && target->kind != TJsonType::object && target->kind != TJsonType::null)
    type_error(305, std::string("cannot use operator[] with a string argument with ") +
                        type_name());
  TJson copy = adopt(clone_node(keep.node(), target ? target->ordered : false));
  target = ensure_container(TJsonType::object);
  int64_t k = target->slot(key);
  move_into(target->kid(k), copy.node());
}

void TJson::push_back(const TJson& v) {
  TJson keep = v;
  TJsonValue* target = node();
  if (target && target->kind != TJsonType::array && target->kind != TJsonType::null)
    type_error(308, std::string("cannot use push_back() with ") + type_name());
  TJson copy = adopt(clone_node(keep.node(), target ? target->ordered : false));
  target = ensure_container(TJsonType::array);
  target->append(copy.detach());
}

TJson TJson::clone() const {
  if (!fnode) return TJson();
  return adopt(clone_node(node(), node()->ordered));
}
