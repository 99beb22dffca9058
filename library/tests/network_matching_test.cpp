/*
 * Tests network rule matching from rule text to result. Each case builds an engine from one or
 * more rules, turns a URL, page, type and method into a Request, and asks one of the blocker's
 * lists whether any rule matches. The hostname-anchor helpers are tested directly first. Later
 * tests cover pattern syntax, options, and short and long domain lists, then the tagged, redirect,
 * CSP and exception lists. The cases that go through run_cases each get their own engine and
 * RegexManager.
 */
#include "sievra/network_filter_list_match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sievra/blocker.h"
#include "sievra/utils.h"
#include "tests/engine_tools/store_reader.h"

namespace sievra {
namespace {

using sievra::testing::build_engine;

Request request(std::string_view url, std::string_view source = "https://page.org/",
                std::string_view type = "script", std::string_view method = "GET") {
  auto r = Request::new_(url, source, type, method);
  EXPECT_TRUE(r.has_value()) << url;
  return *r;
}

// A rule host is anchored when it starts at the host's start or right after a dot, and ends at the
// host's end or right before a dot. A rule ending in a dot, or the wildcard flag, lifts the end
// check, and an empty rule matches any host. So "ads" takes "ads.com" but not "adserver.com", and
// "ads.com" takes "ads.com.evil.org" because a dot follows it there.
TEST(HostnameAnchor, Table) {
  struct Case {
    std::string_view rule, host;
    bool wildcard, expected;
  } cases[] = {
      {"", "a.com", false, true},
      {"ads.com", "ads.com", false, true},
      {"ads.com", "ads.co", false, false},
      {"longer.ads.com", "ads.com", false, false},
      {"ads.com", "x.ads.com", false, true},
      {"ads.com", "xads.com", false, false},
      {"ads", "ads.com", false, true},
      {"ads", "adserver.com", false, false},
      {"ads", "adserver.com", true, true},  // wildcard: any character may follow
      {"ads.", "ads.com", false, true},
      {"ads.com", "ads.com.evil.org", false, true},
      {".ads.com", "x.ads.com", false, true},
      {"ads.com", "a.ads.com.b", false, true},
      {"ads.com", "a.ads.comb", false, false},
      {"ads.com", "aads.com.b", false, false},
      // Every occurrence on label boundaries counts, not only the first.
      {"ads.com", "xads.com.ads.com", false, true},
      {"ads.com", "xads.com.ads.com.org", false, true},
      {"ads.com", "xads.comx.org", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_anchored_by_hostname(c.rule, c.host, c.wildcard), c.expected)
        << c.rule << " in " << c.host;
  // The part of the URL after the host comes back; a host that is not in the URL yields the empty
  // string.
  EXPECT_EQ(get_url_after_hostname("https://a.com/x", "a.com"), "/x");
  EXPECT_EQ(get_url_after_hostname("https://a.com/x", "b.com"), "");
}

// Whether the filters list of an engine built from `rules` blocks the request.
struct Case {
  std::string_view rules;
  std::string_view url;
  std::string_view source;
  std::string_view type;
  std::string_view method;
  bool expected;
};

// A fresh engine per case keeps one case's rules out of the next. Only filters() is asked, and
// with no tags; a result holding a value means some rule matched.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Engine engine = build_engine({std::string(c.rules)});
    Blocker& blocker = engine.blocker();
    RegexManager regexes;
    const Request r = request(c.url, c.source, c.type, c.method);
    EXPECT_EQ(blocker.filters().check(r, get_no_tags(), regexes).has_value(), c.expected)
        << c.rules << " on " << c.url << " from " << c.source << " (" << c.type << ")";
  }
}

// "^" takes a separator or the URL's end, so "/ad^" matches "/ad?x" but not "/ads". "|" pins the
// pattern to the URL's start or end.
TEST(NetworkMatching, PatternKinds) {
  const char* page = "https://page.org/";
  run_cases({
      {"/banner/", "https://a.com/banner/1.png", page, "image", "GET", true},
      {"/banner/", "https://a.com/bann/1.png", page, "image", "GET", false},
      {"|https://a.com/x", "https://a.com/x/y", page, "image", "GET", true},
      {"|https://a.com/x", "https://b.com/https://a.com/x", page, "image", "GET", false},
      {"/x.js|", "https://a.com/x.js", page, "script", "GET", true},
      {"/x.js|", "https://a.com/x.js?1", page, "script", "GET", false},
      {"|https://a.com/|", "https://a.com/", page, "script", "GET", true},
      {"|https://a.com/|", "https://a.com/b", page, "script", "GET", false},
      {"/ads/*.js", "https://a.com/ads/big.js", page, "script", "GET", true},
      {"/ad^", "https://a.com/ad?x", page, "script", "GET", true},
      {"/ad^", "https://a.com/ads", page, "script", "GET", false},
      {"||ads.com^", "https://x.ads.com/a", page, "script", "GET", true},
      {"||ads.com^", "https://xads.com/a", page, "script", "GET", false},
      {"||ads.com^", "https://xads.com.ads.com/a", page, "script", "GET", true},
      // A host name alone: the request host, its dots and labels decide.
      {"||ads.com^", "https://ads.com/a", page, "script", "GET", true},
      {"||ads.com^", "https://ads.com./a", page, "script", "GET", true},
      {"||ads.com^", "https://a.b.ads.com./a", page, "script", "GET", true},
      {"||ads.com^", "https://ads.com.evil.org/a", page, "script", "GET", false},
      {"||ads.com^", "https://ads.co/a", page, "script", "GET", false},
      {"||ads.com^", "https://x.ads.community/a", page, "script", "GET", false},
      {"||.ads.com^", "https://x.ads.com/a", page, "script", "GET", true},
      {"||.ads.com^", "https://xads.com/a", page, "script", "GET", false},
      {"||ads.com.^", "https://x.ads.com/a", page, "script", "GET", false},
      {"||ads.*^", "https://x.ads.com/a", page, "script", "GET", true},
      {"||ads.*^", "https://x.ads/a", page, "script", "GET", false},
      {"||com^", "https://x.ads.com/a", page, "script", "GET", true},
      {"||1.2.3.4^", "https://1.2.3.4/a", page, "script", "GET", true},
      {"||2.3.4^", "https://1.2.3.4/a", page, "script", "GET", true},
      {"||1.2.3^", "https://1.2.3.4/a", page, "script", "GET", false},
      {"||ads.com/path", "https://xads.com.ads.com/path", page, "script", "GET", true},
      {"||ads.com/path", "https://ads.com/other", page, "script", "GET", false},
      {"||ads.com/|", "https://ads.com/", page, "script", "GET", true},
      {"||ads.com/*.js", "https://ads.com/a/b.js", page, "script", "GET", true},
      {"||ads.com/*.js", "https://ads.com/a/b.css", page, "script", "GET", false},
      {"||ads.com/|", "https://ads.com/x", page, "script", "GET", false},
      // Complete expressions; upper-case escapes keep their meaning when lowered.
      {"/\\/AD[0-9]+\\.js/", "https://a.com/ad12.js", page, "script", "GET", true},
      {"/a\\Wb/", "https://x.com/a-b", page, "script", "GET", true},
      {"/a\\Wb/", "https://x.com/axb", page, "script", "GET", false},
      // Match case compares with the URL as given.
      {"/\\/AD\\//$match-case", "https://a.com/AD/", page, "script", "GET", true},
      {"/\\/AD\\//$match-case", "https://a.com/ad/", page, "script", "GET", false},
  });
}

// Party is judged by domain, so a.com loaded from w.a.com is first-party. $domain names the page
// and takes its subdomains; with no page, a positive list never matches and a negated one always
// does. $to does the same for the request host. A rule with only options, like
// "$image,domain=p.org", matches any URL.
TEST(NetworkMatching, OptionsAndDomains) {
  run_cases({
      {"/x$image", "https://a.com/x", "https://p.org/", "image", "GET", true},
      {"/x$image", "https://a.com/x", "https://p.org/", "script", "GET", false},
      {"/x$third-party", "https://a.com/x", "https://a.com/", "script", "GET", false},
      {"/x$third-party", "https://a.com/x", "https://p.org/", "script", "GET", true},
      {"/x$first-party", "https://a.com/x", "https://w.a.com/", "script", "GET", true},
      {"/x$first-party", "https://a.com/x", "https://p.org/", "script", "GET", false},
      {"|http://$script", "https://a.com/x", "https://p.org/", "script", "GET", false},
      {"|http://$script", "http://a.com/x", "https://p.org/", "script", "GET", true},
      {"/x$method=post", "https://a.com/x", "https://p.org/", "script", "POST", true},
      {"/x$method=post", "https://a.com/x", "https://p.org/", "script", "GET", false},
      {"/x$method=get", "https://a.com/x", "https://p.org/", "script", "PUT", false},
      {"/x$method=get", "https://a.com/x", "https://p.org/", "script", "", false},
      {"/x$domain=p.org", "https://a.com/x", "https://sub.p.org/", "script", "GET", true},
      {"/x$domain=p.org", "https://a.com/x", "https://q.org/", "script", "GET", false},
      {"/x$domain=p.org", "https://a.com/x", "", "script", "GET", false},
      {"/x$domain=~p.org", "https://a.com/x", "https://p.org/", "script", "GET", false},
      {"/x$domain=~p.org", "https://a.com/x", "", "script", "GET", true},
      {"/x$domain=~p.org", "https://a.com/x", "https://q.org/", "script", "GET", true},
      {"/x$to=a.com", "https://w.a.com/x", "https://p.org/", "script", "GET", true},
      {"/x$to=a.com", "https://b.com/x", "https://p.org/", "script", "GET", false},
      {"/banner/ads$to=~a.com", "https://a.com/banner/ads", "https://p.org/", "script", "GET", false},
      {"/banner/ads$to=~a.com", "https://b.com/banner/ads", "https://p.org/", "script", "GET", true},
      {"$image,domain=p.org", "https://a.com/", "https://p.org/", "image", "GET", true},
      {"/x$tag=t", "https://a.com/x", "https://p.org/", "script", "GET", false},
  });
}

// Short domain lists are read through their domains' hashes, long ones searched by the
// request's: both answer alike at either end of a list, for a page's parent domain, and
// for pages whose domains no rule names.
TEST(NetworkMatching, DomainListsShortAndLong) {
  // Each length builds the same rule twice, once listing the domains and once negating all of
  // them, so every page must get opposite answers from the two.
  for (size_t n : {1, 2, 8, 9, 30}) {
    // For n = 2 the loop gives include "/x$domain=d0.org|d1.org" and exclude
    // "/x$domain=~d0.org|~d1.org". substr(1) drops the "|" that d carries from its second entry
    // onward.
    std::string include = "/x$domain=", exclude = "/x$domain=";
    for (size_t i = 0; i < n; ++i) {
      const std::string d = (i ? "|" : "") + ("d" + std::to_string(i) + ".org");
      include += d;
      exclude += (i ? "|~" : "~") + d.substr(i ? 1 : 0);
    }
    const std::string last = "d" + std::to_string(n - 1) + ".org";
    // listed says whether the page is one of the named domains or a subdomain of one.
    // "d0.org.other.org" only holds d0.org as a prefix, so it is not listed.
    const struct {
      std::string source;
      bool listed;
    } pages[] = {{"https://d0.org/", true},
                 {"https://" + last + "/", true},
                 {"https://www.sub." + last + "/", true},
                 {"https://other.org/", false},
                 {"https://d0.org.other.org/", false}};
    // The include rule blocks exactly the listed pages; the exclude rule blocks exactly the
    // others.
    for (const auto& page : pages) {
      run_cases({{include, "https://a.com/x", page.source, "script", "GET", page.listed},
                 {exclude, "https://a.com/x", page.source, "script", "GET", !page.listed}});
    }
    // With no page at all, the positive list never applies and the all-negated list always does.
    run_cases({{include, "https://a.com/x", "", "script", "GET", false},
               {exclude, "https://a.com/x", "", "script", "GET", true}});
  }
}

TEST(NetworkMatching, CheckAllTagsAndDuplicates) {
  Engine engine = build_engine({"/x$domain=a.p.org|p.org\n/x$tag=t\n/y$redirect=r\n"});
  Blocker& blocker = engine.blocker();
  RegexManager regexes;
  // The URL's path holds both "/x" and "/y", and the page a.p.org is named by the first rule, so
  // the request fits the pattern of all three rules.
  const Request r = request("https://c.com/x/y", "https://a.p.org/");
  // Stored under both page domains: found once per key.
  EXPECT_EQ(blocker.filters().check_all(r, regexes).size(), 3u);
  // check_all on the tagged list finds nothing here. check finds the "$tag=t" rule only when the
  // given TagSet holds "t": no tags, or "u", miss it.
  EXPECT_EQ(blocker.tagged_filters_all().check_all(r, regexes).size(), 0u);
  EXPECT_FALSE(blocker.tagged_filters_all().check(r, get_no_tags(), regexes));
  TagSet tags{"t"};
  EXPECT_TRUE(blocker.tagged_filters_all().check(r, tags, regexes));
  EXPECT_FALSE(blocker.tagged_filters_all().check(r, TagSet{"u"}, regexes));
  // The redirect rule comes back with "r" as its option value and with its raw rule line in the
  // debug info.
  const auto redirects = blocker.redirects().check_all(r, regexes);
  ASSERT_EQ(redirects.size(), 1u);
  EXPECT_EQ(redirects[0].option_value, "r");
  ASSERT_TRUE(redirects[0].debug_info);
  EXPECT_EQ(redirects[0].debug_info->raw_line, "/y$redirect=r");
  // No $csp rule was given, so the CSP list holds nothing.
  EXPECT_TRUE(blocker.get_list(NetworkListId::Csp).is_empty());
}

TEST(NetworkMatching, DocumentRequestsPassEveryException) {
  Engine engine = build_engine({"@@||a.com^$script\n"});
  Blocker& blocker = engine.blocker();
  RegexManager regexes;
  // The exception names only the script type, yet it is found for a document request to a.com,
  // while an image request to the same URL is not excepted.
  EXPECT_TRUE(blocker.exceptions().check(request("https://a.com/", "", "document"),
                                         get_no_tags(), regexes));
  EXPECT_FALSE(blocker.exceptions().check(request("https://a.com/", "", "image"),
                                          get_no_tags(), regexes));
}

}  // namespace
}  // namespace sievra
