// The blocker over the real lists of the webext-ublock-origin-chromium package (installed
// by scripts/install-deps): a handful of known requests per behaviour.
#include <gtest/gtest.h>

#include <string>

#include "sievra/blocker.h"
#include "packaged_lists.h"
#include "sievra/engine.h"

namespace sievra {
namespace {

// Reads each file under kAssets into one FilterSet with no extra options, then moves the set into
// a new engine.
Engine engine_of(std::initializer_list<const char*> files) {
  FilterSet set(true);
  for (const char* file : files) set.add_filter_list(read_file(kAssets + file), {});
  return Engine::new_with_filter_set(std::move(set));
}

// Expected outcome of one request; an empty redirect or stripped means none is expected.
struct Case {
  std::string_view url, source, type;
  bool block, exception;
  std::optional<std::string> redirect;
  std::optional<LargeString> stripped;
};

// ASSERT_TRUE ends the run on a request that does not build, before it is dereferenced; each
// failure names the URL.
void run(Engine& engine, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    auto request = Request::new_(c.url, c.source, c.type, "GET");
    ASSERT_TRUE(request) << c.url;
    const BlockerResult r = engine.check_network_request(*request);
    EXPECT_EQ(r.should_block(), c.block) << c.url << " from " << c.source;
    EXPECT_EQ(r.exception_rule.has_value(), c.exception) << c.url << " from " << c.source;
    EXPECT_EQ(r.redirect_name, c.redirect) << c.url;
    EXPECT_EQ(r.stripped_url, c.stripped) << c.url;
  }
}

// The same script is blocked from one page and excepted on another, so the source page decides. A
// first-party script, a main frame without a source and an ftp URL all stay unblocked.
TEST(BlockerRealLists, EasylistAndEasyprivacy) {
  Engine engine = engine_of({"thirdparties/easylist/easylist.txt",
                                   "thirdparties/easylist/easyprivacy.txt"});
  run(engine, {
      {"https://pagead2.googlesyndication.com/pagead/js/adsbygoogle.js",
       "https://example.com/", "script", true, false, {}, {}},
      {"https://www.google-analytics.com/analytics.js", "https://example.com/", "script",
       true, false, {}, {}},
      {"https://www.google-analytics.com/analytics.js", "https://www.papajohns.com/",
       "script", false, true, {}, {}},
      {"https://www.youtube.com/get_video_info?x=1&adunit=2", "https://www.youtube.com/",
       "xmlhttprequest", true, false, {}, {}},
      {"https://example.com/static/app.js", "https://example.com/", "script", false, false,
       {}, {}},
      {"https://example.com/", "", "main_frame", false, false, {}, {}},
      {"ftp://pagead2.googlesyndication.com/pagead/js/adsbygoogle.js",
       "https://example.com/", "script", false, false, {}, {}},
  });
}

// A blocked script also names its redirect resource. Removing a parameter keeps the rest of the
// query and the fragment, and a URL without that parameter gets no stripped form.
TEST(BlockerRealLists, RedirectsAndRemoveparam) {
  Engine engine = engine_of({"ublock/filters.min.txt", "ublock/privacy.min.txt"});
  run(engine, {
      {"https://popads.net/pop.js", "https://example.com/", "script", true, false,
       "popads.net.js", {}},
      {"https://www.example.com/page?gbraid=1&keep=2#top", "", "main_frame", false, false,
       {}, "https://www.example.com/page?keep=2#top"},
      {"https://www.example.com/page?keep=2", "", "main_frame", false, false, {}, {}},
  });
}

}  // namespace
}  // namespace sievra
