#include "nvo_merge.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

// The JSON merge walks the three documents together with an explicit stack of frames, one
// per object or id array being merged. Each visited level first asks whether two of its
// sides are equal; a plain comparison would walk the whole subtree at every level, which is
// quadratic in the depth. TEqual therefore remembers the path on which each kind of
// comparison last found a difference: the merge descends along exactly that path next, and
// a pair on it is known to differ without walking again.

namespace {

// The memory a JSON merge may take: a multiple of its texts' size, and never more than
// MERGE_MAX_BYTES. Past it, the caller keeps the newer side whole.
constexpr uint64_t MERGE_MAX_BYTES = uint64_t{256} << 20;
constexpr uint64_t MERGE_BYTES_PER_BYTE = 64;
constexpr uint64_t MERGE_MIN_BYTES = uint64_t{1} << 20;

using TNode = const TJsonValue;

TNode* NullNode() {
  static TNode* const node = TJsonValue::create(TJsonType::null, false);  // never freed
  return node;
}

// The string member "id" of an object, or nullptr.
const std::string* IdPtr(TNode* e) {
  if (e->kind != TJsonType::object) return nullptr;
  int64_t k = e->index_of("id");
  if (k < 0) return nullptr;
  TNode* v = e->kid(k);
  return v->kind == TJsonType::string ? &v->s : nullptr;
}

// The ids of an id array: each element's id by position, and an open-addressing index from
// id to position (at most half full; a slot holds hash bits and position + 1, 0 is empty).
class TIdIndex {
public:
  // Indexes A; false when A is not an id array.
  bool Build(TNode* a) {
    if (a->kind != TJsonType::array) return false;
    auto n = static_cast<size_t>(a->count());
    // Only an array of id elements gets an index: any other costs nothing.
    for (size_t j = 0; j < n; ++j)
      if (!IdPtr(a->kid(static_cast<int64_t>(j)))) return false;
    size_t cap = 4;
    while (cap < 2 * n) cap *= 2;
    slots_.assign(cap, 0);
    mask_ = cap - 1;
    ids_.reserve(n);
    for (size_t j = 0; j < n; ++j) {
      const std::string* id = IdPtr(a->kid(static_cast<int64_t>(j)));
      uint64_t h = std::hash<std::string_view>{}(*id);
      size_t i = Probe(*id, h);
      if (slots_[i] != 0) return false;  // an id seen before
      slots_[i] = (h & ~uint64_t{0xffffffff}) | (j + 1);
      ids_.push_back(*id);
    }
    return true;
  }
  // The position of ID, or -1.
  int64_t Find(std::string_view id) const {
    uint64_t s = slots_[Probe(id, std::hash<std::string_view>{}(id))];
    return s == 0 ? -1 : static_cast<int64_t>(s & 0xffffffff) - 1;
  }
  bool Contains(std::string_view id) const { return Find(id) >= 0; }
  std::string_view Id(int64_t pos) const { return ids_[static_cast<size_t>(pos)]; }
  int64_t Count() const { return static_cast<int64_t>(ids_.size()); }

private:
  // The slot of ID: where it is, or the empty slot where it would go.
  size_t Probe(std::string_view id, uint64_t h) const {
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      uint64_t s = slots_[i];
      if (s == 0 || ((s ^ h) >> 32 == 0 && ids_[(s & 0xffffffff) - 1] == id)) return i;
    }
  }

  std::vector<std::string_view> ids_;
  std::vector<uint64_t> slots_;
  size_t mask_ = 0;
};

// Whether L changed the relative order of the ids it shares with B (added and deleted ids
// do not count).
bool Reordered(const TIdIndex& b, const TIdIndex& l) {
  int64_t i = 0, j = 0;
  for (;;) {
    while (i < b.Count() && !l.Contains(b.Id(i))) ++i;
    while (j < l.Count() && !b.Contains(l.Id(j))) ++j;
    if (i == b.Count() || j == l.Count()) return (i == b.Count()) != (j == l.Count());
    if (b.Id(i) != l.Id(j)) return true;
    ++i;
    ++j;
  }
}

// TJson.equal with a memory of the last difference found per kind of pair.
class TEqual {
public:
  enum Kind { LR, LB, RB };
  // Whether X equals Y, two nodes DEPTH levels below the merge's root.
  bool Same(Kind kind, size_t depth, TNode* x, TNode* y);
  // What the comparisons keep per level of depth at most: the frames, and the known path of
  // each kind; both grow by doubling.
  static constexpr uint64_t BytesPerLevel() { return 3 * sizeof(Frame) + 3 * 3 * sizeof(Pair); }

private:
  struct Pair {
    TNode* x;
    TNode* y;
  };
  struct Frame {
    TNode* x;
    TNode* y;
    int64_t j;
  };
  // known_[kind][d]: a pair at depth d known to differ (the path to the last difference).
  std::vector<Pair> known_[3];
  std::vector<Frame> stack_;
};

bool TEqual::Same(Kind kind, size_t depth, TNode* x, TNode* y) {
  std::vector<Pair>& known = known_[kind];
  auto isKnown = [&known](size_t d, TNode* a, TNode* b) {
    return d < known.size() && known[d].x == a && known[d].y == b;
  };
  if (isKnown(depth, x, y)) return false;
  // Pushes a frame for two containers of one kind and count; false when X and Y differ at
  // once. The same steps as node_equal.
  auto visit = [this](TNode* a, TNode* b) {
    if (a->kind == TJsonType::discarded || b->kind == TJsonType::discarded) return false;
    if (!a->is_container() || a->kind != b->kind) return node_equal(a, b);
    if (a->count() != b->count()) return false;
    if (a->count() > 0) stack_.push_back({a, b, 0});
    return true;
  };
  stack_.clear();
  Pair diff{nullptr, nullptr};  // the differing pair below the open frames, if any
  bool tail = false;            // DIFF is already known, and so is the path below it
  if (!visit(x, y)) diff = {x, y};
  while (!diff.x && !stack_.empty()) {
    Frame& top = stack_.back();
    if (top.j == top.x->count()) {
      stack_.pop_back();
      continue;
    }
    TNode* a = top.x;
    TNode* b = top.y;
    int64_t j = top.j++;
    TNode* ak;
    TNode* bk;
    if (a->kind == TJsonType::array) {
      ak = a->kid(j);
      bk = b->kid(j);
    } else {
      // An unordered left side pairs members in key order, an ordered one in insertion
      // order; keys must match pairwise either way.
      int64_t pa = a->ordered ? j : a->c.keys->sorted_at(j);
      int64_t pb = a->ordered ? j : b->c.keys->sorted_at(j);
      if (a->key(pa) != b->key(pb)) break;  // the top frame itself is the difference
      ak = a->kid(pa);
      bk = b->kid(pb);
    }
    size_t d = depth + stack_.size();
    if (ak->is_container() && isKnown(d, ak, bk)) {
      diff = {ak, bk};
      tail = true;
    } else if (!visit(ak, bk)) {  // may invalidate TOP, which is not used again
      diff = {ak, bk};
    }
  }
  if (!diff.x && stack_.empty()) return true;
  // Remember the path: the open frames, then the differing pair below them.
  size_t end = depth + stack_.size() + (diff.x ? 1 : 0);
  if (!tail) known.resize(end, Pair{nullptr, nullptr});
  for (size_t k = 0; k < stack_.size(); ++k) known[depth + k] = {stack_[k].x, stack_[k].y};
  if (diff.x) known[end - 1] = diff;
  return false;
}

// One three-way merge of values. With SHARE, unchanged parts of the result are the input
// nodes themselves (for a result that is only written out); otherwise they are copies.
class TMerger {
public:
  TMerger(bool localNewer, bool share) : localNewer_(localNewer), share_(share) {}
  // The merged value, a new reference.
  TJsonValue* Run(TNode* b, bool hasB, TNode* l, TNode* r);
  // An upper bound, in heap bytes, of what Run takes besides its inputs for inputs of these
  // counts (the base's all zero when there is none).
  static uint64_t WorkBytes(const TJsonCounts& b, const TJsonCounts& l, const TJsonCounts& r);

private:
  struct TIds {
    TIdIndex l, r, b;
    const TIdIndex* primary;  // the side whose order the result follows
    const TIdIndex* secondary;  // whose additions follow
  };
  // An object or id array being merged into OUT.
  struct Frame {
    TNode* b = nullptr;  // null when the base has no such value (or it is of another kind)
    TNode* l = nullptr;
    TNode* r = nullptr;
    TJsonValue* out = nullptr;
    int64_t j = 0;               // the next position in the order of members or ids
    std::unique_ptr<TIds> ids;  // id arrays only
  };

  // Merges one triple at DEPTH: a finished value, or a new container that FILL describes.
  TJsonValue* Begin(TNode* b, bool hasB, TNode* l, TNode* r, size_t depth, Frame& fill);
  // The next member or element of F: its key, and its values on each side (null when
  // absent); false when F is done.
  bool Next(Frame& f, std::string_view& key, TNode*& lv, TNode*& rv, TNode*& bv);
  TJsonValue* Copy(TNode* v, size_t depth) const {
    if (!share_) return clone_node(v, depth == 0 ? v->ordered : true);
    const_cast<TJsonValue*>(v)->add_ref();
    return const_cast<TJsonValue*>(v);
  }

  bool localNewer_;
  bool share_;
  TEqual eq_;
  std::vector<Frame> stack_;
};

uint64_t TMerger::WorkBytes(const TJsonCounts& b, const TJsonCounts& l, const TJsonCounts& r) {
  const uint64_t depth = std::max({b.depth, l.depth, r.depth}) + 1;
  // The frames of the merge and of its comparisons, both growing by doubling.
  const uint64_t frames = depth * (3 * sizeof(Frame) + TEqual::BytesPerLevel()) + 8 * heap_block(0);
  // A new container per frame: at most one per object, and per array, that both sides
  // have, with room for the children (and keys) of both. Its key table holds up to four
  // slots per key (half again while rebuilt), and a long key is copied.
  const uint64_t objects = std::min(l.objects, r.objects) + 1;
  const uint64_t arrays = std::min(l.containers - l.objects, r.containers - r.objects) + 1;
  const uint64_t outs =
      objects * (heap_block(sizeof(TJsonValue)) + heap_block(sizeof(TKeyIndex)) + 3 * heap_block(0)) +
      arrays * (heap_block(sizeof(TJsonValue)) + heap_block(0)) +
      sizeof(IJsonNode*) * (l.values + r.values) +
      (sizeof(std::string) + 6 * sizeof(int64_t)) * (l.members + r.members) +
      l.long_string_bytes + r.long_string_bytes + (l.long_strings + r.long_strings) * heap_block(1);
  // The id indexes of the id arrays on the stack and of one being tried: per element of
  // each side its id and up to four slots; the elements of id arrays are objects.
  const uint64_t ids = (depth + 1) * (heap_block(sizeof(TIds)) + 6 * heap_block(0)) +
                       (sizeof(std::string_view) + 4 * sizeof(uint64_t)) *
                           (b.objects + l.objects + r.objects);
  return frames + outs + ids;
}

TJsonValue* TMerger::Begin(TNode* b, bool hasB, TNode* l, TNode* r, size_t depth,
                           Frame& fill) {
  if (eq_.Same(TEqual::LR, depth, l, r)) return Copy(l, depth);
  if (hasB && eq_.Same(TEqual::LB, depth, l, b)) return Copy(r, depth);  // only remote changed
  if (hasB && eq_.Same(TEqual::RB, depth, r, b)) return Copy(l, depth);  // only local changed
  if (l->kind == TJsonType::object && r->kind == TJsonType::object) {
    fill.b = hasB && b->kind == TJsonType::object ? b : nullptr;
    fill.l = l;
    fill.r = r;
    fill.out = TJsonValue::create(TJsonType::object, true);
    fill.out->reserve(l->count() + r->count());  // room for all: filling it moves nothing
    return fill.out;
  }
  if (l->kind == TJsonType::array && r->kind == TJsonType::array) {
    auto ids = std::make_unique<TIds>();
    if (ids->l.Build(l) && ids->r.Build(r) && (!hasB || ids->b.Build(b))) {
      // The remote order wins when the local side kept the base's order.
      bool remoteOrder = hasB && !Reordered(ids->b, ids->l);
      ids->primary = remoteOrder ? &ids->r : &ids->l;
      ids->secondary = remoteOrder ? &ids->l : &ids->r;
      fill.b = hasB ? b : nullptr;
      fill.l = l;
      fill.r = r;
      fill.ids = std::move(ids);
      fill.out = TJsonValue::create(TJsonType::array, true);
      fill.out->reserve(l->count() + r->count());
      return fill.out;
    }
  }
  return Copy(localNewer_ ? l : r, depth);  // the newer side wins whole
}

bool TMerger::Next(Frame& f, std::string_view& key, TNode*& lv, TNode*& rv, TNode*& bv) {
  auto at = [](TNode* v, int64_t k) { return k >= 0 ? v->kid(k) : nullptr; };
  if (!f.ids) {
    // The local members in the local order, then the remote members the local side lacks.
    int64_t nl = f.l->count(), nr = f.r->count();
    for (;;) {
      if (f.j < nl) {
        int64_t k = f.l->order_at(f.j++);
        key = f.l->key(k);
        lv = f.l->kid(k);
        rv = at(f.r, f.r->index_of(key));
      } else if (f.j < nl + nr) {
        int64_t k = f.r->order_at(f.j++ - nl);
        key = f.r->key(k);
        if (f.l->index_of(key) >= 0) continue;
        lv = nullptr;
        rv = f.r->kid(k);
      } else {
        return false;
      }
      bv = f.b ? at(f.b, f.b->index_of(key)) : nullptr;
      return true;
    }
  }
  TIds& s = *f.ids;
  int64_t np = s.primary->Count(), ns = s.secondary->Count();
  for (;;) {
    if (f.j < np) {
      key = s.primary->Id(f.j++);
    } else if (f.j < np + ns) {
      key = s.secondary->Id(f.j++ - np);
      if (s.primary->Contains(key)) continue;
    } else {
      return false;
    }
    auto find = [&key, &at](TNode* v, const TIdIndex& index) {
      return v ? at(v, index.Find(key)) : nullptr;
    };
    lv = find(f.l, s.l);
    rv = find(f.r, s.r);
    bv = find(f.b, s.b);
    return true;
  }
}

TJsonValue* TMerger::Run(TNode* b, bool hasB, TNode* l, TNode* r) {
  if (!b) b = NullNode();
  if (!l) l = NullNode();
  if (!r) r = NullNode();
  Frame fill;
  TJson root = TJson::adopt(Begin(b, hasB, l, r, 0, fill));  // frees a partial result
  if (fill.out) stack_.push_back(std::move(fill));
  while (!stack_.empty()) {
    Frame& f = stack_.back();
    std::string_view key;
    TNode *lv, *rv, *bv;
    if (!Next(f, key, lv, rv, bv)) {
      stack_.pop_back();
      continue;
    }
    size_t depth = stack_.size();  // the frame at index k merges values at depth k
    TJsonValue* out = f.out;
    Frame child;
    TJsonValue* v;
    if (lv && rv)
      v = Begin(bv, bv != nullptr, lv, rv, depth, child);
    else if (lv)  // dropped when the remote side deleted it and the local side left it alone
      v = bv && node_equal(lv, bv) ? nullptr : Copy(lv, depth);
    else
      v = bv && node_equal(rv, bv) ? nullptr : Copy(rv, depth);
    if (!v) continue;
    if (out->kind == TJsonType::array)
      out->append(v);
    else
      out->put(std::string(key), v);
    if (child.out) stack_.push_back(std::move(child));  // invalidates F, not used again
  }
  return root.detach();
}

// The interned lines of a line merge: one entry per distinct line, with bits telling which
// texts hold it. Open addressing over a table sized for every line at most half full.
class TLineTable {
public:
  static constexpr uint8_t IN_BASE = 1, IN_LOCAL = 2, IN_REMOTE = 4, ADDED = 8;
  static constexpr uint32_t NONE = UINT32_MAX;  // an empty line, never interned

  explicit TLineTable(size_t lines) {
    size_t cap = 16;
    while (cap < 2 * lines) cap *= 2;
    slots_.assign(cap, 0);
    mask_ = cap - 1;
  }

  // The entry of LINE, made when new.
  uint32_t Intern(std::string_view line) {
    uint64_t h = std::hash<std::string_view>{}(line);
    auto tag = static_cast<uint32_t>(h >> 32);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      uint64_t s = slots_[i];
      if (s == 0) {
        auto id = static_cast<uint32_t>(lines_.size());
        lines_.push_back(line);
        flags_.push_back(0);
        slots_[i] = (uint64_t{tag} << 32) | (id + 1);
        return id;
      }
      auto id = static_cast<uint32_t>(s) - 1;
      if (static_cast<uint32_t>(s >> 32) == tag && lines_[id] == line) return id;
    }
  }
  uint8_t& Flags(uint32_t id) { return flags_[id]; }

private:
  std::vector<uint64_t> slots_;  // upper half: hash bits; lower half: entry + 1; 0: empty
  size_t mask_;
  std::vector<std::string_view> lines_;
  std::vector<uint8_t> flags_;
};

}  // namespace

bool IdOf(const TJson& e, std::string& id) {
  const std::string* p = e.node() ? IdPtr(e.node()) : nullptr;
  id = p ? *p : std::string();
  return p != nullptr;
}

bool IsIdArray(const TJson& a) {
  TIdIndex index;
  return a.node() && index.Build(a.node());
}

TJson Merge3(const TJson& b, bool hasB, const TJson& l, const TJson& r, bool localNewer) {
  return TJson::adopt(TMerger(localNewer, false).Run(b.node(), hasB, l.node(), r.node()));
}

bool MergeJsonText(std::string_view base, bool hasBase, std::string_view local,
                   std::string_view remote, bool localNewer, std::string& merged) {
  merged.clear();
  // What parsing the three texts, merging and writing the result can take, from counts of
  // the texts, before anything is parsed: deep nesting makes a node per two bytes of text.
  const TJsonCounts lc = json_counts(local), rc = json_counts(remote);
  const TJsonCounts bc = hasBase ? json_counts(base) : TJsonCounts();
  const uint64_t size = (hasBase ? base.size() : 0) + local.size() + remote.size();
  const uint64_t budget = std::min(MERGE_MAX_BYTES, MERGE_BYTES_PER_BYTE * size + MERGE_MIN_BYTES);
  const uint64_t trees = json_tree_bytes(lc) + json_tree_bytes(rc) + json_tree_bytes(bc);
  const uint64_t parsing =
      std::max({json_parse_work_bytes(lc), json_parse_work_bytes(rc), json_parse_work_bytes(bc)});
  const uint64_t working = TMerger::WorkBytes(bc, lc, rc) +
                           std::max({json_walk_bytes(lc), json_walk_bytes(rc), json_walk_bytes(bc)});
  if (trees + std::max(parsing, working) >= budget) return false;

  TJson l = TJson::parse(local, false, true);
  if (l.is_discarded()) return false;
  TJson r = TJson::parse(remote, false, true);
  if (r.is_discarded()) return false;
  TJson b;
  bool hasB = false;
  if (hasBase) {
    b = TJson::parse(base, false, true);
    hasB = !b.is_discarded();
    if (!hasB) b = TJson();
  }
  // The result is only written out, so it may share the inputs' nodes. Writing takes up to
  // twice the text, which gets what the budget has left.
  TJson m = TJson::adopt(TMerger(localNewer, true).Run(b.node(), hasB, l.node(), r.node()));
  return m.dump_within(1, (budget - trees - working) / 2, merged);
}

std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < s.size()) {
    size_t lf = s.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(s.substr(start));  // the bytes after the last LF, a CR included
      break;
    }
    size_t end = lf > start && s[lf - 1] == '\r' ? lf - 1 : lf;  // one CR before the LF
    lines.push_back(s.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

int64_t SortKeyOf(std::string_view line, std::string_view key) {
  TJson v = TJson::parse(line, false, false);
  TJson member;
  if (v.find(key, member) && member.is_number()) return member.get_int64();
  return 0;
}

std::string MergeLinesText(std::string_view base, std::string_view local,
                           std::string_view remote, std::string_view sortKey) {
  using T = TLineTable;
  std::vector<std::string_view> b = SplitLines(base), l = SplitLines(local),
                                r = SplitLines(remote);
  T table(b.size() + l.size() + r.size());
  auto intern = [&table](const std::vector<std::string_view>& lines, uint8_t bit) {
    std::vector<uint32_t> ids(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      ids[i] = lines[i].empty() ? T::NONE : table.Intern(lines[i]);
      if (ids[i] != T::NONE) table.Flags(ids[i]) |= bit;
    }
    return ids;
  };
  intern(b, T::IN_BASE);
  std::vector<uint32_t> lids = intern(l, T::IN_LOCAL);
  std::vector<uint32_t> rids = intern(r, T::IN_REMOTE);

  std::vector<std::string_view> res;
  res.reserve(l.size());
  // Local lines, except those the remote side deleted since the base.
  for (size_t i = 0; i < l.size(); ++i) {
    if (lids[i] == T::NONE) continue;
    uint8_t& f = table.Flags(lids[i]);
    if ((!(f & T::IN_BASE) || (f & T::IN_REMOTE)) && !(f & T::ADDED)) {
      res.push_back(l[i]);
      f |= T::ADDED;
    }
  }
  // Remote additions: neither in the base (else the local side deleted them) nor local.
  for (size_t i = 0; i < r.size(); ++i) {
    if (rids[i] == T::NONE) continue;
    uint8_t& f = table.Flags(rids[i]);
    if (!(f & (T::IN_BASE | T::IN_LOCAL | T::ADDED))) {
      res.push_back(r[i]);
      f |= T::ADDED;
    }
  }

  if (!sortKey.empty() && res.size() > 1) {
    // Sorting by (key, position) keeps lines with equal keys in their order.
    std::vector<std::pair<int64_t, size_t>> keys(res.size());
    for (size_t i = 0; i < res.size(); ++i) keys[i] = {SortKeyOf(res[i], sortKey), i};
    std::sort(keys.begin(), keys.end());
    std::vector<std::string_view> sorted(res.size());
    for (size_t i = 0; i < res.size(); ++i) sorted[i] = res[keys[i].second];
    res.swap(sorted);
  }

  size_t size = 0;
  for (std::string_view x : res) size += x.size() + 1;
  std::string out;
  out.reserve(size);
  for (std::string_view x : res) {
    out += x;
    out += '\n';
  }
  return out;
}
