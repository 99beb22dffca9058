// The engine on input a page or a list may hand it: odd and huge URLs and hosts, huge
// rules, many expression rules. Every check answers, and nothing reaches the process's
// standard output or standard error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sievra/engine.h"
#include "sievra/request.h"
#include "tests/engine_tools/store_reader.h"

namespace sievra {
namespace {

using sievra::testing::build_engine;

// Each label is followed by a dot, so callers append the final domain: labels(3, "a") gives
// "a.a.a.", and 500,000 labels of "a" add 1,000,000 bytes.
std::string labels(size_t count, std::string_view label) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out.append(label).push_back('.');
  return out;
}

// One rule per kind of case below: a host anchor, a domain option, a punycode host, an anchored
// IPv6 URL, a to= option, and a site-specific and a generic selector.
const std::string kRules =
    "||doubleclick.net^\n"
    "/banner.$domain=example.org\n"
    "||xn--bcher-kva.example^\n"
    "|https://[2001:db8::1]/ads/\n"
    "/track$to=example.net\n"
    "example.org##.site-ad\n"
    "##.generic-ad\n";

// NoRequest means Request::new_ rejected the URL, which is kept apart from a request the engine
// checked and allowed.
enum class Answer { NoRequest, Allowed, Blocked };

struct UrlCase {
  const char* name;
  std::string url;
  std::string source;
  Answer answer;
};

TEST(HostileInput, EveryRequestAnswers) {
  Engine engine = build_engine({kRules}, false);
  const std::string page = "https://news.example.com/";
  // 2 << 20 is 2,097,152 bytes.
  const std::string two_mb(2 << 20, 'a');
  std::string idn;
  // 700,000 two-byte characters make a host of about 1.4 MB that is not ASCII.
  for (int i = 0; i < 700000; ++i) idn += "\xC3\xBC";  // ü
  // The cases with an explicit length keep the bytes after an embedded NUL, which the const char*
  // constructor would cut off.
  const UrlCase cases[] = {
      {"empty", "", page, Answer::NoRequest},
      {"empty source", "https://doubleclick.net/x", "", Answer::Blocked},
      {"2 MB host", "https://" + two_mb + ".doubleclick.net/ad.js", page, Answer::Blocked},
      {"2 MB host allowed", "https://" + two_mb + ".com/ad.js", page, Answer::Allowed},
      {"2 MB path", "https://doubleclick.net/" + two_mb, page, Answer::Blocked},
      {"2 MB source host", "https://cdn.example.com/banner.gif",
       "https://" + two_mb + ".example.org/", Answer::Blocked},
      {"500,000 labels", "https://" + labels(500000, "a") + "doubleclick.net/", page,
       Answer::Blocked},
      {"500,000 labels allowed", "https://" + labels(500000, "a") + "com/", page, Answer::Allowed},
      {"500,000 labels of the page", "https://cdn.example.com/banner.gif",
       "https://" + labels(500000, "a") + "example.org/", Answer::Blocked},
      {"500,000 labels to", "https://" + labels(500000, "a") + "example.net/track", page,
       Answer::Blocked},
      {"invalid UTF-8 host", "https://ex\xFF\xFE.doubleclick.net/", page, Answer::NoRequest},
      {"invalid UTF-8 path", "https://doubleclick.net/\xC3(\xFF", page, Answer::Blocked},
      // A NUL is a byte of a label like any other.
      {"NUL in host", std::string("https://doubleclick.net\0.example.com/", 38), page,
       Answer::Allowed},
      {"NUL in a label", std::string("https://a\0.doubleclick.net/", 28), page, Answer::Blocked},
      {"NUL in path", std::string("https://doubleclick.net/a\0b", 27), page, Answer::Blocked},
      {"unicode host", "https://b\xC3\xBC" "cher.example/x", page, Answer::Blocked},
      {"IDN host", "https://xn--bcher-kva.example/x", page, Answer::Blocked},
      {"2 MB IDN host", "https://" + idn + ".de/", page, Answer::NoRequest},
      {"IPv6", "https://[2001:db8::1]/ads/banner.gif", page, Answer::Blocked},
      {"IPv6 with port", "https://[2001:DB8::1]:8080/ads/x", page, Answer::Allowed},
      {"IPv6 unclosed", "https://[2001:db8::1/ads/", page, Answer::Allowed},
      {"& and = in host", "https://a&b=c.doubleclick.net/x", page, Answer::Blocked},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Type and method stay fixed, so only the URL and the source vary between cases.
    const std::optional<Request> request = Request::new_(c.url, c.source, "image", "GET");
    Answer answer = Answer::NoRequest;
    // The engine is asked only when Request::new_ built a request; otherwise the answer stays
    // NoRequest.
    if (request) answer = engine.check_network_request(*request).should_block() ? Answer::Blocked : Answer::Allowed;
    EXPECT_EQ(answer, c.answer);
  }
}

TEST(HostileInput, EveryPageAnswers) {
  Engine engine = build_engine({kRules}, false);
  const std::string two_mb(2 << 20, 'a');
  struct PageCase {
    const char* name;
    std::string url;
    bool site_rule;  // the page gets example.org's own selector
  };
  const PageCase cases[] = {
      {"empty", "", false},
      {"2 MB host", "https://" + two_mb + ".example.org/", true},
      {"2 MB label of the domain", "https://" + two_mb + "org/", false},
      {"500,000 labels", "https://" + labels(500000, "a") + "example.org/", true},
      {"500,000 labels elsewhere", "https://" + labels(500000, "a") + "example.com/", false},
      {"invalid UTF-8", "https://ex\xFF.example.org/", false},
      {"NUL inside", std::string("https://a\0.example.org/", 23), true},
      {"unicode", "https://b\xC3\xBC" "cher.example.org/", true},
      {"IPv6", "https://[2001:db8::1]/", false},
      {"& and = in host", "https://a&b=c.example.org/", true},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const UrlSpecificResources answer = engine.url_cosmetic_resources(c.url);
    // Only the example.org selector is checked; the generic rule would apply to every page alike.
    EXPECT_EQ(answer.selectors_to_hide.contains(".site-ad"), c.site_rule);
  }
}

// Runs `work` with standard output and standard error sent to a file; what it wrote.
template <typename Work>
std::string written_by(Work&& work) {
  // Flushes first, so output buffered before the call goes to the real streams rather than into
  // the sink.
  std::fflush(stdout);
  std::fflush(stderr);
  FILE* sink = std::tmpfile();
  // Saves the original descriptors so they can be put back after work.
  const int saved_out = dup(1), saved_err = dup(2);
  // Redirects descriptors 1 and 2 themselves, so both stdio writes and direct writes to the
  // descriptors land in the sink.
  dup2(fileno(sink), 1);
  dup2(fileno(sink), 2);
  work();
  // Flushes again so anything work left buffered reaches the sink before the descriptors are
  // restored.
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  std::string text;
  // Writing left the shared file offset at the end; rewinding lets the whole text be read back.
  std::rewind(sink);
  for (int c; (c = std::fgetc(sink)) != EOF;) text.push_back(char(c));
  std::fclose(sink);
  return text;
}

// Rules whose expressions do not compile (too large, too deep, too big a program, not
// an expression RE2 reads) never match, alone or fused with others, and say nothing.
TEST(HostileInput, RulesThatDoNotCompileNeverMatchAndWriteNothing) {
  // A 4 MiB caret line, a 64 KiB literal, nesting 300 deep, a repetition of 100^4, a reversed
  // range, a lookahead and a trailing backslash.
  const std::vector<std::string> bad = {
      std::string(4 << 20, '^'),
      "/" + std::string(1 << 16, 'a') + "/",
      "/" + std::string(300, '(') + "a" + std::string(300, ')') + "/",
      "/((((a{100}){100}){100}){100})/",
      "/[z-a]/",
      "/(?=x)a/",
      "/a\\/",
  };
  // The path holds 64 'a' then "xy", which the good rule /a{64}xy/ matches and none of the bad
  // ones may.
  const std::string url = "https://ads.example.com/" + std::string(64, 'a') + "xy";
  std::string list;
  for (const std::string& rule : bad) list += rule + "\n";
  // The first pass uses the bad rules alone; the second adds one good rule, which must still match
  // while compiled with them.
  for (const std::string& lines : {list, list + "/a{64}xy/\n"}) {
    const bool fused_with_good = lines.size() > list.size();
    SCOPED_TRACE(fused_with_good);
    // Starts true, so the first pass, which expects false, fails if no check assigns it.
    bool blocked = true;
    const std::string written = written_by([&] {
      // The engine is built inside the redirection, so anything written while parsing the rules is
      // captured too.
      Engine engine = build_engine({lines}, false);
      // Checks twice, so text written on a repeated check is caught as well.
      for (int i = 0; i < 2; ++i)
        blocked = engine.check_network_request(*Request::new_(url, "", "image", "GET")).should_block();
    });
    EXPECT_EQ(written, "");
    EXPECT_EQ(blocked, fused_with_good);
  }
}

}  // namespace
}  // namespace sievra
