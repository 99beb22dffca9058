/*
 * Tests the list layer of the library. read_list_metadata reads "! Key: value" header fields from
 * at most the first 1024 bytes of a list, and ListLines splits text so that CRLF and LF give the
 * same lines. detect_filter_type sorts a single line into network, cosmetic or unsupported, and
 * parse_filter trims a line and turns it into a filter or a typed error. parse_list runs that path
 * over every line and counts the outcomes. FilterSet::add_filter_list returns the metadata and
 * keeps it alongside the untouched list text.
 */
#include "sievra/lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sievra {
namespace {

using Unit = ExpiresInterval::Unit;

TEST(ListMetadata, HeaderFieldsFromTheTopOfTheList) {
  FilterListMetadata m = read_list_metadata(
      "[Adblock Plus 2.0]\n! Title: X\n! Expires: 4 days (update frequency)\n"
      "! Homepage: h\n! Redirect: https://r.example/list.txt\n");
  EXPECT_EQ(m.title, "X");
  EXPECT_EQ(m.homepage, "h");
  EXPECT_EQ(m.redirect, "https://r.example/list.txt");
  // The value is a count, one space and a unit. Words after the unit, such as "(update
  // frequency)", are ignored, so this reads as 4 days.
  EXPECT_EQ(m.expires, (ExpiresInterval{Unit::Days, 4}));

  FilterSet set(false);
  // The stored text keeps its "\r\n" endings unchanged, while the title is read without the
  // trailing "\r".
  FilterListMetadata returned = set.add_filter_list(std::string_view("! Title: Y\r\n||a^\r\n"), {});
  EXPECT_EQ(returned.title, "Y");
  ASSERT_EQ(set.lists().size(), 1u);
  EXPECT_EQ(set.lists()[0].metadata.title, "Y");
  EXPECT_EQ(set.lists()[0].text, "! Title: Y\r\n||a^\r\n");
}

TEST(ListMetadata, KeysAndSeparators) {
  // Without spaces around the separators, the key is not found.
  EXPECT_FALSE(read_list_metadata("!Title:X").title);
  // Keys are case-sensitive.
  EXPECT_FALSE(read_list_metadata("! title: X").title);
  // Only one space after the colon is taken as separator, so the second space stays in the value.
  EXPECT_EQ(read_list_metadata("! Title:  X").title, " X");
  // Spaces after "!" are skipped and trailing spaces are trimmed. A later ": " inside the value is
  // kept as text.
  EXPECT_EQ(read_list_metadata("!   Title: a: b   ").title, "a: b");
  // The first occurrence of a key wins.
  EXPECT_EQ(read_list_metadata("! Title: first\n! Title: second").title, "first");
  // The header ends at the first line that is neither "[...]" nor "!...".
  EXPECT_FALSE(read_list_metadata("! x\n||a^\n! Title: late").title);
  // A blank line also ends the header.
  EXPECT_FALSE(read_list_metadata("! x\n\n! Title: late").title);
  // Any number of "[...]" lines may come before the comment lines.
  EXPECT_EQ(read_list_metadata("[a]\n[b]\n! Title: T").title, "T");
}

TEST(ListMetadata, ExpiresBounds) {
  // Hours are accepted from 1 to 336 and days from 1 to 14, so both limits are the same two weeks.
  // The singular unit is accepted. A sign, a second space, a capitalised or unknown unit, a
  // missing unit, or letters after the digits all reject the value.
  const std::pair<const char*, std::optional<ExpiresInterval>> cases[] = {
      {"! Expires: 336 hours", ExpiresInterval{Unit::Hours, 336}},
      {"! Expires: 1 hour", ExpiresInterval{Unit::Hours, 1}},
      {"! Expires: 14 days", ExpiresInterval{Unit::Days, 14}},
      {"! Expires: 1 day extra words", ExpiresInterval{Unit::Days, 1}},
      {"! Expires: 0 days", std::nullopt},
      {"! Expires: 15 days", std::nullopt},
      {"! Expires: 337 hours", std::nullopt},
      {"! Expires: 0 hours", std::nullopt},
      {"! Expires: +4 days", std::nullopt},
      {"! Expires: 4 weeks", std::nullopt},
      {"! Expires: 4 Days", std::nullopt},
      {"! Expires: 4", std::nullopt},
      {"! Expires: 4  days", std::nullopt},
      {"! Expires: -4 days", std::nullopt},
      {"! Expires: 260 days", std::nullopt},
      {"! Expires: 70000 hours", std::nullopt},
      {"! Expires: 4d days", std::nullopt},
      // A bad value leaves the field open for a later line.
      {"! Expires: 0 days\n! Expires: 2 days", ExpiresInterval{Unit::Days, 2}},
      {"! Expires: 3 days\n! Expires: 2 days", ExpiresInterval{Unit::Days, 3}},
  };
  // Streaming the text into the assertion names the failing case.
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_list_metadata(text).expires, expected) << text;
}

TEST(ListMetadata, OnlyTheFirst1024BytesAtACharacterBoundary) {
  // "é" (2 bytes) straddles byte 1024, so the cut falls before it.
  std::string head = "! Title: ";
  // "! Title: " is 9 bytes, so 1014 'a' bring the text to 1023 bytes. The 2-byte "é" then occupies
  // bytes 1023 and 1024 and would cross the limit.
  std::string text = head + std::string(1023 - head.size(), 'a') + "\xc3\xa9" + "bc\n";
  // The cut falls before "é", leaving exactly the 1014 'a' as the title.
  EXPECT_EQ(read_list_metadata(text).title, std::string(1023 - head.size(), 'a'));

  // 4 bytes plus 1100 '!' and a newline push the Homepage line past byte 1024, so it is never
  // read.
  std::string late = "! x\n" + std::string(1100, '!') + "\n! Homepage: h\n";
  EXPECT_FALSE(read_list_metadata(late).homepage);
  // Here the Homepage line starts at byte 1003, inside the limit.
  std::string within = "! " + std::string(1000, 'x') + "\n! Homepage: h\n";
  EXPECT_EQ(read_list_metadata(within).homepage, "h");
  std::string cut = "! " + std::string(1000, 'x') + "\n! Homepage: hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh\n";
  // 1024 - 1003 leaves 21 bytes of this line. Of those, "! Homepage: " takes 12, so the value is
  // cut to 9 bytes.
  EXPECT_EQ(read_list_metadata(cut).homepage->size(), 1024u - 1003u - 12u);
}

TEST(ListLines, CrLfAndLfGiveTheSameLines) {
  auto lines = [](std::string_view text) {
    std::vector<std::string> out;
    // next() yields one line per call and an empty optional at the end.
    ListLines split(text);
    while (auto line = split.next()) out.emplace_back(*line);
    return out;
  };
  std::vector<std::string> expected = {"a", "", "b\r", "c"};
  // Only one "\r" directly before "\n" is removed, so "b\r\r\n" gives "b\r".
  EXPECT_EQ(lines("a\n\nb\r\r\nc\n"), expected);
  EXPECT_EQ(lines("a\r\n\r\nb\r\r\nc\r\n"), expected);
  // A final line without a newline is still returned.
  EXPECT_EQ(lines("a\r\n\r\nb\r\r\nc"), expected);
  // A lone trailing "\r" is not an ending and stays in the line.
  EXPECT_EQ(lines("x\r"), std::vector<std::string>{"x\r"});
  EXPECT_EQ(lines(""), std::vector<std::string>{});
  // Empty text gives no lines, while a single "\n" gives one empty line.
  EXPECT_EQ(lines("\n"), std::vector<std::string>{""});
}

TEST(DetectFilterType, RulesInOrder) {
  // A "#" alone or followed by a space, tab or ideographic space is a comment. "[Adblock" is a
  // header only with that exact case. "#...#" is cosmetic with at most three characters between
  // the hashes ("x#abc#") and network with four.
  const std::pair<const char*, FilterType> cases[] = {
      {"!", FilterType::NotSupported},
      {"#", FilterType::NotSupported},
      {"a", FilterType::NotSupported},
      {"|", FilterType::NotSupported},
      {"! comment ##x", FilterType::NotSupported},
      {"# note", FilterType::NotSupported},
      {"#\tnote", FilterType::NotSupported},
      {"#\xe3\x80\x80note", FilterType::NotSupported},  // U+3000 ideographic space
      {"[Adblock Plus 2.0]", FilterType::NotSupported},
      {"[Adblock", FilterType::NotSupported},
      {"[adblock plus]", FilterType::Network},
      {"||ads^", FilterType::Network},
      {"@@|ads^", FilterType::Network},
      {"||x$$", FilterType::Network},
      {"||x##y", FilterType::Network},
      {"#@#x", FilterType::Cosmetic},
      {"##", FilterType::Cosmetic},
      {"x##.ad", FilterType::Cosmetic},
      {"x#?#div", FilterType::Cosmetic},
      {"x#@$?#div", FilterType::Cosmetic},
      {"x#abc#", FilterType::Cosmetic},
      {"x#abcd#", FilterType::Network},
      {"x#y", FilterType::Network},
      {"x$$y", FilterType::NotSupported},
      {"a#$$b", FilterType::NotSupported},
      {"/ads/", FilterType::Network},
  };
  for (const auto& [line, type] : cases) EXPECT_EQ(detect_filter_type(line), type) << line;
}

TEST(ParseFilter, ResultsAndErrors) {
  ListParseOptions all;
  // std::get throws if the result is not an error, so a wrongly accepted line fails the test here.
  auto kind = [](const ParseFilterResult& r) { return std::get<FilterParseError>(r).kind; };

  // Whitespace on both sides is trimmed before parsing, non-ASCII spaces included.
  ParseFilterResult network = parse_filter(" \t||ads.example^ \xc2\xa0", false, all);
  ASSERT_TRUE(std::holds_alternative<NetworkFilter>(network));
  EXPECT_EQ(std::get<NetworkFilter>(network).hostname->view(), "ads.example");

  // A trailing "\r" is trimmed as well.
  ParseFilterResult cosmetic = parse_filter("  example.com##.ad\r", false, all);
  ASSERT_TRUE(std::holds_alternative<CosmeticFilter>(cosmetic));
  EXPECT_EQ(std::get<CosmeticFilter>(cosmetic).plain_css_selector(), ".ad");
  ParseFilterResult refused_cosmetic = parse_filter("example.com#$#.ad", false, all);
  // A refused cosmetic rule reports Kind::Cosmetic and carries the cosmetic sub-error. Network
  // refusals carry theirs in the network field.
  EXPECT_EQ(kind(refused_cosmetic), FilterParseError::Kind::Cosmetic);
  EXPECT_EQ(std::get<FilterParseError>(refused_cosmetic).cosmetic,
            CosmeticFilterError::UnsupportedMarker);

  // A line of nothing but whitespace is Empty, not Unsupported.
  EXPECT_EQ(kind(parse_filter(" \t\xe2\x80\x83", false, all)), FilterParseError::Kind::Empty);
  EXPECT_EQ(kind(parse_filter("! comment", false, all)), FilterParseError::Kind::Unsupported);
  ParseFilterResult refused = parse_filter("x$nope", false, all);
  EXPECT_EQ(kind(refused), FilterParseError::Kind::Network);
  EXPECT_EQ(std::get<FilterParseError>(refused).network, NetworkFilterError::UnrecognisedOption);

  ListParseOptions network_only{ListSyntax::Standard, RuleTypes::NetworkOnly, 0};
  ListParseOptions cosmetic_only{ListSyntax::Standard, RuleTypes::CosmeticOnly, 0};
  // A rule of the excluded type is reported as Unsupported, not as a parse error of its own type.
  EXPECT_EQ(kind(parse_filter("x##.ad", false, network_only)), FilterParseError::Kind::Unsupported);
  EXPECT_EQ(kind(parse_filter("||x^", false, cosmetic_only)), FilterParseError::Kind::Unsupported);
  EXPECT_TRUE(std::holds_alternative<NetworkFilter>(parse_filter("||x^", false, network_only)));
  EXPECT_TRUE(std::holds_alternative<CosmeticFilter>(parse_filter("x##.ad", false, cosmetic_only)));
}

TEST(ParseList, CountsEveryLine) {
  const std::string lf =
      "[Adblock Plus 2.0]\n! Title: T\n\n||ads.example^\n@@||ads.example/ok$image\n"
      "example.com##.banner\nexample.com#@#.banner\nx$bogus\n   \n# note\n||last^";
  std::string crlf;
  // Builds the CRLF copy by putting "\r" before each "\n". The last line has no ending in either
  // copy.
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  for (const std::string& text : {lf, crlf}) {
    std::vector<std::string> hosts;
    // Each accepted network filter reaches the callback in list order. The exception rule also
    // reports the host "ads.example".
    ListCounts counts = parse_list(text, false, {}, [&](NetworkFilter f) {
      hosts.emplace_back(f.hostname->view());
    }, [](CosmeticFilter) {});
    EXPECT_EQ(counts.network_rules, 3u);
    EXPECT_EQ(counts.cosmetic_rules, 2u);
    EXPECT_EQ(counts.lines_without_rule, 6u);
    EXPECT_EQ(hosts, (std::vector<std::string>{"ads.example", "ads.example", "last"}));
  }
}

}  // namespace
}  // namespace sievra
