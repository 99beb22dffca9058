// JSON text: numbers, floats, strings and escapes, pretty printing, and hostile input
// (ill-formed UTF-8, NUL bytes, very deep nesting).
#include <gtest/gtest.h>

#include <cmath>

#include "std_json.h"

namespace {

// Same helper as in the value tests: it throws on bad text, and ordered chooses the member order.
TJson P(std::string_view text, bool ordered = false) { return TJson::parse(text, true, ordered); }

// Returns the parse error text, or "no error" when the text parses. Only EJsonParseError is
// caught, so any other class escapes.
std::string parse_error_of(std::string_view text) {
  try {
    TJson::parse(text);
  } catch (const EJsonParseError& e) {
    return e.what();
  }
  return "no error";
}

// This prefix is shared by every parse message; the cases add only the position and reason.
const std::string AT = "[json.exception.parse_error.101] parse error at ";

// Integer text in 0..2^64-1 is unsigned, and negative text down to -2^63 is signed. Anything
// beyond either range, or with a fraction or exponent, becomes float. So 18446744073709551616, one
// past the unsigned maximum, dumps in float form. "-0" is an integer and dumps as 0, while "-0.0"
// keeps its sign.
TEST(JsonNumbers, Classification) {
  struct Case {
    const char* text;
    TJsonType type;
    const char* dumped;
  } cases[] = {
      {"0", TJsonType::number_unsigned, "0"},
      {"-0", TJsonType::number_integer, "0"},
      {"1", TJsonType::number_unsigned, "1"},
      {"18446744073709551615", TJsonType::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", TJsonType::number_float, "1.8446744073709552e+19"},
      {"99999999999999999999", TJsonType::number_float, "1e+20"},
      {"-9223372036854775808", TJsonType::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", TJsonType::number_float, "-9.223372036854776e+18"},
      {"-18446744073709551616", TJsonType::number_float, "-1.8446744073709552e+19"},
      {"1.0", TJsonType::number_float, "1.0"},
      {"-0.0", TJsonType::number_float, "-0.0"},
      {"1E2", TJsonType::number_float, "100.0"},
      {"0.1e1", TJsonType::number_float, "1.0"},
      {"1e-400", TJsonType::number_float, "0.0"},
      {"-1e-400", TJsonType::number_float, "-0.0"},
      {"1.7976931348623157e308", TJsonType::number_float, "1.7976931348623157e+308"},
      {"0.30000000000000004", TJsonType::number_float, "0.30000000000000004"},
      {"123456789012345678901234567890e-29", TJsonType::number_float, "1.2345678901234567"},
      {"1e99999999999999999999", TJsonType::number_float, "overflow"},
  };
  for (const auto& c : cases) {
    // Exceptions are off here, so an exponent too large to hold shows up as a discarded value
    // rather than a throw. Underflow just gives a signed zero.
    TJson j = TJson::parse(c.text, false);
    if (std::string_view(c.dumped) == "overflow") {
      EXPECT_TRUE(j.is_discarded()) << c.text;
      continue;
    }
    EXPECT_EQ(j.type(), c.type) << c.text;
    EXPECT_EQ(j.dump(), c.dumped) << c.text;
  }
}

// Floats dump with the fewest digits that read back to the same double, and whole values get ".0".
// Exponent form starts at 1e15 and below 1e-4, with a sign and at least two exponent digits.
// Infinities dump as null.
TEST(JsonNumbers, FloatFormatting) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {1e14, "100000000000000.0"},
      {123456789012345.6, "123456789012345.6"},
      {1e15, "1e+15"},
      {1234567890123456.0, "1.234567890123456e+15"},
      {1e21, "1e+21"},
      {123.456, "123.456"},
      {0.5, "0.5"},
      {0.001, "0.001"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {1.25e-7, "1.25e-07"},
      {1.5e300, "1.5e+300"},
      {-2.5e-300, "-2.5e-300"},
      {5e-324, "5e-324"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-1.5, "-1.5"},
      {HUGE_VAL, "null"},
  };
  for (const auto& c : cases) {
    TJsonValue* v = TJsonValue::create(TJsonType::number_float, false);
    v->f = c.value;
    TJson j = TJson::adopt(v);
    EXPECT_EQ(j.dump(), c.text) << c.text;
    // Only finite values can round-trip: reparsing the dump must give back the exact same double.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(P(j.dump()).node()->f, c.value) << c.text;
    }
  }
}

TEST(JsonText, PrettyPrinting) {
  TJson doc = P("{\"a\":[1,2],\"b\":{},\"c\":[],\"d\":{\"e\":null}}", true);
  EXPECT_EQ(doc.dump(), "{\"a\":[1,2],\"b\":{},\"c\":[],\"d\":{\"e\":null}}");
  // With a number n, each element and member goes on its own line, indented n spaces per depth.
  // Zero still breaks lines but indents nothing, and a space follows each colon. Empty containers
  // stay as {} and [].
  EXPECT_EQ(doc.dump(0), "{\n\"a\": [\n1,\n2\n],\n\"b\": {},\n\"c\": [],\n\"d\": {\n\"e\": null\n}\n}");
  EXPECT_EQ(doc.dump(1),
            "{\n \"a\": [\n  1,\n  2\n ],\n \"b\": {},\n \"c\": [],\n \"d\": {\n  \"e\": null\n }\n}");
  EXPECT_EQ(doc.dump(4),
            "{\n    \"a\": [\n        1,\n        2\n    ],\n    \"b\": {},\n    \"c\": [],\n"
            "    \"d\": {\n        \"e\": null\n    }\n}");
  EXPECT_EQ(P("[]").dump(2), "[]");
  EXPECT_EQ(P("\"s\"").dump(2), "\"s\"");
  EXPECT_EQ(TJson().dump(2), "null");
  // The parse is ordered, so the ordered left side also checks that member order survived.
  EXPECT_EQ(P(doc.dump(3), true), doc);
}

TEST(JsonText, StringsAndEscapes) {
  EXPECT_EQ(P("\"\\u00e9\"").get_string(), "\xc3\xa9");
  EXPECT_EQ(P("\"\\ud83d\\ude00\"").get_string(), "\xf0\x9f\x98\x80");
  EXPECT_EQ(P("\"\\uD83D\\uDE00\"").get_string(), "\xf0\x9f\x98\x80");
  EXPECT_EQ(P("\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"").get_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(P("\"a\\u0000b\"").get_string(), std::string("a\0b", 3));
  // A long string crosses the eight-byte scanning steps in every alignment.
  for (size_t pad = 0; pad < 17; ++pad) {
    std::string s = std::string(pad, 'x') + "\"\\\x01\x7f/\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" +
                    std::string(pad, 'y');
    TJson j(s);
    std::string text = j.dump();
    EXPECT_EQ(text, "\"" + std::string(pad, 'x') +
                        "\\\"\\\\\\u0001\x7f/\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" +
                        std::string(pad, 'y') + "\"");
    EXPECT_EQ(P(text).get_string(), s);
  }
  EXPECT_EQ(TJson(std::string("\0\x1f\b\f\n\r\t", 7)).dump(), "\"\\u0000\\u001f\\b\\f\\n\\r\\t\"");
  TJson keyed = TJson::object();
  // Keys are escaped exactly as string values are.
  keyed.set_item("k\"\n", 1);
  EXPECT_EQ(keyed.dump(), "{\"k\\\"\\n\":1}");
}

TEST(JsonHostile, IllFormedUtf8IsRefused) {
  // Parse and dump both refuse every sequence, whether the bytes sit in a value or a key. Each one
  // follows "ab", so the first bad byte is always at index 2.
  const char* bad[] = {"\xc0\xaf",         "\xc1\xbf",         "\xe0\x80\x80", "\xed\xa0\x80",
                       "\xed\xbf\xbf",     "\xf4\x90\x80\x80", "\xf5\x80\x80\x80",
                       "\x80",             "\xbf",             "\xfe",         "\xff",
                       "\xe2\x82",         "\xf0\x9f\x98",     "\xc3"};
  for (const char* b : bad) {
    std::string s = std::string("ab") + b;
    SCOPED_TRACE(s);
    EXPECT_NE(parse_error_of("\"" + s + "\"").find("invalid string: ill-formed UTF-8 byte"),
              std::string::npos);
    char hex[3];
    // The reported byte is b[0] even for a truncated sequence. The error names the lead byte at
    // index 2, not the point where the sequence ran short.
    snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(b[0]));
    std::string expected =
        std::string("[json.exception.type_error.316] invalid UTF-8 byte at index 2: 0x") + hex;
    for (bool as_key : {false, true}) {
      TJson j = TJson::object();
      if (as_key)
        j.set_item(s, 1);
      else
        j.set_item("k", TJson(s));
      try {
        j.dump(1);
        ADD_FAILURE() << "dump accepted it";
      } catch (const EJsonTypeError& e) {
        EXPECT_EQ(e.id, 316);
        EXPECT_EQ(std::string(e.what()), expected);
      }
    }
  }
  // These well-formed sequences pass through parse and dump unchanged.
  for (const char* good : {"\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80", "\xed\x9f\xbf", "\xee\x80\x80",
                           "\xef\xbf\xbf", "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf"}) {
    std::string text = std::string("\"") + good + "\"";
    EXPECT_EQ(P(text).dump(), text);
  }
}

TEST(JsonHostile, NulByteIsNotTheEnd) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"[1]\0"s, "line 1, column 4: syntax error while parsing value - unexpected character; "
                 "expected end of input"},
      {"{\"a\":1}\0garbage"s, "line 1, column 8: syntax error while parsing value - unexpected "
                              "character; expected end of input"},
      {"12\0"s, "line 1, column 3: syntax error while parsing value - unexpected character; "
                "expected end of input"},
      {"\0"s, "line 1, column 1: syntax error while parsing value - invalid literal"},
      {" \n \0"s, "line 2, column 2: syntax error while parsing value - invalid literal"},
      {"[1,\0]"s, "line 1, column 4: syntax error while parsing value - invalid literal"},
      {"[1\0]"s, "line 1, column 3: syntax error while parsing value - unexpected character; "
                 "expected ']'"},
      {"{\"a\"\0:1}"s, "line 1, column 5: syntax error while parsing value - unexpected "
                       "character; expected ':'"},
      {"\"a\0b\""s, "line 1, column 3: syntax error while parsing value - invalid string: "
                    "control character must be escaped"},
      {"tr\0e"s, "line 1, column 1: syntax error while parsing value - invalid literal"},
  };
  // The length is printed instead of the text, which holds a NUL.
  for (const auto& c : cases) EXPECT_EQ(parse_error_of(c.text), AT + c.error) << c.text.size();
}

TEST(JsonHostile, FailureAfterWholeNodeBlocks) {
  // Nodes are cut from blocks of 256; a document that fails after filling whole blocks
  // frees every node before the reader lets go of its last block.
  std::string zeros = "[";
  for (int k = 0; k < 255; ++k) zeros += "0,";
  zeros += "]";
  // Each text fails near a multiple of 256 nodes. zeros is an array node plus 255 zeros, 256 nodes
  // in all, and then ']' follows a comma. "[" + zeros makes 257; the bracket runs end at 255, 256,
  // 257 and 512 open arrays.
  const std::string cases[] = {std::string(256, '['), std::string(512, '['), zeros,
                               std::string(255, '['), std::string(257, '['), "[" + zeros};
  for (const std::string& text : cases)
    for (bool ordered : {false, true}) {
      // Both the discarding and the throwing paths must give up cleanly, with ordered and
      // unordered objects.
      EXPECT_TRUE(TJson::parse(text, false, ordered).is_discarded()) << text.size();
      EXPECT_NE(parse_error_of(text), "no error");
    }
}

TEST(JsonHostile, MillionLevelsDeep) {
  // Objects take about three times the memory of arrays per level; a quarter million
  // levels is still far beyond what recursion on the machine stack survives.
  struct Shape {
    std::string open, close;
    size_t depth;
  } shapes[] = {{"[", "]", 1000000}, {"{\"k\":", "}", 250000}};
  for (const auto& shape : shapes) {
    const size_t depth = shape.depth;
    std::string text;
    text.reserve(depth * (shape.open.size() + 1) + 8);
    for (size_t k = 0; k < depth; ++k) text += shape.open;
    text += "7";
    for (size_t k = 0; k < depth; ++k) text += shape.close;
    {
      // Parsing, deep copying, comparing, dumping and releasing all run over the full depth here.
      TJson doc = P(text);
      TJson holder;
      holder.set_item("deep", doc);  // a deep copy
      TJson copy = holder.at("deep");
      EXPECT_EQ(doc, copy);
      EXPECT_EQ(copy.dump(), text);
      std::string pretty = doc.dump(0);
      // dump(0) adds a newline after each opener and before each closer, which is 2 per level.
      // Objects add one more per level for the space after the colon: [7] grows by 2, and {"k":7}
      // grows by 3.
      EXPECT_EQ(pretty.size(), text.size() + 2 * depth + (shape.open.size() > 1 ? depth : 0));
      // A difference at the very bottom is found.
      TJson bottom = copy;
      // This steps down depth-1 levels to the innermost container, the one holding 7. The change
      // then lands only there, and both comparison directions must walk the whole depth to find
      // it.
      for (size_t k = 1; k < depth; ++k) bottom = bottom.is_array() ? bottom.at(0) : bottom.at("k");
      if (bottom.is_array())
        bottom.push_back(8);
      else
        bottom.set_item("k", 8);
      EXPECT_NE(doc, copy);
      EXPECT_NE(copy, doc);
      bottom = TJson();
      // Refilling the member that holds a whole tree releases it.
      holder.set_item("deep", 1);
      EXPECT_EQ(holder.dump(), "{\"deep\":1}");
      EXPECT_EQ(copy.dump(), "1");  // the handle shares the refilled member
    }  // and everything else is released here
  }
}

}  // namespace
