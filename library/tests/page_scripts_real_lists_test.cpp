// The host scripts of an engine built from the eight packaged lists, for every host that
// a cosmetic exception, a rule's excluded location or a generic-hide rule names and a
// share of those that hiding rules name, against the script written out from its definition: the page answer's
// selectors compared one by one with the generic ones.
#include "sievra/engine.h"
#include "sievra/page_scripts.h"
#include "tests/packaged_lists.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace sievra {
namespace {

const char* const kEightLists[] = {
    "thirdparties/easylist/easylist.txt",   "thirdparties/easylist/easyprivacy.txt",
    "thirdparties/urlhaus-filter/urlhaus-filter-online.txt",
    "ublock/filters.min.txt",               "ublock/badware.min.txt",
    "ublock/privacy.min.txt",               "ublock/quick-fixes.min.txt",
    "ublock/unbreak.min.txt",
};

// The host script by its definition, with no shortcut.
std::string reference_script(Engine& engine, const GenericSelectors& generic,
                             const std::string& host) {
  const UrlSpecificResources r = engine.url_cosmetic_resources("https://" + host + "/");
  bool replace = r.generic_hide_active;
  for (const std::string& g : generic) replace = replace || !r.selectors_to_hide.contains(g);
  std::vector<std::string_view> all, extras;
  r.selectors_to_hide.for_each([&](std::string_view s) {
    all.push_back(s);
    if (!generic.contains(s)) extras.push_back(s);
  });
  std::string body;
  if (replace) {
    body = "try{const s=new CSSStyleSheet();s.replaceSync(" + js_string(css_rules(all)) +
           ");document.adoptedStyleSheets=[s];}catch(e){}\n";
  } else if (!extras.empty()) {
    body = "try{const s=new CSSStyleSheet();s.replaceSync(" + js_string(css_rules(extras)) +
           ");document.adoptedStyleSheets=[...document.adoptedStyleSheets,s];}catch(e){}\n";
  }
  body += r.script_text;
  if (body.find_first_not_of(" \t\n\r\f\v") == std::string::npos) return "";
  return "(()=>{if(location.hostname!==" + js_string(host) + ")return;\n" + body + "\n})();";
}

// The plain host names in the location part of a cosmetic rule (before its "#").
void add_rule_hosts(std::string_view line, std::set<std::string>& out) {
  const size_t mark = line.find('#');
  if (mark == std::string_view::npos || mark == 0) return;
  std::stringstream names{std::string(line.substr(0, mark))};
  std::string name;
  while (std::getline(names, name, ',')) {
    if (!name.empty() && name[0] == '~') name.erase(0, 1);
    if (!name.empty() && name.find_first_of("*/[") == std::string::npos) out.insert(name);
  }
}

TEST(HostScriptRealLists, SameAsItsDefinition) {
  FilterSet set(false);
  std::set<std::string> excepting, hiding;
  for (const char* name : kEightLists) {
    const std::string text = read_file(kAssets + name);
    std::stringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      const size_t mark = line.find('#');
      const bool negated = mark != std::string::npos && line.find('~') < mark;
      if (line.find("#@#") != std::string::npos || negated) {
        add_rule_hosts(line, excepting);
      } else if (line.find("##") != std::string::npos) {
        add_rule_hosts(line, hiding);
      } else if (line.starts_with("@@||") && (line.find("generichide") != std::string::npos ||
                                              line.find("ghide") != std::string::npos)) {
        const size_t end = line.find_first_of("^/$", 4);
        excepting.insert(line.substr(4, end - 4));
      }
    }
    set.add_filter_list(text, {});
  }
  Engine engine = Engine::new_with_filter_set(std::move(set));
  GenericSelectors generic;
  engine.url_cosmetic_resources("https://placeholder.invalid/")
      .selectors_to_hide.for_each([&](std::string_view s) { generic.emplace(s); });
  ASSERT_GT(generic.size(), 100u);

  std::vector<std::string> hosts(excepting.begin(), excepting.end());
  size_t i = 0;
  for (const std::string& h : hiding) {
    if (i++ % 7 == 0) hosts.push_back(h);
  }
  // Hosts the page answer treats apart: none, upper case, and one that forms no URL.
  for (const char* h : {"", "WWW.YOUTUBE.COM", "placeholder.invalid", "?x"}) hosts.push_back(h);

  size_t replacing = 0, adding = 0;
  for (const std::string& host : hosts) {
    const std::string got{std::string_view(host_script(engine, generic, host))};
    ASSERT_EQ(got, reference_script(engine, generic, host)) << host;
    replacing += got.find("document.adoptedStyleSheets=[s]") != std::string::npos;
    adding += got.find("[...document.adoptedStyleSheets,s]") != std::string::npos;
  }
  // Both kinds of style part were met, so both ways through the shortcut were compared.
  EXPECT_GT(replacing, 10u);
  EXPECT_GT(adding, 10u);
}

}  // namespace
}  // namespace sievra
