// The memory of JSON values: what json_counts and the bounds built on it promise, held
// against every byte that operator new hands out while a text is parsed, compared, kept
// and freed; and the writer that stops at a length.
#include <malloc.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "std_json.h"

namespace {

// Heap bytes in use through operator new, each block counted as the allocator holds it
// (its usable size and its header), and the most seen since the last Reset.
struct THeap {
  int64_t now = 0;
  int64_t peak = 0;
  void Reset() { peak = now; }
};
THeap heap;

void* Take(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  heap.now += static_cast<int64_t>(malloc_usable_size(p) + sizeof(size_t));
  if (heap.now > heap.peak) heap.peak = heap.now;
  return p;
}

void Give(void* p) {
  if (!p) return;
  heap.now -= static_cast<int64_t>(malloc_usable_size(p) + sizeof(size_t));
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return Take(n); }
void* operator new[](size_t n) { return Take(n); }
void operator delete(void* p) noexcept { Give(p); }
void operator delete[](void* p) noexcept { Give(p); }
void operator delete(void* p, size_t) noexcept { Give(p); }
void operator delete[](void* p, size_t) noexcept { Give(p); }

namespace {

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t k = 0; k < n; ++k) out += s;
  return out;
}

// Texts of the shapes that cost most per byte (deep nesting, many small values, many keys,
// long strings with escapes), and broken ones that fail late.
struct TShape {
  const char* name;
  std::string text;
};

std::vector<TShape> Shapes() {
  std::string ints = "[", keys = "{", strings = "[", records = "[";
  for (int k = 0; k < 20000; ++k) {
    const char* sep = k ? "," : "";
    ints += sep + std::to_string(k % 10);
    keys += sep + std::string("\"k") + std::to_string(k) + "\":" + std::to_string(k);
    strings += sep + std::string("\"") + std::string(20 + k % 40, 'a') + "\\n\\u00e9\"";
    records += sep + std::string("{\"id\":\"r") + std::to_string(k) +
               "\",\"name\":\"a name long enough to be kept outside\",\"n\":1.5e3,\"t\":[true,null]}";
  }
  ints += "]";
  keys += "}";
  strings += "]";
  records += "]";
  return {
      {"deep arrays", std::string(100000, '[') + "1" + std::string(100000, ']')},
      {"deep objects", Repeat("{\"k\":", 50000) + "{}" + std::string(50000, '}')},
      {"deep id arrays", Repeat("[{\"id\":\"a\",\"c\":", 30000) + "0" + Repeat("}]", 30000)},
      {"small numbers", ints},
      {"many keys", keys},
      {"long strings", strings},
      {"records", records},
      {"small objects", "[" + Repeat("{\"a\":1},", 30000) + "{}]"},
      {"wide and deep", Repeat("{\"a\":[1,2,3],\"b\":{\"c\":\"d\"},\"k\":", 20000) + "0" +
                            std::string(20000, '}')},
      {"fails at its end", std::string(100000, '[') + "1" + std::string(99999, ']') + "}"},
      {"unclosed", Repeat("{\"k\":[\"a long string value here\",", 20000)},
      {"huge number", "[" + std::string(100000, '7') + ".5e1, x]"},
      {"scalar", "\"just a string that is long\""},
      {"empty", ""},
  };
}

TEST(JsonMemory, ParseStaysWithinItsBounds) {
  for (const TShape& s : Shapes()) {
    const TJsonCounts c = json_counts(s.text);
    const int64_t tree = static_cast<int64_t>(json_tree_bytes(c));
    const int64_t work = static_cast<int64_t>(json_parse_work_bytes(c));
    const int64_t walk = static_cast<int64_t>(json_walk_bytes(c));
    for (bool ordered : {true, false}) {
      const int64_t before = heap.now;
      heap.Reset();
      TJson a = TJson::parse(s.text, false, ordered);
      EXPECT_LE(heap.peak - before, tree + work) << s.name;
      EXPECT_LE(heap.now - before, tree) << s.name;
      if (a.is_discarded()) continue;
      TJson b = TJson::parse(s.text, false, ordered);
      heap.Reset();
      EXPECT_TRUE(a == b) << s.name;  // unordered objects build their key order, kept
      EXPECT_LE(heap.peak - before, 2 * tree + walk) << s.name;
      EXPECT_LE(heap.now - before, 2 * tree) << s.name;
      const int64_t kept = heap.now;
      heap.Reset();
      a = TJson();
      EXPECT_LE(heap.peak - kept, walk) << s.name;
    }
  }
}

// Every value a parse makes is counted, however the text is broken.
TEST(JsonMemory, CountsCoverWhatAParseMakes) {
  const struct {
    const char* text;
    uint64_t values, members, depth;
  } cases[] = {
      {"", 1, 1, 0},
      {"[1,2,{\"a\":\"b\"}]", 6, 2, 2},
      {"[\"a\":1]", 3, 2, 1},  // a string read as a value before the parse fails
      {"{\"a\" \"b\":1}", 4, 2, 1},
      {"\"unclosed [ { \\\" ", 2, 1, 0},
      {"]]][[", 3, 1, 2},
      {"truefalse null", 3, 1, 0},
  };
  for (const auto& c : cases) {
    TJsonCounts n = json_counts(c.text);
    EXPECT_EQ(n.values, c.values) << c.text;
    EXPECT_EQ(n.members, c.members) << c.text;
    EXPECT_EQ(n.depth, c.depth) << c.text;
  }
  TJsonCounts n = json_counts("[\"0123456789abcdef\",\"0123456789abcde\",12345]");
  EXPECT_EQ(n.long_strings, 1u);
  EXPECT_EQ(n.long_string_bytes, 16u);
  EXPECT_EQ(n.widest_scalar, 5u);
}

TEST(JsonMemory, DumpWithinStopsAtItsLimit) {
  const TJson doc = TJson::parse("{\"a\":[1,2,{\"b\":\"c\"}],\"d\":null}");
  const std::string full = doc.dump(1);
  std::string out = "stale";
  EXPECT_TRUE(doc.dump_within(1, full.size(), out));
  EXPECT_EQ(out, full);
  EXPECT_FALSE(doc.dump_within(1, full.size() - 1, out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(doc.dump_within(-1, 100, out));
  EXPECT_EQ(out, doc.dump());
  // Indented text of a deep value grows with the square of its depth: 20000 levels would
  // take 400 MB, so the writer stops long before.
  const TJson deep = TJson::parse(std::string(20000, '[') + std::string(20000, ']'));
  EXPECT_FALSE(deep.dump_within(1, 1 << 20, out));
  EXPECT_EQ(out, "");
}

}  // namespace
