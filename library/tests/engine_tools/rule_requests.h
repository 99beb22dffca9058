// Test helper: requests that a stored network rule should match, made from the rule
// itself: its host name with and without a sub-domain and with its wildcard label grown,
// its pattern with each "*" filled by nothing, by letters or by a slash, with each "^"
// as a slash or the end of the URL, and with letters before and after an unanchored
// pattern (so a run at an open end of the pattern is only a piece of a URL word); its
// page and request domains, type, party, scheme and method from its options. Which of
// them the rule really matches is for the caller to ask the matcher.
#pragma once

#include "sievra/flatbuffers/engine_generated.h"
#include "sievra/filters/network.h"

#include <string>
#include <string_view>
#include <vector>

namespace sievra::testing {

struct RuleRequest {
  std::string url, source, type, method;
};

namespace rule_requests_detail {

namespace M = NetworkFilterMask;

// Letters that no stored rule's text is likely to hold as a word of its own.
inline constexpr std::string_view kFill = "zq9";

// The entries of one option ("domain", "from" or "to") of a raw rule line, without the
// excluded ("~") and expression ones.
inline std::vector<std::string> option_entries(std::string_view line,
                                               std::initializer_list<std::string_view> names) {
  std::vector<std::string> out;
  const size_t dollar = line.rfind('$');
  if (dollar == std::string_view::npos) return out;
  std::string_view options = line.substr(dollar + 1);
  while (!options.empty()) {
    const size_t comma = options.find(',');
    std::string_view option = options.substr(0, comma);
    options = comma == std::string_view::npos ? std::string_view() : options.substr(comma + 1);
    const size_t eq = option.find('=');
    if (eq == std::string_view::npos) continue;
    bool named = false;
    for (std::string_view name : names) named |= option.substr(0, eq) == name;
    if (!named) continue;
    std::string_view value = option.substr(eq + 1);
    while (!value.empty()) {
      const size_t bar = value.find('|');
      std::string_view entry = value.substr(0, bar);
      value = bar == std::string_view::npos ? std::string_view() : value.substr(bar + 1);
      if (entry.empty() || entry[0] == '~' || entry[0] == '/') continue;
      std::string name(entry);
      // An entity "name.*" stands for the name under any suffix.
      if (name.ends_with(".*")) name.replace(name.size() - 1, 1, "com");
      out.push_back(std::move(name));
    }
  }
  return out;
}

// The pattern with "*" as `star` and "^" as "/" (or, at its end, as `last_caret`).
inline std::string fill(std::string_view pattern, std::string_view star,
                        std::string_view last_caret) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '*') out += star;
    else if (pattern[i] == '^') out += i + 1 == pattern.size() ? last_caret : "/";
    else out += pattern[i];
  }
  return out;
}

inline std::string type_of(uint32_t mask) {
  static constexpr std::pair<uint32_t, const char*> kTypes[] = {
      {0x20, "script"},     {0x1, "image"},       {0x200, "xmlhttprequest"},
      {0x80, "sub_frame"},  {0x40, "stylesheet"}, {0x2, "media"},
      {0x400, "font"},      {0x4, "object"},      {0x10, "ping"},
      {0x8, "other"},       {0x100, "websocket"}, {0x20000000, "main_frame"}};
  for (auto [bit, name] : kTypes)
    if (mask & bit) return name;
  return "main_frame";  // an exception rule passes a document request whatever its types
}

inline std::string method_of(uint32_t mask) {
  if (!(mask & 0x4c000000u) || (mask & 0x4000000u)) return "GET";
  return (mask & 0x8000000u) ? "HEAD" : "POST";
}

}  // namespace rule_requests_detail

// `raw_line` is the rule's line (the store keeps it when built with debug data).
inline std::vector<RuleRequest> requests_for_rule(const fb::NetworkFilter& rule,
                                                  std::string_view raw_line) {
  using namespace rule_requests_detail;
  std::vector<RuleRequest> out;
  const uint32_t mask = rule.mask();
  if (mask & M::IS_COMPLETE_REGEX) return out;
  const std::string scheme = (mask & M::FROM_HTTPS) ? "https://" : "http://";
  const std::string type = type_of(mask), method = method_of(mask);

  std::vector<std::string> patterns;
  if (rule.single_pattern()) patterns.push_back(rule.single_pattern()->str());
  if (rule.multi_patterns())
    for (const auto* p : *rule.multi_patterns()) patterns.push_back(p->str());
  if (patterns.empty()) patterns.emplace_back();

  // Hosts the request may go to.
  std::vector<std::string> hosts;
  const bool host_anchor = (mask & M::IS_HOSTNAME_ANCHOR) && rule.hostname() &&
                           rule.hostname()->size() > 0;
  if (host_anchor) {
    const std::string h = rule.hostname()->str();
    hosts = {h, "sub." + h};
    if (mask & M::IS_HOSTNAME_REGEX) hosts.push_back(h + std::string(kFill));
  } else {
    hosts = option_entries(raw_line, {"to"});
    if (hosts.empty()) hosts = {"host.test"};
  }

  // Pages the request may come from: the rule's own, else one of another site and one
  // of the request's.
  std::vector<std::string> pages;
  for (const std::string& d : option_entries(raw_line, {"domain", "from"}))
    pages.push_back("https://" + d + "/");
  const bool page_of_its_own = !pages.empty();

  std::string query;
  if (rule.modifier_option() && raw_line.find("removeparam") != std::string_view::npos)
    query = "?" + rule.modifier_option()->str() + "=1";

  for (const std::string& pattern : patterns) {
    for (std::string_view star : {std::string_view(), kFill, std::string_view("/")}) {
      for (std::string_view caret : {std::string_view("/"), std::string_view()}) {
        const std::string p = fill(pattern, star, caret);
        for (const std::string& host : hosts) {
          std::vector<std::string> urls;
          if (host_anchor) {
            if (p.empty()) {
              urls = {scheme + host + "/", scheme + host + "/" + std::string(kFill) + ".js"};
            } else if (mask & M::IS_LEFT_ANCHOR) {
              urls = {scheme + host + p};
            } else {
              // The pattern somewhere after the host, maybe inside its last label.
              for (std::string_view gap : {std::string_view(), kFill, std::string_view("/")})
                urls.push_back(scheme + host + std::string(gap) + p);
            }
          } else if (mask & M::IS_LEFT_ANCHOR) {
            urls = {p};
          } else {
            for (std::string_view before : {std::string_view(), kFill})
              urls.push_back(scheme + host + "/" + std::string(before) + p);
          }
          for (std::string url : urls) {
            if (!(mask & M::IS_RIGHT_ANCHOR) && !p.empty())
              for (std::string_view after : {std::string_view(), kFill}) {
                std::string u = url + std::string(after) + query;
                std::vector<std::string> sources = pages;
                if (!page_of_its_own) sources = {"https://page.example/", scheme + host + "/"};
                for (const std::string& s : sources) out.push_back({u, s, type, method});
              }
            else {
              std::vector<std::string> sources = pages;
              if (!page_of_its_own) sources = {"https://page.example/", scheme + host + "/"};
              for (const std::string& s : sources) out.push_back({url + query, s, type, method});
            }
          }
        }
      }
    }
  }
  return out;
}

}  // namespace sievra::testing
