// JSON values: objects and their member order and index, sharing and deep copies, typed
// reads, equality, and every error the library raises.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "std_json.h"

namespace {

// Parses with the second argument true, so bad text throws rather than yielding a discarded value.
// The ordered flag decides member order: true keeps members as read, false lists them by key.
TJson P(std::string_view text, bool ordered = false) { return TJson::parse(text, true, ordered); }

// Describes one expected failure. run must throw, and the thrown id and what() text must match id
// and message exactly. check picks the exception class to catch from id alone.
struct ErrorCase {
  const char* what;
  std::function<void()> run;
  int id;
  const char* message;
};

// Returns true only when f throws E, and then copies the exception's id and what() into the out
// parameters. If nothing is thrown, it returns false and leaves them as they were. An exception of
// another class is not caught here and escapes to the test.
template <class E>
bool raises(const std::function<void()>& f, int& id, std::string& message) {
  try {
    f();
  } catch (const E& e) {
    id = e.id;
    message = e.what();
    return true;
  }
  return false;
}

TEST(JsonErrors, IdsTextsAndPositions) {
  using namespace std::string_literals;
  // Every parse failure is id 101, and the column points at the byte where reading stopped. For
  // "[1,]" a value is due at the ']' in column 4; for "[1" input ends at column 3, where ']' was
  // expected. PE pastes the position and reason literals into the fixed message text.
  const ErrorCase parse_cases[] = {
      {"empty", [] { P(""); }, 101,
       "[json.exception.parse_error.101] parse error at line 1, column 1: attempting to parse "
       "an empty input; check that your input string or stream contains the expected JSON"},
      {"white space only", [] { P(" \n\r\n\t "); }, 101,
       "[json.exception.parse_error.101] parse error at line 1, column 1: attempting to parse "
       "an empty input; check that your input string or stream contains the expected JSON"},
#define PE(text, line_col, reason)                                                           \
  {text, [] { P(text); }, 101,                                                                \
   "[json.exception.parse_error.101] parse error at " line_col                              \
   ": syntax error while parsing value - " reason}
      PE("[", "line 1, column 2", "unexpected end of input; expected value"),
      PE("[1,]", "line 1, column 4", "invalid literal"),
      PE("+1", "line 1, column 1", "invalid literal"),
      PE(".5", "line 1, column 1", "invalid literal"),
      PE("nul", "line 1, column 1", "invalid literal"),
      PE("[tru]", "line 1, column 2", "invalid literal"),
      PE("nullx", "line 1, column 5", "unexpected character; expected end of input"),
      PE("01", "line 1, column 2", "unexpected character; expected end of input"),
      PE("{\"a\":1}\n}", "line 2, column 1", "unexpected character; expected end of input"),
      PE("{\"a\":1 \"b\"", "line 1, column 8", "unexpected character; expected '}'"),
      PE("[1 2]", "line 1, column 4", "unexpected character; expected ']'"),
      PE("[1", "line 1, column 3", "unexpected character; expected ']'"),
      PE("{,}", "line 1, column 2", "unexpected character; expected string literal"),
      PE("{\"a\":1,}", "line 1, column 8", "unexpected character; expected string literal"),
      PE("{\"a\" 1}", "line 1, column 6", "unexpected character; expected ':'"),
      PE("\"abc", "line 1, column 5", "invalid string: missing closing quote"),
      PE("[\n\"a\tb\"]", "line 2, column 3", "invalid string: control character must be escaped"),
      PE("\"\\x\"", "line 1, column 3", "invalid string: forbidden character after backslash"),
      PE("\"\\", "line 1, column 3", "invalid string: forbidden character after backslash"),
      PE("\"\\u12G4\"", "line 1, column 6",
         "invalid string: '\\u' must be followed by 4 hex digits"),
      PE("\"\\u12", "line 1, column 6", "invalid string: '\\u' must be followed by 4 hex digits"),
      PE("\"\\ud800x\"", "line 1, column 8",
         "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"),
      PE("\"\\ud800\\u0041\"", "line 1, column 14",
         "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"),
      PE("\"\\udc00\"", "line 1, column 8",
         "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"),
      PE("\"a\xff\"", "line 1, column 4", "invalid string: ill-formed UTF-8 byte"),
      PE("\"\xe0\x80\x80\"", "line 1, column 3", "invalid string: ill-formed UTF-8 byte"),
      PE("-", "line 1, column 2", "invalid number; expected digit after '-'"),
      PE("-a", "line 1, column 2", "invalid number; expected digit after '-'"),
      PE("1.", "line 1, column 3", "invalid number; expected digit after '.'"),
      PE("1.e5", "line 1, column 3", "invalid number; expected digit after '.'"),
      PE("1e", "line 1, column 3", "invalid number; expected digit after exponent sign"),
      PE("1E+x", "line 1, column 4", "invalid number; expected digit after exponent sign"),
      PE("\xEF\xBB\xBF[x]", "line 1, column 5", "invalid literal"),  // the mark counts
#undef PE
      {"overflow", [] { P("[1e400]"); }, 406,
       "[json.exception.out_of_range.406] number overflow parsing '1e400'"},
      {"negative overflow", [] { P("-123.5E+999999999999"); }, 406,
       "[json.exception.out_of_range.406] number overflow parsing '-123.5E+999999999999'"},
  };
  // The value cases capture these four handles by reference, and the dumps at the end confirm that
  // each failed call left them unchanged.
  TJson s("x"), num(int64_t{1}), obj = P("{\"a\":1,\"b\":true}"), arr = P("[1,2]");
  // Type errors split by cause: 302 is a typed read of the wrong kind, and 304 to 308 are
  // operations the kind lacks. 401 is an array index outside 0..size-1, so both -1 and 2 fail for
  // a two-element array; 403 is an absent key. The bad dump reports the offset of the 0xFF byte,
  // 2.
  const ErrorCase value_cases[] = {
      {"get_string of null", [] { TJson().get_string(); }, 302,
       "[json.exception.type_error.302] type must be string, but is null"},
      {"get_bool of a number", [&] { num.get_bool(); }, 302,
       "[json.exception.type_error.302] type must be boolean, but is number"},
      {"get_int64 of a string", [&] { s.get_int64(); }, 302,
       "[json.exception.type_error.302] type must be number, but is string"},
      {"value of a non-boolean member", [&] { obj.value("a", false); }, 302,
       "[json.exception.type_error.302] type must be boolean, but is number"},
      {"at key of an array", [&] { arr.at("a"); }, 304,
       "[json.exception.type_error.304] cannot use at() with array"},
      {"at index of an object", [&] { obj.at(0); }, 304,
       "[json.exception.type_error.304] cannot use at() with object"},
      {"set_item on a string", [&] { s.set_item("k", 1); }, 305,
       "[json.exception.type_error.305] cannot use operator[] with a string argument with string"},
      {"value of an array", [&] { arr.value("a", true); }, 306,
       "[json.exception.type_error.306] cannot use value() with array"},
      {"push_back on an object", [&] { obj.push_back(1); }, 308,
       "[json.exception.type_error.308] cannot use push_back() with object"},
      {"dump of a bad string", [] { TJson("ok\xff").dump(); }, 316,
       "[json.exception.type_error.316] invalid UTF-8 byte at index 2: 0xFF"},
      {"at -1", [&] { arr.at(-1); }, 401,
       "[json.exception.out_of_range.401] array index -1 is out of range"},
      {"at count", [&] { arr.at(2); }, 401,
       "[json.exception.out_of_range.401] array index 2 is out of range"},
      {"absent key", [&] { obj.at("zz"); }, 403,
       "[json.exception.out_of_range.403] key 'zz' not found"},
  };
  // Trace shows which case failed. id and message start empty, so a call that throws nothing fails
  // both comparisons as well as right_class.
  auto check = [](const ErrorCase& c) {
    SCOPED_TRACE(c.what);
    int id = 0;
    std::string message;
    // 101 maps to the parse error class, and 400 and above map to out_of_range, including 406 for
    // number overflow from the parser. Everything else is a type error.
    bool right_class = c.id == 101   ? raises<EJsonParseError>(c.run, id, message)
                       : c.id >= 400 ? raises<EJsonOutOfRange>(c.run, id, message)
                                     : raises<EJsonTypeError>(c.run, id, message);
    EXPECT_TRUE(right_class);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(message, c.message);
  };
  for (const auto& c : parse_cases) check(c);
  for (const auto& c : value_cases) check(c);
  // A failed check changes nothing.
  EXPECT_EQ(obj.dump(), "{\"a\":1,\"b\":true}");
  EXPECT_EQ(s.dump(), "\"x\"");
}

// With the second argument false, each failure kind yields a discarded value instead of throwing:
// empty input, syntax, overflow and ill-formed UTF-8. It still carries the requested ordered flag
// and counts as size 1. It is unequal even to itself, so it can't pass for real data in a
// comparison.
TEST(JsonErrors, ParseWithoutExceptionsGivesDiscarded) {
  for (const char* text : {"", "[1,]", "1e400", "\"\xff\""}) {
    TJson j = TJson::parse(text, false, true);
    EXPECT_TRUE(j.is_discarded()) << text;
    EXPECT_TRUE(j.node()->ordered);
    EXPECT_EQ(j.size(), 1);
    EXPECT_FALSE(j == j);
    EXPECT_EQ(j.dump(), "<discarded>");
  }
}

// An ordered object lists members by insertion. An unordered one sorts keys bytewise, so the empty
// key comes first, "B" precedes "a", and a key whose first byte is above 0x7F comes last.
TEST(JsonObject, MemberOrder) {
  TJson ordered = TJson::ordered_object();
  ordered.set_item("b", 1);
  ordered.set_item("a", 2);
  EXPECT_EQ(ordered.dump(), "{\"b\":1,\"a\":2}");

  TJson unordered = TJson::object();
  TJson from_empty;  // an empty handle becomes an unordered object
  for (TJson* j : {&unordered, &from_empty}) {
    j->set_item("b", 1);
    j->set_item("a", 2);
    j->set_item("B", 3);
    j->set_item("\xc3\xa9", 4);
    j->set_item("", 5);
    EXPECT_EQ(j->dump(), "{\"\":5,\"B\":3,\"a\":2,\"b\":1,\"\xc3\xa9\":4}");
  }
  std::vector<std::string> keys;
  // items() walks members in the same order dump writes them.
  for (const auto& item : unordered.items()) keys.push_back(item.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "b", "\xc3\xa9"}));

  // The ordered choice given to parse applies to nested objects as well, not just the top level.
  EXPECT_EQ(P("{\"b\":1,\"a\":{\"d\":1,\"c\":2}}", true).dump(), "{\"b\":1,\"a\":{\"d\":1,\"c\":2}}");
  EXPECT_EQ(P("{\"b\":1,\"a\":{\"d\":1,\"c\":2}}", false).dump(), "{\"a\":{\"c\":2,\"d\":1},\"b\":1}");
  // A repeated key keeps its first position and its last value.
  EXPECT_EQ(P("{\"a\":1,\"b\":2,\"a\":3}", true).dump(), "{\"a\":3,\"b\":2}");
  // The repeat may change the kind. The earlier array is dropped, and the empty object takes the
  // first slot.
  EXPECT_EQ(P("{\"a\":[1,[2]],\"b\":2,\"a\":{}}", true).dump(), "{\"a\":{},\"b\":2}");
}

// Handles from at() and find() share the member's node, so set_item on an existing key refills
// that node in place. Both handles see the new string, and the key keeps its middle position.
TEST(JsonObject, SetItemRefillsInPlace) {
  TJson doc = P("{\"x\":1,\"a\":{\"deep\":[1,2]},\"z\":3}", true);
  TJson a = doc.at("a");
  TJson found;
  ASSERT_TRUE(doc.find("a", found));
  doc.set_item("a", TJson("now a string"));
  EXPECT_EQ(a.get_string(), "now a string");
  EXPECT_EQ(found.get_string(), "now a string");
  EXPECT_EQ(doc.dump(), "{\"x\":1,\"a\":\"now a string\",\"z\":3}");
  // A member's own descendant stored over it.
  doc.set_item("x", P("[[5]]"));
  // The argument is a handle inside the very member being overwritten. The expected [5] shows the
  // value is captured before the member is refilled.
  doc.set_item("x", doc.at("x").at(0));
  EXPECT_EQ(doc.dump(), "{\"x\":[5],\"a\":\"now a string\",\"z\":3}");
  // A miss returns false and also resets the out handle, which held the string before, to null.
  EXPECT_FALSE(doc.find("nope", found));
  EXPECT_TRUE(found.is_null());
}

TEST(JsonObject, StoresAreDeepCopies) {
  TJson inner = TJson::ordered_object();
  inner.set_item("k", 1);
  TJson outer = TJson::ordered_object();
  outer.set_item("inner", inner);
  // An empty handle becomes an array on its first push_back.
  TJson list;
  list.push_back(inner);
  inner.set_item("k", 2);
  inner.set_item("new", true);
  EXPECT_EQ(outer.dump(), "{\"inner\":{\"k\":1}}");
  EXPECT_EQ(list.dump(), "[{\"k\":1}]");

  // Storing an object into itself stores it as it was before the call.
  outer.set_item("self", outer);
  // The copy has only "inner", because "self" did not exist when the value was taken.
  EXPECT_EQ(outer.dump(), "{\"inner\":{\"k\":1},\"self\":{\"inner\":{\"k\":1}}}");
  list.push_back(list);
  EXPECT_EQ(list.dump(), "[{\"k\":1},[{\"k\":1}]]");

  // A copy takes the container's ordered flag at every depth.
  TJson src = P("{\"b\":{\"y\":1,\"x\":2},\"a\":0}", true);
  TJson unordered_array = TJson::array();
  unordered_array.push_back(src);
  EXPECT_EQ(unordered_array.dump(), "[{\"a\":0,\"b\":{\"x\":2,\"y\":1}}]");
  TJson ordered_array = TJson::ordered_array();
  ordered_array.push_back(P("{\"b\":1,\"a\":2}"));
  ordered_array.at(0).set_item("0", 3);  // listed after the members copied in key order
  EXPECT_EQ(ordered_array.dump(), "[{\"a\":2,\"b\":1,\"0\":3}]");

  // clone is a deep copy that keeps the source's member order. Editing src afterwards leaves copy
  // exactly as parsed.
  TJson copy = src.clone();
  src.at("b").set_item("y", 7);
  EXPECT_EQ(copy.dump(), "{\"b\":{\"y\":1,\"x\":2},\"a\":0}");
  EXPECT_TRUE(TJson().clone().is_null());
  // An empty handle turns into an unordered object, but a parsed null node keeps the ordered flag
  // chosen at parse time once set_item makes it an object.
  TJson null_node = P("null", true);
  null_node.set_item("b", 1);
  null_node.set_item("a", 1);
  EXPECT_EQ(null_node.dump(), "{\"b\":1,\"a\":1}");  // the null node kept its flag
}

TEST(JsonObject, IndexBeyondLinearKeys) {
  for (bool ordered : {false, true}) {
    TJson obj = ordered ? TJson::ordered_object() : TJson::object();
    std::vector<std::string> keys;
    // 7919 % 101 is 41, and 101 is prime, so the 70 keys are distinct and arrive out of sorted
    // order. k=1 gives "key41", k=2 gives "key82" and k=3 gives "key22".
    for (int k = 0; k < 70; ++k) keys.push_back("key" + std::to_string(k * 7919 % 101));
    for (size_t n = 0; n < keys.size(); ++n) {
      obj.set_item(keys[n], static_cast<int64_t>(n));
      // Every present key and a few absent ones, at every size across 8, 16, 32 and 64.
      for (size_t k = 0; k <= n; ++k) ASSERT_EQ(obj.at(keys[k]).get_int64(), int64_t(k)) << n;
      for (const char* absent : {"key", "key1000", "", "Key0"}) ASSERT_FALSE(obj.contains(absent));
      ASSERT_EQ(obj.size(), int64_t(n + 1));
    }
    // Overwriting an existing key adds no member, so size stays 70. In an ordered object the key
    // also keeps index 3.
    obj.set_item(keys[3], TJson("again"));
    EXPECT_EQ(obj.size(), 70);
    EXPECT_EQ(obj.at(keys[3]).get_string(), "again");
    if (ordered) {
      EXPECT_EQ(obj.items()[3].key, keys[3]);
    }
  }
}

TEST(JsonValue, KindsSizesAndTypedReads) {
  struct Case {
    const char* text;
    TJsonType type;
    int64_t size;
  } cases[] = {
      {"null", TJsonType::null, 0},          {"true", TJsonType::boolean, 1},
      {"\"\"", TJsonType::string, 1},         {"[]", TJsonType::array, 0},
      {"[null,1]", TJsonType::array, 2},      {"{}", TJsonType::object, 0},
      {"7", TJsonType::number_unsigned, 1},   {"-7", TJsonType::number_integer, 1},
      {"7.0", TJsonType::number_float, 1},
  };
  // size is 0 for null and for empty containers, 1 for any scalar including the empty string, and
  // the element or member count otherwise.
  for (const auto& c : cases) {
    TJson j = P(c.text);
    EXPECT_EQ(j.type(), c.type) << c.text;
    EXPECT_EQ(j.size(), c.size) << c.text;
  }
  EXPECT_TRUE(TJson().is_null());
  EXPECT_EQ(TJson().size(), 0);
  EXPECT_STREQ(P("1.5").type_name(), "number");
  EXPECT_TRUE(P("-1").is_number());
  // Integers built from C++ values are number_integer even when unsigned. Only parsed non-negative
  // text becomes number_unsigned.
  EXPECT_EQ(TJson(int64_t{5}).type(), TJsonType::number_integer);
  EXPECT_EQ(TJson(5u).type(), TJsonType::number_integer);

  struct IntCase {
    const char* text;
    int64_t value;
  } ints[] = {{"true", 1},         {"false", 0},
              {"-2.9", -2},        {"2.9", 2},
              {"1e300", INT64_MIN}, {"-1e300", INT64_MIN},
              {"18446744073709551615", -1},
              {"9223372036854775807", INT64_MAX},
              {"-9223372036854775808", INT64_MIN},
              {"9223372036854775807.0", INT64_MIN},  // rounds to 2^63
              {"-9223372036854775808.0", INT64_MIN}};
  // Booleans read as 1 and 0, and floats truncate toward zero, so -2.9 gives -2. Floats outside
  // the int64 range and NaN give INT64_MIN. The largest unsigned value reads as -1.
  for (const auto& c : ints) EXPECT_EQ(P(c.text).get_int64(), c.value) << c.text;
  EXPECT_EQ(float_to_int64(NAN), INT64_MIN);

  TJson obj = P("{\"t\":true,\"f\":false}");
  // value returns the member's boolean, or the default when the key is absent.
  EXPECT_TRUE(obj.value("t", false));
  EXPECT_FALSE(obj.value("f", true));
  EXPECT_TRUE(obj.value("absent", true));
  EXPECT_EQ(P("\"a\\u0000b\"").get_string(), std::string("a\0b", 3));
  // contains on a non-object answers false instead of throwing.
  EXPECT_FALSE(TJson(int64_t{1}).contains("a"));
}

TEST(JsonValue, Equality) {
  TJson five_int(int64_t{5});
  // Numbers compare by value across integer, unsigned and float kinds, so 5 equals 5.0, and 0.0
  // equals -0.0. Booleans and strings never equal numbers.
  EXPECT_EQ(five_int, P("5"));
  EXPECT_EQ(five_int, P("5.0"));
  EXPECT_EQ(P("5"), P("5.0"));
  EXPECT_EQ(P("-1"), P("18446744073709551615"));
  // The largest unsigned equals the double it rounds to.
  EXPECT_EQ(P("18446744073709551615"), P("1.8446744073709552e19"));
  EXPECT_NE(P("5"), P("5.5"));
  EXPECT_EQ(P("0.0"), P("-0.0"));
  EXPECT_NE(P("1"), P("true"));
  EXPECT_NE(P("\"1\""), P("1"));
  EXPECT_EQ(TJson(), P("null"));
  EXPECT_NE(TJson(), P("{}"));
  // Containers compare element by element at every depth, and array order matters.
  EXPECT_EQ(P("[1,[2,{\"a\":null}]]"), P("[1.0,[2,{\"a\":null}]]"));
  EXPECT_NE(P("[1,[2,{\"a\":null}]]"), P("[1,[2,{\"a\":0}]]"));
  EXPECT_NE(P("[1,2]"), P("[2,1]"));
  EXPECT_NE(P("{\"a\":1}"), P("{\"b\":1}"));

  TJson ordered = TJson::ordered_object();
  ordered.set_item("a", 1);
  ordered.set_item("b", 2);
  TJson unordered = TJson::object();
  unordered.set_item("b", 2);
  unordered.set_item("a", 1);
  EXPECT_TRUE(unordered == ordered);   // an unordered left side compares a set of members
  EXPECT_FALSE(ordered == unordered);  // an ordered left side compares the order as well

  // A float node is built directly and given NaN, which no parse can produce. It is unequal to
  // itself and dumps as null, like other non-finite floats.
  TJsonValue* nan = TJsonValue::create(TJsonType::number_float, false);
  nan->f = NAN;
  TJson nan_json = TJson::adopt(nan);
  EXPECT_FALSE(nan_json == nan_json);
  EXPECT_EQ(nan_json.dump(), "null");

  // Nothing creates binary values, but writing and comparing them is defined.
  auto binary = [](std::string bytes, int64_t subtype) {
    TJsonValue* v = TJsonValue::create(TJsonType::binary, false);
    v->s = std::move(bytes);
    v->i = subtype;
    return TJson::adopt(v);
  };
  // A binary value dumps as an object holding its bytes as unsigned numbers 0 to 255 plus its
  // subtype. Equality needs both the bytes and the subtype to match.
  EXPECT_EQ(binary("\x01\xff", 3).dump(), "{\"bytes\":[1,255],\"subtype\":3}");
  EXPECT_EQ(binary("ab", 1), binary("ab", 1));
  EXPECT_NE(binary("ab", 1), binary("ab", 2));
  EXPECT_STREQ(binary("", 0).type_name(), "binary");
}

}  // namespace
