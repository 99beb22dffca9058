// Safe relative paths and globs.
#include <algorithm>
#include <array>
#include <vector>

#include "nvo_base.h"

namespace {

// Compared against the lower-cased part of a segment before its first dot, so "CON", "con.txt" and
// "Com1.tar.gz" are refused while "console" is not.
constexpr std::array<std::string_view, 22> DEVICENAMES = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Splits at every "/", keeping empty segments (an empty text gives one empty segment).
std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t i = s.find('/');
    parts.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return parts;
    s.remove_prefix(i + 1);
  }
}

// Checks run in a fixed order and the first failing one names the reason, so "/con" reports
// "absolute" and "a/../con" reports the segment rule. Characters are checked over the whole text
// before splitting, so a backslash is refused before it could act as a separator.
std::string_view CheckPath(std::string_view p) {
  if (p.empty() || p.size() > 1024) return "empty or too long";
  if (p[0] == '/') return "absolute";
  for (char c : p) {
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("\"*:<>?\\|").find(c) != std::string_view::npos)
      return "character not allowed";
  }
  for (std::string_view seg : Split(p)) {
    if (seg.empty() || seg == "." || seg == "..") return "empty, . or .. segment";
    if (seg.back() == ' ' || seg.back() == '.') return "segment ends in a dot or space";
    std::string stem = LowerKey(seg.substr(0, seg.find('.')));
    for (std::string_view dev : DEVICENAMES)
      if (stem == dev) return "device name";
  }
  std::string lower = LowerKey(p);
  // Compared on the whole lower-cased path, so only a top-level "navo.key" or ".navo" tree is
  // refused; "x/navo.key" passes.
  if (lower == "navo.key" || lower == ".navo" || lower.starts_with(".navo/")) return "navo's own file";
  return {};
}

}  // namespace

bool SafeRelPath(std::string_view p, std::string& why) {
  why = CheckPath(p);
  return why.empty();
}

// Greedy scan with one backtrack point: after a mismatch following a "*", the star takes one more
// byte and matching resumes. For "a*c" against "abcc", the first "c" matched leaves a byte over,
// so the star grows and the pattern's "c" meets the last byte. Stars left at the end match
// nothing, so "ab*" matches "ab".
bool MatchSeg(std::string_view pat, std::string_view s) {
  size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    // A "*" first: compared as a byte, it would match a "*" in the name and lose its place.
    if (pi < pat.size() && pat[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (pi < pat.size() && (pat[pi] == '?' || Lower(pat[pi]) == Lower(s[si]))) {
      ++pi;
      ++si;
    } else if (star != std::string_view::npos) {
      si = ++mark;
      pi = star + 1;
    } else {
      return false;
    }
  }
  while (pi < pat.size() && pat[pi] == '*') ++pi;
  return pi == pat.size();
}

namespace {

// MatchParts with the (I, J) pairs already failed at a "**" remembered, so that patterns
// with several "**" stay polynomial instead of exponential in the number of segments.
bool MatchFrom(std::span<const std::string_view> pp, std::span<const std::string_view> sp, size_t i,
               size_t j, std::vector<bool>& failed) {
  if (i >= pp.size()) return j >= sp.size();
  if (pp[i] == "**") {
    size_t key = i * (sp.size() + 1) + j;
    if (failed[key]) return false;
    for (size_t k = j; k <= sp.size(); ++k)
      if (MatchFrom(pp, sp, i + 1, k, failed)) return true;
    failed[key] = true;
    return false;
  }
  return j < sp.size() && MatchSeg(pp[i], sp[j]) && MatchFrom(pp, sp, i + 1, j + 1, failed);
}

}  // namespace

bool MatchParts(std::span<const std::string_view> pp, std::span<const std::string_view> sp, size_t i,
                size_t j) {
  std::vector<bool> failed((pp.size() + 1) * (sp.size() + 1));
  // J is clamped to the path length so the table index stays in range.
  return MatchFrom(pp, sp, i, std::min(j, sp.size()), failed);
}

bool GlobMatch(std::string_view pattern, std::string_view path) {
  std::vector<std::string_view> pp = Split(pattern), sp = Split(path);
  return MatchParts(pp, sp, 0, 0);
}

bool MatchesAny(std::span<const std::string> patterns, std::string_view path) {
  for (const std::string& p : patterns)
    if (GlobMatch(p, path)) return true;
  return false;
}

bool GlobUnder(std::string_view pattern, std::string_view dir) {
  std::vector<std::string_view> pp = Split(pattern), dp = Split(dir);
  for (size_t i = 0; i < dp.size(); ++i) {
    if (i >= pp.size()) return false;
    if (pp[i] == "**") return true;
    if (!MatchSeg(pp[i], dp[i])) return false;
  }
  return pp.size() > dp.size();
}

bool AnyUnder(std::span<const std::string> patterns, std::string_view dir) {
  for (const std::string& p : patterns)
    if (GlobUnder(p, dir)) return true;
  return false;
}
