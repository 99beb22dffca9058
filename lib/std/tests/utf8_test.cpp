/*
 * Tests the UTF-8 and UTF-16 helpers, the byte-order-mark and newline helpers, byte comparison,
 * and command-line splitting against tables of inputs and expected outputs. Ill-formed input is
 * expected to turn into the replacement character rather than fail outright. Each decoding case
 * runs successive calls from position 0 and checks the result, the code point and the position
 * after every call. Round trips cover every scalar value through UTF-16 and back.
 */
#include "std_utf8.h"

#include <gtest/gtest.h>

TEST(Utf8Next, WellAndIllFormed) {
  // What one call to utf8_next must give: whether the bytes were well formed, the code point
  // (0xFFFD when not), and the position after the call.
  struct Step {
    bool ok;
    uint32_t cp;
    size_t next;
  };
  struct Case {
    std::string bytes;
    std::vector<Step> steps;  // successive calls from position 0
  } cases[] = {
      {"\xE0\x80\x80", {{false, 0xFFFD, 1}, {false, 0xFFFD, 2}, {false, 0xFFFD, 3}}},
      {"\xED\xA0\x80", {{false, 0xFFFD, 1}}},
      {"\xF4\x90\x80\x80", {{false, 0xFFFD, 1}}},
      {"\xC0\xAF", {{false, 0xFFFD, 1}, {false, 0xFFFD, 2}}},
      {"\xE2\x82\xAC", {{true, 0x20AC, 3}}},
      {"a\xE2", {{true, 'a', 1}, {false, 0xFFFD, 2}}},
      {"\xE2\x82x", {{false, 0xFFFD, 2}, {true, 'x', 3}}},
      {"\xF0\x9F\x98\x80", {{true, 0x1F600, 4}}},
      {"\xF4\x8F\xBF\xBF", {{true, 0x10FFFF, 4}}},
      {"\xED\x9F\xBF", {{true, 0xD7FF, 3}}},
      {"\xDF\xBF\x80", {{true, 0x7FF, 2}, {false, 0xFFFD, 3}}},
      {"\xFF", {{false, 0xFFFD, 1}}},
  };
  for (const Case& c : cases) {
    // The position carries from one step to the next, so each step decodes from where the previous
    // call stopped.
    size_t i = 0;
    for (const Step& s : c.steps) {
      // Reset before each call so the checked code point comes from this call and not from the
      // previous step.
      uint32_t cp = 0;
      EXPECT_EQ(utf8_next(c.bytes, i, cp), s.ok) << testing::PrintToString(c.bytes) << " @" << i;
      EXPECT_EQ(cp, s.cp);
      EXPECT_EQ(i, s.next);
    }
  }
}

TEST(Utf8, AppendAndUtf16RoundTrip) {
  struct Case {
    uint32_t cp;
    std::string bytes;
  } cases[] = {{0x41, "A"},          {0x7FF, "\xDF\xBF"},          {0xFFFF, "\xEF\xBF\xBF"},
               {0x10000, "\xF0\x90\x80\x80"}, {0xD800, "\xEF\xBF\xBD"}, {0x110000, "\xEF\xBF\xBD"}};
  for (const Case& c : cases) {
    std::string s;
    // Per the table, a surrogate (0xD800) or a value past 0x10FFFF appends the same three bytes as
    // any other replacement.
    utf8_append(s, c.cp);
    EXPECT_EQ(s, c.bytes) << c.cp;
  }
  EXPECT_EQ(utf8_to_utf16("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(utf8_to_utf16("\xF0\x9F\x98\x80"), std::u16string({0xD83D, 0xDE00}));
  // An unpaired high surrogate becomes one replacement and the unit after it is kept ("A"), as is
  // a lone low surrogate or a trailing high one.
  EXPECT_EQ(utf16_to_utf8(std::u16string({0xD83D, 0x41})), "\xEF\xBF\xBD" "A");
  EXPECT_EQ(utf16_to_utf8(std::u16string({0xDE00})), "\xEF\xBF\xBD");
  EXPECT_EQ(utf16_to_utf8(std::u16string({0x41, 0xD83D})), "A\xEF\xBF\xBD");
  EXPECT_EQ(utf16_to_utf8(std::u16string({0xD83D, 0xDE00, 0xE9})), "\xF0\x9F\x98\x80\xC3\xA9");
  // Every scalar value survives the trip through UTF-16 and back.
  std::string all;
  // At 0xD7FF the step is 0x801, so the next value is 0xE000, skipping the surrogate range
  // 0xD800–0xDFFF that utf8_append would replace.
  for (uint32_t cp = 0; cp <= 0x10FFFF; cp += (cp == 0xD7FF ? 0x801 : 1)) utf8_append(all, cp);
  EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(all)), all);
}

TEST(Utf8, BomNewlinesAndOrder) {
  EXPECT_TRUE(utf8_has_bom("\xEF\xBB\xBFx"));
  EXPECT_FALSE(utf8_has_bom("\xEF\xBB"));
  EXPECT_EQ(utf8_strip_bom("\xEF\xBB\xBFx"), "x");
  // Only a mark at the very start is removed.
  EXPECT_EQ(utf8_strip_bom("x\xEF\xBB\xBF"), "x\xEF\xBB\xBF");
  EXPECT_EQ(text_mode_newlines("a\nb"), "a\r\nb");
  // Every "\n" gains a "\r" before it, even one already after a "\r": "a\r\nb" gives "a\r\r\nb".
  EXPECT_EQ(text_mode_newlines("a\r\nb\n\n"), "a\r\r\nb\r\n\r\n");
  EXPECT_EQ(text_mode_newlines("plain"), "plain");
  // Result is -1, 0 or 1; a proper prefix sorts first, and 'Q' sorts before 'p' because bytes are
  // compared as values, not case-folded.
  EXPECT_EQ(compare_bytes("p", "pq"), -1);
  EXPECT_EQ(compare_bytes("pq", "q"), -1);
  EXPECT_EQ(compare_bytes("Q", "p"), -1);
  EXPECT_EQ(compare_bytes("\xC3\xA9", "z"), 1);  // bytes compare unsigned
  EXPECT_EQ(compare_bytes("q", "pq"), 1);
  EXPECT_EQ(compare_bytes("ab", "ab"), 0);
}

// The empty line yields one empty argument. Backslashes are literal unless a quote follows. A
// quote preceded by an odd run of them is literal, and an even run halves before the quote groups.
// Inside quotes a doubled quote is a literal one. An unclosed quote runs to the end. Non-ASCII
// text comes back as UTF-8.
TEST(ParseCommandLine, Table) {
  struct Case {
    std::u16string line;
    std::vector<std::string> args;
  } cases[] = {
      {u"", {""}},
      {u"prog", {"prog"}},
      {uR"("C:\Program Files\navo.exe" run)", {R"(C:\Program Files\navo.exe)", "run"}},
      {uR"(p a\\\"b)", {"p", R"(a\"b)"}},
      {uR"(p a\\"b c" d)", {"p", R"(a\b c)", "d"}},
      {uR"(p "a""b")", {"p", R"(a"b)"}},
      {uR"(p a""b)", {"p", "ab"}},
      {uR"(p "" x)", {"p", "", "x"}},
      {uR"(p a\\b\ c\)", {"p", R"(a\\b\)", R"(c\)"}},
      {u"p \"a b\"\tc  ", {"p", "a b", "c"}},
      {uR"(p\x"y z" q)", {R"(p\xy z)", "q"}},
      {uR"(p "unterminated arg)", {"p", "unterminated arg"}},
      {u"p \u00e9\U0001F600", {"p", "\xC3\xA9\xF0\x9F\x98\x80"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_command_line(c.line), c.args) << utf16_to_utf8(c.line);
}

TEST(Utf8Valid, ReplacesIllFormedParts) {
  EXPECT_EQ(utf8_valid("abc"), "abc");
  EXPECT_EQ(utf8_valid("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_valid("\xE2\x82\xAC"), "\xE2\x82\xAC");
  EXPECT_EQ(utf8_valid("\xE2\x82"), "\xEF\xBF\xBD");           // cut character
  EXPECT_EQ(utf8_valid("\xED\xA0\x80"), utf8_valid("\xED\xA0\x80"));  // surrogate: replaced, stable
  EXPECT_NE(utf8_valid("\xED\xA0\x80").find("\xEF\xBF\xBD"), std::string::npos);
  // Length-aware: an embedded NUL byte is kept, not taken as the end.
  EXPECT_EQ(utf8_valid(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(Utf8Printable, EscapesControlCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text \xE2\x80\x94 \xED\x95\x9C", "plain text \xE2\x80\x94 \xED\x95\x9C"},
      {"a\r\nb", "a\\r\\nb"},
      {"\x1b[31mred\x1b[0m\x07", "\\u001b[31mred\\u001b[0m\\u0007"},
      {std::string("nul\0\x7f", 5), "nul\\u0000\\u007f"},
      {"tab\tstays", "tab\tstays"},
      {"\xC2\x9B" "2J \xC2\x85 \xC2\xA0", "\\u009b2J \\u0085 \xC2\xA0"},  // C1 controls; NBSP stays
      {"\x9B" "2J\xFF", "\xEF\xBF\xBD" "2J\xEF\xBF\xBD"},                     // not UTF-8
      {"back\\slash", "back\\slash"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_printable(c.in), c.out) << c.in;
}
