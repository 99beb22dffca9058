// The per-page cosmetic answer of an engine built from the eight packaged lists, for
// well-known hosts, against rules read from those lists.
#include "sievra/engine.h"
#include "sievra/utils_base64.h"
#include "tests/packaged_lists.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sievra {
namespace {

// The eight lists, read in this order relative to kAssets, that build the engine shared by the
// tests below.
const char* const kEightLists[] = {
    "thirdparties/easylist/easylist.txt",   "thirdparties/easylist/easyprivacy.txt",
    "thirdparties/urlhaus-filter/urlhaus-filter-online.txt",
    "ublock/filters.min.txt",               "ublock/badware.min.txt",
    "ublock/privacy.min.txt",               "ublock/quick-fixes.min.txt",
    "ublock/unbreak.min.txt",
};

// Every scriptlet name "NAME.js" is a template that writes out its call:
// "NAME.js(arg1|arg2|arg3)", so a page's script text shows which rules reached it.
class EchoScriptlets final : public ResourceStorageBackend {
 public:
  // Answers only names ending in ".js". The first request for a name builds a template resource
  // whose base64 content is the name followed by "({{1}}|{{2}}|{{3}})" and caches it, so later
  // calls return the same pointer. Placeholders that a rule's arguments do not fill stay in the
  // text, which is why some expected script pieces end in "{{2}}" or "{{3}}".
  const ResourceImpl* get_resource(std::string_view name) const override {
    if (!name.ends_with(".js")) return nullptr;
    auto [it, added] = made_.try_emplace(std::string(name));
    if (added) {
      const std::string text = std::string(name) + "({{1}}|{{2}}|{{3}})";
      it->second = std::make_unique<ResourceImpl>(ResourceImpl{
          std::string(name), {}, ResourceType::template_kind(),
          *ResourceContent::text_from_base64(base64_encode(text)), {}, PermissionMask()});
    }
    return it->second.get();
  }

 private:
  // mutable so that the const get_resource can fill the cache; each resource sits behind a
  // unique_ptr, so the pointers handed out stay valid while the map grows.
  mutable std::map<std::string, std::unique_ptr<ResourceImpl>> made_;
};

// Builds the engine once, on first use, and keeps it until the program ends, so every test here
// shares one engine built from the eight lists. The echoing resource storage is installed only
// after the engine is built.
Engine& eight_lists_engine() {
  static Engine* engine = [] {
    FilterSet set(false);
    for (const char* name : kEightLists) set.add_filter_list(read_file(kAssets + name), {});
    auto* e = new Engine(Engine::new_with_filter_set(std::move(set)));
    e->use_resource_storage(ResourceStorage(std::make_unique<EchoScriptlets>()));
    return e;
  }();
  return *engine;
}

// The expected answer for one host; an empty list checks nothing, and generic_hide is the expected
// value of generic_hide_active.
struct HostCase {
  std::string host;
  std::vector<std::string> hide;        // among selectors_to_hide
  std::vector<std::string> not_hidden;  // not among them
  std::vector<std::string> excepted;    // among excepted_selectors
  std::vector<std::string> scripts;     // pieces of script_text
  std::vector<std::string> no_scripts;  // pieces script_text must not hold
  std::vector<std::string> procedural;  // pieces of some procedural rule's JSON
  bool generic_hide = false;
};

TEST(CosmeticRealLists, WellKnownHosts) {
  // One host expects a call whose argument is cut short after a prefix, and a later host expects
  // that same call to be absent, so the rule's reach is checked from both sides.
  const std::vector<HostCase> cases = {
      // EasyList switches generic hiding off on some of the best known hosts.
      {"www.youtube.com",
       {"ytd-rich-item-renderer:has(> #content > ytd-ad-slot-renderer)"},
       {"#player-ads", ".video-ads", "AD-SLOT"},
       {"#player-ads", ".video-ads"},
       {"json-prune.js(entries.[-].command.reelWatchEndpoint.adClientParams.isAd|{{2}}|{{3}})"},
       {}, {}, true},
      {"facebook.com", {".ego_section:has(a.adsCategoryTitleLink)"}, {"AD-SLOT"}, {}, {}, {}, {},
       true},
      {"www.reddit.com", {"div[class][data-before-content=\"advertisement\"]:not([id])"}, {}, {},
       {}, {}, {}, true},
      {"www.google.com", {"div[aria-label=\"Why this ad?\"]:upward([data-pla=\"1\"])"}},
      {"www.amazon.com", {"#widget-rightUpsellSlot"}},
      {"edition.cnn.com", {".ad-slot-header__wrapper"}, {}, {},
       {"set.js(FAVE.settings.ads.ssai.prod.clips.enabled|false|{{3}})"}, {},
       {R"("arg":".ad-slot-header__wrapper"}],"action":{"type":"style","arg":"display: none !important; top: 0 !important"})"}},
      {"www.bbc.com", {"[data-component=\"ad-slot\"]", "#leaderboard-aside-content"}, {}, {},
       {"set.js(dvtag.getTargeting|trueFunc|{{3}})"}},
      {"www.nytimes.com", {":xpath(//div[starts-with(@id, \"dfp-ad\")]/../..)"}, {}, {}, {}, {},
       {R"("arg":"article.story"}],"action":{"type":"style","arg":"opacity: 1.0 !important;"})"}},
      {"www.yahoo.com", {".native-ad-item", "#HPSPON-ad"}},
      {"www.bing.com", {}, {".b_ad"}, {".b_ad", ".b_adLastChild"}, {}, {},
       {R"("arg":".b_adLastChild"}],"action":{"type":"style","arg":"position: absolute !important; top: -9999px !important;"})"}},
      {"www.instagram.com", {}, {"AD-SLOT"}, {},
       {"json-prune.js(data.xdt_injected_story_units.ad_media_items|{{2}}|{{3}})"}, {}, {}, true},
      {"www.linkedin.com", {".ad-banner-container"}, {}, {},
       {R"(href-sanitizer.js(a[href^=\"https://www.linkedin.com/redir/redirect?url=http\"]|?url|{{3}}))"}},
      {"www.twitch.tv", {".stream-display-ad__wrapper"}, {}, {}, {}, {},
       {R"("arg":".video-player--stream-display-ad_lower-third"}],"action":{"type":"style","arg":"height:100% !important;"})"},
       true},
      {"www.imdb.com", {"#top_rhs", ".slot_wrapper", ".cornerstone_slot"}},
      {"www.ebay.com", {"div[title=\"ADVERTISEMENT\"]", ".srp-1p__link"}, {},
       {"li.s-item:has(span:has-text(SPONSORED))"}},
      {"stackoverflow.com", {"#hireme"}},
      {"www.forbes.com", {".recirc-rail"}, {".ads-loaded"}, {".ads-loaded"}},
      {"www.theguardian.com", {".js-top-banner", ".top-fronts-banner-ad-container"}},
      {"weather.com", {".adsSectionOuterWrapper", ".regionStickyAds"}, {}, {}, {"acs.js(admiral|{{2}}|{{3}})"}},
      {"x.com", {}, {}, {}, {"json-prune-xhr-response.js(data.home.home_timeline_urt."}, {}, {},
       true},
      {"platform.twitter.com", {}, {}, {}, {}, {"json-prune-xhr-response.js(data.home.home_timeline_urt."}},
      // Generic hiding switched off by a network rule: only the page's own selectors.
      {"gmail.com", {}, {"AD-SLOT", "[class^=\"div-gpt-ad\"]"}, {}, {}, {}, {}, true},
      {"no-rules-here.example", {"AD-SLOT", "[class^=\"div-gpt-ad\"]"}},
  };

  Engine& engine = eight_lists_engine();
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.host);
    const UrlSpecificResources r = engine.url_cosmetic_resources("https://" + c.host + "/");
    for (const std::string& s : c.hide) EXPECT_TRUE(r.selectors_to_hide.contains(s)) << s;
    for (const std::string& s : c.not_hidden) EXPECT_FALSE(r.selectors_to_hide.contains(s)) << s;
    for (const std::string& s : c.excepted) EXPECT_TRUE(r.excepted_selectors.contains(s)) << s;
    for (const std::string& s : c.scripts)
      EXPECT_NE(r.script_text.find(s), std::string::npos) << s << "\n" << r.script_text;
    for (const std::string& s : c.no_scripts)
      EXPECT_EQ(r.script_text.find(s), std::string::npos) << s;
    for (const std::string& s : c.procedural) {
      bool found = false;
      for (std::string_view rule : r.procedural_rules) found |= rule.find(s) != std::string_view::npos;
      EXPECT_TRUE(found) << s;
    }
    // A case with generic_hide set expects generic_hide_active true and a hide set holding only
    // specific selectors. A case without it expects more than 200 hide selectors, the generic ones
    // included.
    EXPECT_EQ(r.generic_hide_active, c.generic_hide);
    // Generic selectors come with every page that keeps generic hiding, and only then.
    if (c.generic_hide)
      EXPECT_EQ(r.selectors_to_hide.size(), r.selectors_to_hide.specific().size());
    else
      EXPECT_GT(r.selectors_to_hide.size(), 200u);
  }
}

// Sums cosmetic_filter_count over every source, then reads the stored cosmetic tables directly.
// The host-keyed hide and script indexes must be large, and the host-keyed hide index and host
// index must be sorted.
TEST(CosmeticRealLists, EveryListBuildsItsCosmeticStore) {
  const fb::Engine& root = eight_lists_engine().root();
  int32_t cosmetic = 0;
  for (const fb::SourceInfo* info : *root.source_info()) cosmetic += info->cosmetic_filter_count();
  EXPECT_GT(cosmetic, 35000);
  const fb::CosmeticFilters& c = *root.cosmetic_filters();
  EXPECT_GT(c.hostname_hide_index()->size(), 20000u);
  EXPECT_GT(c.hostname_inject_script_index()->size(), 5000u);
  EXPECT_GT(c.misc_generic_selectors()->size(), 200u);
  EXPECT_TRUE(std::is_sorted(c.hostname_hide_index()->begin(), c.hostname_hide_index()->end()));
  EXPECT_TRUE(std::is_sorted(c.hostname_index()->begin(), c.hostname_index()->end()));
}

}  // namespace
}  // namespace sievra
