// Three-way merges: the JSON merge's cases as a table, held against a plain recursive
// transcription of its rules on generated documents, its laws (one side equal to the base
// gives the other side), documents a million levels deep; the line merge's cases and laws.
#include "nvo_merge.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "merge_reference.h"

namespace {

TJson P(const std::string& text) { return TJson::parse(text, true, true); }

// The merged text rewritten compactly; "false" when the merge refused.
std::string Merged(const std::string& base, bool hasBase, const std::string& local,
                   const std::string& remote, bool localNewer) {
  // Seeded with a marker so that a refusal which leaves MERGED unchanged is reported instead of
  // passing as "false".
  std::string merged = "untouched";
  if (!MergeJsonText(base, hasBase, local, remote, localNewer, merged))
    return merged.empty() ? "false" : "false, yet MERGED was left " + merged;
  // Reparsed and dumped compactly, so the table compares values and member order but not
  // indentation.
  return P(merged).dump();
}

struct JsonCase {
  const char* name;
  const char* base;  // nullptr: no base
  const char* local;
  const char* remote;
  bool localNewer;
  const char* merged;  // compact, member order as expected
};

TEST(MergeJson, Cases) {
  // Worked row, "deletions on both sides": local's shared ids a,c keep the base order, so the
  // remote order b,c,r leads, then local's l. Remote deleted a unchanged and local deleted b
  // unchanged, so both go, giving c,r,l. In "id array without base", x sits on both sides and
  // merges member-wise to {"v":1,"w":2}.
  const JsonCase cases[] = {
      {"each side changed another member", R"({"a":1,"b":2})", R"({"a":1,"b":3})",
       R"({"a":5,"b":2})", true, R"({"a":5,"b":3})"},
      {"deleted locally, unchanged remotely", R"({"a":1,"b":2})", R"({"a":1})",
       R"({"a":1,"b":2})", false, R"({"a":1})"},
      {"deleted locally, changed remotely", R"({"a":1,"b":2})", R"({"a":1})",
       R"({"a":1,"b":7})", true, R"({"a":1,"b":7})"},
      {"deleted remotely, changed locally", R"({"a":1,"b":2})", R"({"a":1,"b":8})",
       R"({"a":1})", false, R"({"a":1,"b":8})"},
      {"deleted remotely, unchanged locally", R"({"a":1,"b":2,"c":3})", R"({"a":1,"b":2,"c":4})",
       R"({"a":1,"c":3})", true, R"({"a":1,"c":4})"},
      {"both add keys to an empty object", "{}", R"({"x":1,"c":2})", R"({"z":3,"a":4})", false,
       R"({"x":1,"c":2,"z":3,"a":4})"},
      {"both add the same key: merged below", "{}", R"({"k":{"p":1}})", R"({"k":{"q":2}})",
       false, R"({"k":{"p":1,"q":2}})"},
      {"nested members merge level by level", R"({"o":{"a":1,"b":{"c":1,"d":1}}})",
       R"({"o":{"a":2,"b":{"c":1,"d":1}}})", R"({"o":{"a":1,"b":{"c":1,"d":9}}})", false,
       R"({"o":{"a":2,"b":{"c":1,"d":9}}})"},
      {"id array: local edit, remote append, remote order kept",
       R"([{"id":"a","v":1},{"id":"b","v":2}])", R"([{"id":"a","v":10},{"id":"b","v":2}])",
       R"([{"id":"a","v":1},{"id":"b","v":2},{"id":"c","v":3}])", false,
       R"([{"id":"a","v":10},{"id":"b","v":2},{"id":"c","v":3}])"},
      {"id array: local kept the order, so the remote order wins",
       R"([{"id":"a","v":1},{"id":"b","v":2}])", R"([{"id":"a","v":10},{"id":"b","v":2}])",
       R"([{"id":"b","v":2},{"id":"c","v":3},{"id":"a","v":1}])", true,
       R"([{"id":"b","v":2},{"id":"c","v":3},{"id":"a","v":10}])"},
      {"id array: local moved one to the front, remote additions after",
       R"([{"id":"a"},{"id":"b"},{"id":"c"}])", R"([{"id":"c"},{"id":"a"},{"id":"b"}])",
       R"([{"id":"a"},{"id":"d"},{"id":"b"},{"id":"c"}])", false,
       R"([{"id":"c"},{"id":"a"},{"id":"b"},{"id":"d"}])"},
      {"id array: deletions on both sides", R"([{"id":"a"},{"id":"b"},{"id":"c"}])",
       R"([{"id":"a"},{"id":"c"},{"id":"l"}])", R"([{"id":"b"},{"id":"c"},{"id":"r"}])", true,
       R"([{"id":"c"},{"id":"r"},{"id":"l"}])"},
      {"id array: deleted remotely but changed locally stays",
       R"([{"id":"a","v":1},{"id":"b","v":1}])", R"([{"id":"a","v":2},{"id":"b","v":1}])",
       R"([{"id":"b","v":1},{"id":"z"}])", false, R"([{"id":"b","v":1},{"id":"z"},{"id":"a","v":2}])"},
      {"id array without base: local order, then remote's own", nullptr,
       R"([{"id":"x","v":1},{"id":"y"}])", R"([{"id":"z"},{"id":"x","w":2}])", true,
       R"([{"id":"x","v":1,"w":2},{"id":"y"},{"id":"z"}])"},
      {"ids compare as exact bytes", R"([{"id":"a"}])", R"([{"id":"a"},{"id":"A"}])",
       R"([{"id":"a"},{"id":"a "}])", false, R"([{"id":"a"},{"id":"a "},{"id":"A"}])"},
      {"two numbers, local newer", "1", "2", "3", true, "2"},
      {"two numbers, remote newer", "1", "2", "3", false, "3"},
      {"number arrays both changed: newer whole", "[1,2]", "[1,2,3]", "[0,1,2]", true,
       "[1,2,3]"},
      {"number arrays both changed: remote newer", "[1,2]", "[1,2,3]", "[0,1,2]", false,
       "[0,1,2]"},
      {"a duplicate id is no id array", R"([{"id":"a","v":1}])",
       R"([{"id":"a","v":2},{"id":"a","v":3}])", R"([{"id":"a","v":1},{"id":"b"}])", false,
       R"([{"id":"a","v":1},{"id":"b"}])"},
      {"an element without a string id is no id array", R"([{"id":"a"}])",
       R"([{"id":"a"},{"id":1}])", R"([{"id":"a"},{"id":"b"}])", true,
       R"([{"id":"a"},{"id":1}])"},
      {"a base that is no id array: newer whole", "[1]", R"([{"id":"a"}])", R"([{"id":"b"}])",
       false, R"([{"id":"b"}])"},
      {"empty arrays are id arrays; local kept the base order", "[]", R"([{"id":"a"}])",
       R"([{"id":"b"}])", true, R"([{"id":"b"},{"id":"a"}])"},
      {"object against array: newer whole", "null", R"({"a":1})", "[1]", true, R"({"a":1})"},
      {"base not JSON: merged without base", "{not json", R"({"a":1,"n":{"x":1}})",
       R"({"b":2,"n":{"y":2},"a":3})", true, R"({"a":1,"n":{"x":1,"y":2},"b":2})"},
      {"base not JSON, remote newer", "{not json", R"({"a":1,"n":{"x":1}})",
       R"({"b":2,"n":{"y":2},"a":3})", false, R"({"a":3,"n":{"x":1,"y":2},"b":2})"},
      {"no base: a member only on one side stays", nullptr, R"({"a":1})", R"({"b":2})", false,
       R"({"a":1,"b":2})"},
      {"only remote changed: remote whole, in remote order", R"({"a":1,"b":2})",
       R"({"a":1,"b":2})", R"({"b":2,"c":3,"a":1})", true, R"({"b":2,"c":3,"a":1})"},
      {"only local changed: local whole", R"({"a":[1,2]})", R"({"a":[2,1]})",
       R"({"a":[1,2]})", false, R"({"a":[2,1]})"},
      {"numbers equal across kinds count as unchanged", R"({"a":1,"b":-1})",
       R"({"a":1.0,"b":18446744073709551615})", R"({"a":2,"b":5})", true, R"({"a":2,"b":5})"},
      {"a base member of another kind than an object", R"({"o":5})", R"({"o":{"a":1}})",
       R"({"o":{"b":2}})", false, R"({"o":{"a":1,"b":2}})"},
      {"duplicate keys: the last value, the first position", R"({"a":1,"b":1})",
       R"({"a":0,"b":1,"a":2})", R"({"a":1,"b":3})", true, R"({"a":2,"b":3})"},
  };
  for (const JsonCase& c : cases) {
    // A null base in the table becomes an empty text with hasBase false.
    EXPECT_EQ(Merged(c.base ? c.base : "", c.base != nullptr, c.local, c.remote, c.localNewer),
              c.merged)
        << c.name;
  }
}

TEST(MergeJson, UnparsableSidesRefuse) {
  const struct {
    const char* local;
    const char* remote;
  } cases[] = {{"{", "{}"}, {"{}", "[1,]"}, {"", "1"}, {"1", "\"\xff\""}};
  // Each pair has one unparsable side: an unfinished object, a trailing comma, an empty text, or a
  // string holding a byte that is never valid UTF-8.
  for (const auto& c : cases) EXPECT_EQ(Merged("{}", true, c.local, c.remote, true), "false");
}

TEST(MergeJson, WritesOneSpacePerLevelWithoutFinalLineFeed) {
  std::string merged;
  ASSERT_TRUE(MergeJsonText(R"({"a":1})", true, R"({"a":1,"l":[1,{}]})",
                            R"({"a":1,"r":"\u00e9"})", false, merged));
  // One space of indent per level, the escaped character written out as its UTF-8 bytes, and no
  // line feed after the closing brace.
  EXPECT_EQ(merged, "{\n \"a\": 1,\n \"l\": [\n  1,\n  {}\n ],\n \"r\": \"\xc3\xa9\"\n}");
  ASSERT_TRUE(MergeJsonText("", false, "1.0", "1", false, merged));
  EXPECT_EQ(merged, "1.0");  // equal sides: the local text's number
}

TEST(MergeJson, IdOfAndIsIdArray) {
  const struct {
    const char* value;
    bool hasId;
    const char* id;
  } ids[] = {{R"({"id":"x"})", true, "x"}, {R"({"id":""})", true, ""},
             {R"({"id":1})", false, ""},   {R"({"ID":"x"})", false, ""},
             {R"(["id","x"])", false, ""}, {R"("x")", false, ""}};
  for (const auto& c : ids) {
    // Seeded with "stale" to check that IdOf clears the id when it finds none.
    std::string id = "stale";
    EXPECT_EQ(IdOf(P(c.value), id), c.hasId) << c.value;
    EXPECT_EQ(id, c.id) << c.value;
  }
  const struct {
    const char* value;
    bool idArray;
  } arrays[] = {{"[]", true},
                {R"([{"id":"a"},{"id":"b","x":1}])", true},
                {R"([{"id":"a"},{"id":"a"}])", false},
                {R"([{"id":"a"},{}])", false},
                {R"([{"id":"a"},null])", false},
                {R"({"id":"a"})", false},
                {"null", false}};
  for (const auto& c : arrays) EXPECT_EQ(IsIdArray(P(c.value)), c.idArray) << c.value;
  // A default TJson is not an array, so it is no id array.
  EXPECT_FALSE(IsIdArray(TJson()));
}

// Merge3 hands back a value of its own: changing it leaves every input as it was.
TEST(MergeJson, Merge3SharesNoNodeWithItsInputs) {
  TJson b = P(R"({"keep":{"x":1},"ids":[{"id":"a","v":1}],"gone":1})");
  TJson l = P(R"({"keep":{"x":1},"ids":[{"id":"a","v":2}],"mine":{"m":1}})");
  TJson r = P(R"({"keep":{"x":1},"ids":[{"id":"a","v":1},{"id":"b"}],"theirs":[1]})");
  const std::string bt = b.dump(), lt = l.dump(), rt = r.dump();
  // The inputs exercise every path: a member unchanged on all three sides, an id array edited
  // locally and extended remotely, a member deleted remotely, and members added on one side only.
  TJson m = Merge3(b, true, l, r, false);
  EXPECT_EQ(m.dump(), R"({"keep":{"x":1},"ids":[{"id":"a","v":2},{"id":"b"}],"mine":{"m":1},"theirs":[1]})");
  // Every part of the result is changed, including the element carried over from remote, and each
  // input's dump must stay as before.
  m.at("keep").set_item("x", 9);
  m.at("mine").set_item("m", 9);
  m.at("theirs").push_back(9);
  m.at("ids").at(int64_t{0}).set_item("v", 9);
  m.at("ids").at(int64_t{1}).set_item("id", "z");
  EXPECT_EQ(b.dump(), bt);
  EXPECT_EQ(l.dump(), lt);
  EXPECT_EQ(r.dump(), rt);
  // A result copied whole at the top keeps its value too.
  TJson same = Merge3(TJson(), false, l, l, true);
  same.set_item("keep", 0);
  EXPECT_EQ(l.dump(), lt);
}

// Random documents: objects over a few keys, id arrays over a few ids, plain arrays, and
// scalars among which several numbers are equal across kinds. Local and remote are edits of
// the base, so merges go deep.
class DocGen {
public:
  // A fixed seed makes each run generate the same documents.
  explicit DocGen(uint64_t seed) : rng_(seed) {}

  TJson Value(int depth) {
    // At depth zero or below only scalars come, which bounds the recursion. Otherwise 0–1 gives an
    // object, 2 an id array, 4 a plain array, and the rest scalars.
    int pick = depth <= 0 ? 3 : Pick(7);
    if (pick == 0 || pick == 1) return Object(depth);
    if (pick == 2 || pick == 3) return pick == 2 ? IdArray(depth) : Scalar();
    if (pick == 4) {
      TJson a = TJson::ordered_array();
      for (int n = Pick(4); n > 0; --n) a.push_back(Pick(2) ? Scalar() : Value(depth - 1));
      return a;
    }
    return Scalar();
  }

  // An edited copy of V: members and elements kept, dropped, replaced, edited or added.
  TJson Edit(const TJson& v, int depth) {
    // One edit in eight replaces the value with a fresh one, so kinds can change between base and
    // side.
    if (Pick(8) == 0) return Value(depth);
    if (v.is_object()) {
      TJson o = TJson::ordered_object();
      for (const auto& item : v.items()) {
        // Each member has a one in six chance of being dropped, the same of being edited below,
        // and is otherwise kept.
        int what = Pick(6);
        if (what == 0) continue;
        o.set_item(item.key, what == 1 ? Edit(item.value, depth - 1) : item.value);
      }
      // Key() draws from six names, so an added member may overwrite one already kept.
      if (Pick(3) == 0) o.set_item(Key(), Value(depth - 1));
      return o;
    }
    if (IsIdArray(v)) {
      std::vector<TJson> elems;
      for (int64_t k = 0; k < v.size(); ++k) {
        int what = Pick(6);
        if (what == 0) continue;
        elems.push_back(what == 1 ? EditElement(v.at(k), depth - 1) : v.at(k));
      }
      // The first element may be swapped with any element, itself included, so the order changes
      // only some of the time.
      if (elems.size() > 1 && Pick(4) == 0) std::swap(elems[0], elems[Pick(static_cast<int>(elems.size()))]);
      std::set<std::string> used;
      std::string id;
      for (const TJson& e : elems) used.insert(IdOf(e, id) ? id : "");
      // A fresh id from i0..i7 is added only when no element uses it yet, so the result stays an
      // id array.
      if (Pick(3) == 0) {
        std::string fresh = "i" + std::to_string(Pick(8));
        if (!used.count(fresh)) elems.push_back(Element(fresh, depth - 1));
      }
      TJson a = TJson::ordered_array();
      for (const TJson& e : elems) a.push_back(e);
      return a;
    }
    if (v.is_array()) {
      TJson a = TJson::ordered_array();
      for (int64_t k = 0; k < v.size(); ++k)
        if (Pick(5)) a.push_back(Pick(4) ? v.at(k) : Scalar());
      return a;
    }
    return Pick(3) ? v.clone() : Scalar();
  }

  // The result lies in 0..n-1 and needs a positive N.
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

private:
  std::string Key() {
    // "id" is among the keys, so generated objects sometimes carry an id member of any kind.
    static const char* const keys[] = {"a", "b", "c", "d", "id", "e"};
    return keys[Pick(6)];
  }
  TJson Scalar() {
    // Includes numbers that compare equal across kinds, a string equal to a generated id, and an
    // empty object and array.
    static const char* const scalars[] = {"0",   "1",     "1.0",  "-1",   "18446744073709551615",
                                          "2.5", "\"s\"", "\"t\"", "true", "false",
                                          "null", "\"i1\"", "-0.0", "{}",   "[]"};
    return P(scalars[Pick(static_cast<int>(std::size(scalars)))]);
  }
  TJson Object(int depth) {
    TJson o = TJson::ordered_object();
    for (int n = Pick(5); n > 0; --n) o.set_item(Key(), Value(depth - 1));
    return o;
  }
  // The id is set between the optional members, so its position among them varies.
  TJson Element(const std::string& id, int depth) {
    TJson e = TJson::ordered_object();
    if (Pick(2)) e.set_item("v", Value(depth));
    e.set_item("id", id);
    if (Pick(2)) e.set_item("w", Value(depth));
    return e;
  }
  TJson EditElement(const TJson& e, int depth) {
    std::string id;
    IdOf(e, id);
    TJson edited = Edit(e, depth);
    // An edit may turn the element into another kind or drop or replace its id; the object is
    // rebuilt and the id restored.
    if (!edited.is_object()) edited = TJson::ordered_object();
    edited.set_item("id", id);  // keeps the element's identity
    return edited;
  }
  TJson IdArray(int depth) {
    TJson a = TJson::ordered_array();
    std::vector<int> ids = {0, 1, 2, 3, 4, 5};
    std::shuffle(ids.begin(), ids.end(), rng_);
    // The ids are taken as ids[n] for n counting down to 1, so they are distinct and ids[0] is
    // never used; there are 0 to 4 elements.
    for (int n = Pick(5); n > 0; --n) a.push_back(Element("i" + std::to_string(ids[n]), depth - 1));
    return a;
  }

  std::mt19937_64 rng_;
};

TEST(MergeJson, AgreesWithTheRulesOnGeneratedDocuments) {
  DocGen gen(20261214);
  for (int n = 0; n < 4000; ++n) {
    TJson base = gen.Value(4);
    // Five times in six a side is an edit of the base; otherwise it is unrelated to it.
    TJson local = gen.Pick(6) ? gen.Edit(base, 4) : gen.Value(4);
    TJson remote = gen.Pick(6) ? gen.Edit(base, 4) : gen.Value(4);
    bool hasBase = gen.Pick(5) != 0, localNewer = gen.Pick(2) != 0;
    // One base text in ten is unparsable, which sends both merges down their no-base path.
    std::string bt = gen.Pick(10) ? base.dump() : "{broken", lt = local.dump(), rt = remote.dump();
    std::string want, got;
    ASSERT_TRUE(merge_ref::RefMergeJsonText(bt, hasBase, lt, rt, localNewer, want));
    ASSERT_TRUE(MergeJsonText(bt, hasBase, lt, rt, localNewer, got));
    ASSERT_EQ(got, want) << "base " << bt << " (" << hasBase << ")\nlocal " << lt << "\nremote "
                         << rt << "\nlocal newer " << localNewer;
    // Follows the same rule as RefMergeJsonText: an unparsable base counts as no base.
    bool hasB = hasBase && bt != "{broken";
    TJson b = hasB ? P(bt) : TJson();
    // Merge3 called directly must give the same text as the text merge.
    EXPECT_EQ(Merge3(b, hasB, P(lt), P(rt), localNewer).dump(1), want);
  }
}

TEST(MergeJson, OneSideEqualToTheBaseGivesTheOtherSide) {
  DocGen gen(77);
  for (int n = 0; n < 3000; ++n) {
    TJson base = gen.Value(4), other = gen.Edit(base, 4);
    std::string b = base.dump(), o = other.dump(), merged;
    bool localNewer = gen.Pick(2) != 0;
    ASSERT_TRUE(MergeJsonText(b, true, b, o, localNewer, merged));  // local = base
    EXPECT_TRUE(P(merged) == P(o)) << b << "\n" << o << "\n" << merged;
    ASSERT_TRUE(MergeJsonText(b, true, o, b, localNewer, merged));  // remote = base
    EXPECT_TRUE(P(merged) == P(o)) << b << "\n" << o << "\n" << merged;
    // Identical sides give that side in the merge's own layout, with or without a base.
    ASSERT_TRUE(MergeJsonText(b, gen.Pick(2), o, o, localNewer, merged));  // identical sides
    EXPECT_EQ(merged, P(o).dump(1));
  }
}

// Objects nested a million levels deep, each side changing the innermost one: the merge has
// to go all the way down, and neither the merge nor its comparisons may recurse per level or
// go over every level again at each level.
std::string Nest(size_t depth, const std::string& bottom) {
  std::string text;
  // Each level takes five bytes to open and one to close.
  text.reserve(depth * 6 + bottom.size());
  for (size_t k = 0; k < depth; ++k) text += "{\"k\":";
  text += bottom;
  text.append(depth, '}');
  return text;
}

TEST(MergeJson, MillionLevelsDeep) {
  const size_t depth = 1000000;
  {
    // Four trees of deep objects take about 1.5 GB; the sanitizer build, which multiplies
    // that, checks a fifth of the depth.
#if defined(__SANITIZE_ADDRESS__)
    const size_t objects = depth / 5;
#else
    const size_t objects = depth;
#endif
    // Each side changes only the innermost object, so the merge has to reach the bottom to combine
    // "l" and "v".
    TJson m = Merge3(P(Nest(objects, R"({"v":0})")), true, P(Nest(objects, R"({"v":0,"l":1})")),
                     P(Nest(objects, R"({"v":2})")), false);
    EXPECT_EQ(m.dump(), Nest(objects, R"({"v":2,"l":1})"));
  }
  // Arrays as deep whose innermost numbers differ: the newer side, whole. Its indented text
  // would take about depth squared bytes, so the text merge refuses (pull keeps the newer
  // side) instead of running out of memory.
  std::string arrays[3];
  for (int side = 0; side < 3; ++side)
    arrays[side] = std::string(depth, '[') + std::to_string(side) + std::string(depth, ']');
  TJson m = Merge3(P(arrays[0]), true, P(arrays[1]), P(arrays[2]), true);
  EXPECT_EQ(m.dump(), arrays[1]);
  std::string text = "untouched";
  EXPECT_FALSE(MergeJsonText(arrays[0], true, arrays[1], arrays[2], true, text));
  // The refusal leaves TEXT empty, not "untouched".
  EXPECT_EQ(text, "");
}

TEST(MergeJson, TextMergeRefusesWhatItCannotWriteWithinItsBound) {
  // Indented text grows with the square of the depth: 20000 levels would take 400 MB.
  const struct {
    size_t depth;
    bool written;
  } cases[] = {{200, true}, {20000, false}};
  for (const auto& c : cases) {
    std::string text;
    // At 200 levels the text is written and must equal the expected document in the merge's
    // layout; at 20000 levels it is refused.
    bool ok = MergeJsonText(Nest(c.depth, R"({"v":0})"), true, Nest(c.depth, R"({"v":0,"l":1})"),
                            Nest(c.depth, R"({"v":2})"), false, text);
    EXPECT_EQ(ok, c.written) << c.depth;
    if (ok) {
      EXPECT_EQ(text, P(Nest(c.depth, R"({"v":2,"l":1})")).dump(1));
    }
  }
}

// Runs F in a child process whose data may grow by LIMIT bytes over what it holds when it
// starts: 1 or 0 for what F gave, or -1 when the child ran out of memory or died.
int InChildWithin(uint64_t limit, const std::function<bool()>& f) {
  // The child reads its VmData in kB from /proc/self/status and caps RLIMIT_DATA at that plus
  // LIMIT, so only what F allocates counts.
  pid_t pid = fork();
  if (pid == 0) {
    std::ifstream status("/proc/self/status");
    uint64_t dataKb = 0;
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmData:", 0) == 0) dataKb = std::stoull(line.substr(7));
    const rlimit rl{dataKb * 1024 + limit, dataKb * 1024 + limit};
    // Exit code 2 means VmData was not found or the limit could not be set; the parent reports it,
    // and 3 for bad_alloc, as -1.
    if (dataKb == 0 || setrlimit(RLIMIT_DATA, &rl) != 0) _exit(2);
    try {
      _exit(f() ? 1 : 0);
    } catch (const std::bad_alloc&) {
      _exit(3);
    }
  }
  int status = 0;
  // -2 only when fork or waitpid fails; a signal or any exit code above 1 gives -1.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) && WEXITSTATUS(status) <= 1 ? WEXITSTATUS(status) : -1;
}

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t k = 0; k < n; ++k) out += s;
  return out;
}

// A document from another copy costs the merge at most 64 times the three texts' size and
// 1 MB, never more than 256 MB: a deeply nested one (a node per two bytes) is refused, and
// pull keeps the newer side whole, while large ordinary ones still merge.
TEST(MergeJson, MemoryStaysWithinItsBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator holds freed memory back";
#endif
  const size_t MB = 1 << 20;
  // Digits k%10 separated by commas, about 2n bytes. Every 1000th digit is shifted by SIDE, so the
  // sides differ sparsely.
  auto numbers = [](int side, size_t n) {
    std::string s = "[";
    for (size_t k = 0; k < n; ++k) s += (k ? "," : "") + std::to_string((k + (k % 1000 ? 0 : side)) % 10);
    return s + "]";
  };
  // Every record has an id, so this is an id array; every 100th record's "n" differs by side.
  auto records = [](int side, size_t n) {
    std::string s = "[\n";
    for (size_t k = 0; k < n; ++k)
      s += (k ? ",\n" : "") + std::string("  {\"id\": \"r") + std::to_string(k) +
           "\", \"name\": \"record number " + std::to_string(k) + "\", \"n\": " +
           std::to_string(k % 100 ? 0 : side) + ", \"tags\": [\"a\", \"b\"]}";
    return s + "\n]";
  };
  const std::string inner[] = {R"({"v":0})", R"({"v":0,"l":1})", R"({"v":2})"};
  const struct {
    const char* name;
    std::function<std::string(int side)> text;
    bool merged;
  } cases[] = {
      {"objects nested 16 MB deep",
       [&](int side) { return Nest(16 * MB / 5, inner[side]); }, false},
      {"arrays nested 4 MB deep",
       [](int side) { return std::string(2 * MB, '[') + std::to_string(side) + std::string(2 * MB, ']'); },
       false},
      {"id arrays nested 4 MB deep",
       [&](int side) {
         // Each level is an id array of one element whose "c" member holds the next level.
         return Repeat(R"([{"id":"a","c":)", MB / 4) + inner[side] + Repeat("}]", MB / 4);
       },
       false},
      {"only the remote side nested 16 MB deep",
       [&](int side) { return side == 2 ? Nest(16 * MB / 5, inner[side]) : inner[side]; }, false},
      {"1.5 MB of small numbers", [&](int side) { return numbers(side, 3 * MB / 4); }, true},
      {"3 MB of records", [&](int side) { return records(side, 40000); }, true},
  };
  for (const auto& c : cases) {
    const std::string b = c.text(0), l = c.text(1), r = c.text(2);
    const uint64_t size = b.size() + l.size() + r.size();
    // For example, the records cases give about 3 MB per text: 64 × 9 MB + 1 MB exceeds 256 MB, so
    // the cap applies.
    const uint64_t bound = std::min<uint64_t>(256 * MB, 64 * size + MB);
    const int got = InChildWithin(bound, [&] {
      std::string merged;
      return MergeJsonText(b, true, l, r, false, merged);
    });
    // 1 means merged and 0 means refused; -1 means the merge went past the bound or the child
    // died.
    EXPECT_EQ(got, c.merged ? 1 : 0) << c.name << " (-1: ran out of " << bound / MB << " MB)";
  }
}

// ---- lines

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  // Copies each line that SplitLines yields into a string for comparison.
  for (std::string_view s : SplitLines(text)) out.emplace_back(s);
  return out;
}

TEST(MergeLines, Cases) {
  const struct {
    const char* name;
    const char* base;
    const char* local;
    const char* remote;
    const char* sortKey;
    const char* merged;
  } cases[] = {
      {"deleted and added on both sides", "a\nb\nc\n", "a\nc\nd\n", "a\nb\nc\ne\n", "",
       "a\nc\nd\ne\n"},
      {"CR LF in, LF out", "a\r\nb\r\nc\r\n", "a\r\nc\r\nd\r\n", "a\r\nb\r\nc\r\ne\r\n", "",
       "a\nc\nd\ne\n"},
      {"remote deleted a local line", "a\nb\n", "a\nb\nl\n", "b\n", "", "b\nl\n"},
      {"local deleted a remote line", "a\nb\n", "b\n", "a\nb\nr\n", "", "b\nr\n"},
      {"both added the same line: once, in local order", "", "x\ny\n", "y\nx\nz\n", "",
       "x\ny\nz\n"},
      {"duplicates appear once, empty lines vanish", "", "a\n\na\nb\n\n", "\nb\nb\nc\n", "",
       "a\nb\nc\n"},
      {"a last line without LF", "a\n", "a\nb", "a\nc", "", "a\nb\nc\n"},
      {"one CR before an LF goes, others stay", "", "a\r", "a\r\r\n", "", "a\r\n"},
      {"the last line keeps its CR", "", "a\nb\r", "", "", "a\nb\r\n"},
      {"only the CR before the LF goes", "", "x\r\r\n", "", "", "x\r\n"},
      {"all empty", "", "", "", "t", ""},
      {"only the remote adds", "x\n", "x\n", "x\ny\n", "", "x\ny\n"},
      {"whitespace makes lines differ", "", "a \n", "a\n", "", "a \na\n"},
      {"sorted by t, ties in order",
       "", "{\"t\":3}\n{\"t\":1}\nplain\n{\"t\":1,\"x\":2}\n", "", "t",
       "plain\n{\"t\":1}\n{\"t\":1,\"x\":2}\n{\"t\":3}\n"},
      {"sort keys: negatives first, floats truncated, non-numbers 0", "",
       "{\"t\":\"9\"}\n{\"t\":-2.9}\n{\"t\":-3}\n{\"t\":0.9}\n[1]\n{\"t\":true}\n", "", "t",
       "{\"t\":-3}\n{\"t\":-2.9}\n{\"t\":\"9\"}\n{\"t\":0.9}\n[1]\n{\"t\":true}\n"},
      {"sorting takes in the remote additions", "", "{\"t\":5}\n", "{\"t\":2}\n{\"t\":7}\n", "t",
       "{\"t\":2}\n{\"t\":5}\n{\"t\":7}\n"},
  };
  // Worked row, "deleted and added on both sides": local keeps a and c, which remote holds, and d,
  // new to the base. Remote adds only e, new to both, giving a,c,d,e. In "sort keys", the keys are
  // 0,-2,-3,0,0,0, so -3 and -2.9 lead and the zeros keep their order.
  for (const auto& c : cases)
    EXPECT_EQ(MergeLinesText(c.base, c.local, c.remote, c.sortKey), c.merged) << c.name;
}

TEST(MergeLines, SplitLines) {
  using V = std::vector<std::string>;
  const struct {
    std::string text;
    V lines;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"a\r", {"a\r"}},
      {"a\nb\r", {"a", "b\r"}},
      {"x\r\r\n", {"x\r"}},
      {"a\r\r\n\rb\r", {"a\r", "\rb\r"}},
      {"a\rb", {"a\rb"}},
      {"\r\n", {""}},
      {"a\n\n", {"a", ""}},
      {std::string("x\0y\n", 4), {std::string("x\0y", 3)}},
  };
  // Only LF ends a line, and one CR before it is dropped. A last line without LF still counts,
  // nothing after the final LF makes a line, and NUL bytes stay inside a line.
  for (const auto& c : cases) EXPECT_EQ(Lines(c.text), c.lines) << c.text;
}

TEST(MergeLines, SortKeyOf) {
  const struct {
    const char* line;
    int64_t key;
  } cases[] = {{"{\"t\":42}", 42},  {"{\"t\":-7}", -7},          {"{\"t\":1.9}", 1},
               {"{\"t\":1e300}", INT64_MIN}, {"{\"t\":18446744073709551615}", -1},
               {"{\"t\":\"5\"}", 0}, {"{\"u\":5}", 0},          {"[5]", 0},
               {"not json", 0},   {"{\"t\":5} x", 0},         {"{\"T\":5}", 0},
               {"{\"t\":null}", 0}, {"{\"a\":{\"t\":5}}", 0}, {"", 0}};
  // The number is truncated toward zero: 1e300 gives INT64_MIN and 18446744073709551615 gives -1.
  // A key that is not a number, not at the top level or spelt differently, and any text after the
  // object or a line that is not JSON, all give 0.
  for (const auto& c : cases) EXPECT_EQ(SortKeyOf(c.line, "t"), c.key) << c.line;
}

// Line texts over a small vocabulary (so sides share lines), some with CR LF ends, empty
// lines and duplicates.
std::string RandomText(std::mt19937_64& rng) {
  static const char* const vocabulary[] = {"a", "b", "c", "d", "e", "f", "g", "{\"t\":2}",
                                           "{\"t\":1}", "", " a", "b\r", "\r"};
  std::string text;
  // Zero to eight lines, three in four ended by LF and the rest by CR LF; one text in four also
  // ends in "tail" without a line end.
  for (int n = static_cast<int>(rng() % 9); n > 0; --n) {
    text += vocabulary[rng() % std::size(vocabulary)];
    text += rng() % 4 ? "\n" : "\r\n";
  }
  if (rng() % 4 == 0) text += "tail";
  return text;
}

// The lines of a merged text: every line ends in LF, and everything before it belongs to
// the line (a line may end in CR).
std::vector<std::string> MergedLines(std::string_view text) {
  std::vector<std::string> out;
  // Splits only at LF and keeps any CR, unlike SplitLines, so the merge's CR handling is seen as
  // written.
  for (size_t lf; (lf = text.find('\n')) != std::string_view::npos; text.remove_prefix(lf + 1))
    out.emplace_back(text.substr(0, lf));
  EXPECT_EQ(text, "") << "a merged text ends in LF";
  return out;
}

// First occurrences in order, empty lines left out.
std::vector<std::string> Distinct(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& x : lines)
    if (!x.empty() && seen.insert(x).second) out.push_back(x);
  return out;
}

TEST(MergeLines, LawsOnGeneratedTexts) {
  std::mt19937_64 rng(5);
  for (int n = 0; n < 20000; ++n) {
    std::string b = RandomText(rng), l = RandomText(rng), r = RandomText(rng);
    // One text in three is sorted by "t".
    const char* key = rng() % 3 ? "" : "t";
    std::vector<std::string> merged = MergedLines(MergeLinesText(b, l, r, key));
    // Never a line twice, never an empty one, only lines that one side holds.
    std::set<std::string> seen(merged.begin(), merged.end());
    ASSERT_EQ(seen.size(), merged.size()) << l << "|" << r;
    EXPECT_FALSE(seen.count(""));
    std::vector<std::string> ll = Lines(l), rl = Lines(r), bl = Lines(b);
    std::set<std::string> ls(ll.begin(), ll.end()), rs(rl.begin(), rl.end()),
        bs(bl.begin(), bl.end());
    for (const std::string& x : merged) EXPECT_TRUE(ls.count(x) || rs.count(x)) << x;
    // The rules: local lines the remote side kept or added, remote lines new to both.
    std::vector<std::string> want;
    // A local line is kept when the base lacks it or remote still holds it.
    for (const std::string& x : Distinct(ll))
      if (!bs.count(x) || rs.count(x)) want.push_back(x);
    for (const std::string& x : Distinct(rl))
      if (!bs.count(x) && !ls.count(x)) want.push_back(x);
    if (*key) {
      // Stable, because equal keys keep their merged order.
      std::stable_sort(want.begin(), want.end(), [key](const std::string& x, const std::string& y) {
        return SortKeyOf(x, key) < SortKeyOf(y, key);
      });
    }
    ASSERT_EQ(merged, want) << "base " << b << "\nlocal " << l << "\nremote " << r;
    // The laws below hold only without sorting.
    if (*key) continue;
    // local = base: the remote lines; remote = base or identical sides: the local lines.
    std::vector<std::string> rd = Distinct(rl), fromRemote = MergedLines(MergeLinesText(b, b, r, ""));
    EXPECT_EQ(std::set<std::string>(fromRemote.begin(), fromRemote.end()),
              std::set<std::string>(rd.begin(), rd.end()));
    // With remote equal to base, every local line is either new to the base or held by remote.
    // Remote adds nothing, so the result is local's distinct lines in order, as it is for
    // identical sides.
    EXPECT_EQ(MergedLines(MergeLinesText(b, l, b, "")), Distinct(ll));
    EXPECT_EQ(MergedLines(MergeLinesText(b, l, l, "")), Distinct(ll));
  }
}

}  // namespace
