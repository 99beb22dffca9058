#include "sievra/page_scripts.h"

#include <algorithm>

#include "sievra/engine.h"
#include "sievra/large_block.h"
#include "sievra/utils_json.h"
#include "sievra/utils_unicode.h"

namespace sievra {

namespace {

constexpr std::string_view kHideRule = "{display:none!important}\n";

constexpr std::string_view kSheetStart = "try{const s=new CSSStyleSheet();s.replaceSync(";
constexpr std::string_view kAddSheetEnd =
    ");document.adoptedStyleSheets=[...document.adoptedStyleSheets,s];}catch(e){}";
constexpr std::string_view kReplaceSheetsEnd = ");document.adoptedStyleSheets=[s];}catch(e){}";

// Appends one sheet statement: the sheet of SELECTORS, joining the sheets already there
// when ADD, else replacing them all.
void append_sheet_part(std::string& out, std::vector<std::string_view> selectors, bool add) {
  out += kSheetStart;
  append_json_string(out, css_rules(std::move(selectors)));
  out += add ? kAddSheetEnd : kReplaceSheetsEnd;
}

// Whether the page answer hides every generic selector, without a look-up per generic
// selector. The handle's generic selectors are those of the store that a page no rule
// names gets; a page's answer holds either all of the store's less the page's
// exceptions, or none of them (generic hiding off, or a host that forms no URL),
// besides the page's own selectors.
bool hides_all_generic(const HideSelectors& hidden, const TextSet& excepted,
                       const GenericSelectors& generic) {
  // A generic selector that is not among the page's own ones shows whether the store's
  // generic selectors reach the page at all.
  const auto probe = std::find_if(generic.begin(), generic.end(), [&](const std::string& s) {
    return !hidden.specific().contains(s);
  });
  if (probe == generic.end()) return true;
  if (!hidden.contains(*probe)) return false;
  for (std::string_view s : excepted) {
    if (generic.contains(s) && !hidden.contains(s)) return false;
  }
  return true;
}

}  // namespace

std::string css_rules(std::vector<std::string_view> selectors) {
  // Byte order: char_traits<char> compares as unsigned bytes, a prefix first.
  std::stable_sort(selectors.begin(), selectors.end());
  size_t size = 0;
  for (std::string_view s : selectors) size += s.size() + kHideRule.size();
  std::string out;
  out.reserve(size);
  for (std::string_view s : selectors) {
    out += s;
    out += kHideRule;
  }
  return out;
}

std::string js_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

std::string generic_script(const GenericSelectors& generic) {
  if (generic.empty()) return "";
  std::string out = "(()=>{";
  append_sheet_part(out, std::vector<std::string_view>(generic.begin(), generic.end()), true);
  out += "})();";
  return out;
}

namespace {

// The page answer for the host's root page.
UrlSpecificResources page_resources(Engine& engine, std::string_view host) {
  // A host may run to megabytes: its page URL is a large block (large_block.h), freed
  // before the script is written, which may then reuse it.
  LargeString url;
  url.reserve(host.size() + 9);
  url += "https://";
  url += host;
  url += '/';
  return engine.url_cosmetic_resources(std::string_view(url));
}

}  // namespace

LargeString host_script(Engine& engine, const GenericSelectors& generic, std::string_view host) {
  const UrlSpecificResources page = page_resources(engine, host);
  const HideSelectors& hidden = page.selectors_to_hide;

  // The body first: most hosts get none, and then the host (which may run to megabytes)
  // is never copied into a guard.
  std::string body;
  body.reserve(page.script_text.size() + 64);

  const bool replace =
      page.generic_hide_active || !hides_all_generic(hidden, page.excepted_selectors, generic);
  if (replace) {
    std::vector<std::string_view> all;
    hidden.for_each([&](std::string_view s) { all.push_back(s); });
    append_sheet_part(body, std::move(all), false);
    body += '\n';
  } else {
    // The generic ones in the answer are all the handle's: the page's own rules remain.
    std::vector<std::string_view> extras;
    for (std::string_view s : hidden.specific()) {
      if (!generic.contains(s)) extras.push_back(s);
    }
    if (!extras.empty()) {
      append_sheet_part(body, std::move(extras), true);
      body += '\n';
    }
  }
  body += page.script_text;
  if (trim_white_space(body).empty()) return LargeString();
  constexpr std::string_view kGuard = "(()=>{if(location.hostname!==";
  LargeString script;
  script.reserve(kGuard.size() + host.size() + body.size() + 32);
  script += kGuard;
  append_json_string(script, host);
  script += ")return;\n";
  script += body;
  script += "\n})();";
  return script;
}

}  // namespace sievra
