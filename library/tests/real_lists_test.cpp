// Every line of the filter lists shipped by the webext-ublock-origin-chromium package
// (installed by scripts/install-deps) goes through the line parser.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "sievra/lists.h"
#include "sievra/utils.h"
#include "sievra/utils_unicode.h"

namespace sievra {
namespace {

namespace fs = std::filesystem;
namespace M = NetworkFilterMask;

// Root of the packaged list files; the test below asserts it is a directory and stops with a hint
// to install them when it is not.
const fs::path kAssets = "/usr/share/chromium/extensions/ublock-origin/assets";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Only ASCII capitals count, so bytes of UTF-8 sequences and other non-ASCII letters never make a
// text count as upper case.
bool has_upper(std::string_view text) {
  for (char c : text)
    if (c >= 'A' && c <= 'Z') return true;
  return false;
}

// The line without its badfilter option, or "" when it has none at the end.
std::string without_badfilter(std::string_view line) {
  // For example "||a.com^$script,badfilter" gives "||a.com^$script" and "||a.com^$badfilter" gives
  // "||a.com^"; a badfilter option followed by other options gives "", and the caller then skips
  // that rule.
  for (std::string_view suffix : {",badfilter", "$badfilter"})
    if (line.ends_with(suffix)) return std::string(line.substr(0, line.size() - suffix.size()));
  return {};
}

// Puts each line into one of three counts by what it parses to. For each network rule it also
// checks that the raw line equals the trimmed line, that the id is that line's hash, that no
// unused mask bits are set, and that the hostname and the pattern are lower case. badfilter_pairs
// is added to across calls.
ListCounts parse_checked(const std::string& text, size_t& badfilter_pairs) {
  ListCounts counts;
  ListLines lines(text);
  while (auto line = lines.next()) {
    ParseFilterResult result = parse_filter(*line, true, {});
    if (std::holds_alternative<CosmeticFilter>(result)) {
      ++counts.cosmetic_rules;
      continue;
    }
    auto* rule = std::get_if<NetworkFilter>(&result);
    if (rule == nullptr) {
      ++counts.lines_without_rule;
      continue;
    }
    ++counts.network_rules;
    std::string_view trimmed = trim_white_space(*line);
    SCOPED_TRACE(std::string(trimmed));
    EXPECT_EQ(rule->raw_line.value_or(CowStr()).view(), trimmed);
    EXPECT_EQ(rule->id, fast_hash(trimmed));
    EXPECT_EQ(rule->mask & (M::UNUSED_LOW | M::UNUSED_HIGH), 0u);
    if (rule->hostname) {
      EXPECT_FALSE(has_upper(rule->hostname->view()));
    }
    if (!rule->match_case()) {
      // Only an escape of a complete expression may keep its letter (\W is not \w).
      std::string text(rule->pattern.text());
      // The letter after each backslash is erased, so a pattern holding "\D" is checked as "\"
      // plus what follows.
      if (rule->is_complete_regex())
        for (size_t i = 0; i + 1 < text.size(); ++i)
          if (text[i] == '\\') text.erase(i + 1, 1);
      EXPECT_FALSE(has_upper(text));
    }
    if (rule->is_badfilter()) {
      // The cancelled line, parsed again without its badfilter option, must get the same id. Each
      // pair that parses counts toward the total checked at the end.
      std::string cancelled = without_badfilter(trimmed);
      if (cancelled.empty()) continue;
      auto target = NetworkFilter::parse(cancelled, false);
      if (auto* filter = std::get_if<NetworkFilter>(&target)) {
        EXPECT_EQ(filter->get_id(), rule->get_id()) << cancelled;
        ++badfilter_pairs;
      }
    }
  }
  return counts;
}

TEST(RealLists, EveryLineOfThePackagedListsParses) {
  ASSERT_TRUE(fs::is_directory(kAssets)) << kAssets << " is missing: run scripts/install-deps";
  size_t lists = 0, badfilter_pairs = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kAssets)) {
    if (entry.path().extension() != ".txt") continue;
    std::string text = read_file(entry.path());
    size_t line_count = 0;
    // The lines are counted with the same reader, so the three counts must together cover every
    // line exactly once.
    for (ListLines lines(text); lines.next();) ++line_count;

    ListCounts counts = parse_checked(text, badfilter_pairs);
    EXPECT_EQ(counts.network_rules + counts.cosmetic_rules + counts.lines_without_rule, line_count)
        << entry.path();
    ++lists;

    std::string name = entry.path().filename();
    // Lower bounds for the largest lists catch a parser that drops most of their rules while still
    // giving each line some result.
    if (name == "easylist.txt") {
      EXPECT_GT(counts.network_rules, 30000u);
      EXPECT_GT(counts.cosmetic_rules, 15000u);
      EXPECT_EQ(read_list_metadata(text).title, "EasyList");
    } else if (name == "easyprivacy.txt") {
      EXPECT_GT(counts.network_rules, 30000u);
    } else if (name == "filters.min.txt") {
      EXPECT_GT(counts.cosmetic_rules, 10000u);
    }
  }
  EXPECT_GE(lists, 8u);
  EXPECT_GT(badfilter_pairs, 10u);
}

}  // namespace
}  // namespace sievra
