// Hosts longer than a DNS name (253 bytes, one trailing dot aside): rules anchored to a
// host name see only the host's tail of whole labels that fits a DNS name, plain URL
// patterns and domain lists work as for any host, and every host a DNS name can be gets
// the answers it always got. Checked on the real lists of the webext-ublock-origin-chromium
// package at the boundary.
#include <gtest/gtest.h>

#include <string>

#include "packaged_lists.h"
#include "sievra/engine.h"
#include "sievra/request.h"
#include "sievra/utils_domain.h"

namespace sievra {
namespace {

// `head`, labels of "a" and `tail`, exactly `length` bytes long (head and tail joined by
// the labels' dots): `head` ends and `tail` starts a label.
std::string host_of(size_t length, std::string_view head, std::string_view tail) {
  std::string host(head);
  while (host.size() + 2 + tail.size() <= length) host += "a.";
  // An odd length: the last label of "a" becomes "ab".
  if (host.size() + tail.size() < length) host.insert(host.size() - 1, "b");
  host += tail;
  EXPECT_EQ(host.size(), length) << head << " ... " << tail;
  return host;
}

TEST(LongHost, AnchorPartIsTheWholeHostOfADnsNameElseItsTail) {
  const std::string fits = host_of(253, "", "example.com");
  const std::string over = host_of(254, "", "example.com");
  const std::string long_label(254, 'x');
  struct Case {
    const char* what;
    std::string host;
    std::string part;
  } cases[] = {
      {"short", "www.example.com", "www.example.com"},
      {"253 bytes", fits, fits},
      {"253 bytes and a trailing dot", fits + ".", fits + "."},
      {"254 bytes: the labels after the first", over, over.substr(2)},
      {"253 bytes and two trailing dots", fits + "..", fits.substr(2) + ".."},
      {"a last label longer than a DNS name", "a." + long_label, ""},
      {"one label longer than a DNS name", long_label, ""},
      {"a long first label", long_label + ".example.com", "example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string_view part = host_anchor_part(c.host);
    EXPECT_EQ(part, c.part);
    EXPECT_LE(part.size(), kMaxDnsNameLength + 1);
    // A suffix of the host that starts a label.
    EXPECT_TRUE(std::string_view(c.host).ends_with(part));
    if (!part.empty() && part.size() < c.host.size()) {
      EXPECT_EQ(c.host[c.host.size() - part.size() - 1], '.');
    }
  }
}

// The answers of easylist and easyprivacy for requests whose hosts are at and around 253
// bytes. A host-anchored rule finds its host in the first labels of a host that fits a
// DNS name, and in the last ones of any host.
TEST(LongHost, RealListsAnswerEveryDnsNameAsBeforeAndLongerHostsByTheirTail) {
  FilterSet set(false);
  for (const char* file : {"thirdparties/easylist/easylist.txt", "thirdparties/easylist/easyprivacy.txt"})
    set.add_filter_list(read_file(kAssets + file), {});
  Engine engine = Engine::new_with_filter_set(std::move(set));

  enum Answer { Allowed, Blocked, Excepted };
  const std::string page = "https://news.example/";
  const std::string papajohns = "https://www.papajohns.com/";  // excepts analytics.js
  const std::string tracker = "googletagmanager.com";  // ||googletagmanager.com^
  const std::string first = "mimosaavior.top";        // ||mimosaavior.top
  const std::string analytics = "www.google-analytics.com";
  struct Case {
    const char* what;
    std::string host, path, source, type;
    Answer answer;
  } cases[] = {
      // The rule's host ends the request's: seen at any length.
      {"tracker last, 253", host_of(253, "", tracker), "/lib.js", page, "script", Blocked},
      {"tracker last, 254", host_of(254, "", tracker), "/lib.js", page, "script", Blocked},
      {"tracker last, 255 and a dot", host_of(255, "", tracker + "."), "/lib.js", page, "script",
       Blocked},
      {"tracker last, 2 MB", host_of(2 << 20, "", tracker), "/lib.js", page, "script", Blocked},
      // The rule's host starts the request's (||mimosaavior.top): seen while the host fits
      // a DNS name; one byte more, and the tail leaves out the rule's first label.
      {"first, 253", host_of(253, first + ".", "example"), "/lib.js", page, "script", Blocked},
      {"first, 253 and a dot", host_of(253, first + ".", "example") + ".", "/lib.js", page,
       "script", Blocked},
      {"first, 254", host_of(254, first + ".", "example"), "/lib.js", page, "script", Allowed},
      {"first, 2 MB", host_of(2 << 20, first + ".", "example"), "/lib.js", page, "script",
       Allowed},
      {"first is last, 2 MB", host_of(2 << 20, "", first), "/lib.js", page, "script", Blocked},
      // An exception anchored to a host, limited to a page's domain.
      {"analytics last, 253", host_of(253, "", analytics), "/analytics.js", papajohns, "script",
       Excepted},
      {"analytics last, 254", host_of(254, "", analytics), "/analytics.js", papajohns, "script",
       Excepted},
      {"analytics last, 2 MB", host_of(2 << 20, "", analytics), "/analytics.js", papajohns,
       "script", Excepted},
      {"analytics last, other page, 2 MB", host_of(2 << 20, "", analytics), "/analytics.js", page,
       "script", Blocked},
      // A plain pattern (/banner-ad.) sees the whole URL whatever its host.
      {"plain pattern, 253", host_of(253, "", "example.com"), "/banner-ad.gif", page, "image",
       Blocked},
      {"plain pattern, 2 MB", host_of(2 << 20, "", "example.com"), "/banner-ad.gif", page, "image",
       Blocked},
      {"plain pattern, one label of 2 MB", std::string(2 << 20, 'x'), "/banner-ad.gif", page,
       "image", Blocked},
      {"nothing, one label of 2 MB", std::string(2 << 20, 'x'), "/lib.js", page, "script", Allowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Request> request =
        Request::new_("https://" + c.host + c.path, c.source, c.type, "GET");
    ASSERT_TRUE(request);
    const BlockerResult result = engine.check_network_request(*request);
    const Answer answer = result.exception_rule ? Excepted : result.should_block() ? Blocked : Allowed;
    EXPECT_EQ(answer, c.answer);
  }
}

// Pages: a generic-hide exception anchored to a host (@@||music.amazon.$generichide) turns
// generic hiding off on the pages of long hosts by the same rule.
TEST(LongHost, PagesOfLongHostsSeeHostRulesInTheirTail) {
  FilterSet set(false);
  set.add_filter_list(read_file(kAssets + "thirdparties/easylist/easylist.txt"), {});
  Engine engine = Engine::new_with_filter_set(std::move(set));
  struct Case {
    const char* what;
    std::string host;
    bool generic_hide_off;
  } cases[] = {
      {"last, 253", host_of(253, "", "music.amazon.de"), true},
      {"last, 254", host_of(254, "", "music.amazon.de"), true},
      {"last, 2 MB", host_of(2 << 20, "", "music.amazon.de"), true},
      {"first, 253", host_of(253, "music.amazon.", "example"), true},
      {"first, 254", host_of(254, "music.amazon.", "example"), false},
      {"first, 2 MB", host_of(2 << 20, "music.amazon.", "example"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(engine.url_cosmetic_resources("https://" + c.host + "/").generic_hide_active,
              c.generic_hide_off);
  }
}

}  // namespace
}  // namespace sievra
