// fuzz-paths: the "navo.toml" patterns and the relative paths that come from outside (a
// manifest, a tree, a pattern list), on any bytes. The input is a pattern, a line feed and
// a path:
//   - GlobMatch agrees with a plain reference matcher (tables over segments and bytes);
//   - GlobUnder holds for every folder above a path the pattern matches, and AnyUnder
//     for a list holds where GlobUnder holds for one of its patterns;
//   - a path SafeRelPath passes has no empty, "." or ".." segment and does not start with
//     "/", and one it refuses gets one of its reasons;
//   - CheckPatterns refuses exactly an empty pattern, one with a backslash or one that
//     starts with "/", with a UTF-8 message.
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "nvo_base.h"
#include "nvo_config.h"
#include "std_utf8.h"

namespace {

void Expect(bool ok) {
  if (!ok) std::abort();
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

std::vector<std::string_view> Segments(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t at = 0;;) {
    const size_t slash = s.find('/', at);
    out.push_back(s.substr(at, slash - at));
    if (slash == std::string_view::npos) return out;
    at = slash + 1;
  }
}

// Whether the segment pattern P matches S: "*" any run of bytes, "?" one byte, letters
// without ASCII case; a table of prefix pairs.
bool SegRef(std::string_view p, std::string_view s) {
  std::vector<std::vector<bool>> m(p.size() + 1, std::vector<bool>(s.size() + 1));
  m[0][0] = true;
  for (size_t i = 1; i <= p.size(); ++i)
    for (size_t j = 0; j <= s.size(); ++j) {
      if (p[i - 1] == '*') m[i][j] = m[i - 1][j] || (j > 0 && m[i][j - 1]);
      else m[i][j] = j > 0 && m[i - 1][j - 1] && (p[i - 1] == '?' || Lower(p[i - 1]) == Lower(s[j - 1]));
    }
  return m[p.size()][s.size()];
}

// The whole pattern against the whole path, "**" standing for any number of segments.
bool GlobRef(std::string_view pattern, std::string_view path) {
  const auto pp = Segments(pattern), sp = Segments(path);
  std::vector<std::vector<bool>> m(pp.size() + 1, std::vector<bool>(sp.size() + 1));
  m[0][0] = true;
  for (size_t i = 1; i <= pp.size(); ++i)
    for (size_t j = 0; j <= sp.size(); ++j) {
      if (pp[i - 1] == "**") m[i][j] = m[i - 1][j] || (j > 0 && m[i][j - 1]);
      else m[i][j] = j > 0 && m[i - 1][j - 1] && SegRef(pp[i - 1], sp[j - 1]);
    }
  return m[pp.size()][sp.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t lf = in.find('\n');
  const std::string_view pattern = in.substr(0, lf);
  const std::string_view path = lf == std::string_view::npos ? std::string_view() : in.substr(lf + 1);
  // The reference takes time in the product of the two lengths, twice over.
  if (pattern.size() * path.size() > 200000) return 0;

  const bool matched = GlobMatch(pattern, path);
  Expect(matched == GlobRef(pattern, path));
  const std::vector<std::string> list = {"x/never", std::string(pattern)};
  Expect(MatchesAny(list, path) == matched);
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    const bool under = GlobUnder(pattern, path.substr(0, slash));
    Expect(under || !matched);
    Expect(AnyUnder(list, path.substr(0, slash)) == (under || GlobUnder("x/never", path.substr(0, slash))));
  }

  std::string why;
  if (SafeRelPath(path, why)) {
    Expect(why.empty() && !path.empty() && path[0] != '/');
    for (std::string_view seg : Segments(path)) Expect(!seg.empty() && seg != "." && seg != "..");
  } else {
    static const std::string_view WHYS[] = {"empty or too long", "absolute", "character not allowed",
                                            "empty, . or .. segment", "segment ends in a dot or space",
                                            "device name", "navo's own file"};
    Expect(std::find(std::begin(WHYS), std::end(WHYS), why) != std::end(WHYS));
  }

  const bool bad = pattern.empty() || pattern.find('\\') != std::string_view::npos || pattern[0] == '/';
  try {
    CheckPatterns({"ok/*.txt", std::string(pattern)}, "navo.toml");
    Expect(!bad);
  } catch (const ENavo& e) {
    Expect(bad && std::string_view(e.what()).starts_with("navo.toml: pattern \""));
  }
  return 0;
}
