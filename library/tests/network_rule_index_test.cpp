// The in-memory rule index must find exactly what a bisection of the stored multimaps
// finds: the same rules, in stored order, for every key of every map.
#include "sievra/network_rule_index.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "packaged_lists.h"
#include "sievra/utils.h"
#include "tests/engine_tools/store_reader.h"
#include "sievra/engine.h"
#include "sievra/filter_data_context.h"
#include "sievra/flatbuffers/flat_builder.h"
#include "sievra/filters/network.h"
#include "sievra/flatbuffers/flat_multimap.h"
#include "sievra/network_filter_list_match.h"
#include "sievra/utils_domain.h"

namespace sievra {
namespace {

using View = FlatMultiMapView<uint32_t, flatbuffers::Offset<fb::NetworkFilter>>;

View map_view(const fb::NetworkFilterList& list, NetworkRuleIndex::MapKind kind) {
  switch (kind) {
    case NetworkRuleIndex::kOptDomains:
      return View(list.opt_domains_map_index(), list.opt_domains_map_values());
    case NetworkRuleIndex::kOptToDomains:
      return View(list.opt_to_domains_map_index(), list.opt_to_domains_map_values());
    case NetworkRuleIndex::kFilters:
      break;
  }
  return View(list.filter_map_index(), list.filter_map_values());
}

// Every stored key, and the key after it (mostly absent), looked up both ways.
void expect_same_as_bisection(const FilterDataContext& context, size_t* compared = nullptr) {
  const NetworkRuleIndex& index = context.rule_index();
  const auto& lists = *context.root()->network_rules();
  for (uint32_t l = 0; l < lists.size(); ++l) {
    ASSERT_EQ(index.list_position(lists.Get(l)), l);
    for (size_t k = 0; k < NetworkRuleIndex::kMapsPerList; ++k) {
      const auto kind = NetworkRuleIndex::MapKind(k);
      const View view = map_view(*lists.Get(l), kind);
      const auto* keys = k == 0   ? lists.Get(l)->opt_domains_map_index()
                         : k == 1 ? lists.Get(l)->opt_to_domains_map_index()
                                  : lists.Get(l)->filter_map_index();
      for (uint32_t key : *keys) {
        for (uint32_t probe : {key, key + 1}) {
          std::vector<const fb::NetworkFilter*> expected(view.get(probe).begin(),
                                                         view.get(probe).end());
          std::vector<const fb::NetworkFilter*> found;
          const size_t map = NetworkRuleIndex::map_id(l, kind);
          for (const auto& c : index.lookup(map, probe)) {
            const fb::NetworkFilter* table = index.table(c, map);
            EXPECT_EQ(index.rule_mask(c), table->mask());
            // The walk tells a candidate whose word is one pair by its class's top bit.
            using C = NetworkRuleIndex::Candidate;
            EXPECT_EQ(NetworkRuleIndex::inline_pair(index.class_bits(c)),
                      (index.mask(c) & C::kInlineGrams) && !(index.url_grams(c) & C::kGramList))
                << "class " << c.mask_class();
            found.push_back(table);
          }
          ASSERT_EQ(found, expected) << "list " << l << " map " << k << " key " << probe;
          // A request's keys are located in one step, which must find the same run.
          if (index.hashed(map)) {
            const NetworkRuleIndex::Located at = index.locate_key(probe, kind);
            const auto run = at.maps >> map & 1 ? index.run(at, map)
                                                : std::span<const NetworkRuleIndex::Candidate>();
            const auto looked_up = index.lookup(map, probe);
            EXPECT_EQ(run.data(), looked_up.data()) << "map " << map << " key " << probe;
            EXPECT_EQ(run.size(), looked_up.size()) << "map " << map << " key " << probe;
          }
          if (compared) ++*compared;
        }
      }
    }
  }
}

TEST(NetworkRuleIndex, FindsWhatTheStoredSearchFindsOnRealLists) {
  FilterSet set(false);
  for (const char* name : {"easylist.txt", "easyprivacy.txt"})
    set.add_filter_list(read_file(kAssets + "thirdparties/easylist/" + name), {});
  const Engine engine = Engine::new_with_filter_set(std::move(set));
  size_t compared = 0;
  expect_same_as_bisection(*engine.context(), &compared);
  EXPECT_GT(compared, 100000u);  // the lists were read and filed
  EXPECT_GT(engine.context()->rule_index().memory_bytes(), 0u);

  // The presence bits turn most keys away before the table is probed: of keys that no
  // map holds, few find their bits set (one bit a key would let about one in ten pass).
  const NetworkRuleIndex& index = engine.context()->rule_index();
  uint32_t state = 2463534242u;
  size_t passed = 0, tried = 0;
  for (; tried < 200000; ++tried) {
    state ^= state << 13, state ^= state >> 17, state ^= state << 5;
    const auto kind = NetworkRuleIndex::MapKind(tried % NetworkRuleIndex::kMapsPerList);
    if (index.locate_key(state, kind).maps != 0) continue;
    passed += index.may_hold(state, kind);
  }
  EXPECT_LT(passed, tried / 20);
}

// The key maps of one hand-written list: {keys, picks of rules} for tokens, page domains
// and request domains.
struct MapSpec {
  std::vector<uint32_t> keys;
  std::vector<size_t> rules;
};
using ListSpec = std::array<MapSpec, 3>;

// A store of the given lists over six bare rules with masks 1 to 6.
FilterDataContextRef hand_written_store(const std::vector<ListSpec>& specs) {
  auto fbb = new_flat_builder();
  std::vector<flatbuffers::Offset<fb::NetworkFilter>> rules;
  for (uint32_t mask = 1; mask <= 6; ++mask) {
    fb::NetworkFilterBuilder b(fbb);
    b.add_mask(mask);
    rules.push_back(b.Finish());
  }
  std::vector<flatbuffers::Offset<fb::NetworkFilterList>> lists;
  for (const ListSpec& spec : specs) {
    std::vector<flatbuffers::Offset<flatbuffers::Vector<uint32_t>>> keys;
    std::vector<flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::NetworkFilter>>>>
        values;
    for (const MapSpec& map : spec) {
      std::vector<flatbuffers::Offset<fb::NetworkFilter>> v;
      for (size_t pick : map.rules) v.push_back(rules[pick]);
      keys.push_back(fbb.CreateVector(map.keys));
      values.push_back(fbb.CreateVector(v));
    }
    lists.push_back(fb::CreateNetworkFilterList(fbb, keys[0], values[0], keys[1], values[1],
                                                keys[2], values[2]));
  }
  auto network_rules = fbb.CreateVector(lists);
  auto hashes = fbb.CreateVector(std::vector<uint64_t>{});
  auto sources = fbb.CreateVector(std::vector<flatbuffers::Offset<fb::SourceInfo>>{});
  fbb.Finish(fb::CreateEngine(fbb, network_rules, hashes, 0, false, sources));
  return FilterDataContext::make(VerifiedFlatbufferMemory::from_raw_unchecked(
      {fbb.GetBufferPointer(), fbb.GetSize()}));
}

// One key shared by maps of two lists, runs of equal keys, and a map whose keys are out
// of order (searched as the stored form is, by bisection).
TEST(NetworkRuleIndex, SharedKeysRunsAndUnsortedMaps) {
  const auto context = hand_written_store({
      // Tokens with a run of three under key 7, which is also a page domain.
      {{{{0, 7, 7, 7, 9}, {0, 1, 2, 3, 4}}, {{7}, {5}}, {}}},
      // Unsorted tokens with a value vector longer than its keys.
      {{{{9, 7, 7, 3}, {0, 1, 2, 3, 4}}, {}, {{7, 7}, {4, 5}}}},
  });
  expect_same_as_bisection(*context);

  const NetworkRuleIndex& index = context->rule_index();
  auto masks = [&](size_t map, uint32_t key) {
    std::vector<uint32_t> out;
    for (const auto& c : index.lookup(map, key)) out.push_back(index.rule_mask(c));
    return out;
  };
  EXPECT_EQ(masks(NetworkRuleIndex::map_id(0, NetworkRuleIndex::kFilters), 7),
            (std::vector<uint32_t>{2, 3, 4}));
  EXPECT_EQ(masks(NetworkRuleIndex::map_id(0, NetworkRuleIndex::kOptDomains), 7),
            (std::vector<uint32_t>{6}));
  EXPECT_EQ(masks(NetworkRuleIndex::map_id(1, NetworkRuleIndex::kOptToDomains), 7),
            (std::vector<uint32_t>{5, 6}));
  EXPECT_TRUE(masks(NetworkRuleIndex::map_id(1, NetworkRuleIndex::kFilters), 5).empty());
  EXPECT_FALSE(index.hashed(NetworkRuleIndex::map_id(1, NetworkRuleIndex::kFilters)));
  EXPECT_TRUE(index.hashed(NetworkRuleIndex::map_id(1, NetworkRuleIndex::kOptToDomains)));
  EXPECT_EQ(index.list_position(nullptr), std::nullopt);
}

// A large map keeps its keys of one or two values that no other map holds out of the key
// table and finds them through a directory over its own sorted keys: with runs, a key that
// another map of its kind or of another kind holds too, buckets empty and full, and the
// highest key alone or in a run last.
TEST(NetworkRuleIndex, LargeMapsFindWhatTheStoredSearchFinds) {
  using Index = NetworkRuleIndex;
  for (uint32_t last_run : {1u, 2u, 3u}) {
    MapSpec tokens;
    uint64_t key = 0;
    for (uint32_t i = 0; tokens.keys.size() < 2 * Index::kLargeMap; ++i) {
      const uint32_t run = i % 7 == 3 ? 2 + i % 3 : 1;
      for (uint32_t r = 0; r < run; ++r) {
        tokens.keys.push_back(uint32_t(key));
        tokens.rules.push_back((i + r) % 6);
      }
      key += 1000000 + (i % 5) * 400000 + (i == 900 ? 200000000 : 0);
    }
    ASSERT_LT(key, 0xFFFFFFFFu);
    for (uint32_t r = 0; r < last_run; ++r) {
      tokens.keys.push_back(0xFFFFFFFFu);
      tokens.rules.push_back(r);
    }
    auto values = [&](size_t i) {
      return std::count(tokens.keys.begin(), tokens.keys.end(), tokens.keys[i]);
    };
    auto one_value = [&](size_t i) { return values(i) == 1; };
    // Keys of one value in the large map: the first (0) also a token of another list,
    // another also a page domain.
    size_t domain_at = 20;
    while (!one_value(domain_at)) ++domain_at;
    ASSERT_TRUE(one_value(0));
    const uint32_t shared_token = tokens.keys[0], shared_domain = tokens.keys[domain_at];
    const MapSpec other_tokens{{shared_token, 5}, {1, 2}};
    const MapSpec domains{{shared_domain}, {3}};
    const auto context = hand_written_store({{{tokens, domains, {}}}, {{other_tokens, {}, {}}}});
    expect_same_as_bisection(*context);

    const Index& index = context->rule_index();
    size_t large = 0;
    for (size_t i = 0; i < tokens.keys.size(); ++i) {
      const uint32_t k = tokens.keys[i];
      const Index::KeyEntry e = index.find(k, Index::kFilters);
      ASSERT_TRUE(e) << k;
      EXPECT_EQ(e.large(), values(i) <= 2 && k != shared_token && k != shared_domain) << k;
      large += e.large();
    }
    EXPECT_GT(large, tokens.keys.size() / 2);  // the directory served most keys
    // A key of the large map is no key of the other kinds.
    EXPECT_FALSE(index.find(tokens.keys[3], Index::kOptToDomains));
  }
}

// Tables as full as the sizing allows still end every probe, present key or not.
TEST(NetworkRuleIndex, SmallTablesEndEveryProbe) {
  for (size_t keys = 1; keys <= 6; ++keys) {
    MapSpec tokens;
    for (uint32_t k = 0; k < keys; ++k) {
      tokens.keys.push_back(k * 1000);
      tokens.rules.push_back(k);
    }
    const auto context = hand_written_store({{{tokens, {}, {}}}});
    expect_same_as_bisection(*context);
    for (size_t kind = 0; kind < NetworkRuleIndex::kMapsPerList; ++kind)
      EXPECT_FALSE(context->rule_index().find(12345, NetworkRuleIndex::MapKind(kind))) << keys;
  }
}

TEST(TrigramSet, HoldsEveryTrigramOfWhatWasAdded) {
  for (std::string_view text : {"", "ab", "abc", "https://ads.example.com/a.js?x=\xff\x80&y=1"}) {
    TrigramSet set;
    set.add_all(text);
    for (size_t i = 0; i + 3 <= text.size(); ++i)
      EXPECT_TRUE(set.has(TrigramSet::slot(text.data() + i))) << text << " at " << i;
  }
  TrigramSet set;
  set.add_all("aaaa");
  EXPECT_FALSE(set.has(TrigramSet::slot("aab")));
}

// add_all works on many offsets at once: it must set exactly the slots of the trigrams
// one by one, at every length (whole blocks, tails, both) and for every byte value.
TEST(TrigramSet, AddAllSetsExactlyTheSlotsOfEachOffset) {
  std::string bytes;
  uint32_t state = 12345;
  for (int i = 0; i < 200; ++i) {
    state = state * 1103515245u + 12345u;
    bytes.push_back(char(state >> 24));
  }
  bytes += "https://cdn.example.com/wp-content/plugins/x.js?ver=1.2&utm_source=ZZ";
  for (size_t start : {size_t(0), size_t(1), size_t(7), size_t(190)}) {
    for (size_t len = 0; start + len <= bytes.size(); ++len) {
      const std::string_view text = std::string_view(bytes).substr(start, len);
      TrigramSet set;
      set.add_all(text);
      uint64_t expected[TrigramSet::kWords] = {};
      for (size_t i = 0; i + 3 <= text.size(); ++i) {
        const uint32_t s = TrigramSet::slot(text.data() + i);
        expected[s / 64] |= uint64_t(1) << (s % 64);
      }
      for (size_t w = 0; w < TrigramSet::kWords; ++w)
        ASSERT_EQ(set.word(w), expected[w]) << start << "+" << len << " word " << w;
    }
  }
}

// The label summary may only pass over rules whose host cannot be anchored in the
// request host: every anchored pair keeps its labels, and most others are told apart.
TEST(NetworkRuleIndex, HostLabelsNeverRuleOutAnAnchoredHost) {
  const std::vector<std::string> hosts = {
      "", "com", "ads.com", "ads.example.com", "cdn.ads.example.com", "example.co.uk",
      "ads.", ".ads.com", "a.ads.com.evil.net", "adsx.com", "x.ads", "ads.example.com.",
      "192.168.0.1", "168.0", "cdn.ads.example", "cdn.ad", "ex", "exa",
  };
  size_t anchored = 0, ruled_out = 0;
  for (const std::string& rule : hosts) {
    for (const bool wildcard : {false, true}) {
      const uint32_t needed = host_label_bits(rule, wildcard);
      for (const std::string& request : hosts) {
        const uint32_t held = host_label_bits(request);
        if (is_anchored_by_hostname(rule, request, wildcard)) {
          ++anchored;
          EXPECT_EQ(needed & ~held, 0u) << rule << (wildcard ? "*" : "") << " in " << request;
        } else if (needed & ~held) {
          ++ruled_out;
        }
      }
    }
  }
  EXPECT_GT(anchored, 20u);
  EXPECT_GT(ruled_out, 300u);
}

// The request host's labels are remembered per thread by host: whatever came before,
// they are the host's own, also for hosts that share a place in the table, hosts that
// differ only in length and hosts longer than a DNS name (seen by their tail).
TEST(NetworkRuleIndex, RememberedHostLabelsAreTheHostsOwn) {
  const Engine engine = testing::build_engine({"||ads.example.com^\n"});
  const NetworkRuleIndex& index = engine.context()->rule_index();
  // What the index compares: the folded labels of the part of the host anchors see.
  auto own_labels = [](std::string_view host) {
    return NetworkRuleIndex::fold_labels(host_label_bits(host_anchor_part(host)));
  };
  std::vector<std::string> hosts = {"a.com", "a.co", "a.com.", "xa.com", "ads.example.com",
                                    "ADS.Example.com", std::string(240, 'q') + ".net",
                                    std::string(300, 'z') + ".org"};
  for (int i = 0; i < 700; ++i) hosts.push_back("h" + std::to_string(i) + ".cdn.net");
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < hosts.size(); ++i) {
      // Forwards, then backwards, so that slots are refilled in another order.
      const std::string& host = round == 0 ? hosts[i] : hosts[hosts.size() - 1 - i];
      const auto request = Request::new_("https://" + host + "/x.js", "https://page.org/", "script",
                                         "GET");
      ASSERT_TRUE(request) << host;
      const RequestKeys keys(*request, index);
      EXPECT_EQ(keys.host_labels(), own_labels(request->hostname())) << host;
    }
  }
  // From another thread, whose table starts empty.
  std::thread([&] {
    const auto request = Request::new_("https://a.com/", "https://page.org/", "image", "GET");
    const RequestKeys keys(*request, index);
    EXPECT_EQ(keys.host_labels(), own_labels("a.com"));
  }).join();
}

// A request of more keys than a check keeps in place finds the entries of all of them,
// the last as well as the first.
TEST(NetworkRuleIndex, RequestKeysHoldEveryKeyOfALongUrl) {
  Engine engine = testing::build_engine({"/banner/\n||ads.example.com^$domain=news.org\n"});
  for (size_t parts : {size_t(0), size_t(40), size_t(300)}) {
    std::string url = "https://ads.example.com/";
    for (size_t i = 0; i < parts; ++i) url += "p" + std::to_string(i) + "/";
    url += "banner/x.png";
    SCOPED_TRACE(parts);
    const auto request = Request::new_(url, "https://www.news.org/", "image", "GET");
    ASSERT_TRUE(request);
    const BlockerResult r = engine.check_network_request(*request);
    EXPECT_TRUE(r.should_block());
    const RequestKeys keys(*request, engine.context()->rule_index());
    // The page's domain, the request's host and, unless past the tokens kept, "banner".
    EXPECT_FALSE(keys.entries(NetworkRuleIndex::kOptDomains).empty());
    EXPECT_FALSE(keys.entries(NetworkRuleIndex::kOptToDomains).empty() &&
                 keys.entries(NetworkRuleIndex::kFilters).empty());
    if (parts < 200) {
      EXPECT_FALSE(keys.entries(NetworkRuleIndex::kFilters).empty());
    }
  }
}

// A request's keys, gathered in one pass, are each key's own entry: for every key of a
// kind, in the request's order, what locate_key finds when a map of that kind holds it,
// and nothing else. Stores that hold keys of every kind, of some kinds only, and none.
TEST(NetworkRuleIndex, RequestKeysAreWhatEachKeyLocates) {
  using Index = NetworkRuleIndex;
  FilterSet real(false);
  for (const char* name : {"easylist.txt", "easyprivacy.txt"})
    real.add_filter_list(read_file(kAssets + "thirdparties/easylist/" + name), {});
  std::vector<Engine> engines;
  engines.push_back(Engine::new_with_filter_set(std::move(real)));
  engines.push_back(testing::build_engine(
      {"/banner/\n||ads.example.com^$domain=news.org|example.com\n/track$to=example.net\n"
       "@@/banner/$to=example.com|cdn.example.com\n||example.com^$domain=news.org\n"}));
  engines.push_back(testing::build_engine({"/banner/\n||ads.example.com^\n"}));
  engines.push_back(testing::build_engine({""}));
  const std::vector<std::array<const char*, 2>> requests = {
      {"https://ads.example.com/banner/x.png?track=1", "https://www.news.org/"},
      {"https://example.com/banner/track", "https://example.com/page"},
      {"https://cdn.example.net/track/ads/banner/analytics.js", "https://cdn.example.com/"},
      {"https://www.google-analytics.com/analytics.js", "https://news.org/"},
      {"http://192.168.0.1/ads/pixel.gif", "http://192.168.0.1/"},
      {"https://x.doubleclick.net/pagead/ads?id=1&adurl=https://example.net/", "https://a.b.c.d.e/"},
  };
  size_t found = 0;
  for (const Engine& engine : engines) {
    const Index& index = engine.context()->rule_index();
    for (const auto& [url, source] : requests) {
      std::string long_url = url;
      for (int i = 0; i < 60; ++i) long_url += "/seg" + std::to_string(i) + "-banner";
      // Keys are looked up some dozens at a time: the URL's own words again and again
      // put keys of every sort past the first of those.
      std::string repeated = url;
      for (int i = 0; i < 12; ++i) repeated += "/" + std::string(url);
      for (const std::string& u : {std::string(url), long_url, repeated}) {
        const auto request = Request::new_(u, source, "image", "GET");
        ASSERT_TRUE(request) << u;
        const RequestKeys keys(*request, index);
        for (size_t k = 0; k < Index::kMapsPerList; ++k) {
          const auto kind = Index::MapKind(k);
          std::vector<uint64_t> of_kind;
          if (kind == Index::kOptDomains && request->source_hostname_hashes())
            of_kind.assign(request->source_hostname_hashes()->begin(),
                           request->source_hostname_hashes()->end());
          if (kind == Index::kOptToDomains)
            of_kind.assign(request->hostname_hashes().begin(), request->hostname_hashes().end());
          if (kind == Index::kFilters)
            of_kind.assign(request->request_tokens().begin(), request->request_tokens().end());
          std::vector<Index::Located> expected;
          uint32_t maps = 0;
          for (uint64_t key : of_kind) {
            const Index::Located at = index.locate_key(uint32_t(key), kind);
            if ((at.maps & kMapsOfKind[k]) == 0) continue;
            expected.push_back(at);
            maps |= at.maps & kMapsOfKind[k];
          }
          const auto entries = keys.entries(kind);
          ASSERT_EQ(entries.size(), expected.size()) << u << " kind " << k;
          for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(entries[i].maps, expected[i].maps) << u << " kind " << k << " #" << i;
            EXPECT_EQ(entries[i].begin, expected[i].begin) << u << " kind " << k << " #" << i;
            EXPECT_EQ(entries[i].count, expected[i].count) << u << " kind " << k << " #" << i;
          }
          for (size_t map = 0; map < 32; ++map)
            EXPECT_EQ(keys.any_in(map, kind), (maps >> map & 1) != 0) << u << " map " << map;
          found += expected.size();
        }
      }
    }
  }
  EXPECT_GT(found, 50u);  // the requests hit keys of the stores
}

// Whatever a rule matches passes the candidate's summaries: mask, host labels and URL
// trigrams only ever pass over rules that would not match.
// The options sets must admit exactly what the type, party, scheme and method tests
// allow, for every kind of request and masks of every shape.
TEST(RequestOptions, SetsAdmitExactlyWhatEachOptionAllows) {
  namespace M = NetworkFilterMask;
  auto allowed = [](uint32_t mask, uint32_t type_bit, bool third_party, bool http, bool https,
                    uint32_t method_bit) {
    const uint32_t types = type_bit | (type_bit == M::FROM_DOCUMENT ? M::IS_EXCEPTION : 0);
    if (!(mask & types) || !(mask & (third_party ? M::THIRD_PARTY : M::FIRST_PARTY)) ||
        (http && !(mask & M::FROM_HTTP)) || (https && !(mask & M::FROM_HTTPS)))
      return false;
    return !(mask & M::FROM_ALL_METHODS) || (mask & method_bit) != 0;
  };
  std::vector<uint32_t> masks = {0, ~uint32_t(0), M::IS_EXCEPTION,
                                 M::FROM_DOCUMENT | M::FIRST_PARTY | M::FROM_HTTPS,
                                 M::FROM_ALL_TYPES | M::FROM_ANY_PARTY | M::FROM_ANY_SCHEME,
                                 ~M::FROM_ALL_METHODS, ~M::FROM_GET, ~M::FROM_DOCUMENT};
  uint32_t x = 12345;
  for (int i = 0; i < 3000; ++i) masks.push_back(x = (x * 1103515245u + 12345u) ^ (x >> 7));
  const uint32_t types[] = {M::FROM_IMAGE,       M::FROM_MEDIA,    M::FROM_OBJECT,
                            M::FROM_OTHER,       M::FROM_PING,     M::FROM_SCRIPT,
                            M::FROM_STYLESHEET,  M::FROM_SUBDOCUMENT, M::FROM_WEBSOCKET,
                            M::FROM_XMLHTTPREQUEST, M::FROM_FONT,  M::FROM_CSP_REPORT,
                            M::FROM_DOCUMENT};
  const uint32_t methods[] = {0, M::FROM_GET, M::FROM_HEAD, M::FROM_POST};
  const std::pair<bool, bool> schemes[] = {{true, false}, {false, true}, {false, false}};
  for (uint32_t mask : masks)
    for (uint32_t type : types)
      for (bool third : {false, true})
        for (auto [http, https] : schemes)
          for (uint32_t method : methods) {
            const uint32_t needed = needed_options(type, third, http, https, method);
            EXPECT_EQ((admitted_options(mask) & needed) == needed,
                      allowed(mask, type, third, http, https, method))
                << std::hex << mask << " " << type << " " << third << http << https << " "
                << method;
          }
  // A type no rule names is admitted by no mask.
  EXPECT_NE(admitted_options(~uint32_t(0)) & needed_options(0, false, true, false, 0),
            needed_options(0, false, true, false, 0));

  // Methods as a request carries them: one that no rule names counts as none.
  struct Case {
    const char* method;
    uint32_t mask_methods;
    bool admitted;
  } cases[] = {{"GET", M::FROM_GET, true},     {"HEAD", M::FROM_GET, false},
               {"POST", M::FROM_POST, true},   {"PUT", M::FROM_POST, false},
               {"PUT", 0, true},               {"", M::FROM_GET, false},
               {"", 0, true}};
  for (const Case& c : cases) {
    const auto request = Request::new_("https://a.com/x", "https://page.org/", "image", c.method);
    ASSERT_TRUE(request) << c.method;
    const uint32_t mask = M::FROM_IMAGE | M::FROM_ANY_PARTY | M::FROM_HTTPS | c.mask_methods;
    EXPECT_EQ(RequestOptions(*request).admits(mask), c.admitted) << c.method;
  }
}

TEST(NetworkRuleIndex, SummariesNeverRuleOutAMatch) {
  const Engine engine = testing::build_engine({
      "||ads.example.com^\n||cdn.*.net/px^\n|https://x.com/a\nads.js|\n-ad-300x250.\n"
      "/banner/*/img^\n/track^*?id=\n&ad_type=\n||example.org/path/*.gif$image\n"
      "@@||example.org/path/ok$image\n/pixel.$third-party\n||t.co^$script,domain=a.com\n"
      "/\\/Upper\\.JS/$match-case\n||px.io^$redirect=1x1.gif\n$removeparam=utm_source\n"
      "/a*b*c^\n^ads^\n.com/vtrack\n/^https:\\/\\/re\\.x\\//\n"
      // Token-less rules of equal options are fused into one rule of several patterns.
      "/b/s/beacon\n/o/o.gif\n/x*y/z^\n"
      "/(https?:\\/\\/)104\\.154\\..{10,}/\n/(https?:\\/\\/)104\\.197\\..{10,}/\n"
      "/(https?:\\/\\/)104\\.198\\.(?=x).{10,}/\n"  // never compiles
      "/ads/banner$domain=a.com|b.org|shop.c.net|~x.b.org\n",
  });
  const std::vector<std::array<std::string_view, 3>> requests = {
      {"https://ads.example.com/a.js", "https://news.org/", "script"},
      {"https://sub.ads.example.com.evil.net/x", "https://news.org/", "image"},
      {"https://cdn.abc.net/px/1", "https://news.org/", "image"},
      {"https://cdnx.abc.net/px", "https://news.org/", "image"},
      {"https://x.com/a", "https://x.com/", "xmlhttprequest"},
      {"https://y.org/lib/ads.js", "https://news.org/", "script"},
      {"https://y.org/i-ad-300x250.png", "https://news.org/", "image"},
      {"https://y.org/banner/7/img/1", "https://news.org/", "image"},
      {"https://y.org/track/x?id=1", "https://news.org/", "ping"},
      {"https://y.org/?q=1&ad_type=2", "https://news.org/", "script"},
      {"https://example.org/path/a/b.gif", "https://news.org/", "image"},
      {"https://example.org/path/ok.gif", "https://news.org/", "image"},
      {"https://pix.net/pixel.png", "https://news.org/", "image"},
      {"https://t.co/x.js", "https://a.com/", "script"},
      {"https://y.org/Upper.JS", "https://news.org/", "script"},
      {"https://y.org/upper.js", "https://news.org/", "script"},
      {"https://px.io/p", "https://news.org/", "image"},
      {"https://y.org/?utm_source=1", "https://news.org/", "document"},
      {"https://y.org/a1b2c/", "https://news.org/", "script"},
      {"https://y.org/x/ads/", "https://news.org/", "script"},
      {"https://y.com/vtrack", "https://news.org/", "ping"},
      {"https://re.x/", "https://news.org/", "script"},
      {"https://y.org/b/s/beacon?x=1", "https://news.org/", "ping"},
      {"https://y.org/o/o.gif", "https://news.org/", "image"},
      {"https://y.org/xxy/z/", "https://news.org/", "image"},
      {"https://104.197.1.2/abcdefghijk", "https://news.org/", "image"},
      {"https://y.org/ads/banner.png", "https://www.b.org/", "image"},
      {"https://y.org/ads/banner.png", "https://shop.c.net/", "image"},
  };
  const FilterDataContext& context = *engine.context();
  const NetworkRuleIndex& index = context.rule_index();
  const auto& lists = *context.root()->network_rules();
  RegexManager regexes;
  size_t matched = 0, matched_by_list = 0;
  for (const auto& [url, source, type] : requests) {
    const auto request = Request::new_(url, source, type, "GET");
    ASSERT_TRUE(request) << url;
    const RequestKeys keys(*request, index);
    for (uint32_t l = 0; l < lists.size(); ++l) {
      for (size_t k = 0; k < NetworkRuleIndex::kMapsPerList; ++k) {
        const size_t map = NetworkRuleIndex::map_id(l, NetworkRuleIndex::MapKind(k));
        const auto* stored = k == 0   ? lists.Get(l)->opt_domains_map_index()
                             : k == 1 ? lists.Get(l)->opt_to_domains_map_index()
                                      : lists.Get(l)->filter_map_index();
        for (uint32_t key : *stored) {
          for (const auto& c : index.lookup(map, key)) {
            const fb::NetworkFilter* table = index.table(c, map);
            if (!FlatNetworkFilter(*table, context).matches(*request, regexes)) continue;
            ++matched;
            matched_by_list += (index.url_grams(c) & NetworkRuleIndex::Candidate::kGramList) != 0;
            const std::string rule = table->raw_line()->str();
            EXPECT_TRUE(keys.options().admits(index.rule_mask(c))) << rule << " " << url;
            EXPECT_EQ(index.host_labels(c) & ~keys.host_labels(), 0u) << rule << " " << url;
            EXPECT_TRUE(index.page_may_match(c, keys.page_domains()))
                << rule << " " << url;
            EXPECT_TRUE(index.url_may_match(c, keys.url_grams())) << rule << " " << url;
            EXPECT_TRUE(index.extra_pair_held(c, keys.url_grams())) << rule << " " << url;
          }
        }
      }
    }
  }
  EXPECT_GT(matched, 20u);
  EXPECT_GE(matched_by_list, 4u);  // the fused rules, once per request matched
}

// A URL that holds the word a rule is found under, and more of its text but not all, is
// passed over on the rule's summaries, so its table is not read: the pairs of trigrams
// come from outside that word, the second from outside the first (from another run of
// an expression where it has one). The URL that matches passes.
TEST(NetworkRuleIndex, SummariesRuleOutNearMisses) {
  struct Case {
    std::string_view rule, near_miss, match;
  };
  const Case cases[] = {
      {"/shopify_stats.js", "https://cdn.shopify.com/s/files/1/stats.js",
       "https://cdn.shopify.com/shopify_stats.js"},
      {"||tagmgr.example/gtm.js", "https://www.tagmgr.example/gtag/js?id=gtm-1",
       "https://www.tagmgr.example/gtm.js?id=gtm-1"},
      {"/widget/*/track-event.", "https://y.org/widget/a/track.js",
       "https://y.org/widget/a/track-event.gif"},
      {"/^https:\\/\\/cdn\\.example\\.net\\/npm\\/[a-z]{4}@latest\\/dist\\/x\\.min\\.js$/$script",
       "https://cdn.example.net/npm/abcd@1.0/dist/y.js",
       "https://cdn.example.net/npm/abcd@latest/dist/x.min.js"},
  };
  std::string list;
  for (const Case& c : cases) list += std::string(c.rule) + "\n";
  Engine engine = testing::build_engine({list});
  const FilterDataContext& context = *engine.context();
  const NetworkRuleIndex& index = context.rule_index();
  const auto& lists = *context.root()->network_rules();
  for (const Case& c : cases) {
    for (const std::string_view url : {c.near_miss, c.match}) {
      const auto request = Request::new_(url, "https://news.org/", "script", "GET");
      ASSERT_TRUE(request) << url;
      const RequestKeys keys(*request, index);
      size_t found = 0;
      for (uint32_t l = 0; l < lists.size(); ++l) {
        const size_t map = NetworkRuleIndex::map_id(l, NetworkRuleIndex::kFilters);
        for (uint32_t key : *lists.Get(l)->filter_map_index()) {
          for (const auto& candidate : index.lookup(map, key)) {
            if (index.table(candidate, map)->raw_line()->string_view() != c.rule) continue;
            ++found;
            const bool passes = index.url_may_match(candidate, keys.url_grams()) &&
                                index.extra_pair_held(candidate, keys.url_grams());
            EXPECT_EQ(passes, url == c.match) << c.rule << " " << url;
          }
        }
      }
      EXPECT_EQ(found, 1u) << c.rule;
      EXPECT_EQ(engine.check_network_request(*request).should_block(), url == c.match)
          << c.rule << " " << url;
    }
  }
}

// Rules of four shapes, interleaved over many blocks of candidates: some keep their
// trigrams in the candidate, some in the side tables with or without page limits, some
// have none. Each request must find its own rule, and a page-limited rule must not
// apply on another rule's page: a side entry read for the wrong candidate shows as a
// miss or a wrong block.
// Token-less texts of one type fuse into one rule; its texts are sought by their
// trigram pairs, one by one when there are few, through the URL's trigram words when
// there are many, and like any other rule's past the number a list can tell apart.
// Either way every text of the rule must be found, and no near miss.
TEST(NetworkRuleIndex, FusedTextRulesMatchEachOfTheirTexts) {
  const std::pair<const char*, int> groups[] = {
      {"image", 2},       {"script", 5}, {"font", 31},   {"media", 32},
      {"stylesheet", 40}, {"ping", 300}, {"object", 1024}, {"other", 1100}};
  // Varied letters spread the texts' trigrams over the whole set.
  auto text = [](size_t g, int i, char last) {
    return "zq" + std::to_string(g) + char('a' + i * 7 % 26) + char('a' + i * 11 % 23) + "x" +
           std::to_string(i) + last;
  };
  std::string list;
  for (size_t g = 0; g < std::size(groups); ++g)
    for (int i = 0; i < groups[g].second; ++i)
      list += text(g, i, 'k') + "$" + groups[g].first + "\n";
  Engine engine = testing::build_engine({list});
  auto blocking_rule = [&](const std::string& url, const char* type) -> std::string {
    const auto request = Request::new_(url, "https://news.org/", type, "GET");
    if (!request) return "unparsed";
    const BlockerResult r = engine.check_network_request(*request);
    return r.should_block() && r.blocking_rule ? r.blocking_rule->raw_line : "";
  };
  for (size_t g = 0; g < std::size(groups); ++g) {
    const auto [type, count] = groups[g];
    const char* other_type = groups[(g + 1) % std::size(groups)].first;
    for (int i = 0; i < count; ++i) {
      const std::string rule = text(g, i, 'k') + "$" + type;
      const std::string raw = blocking_rule("https://site.org/a/" + text(g, i, 'k') + "/b", type);
      EXPECT_NE(raw.find(rule), std::string::npos) << rule << " in " << raw;
      EXPECT_NE(raw.find(" <+> "), std::string::npos) << rule << " not fused: " << raw;
      EXPECT_EQ(blocking_rule("https://site.org/a/" + text(g, i, 'j') + "/b", type), "") << rule;
      EXPECT_EQ(blocking_rule("https://site.org/a/" + text(g, i, 'k') + "/b", other_type), "")
          << rule;
    }
  }
}

TEST(NetworkRuleIndex, SideTablesBelongToTheirCandidates) {
  struct Case {
    std::string rule, url, page;
  };
  std::vector<Case> cases;
  for (int i = 0; i < 400; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 4) {
      case 0:  // host labels, trigrams and page limits
        cases.push_back({"||h" + n + ".example/pq" + n + "/$domain=d" + n + ".com",
                         "https://h" + n + ".example/pq" + n + "/x", "https://d" + n + ".com/"});
        break;
      case 1:  // trigrams only
        cases.push_back({"/tok" + n + "-zq/", "https://site.org/tok" + n + "-zq/", ""});
        break;
      case 2:  // host labels only
        cases.push_back({"||host" + n + ".net^", "https://host" + n + ".net/", ""});
        break;
      default:  // trigrams and page limits
        cases.push_back({"/qv" + n + "-ww/$domain=e" + n + ".com",
                         "https://site.org/qv" + n + "-ww/", "https://e" + n + ".com/"});
        break;
    }
  }
  std::string list;
  for (const Case& c : cases) list += c.rule + "\n";
  Engine engine = testing::build_engine({list});
  auto blocked_by = [&](const std::string& url, const std::string& page) -> std::string {
    const std::string source = page.empty() ? "https://news.org/" : page;
    const auto request = Request::new_(url, source, "image", "GET");
    if (!request) return "unparsed";
    const BlockerResult r = engine.check_network_request(*request);
    return r.should_block() && r.blocking_rule ? r.blocking_rule->raw_line : "";
  };
  // Token-less rules come back fused ("a <+> b <+> ..."): the case's rule is one of them.
  auto one_of = [](std::string_view raw, std::string_view rule) {
    for (size_t at = 0;;) {
      const size_t end = raw.find(" <+> ", at);
      if (raw.substr(at, end - at) == rule) return true;
      if (end == std::string_view::npos) return false;
      at = end + 5;
    }
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(one_of(blocked_by(cases[i].url, cases[i].page), cases[i].rule)) << cases[i].rule;
    if (cases[i].page.empty()) continue;
    // The same request from the page of another page-limited rule.
    const std::string& other = cases[(i + 3) % cases.size()].page.empty()
                                   ? cases[(i + 4) % cases.size()].page
                                   : cases[(i + 3) % cases.size()].page;
    EXPECT_EQ(blocked_by(cases[i].url, other), "") << cases[i].rule << " on " << other;
  }
}

// More distinct masks than a candidate has classes for: the rules past the last class
// keep their masks in the side tables, and each rule still applies to exactly the types
// it names, whether summed up by a pair of trigrams or by host labels.
TEST(NetworkRuleIndex, MasksPastTheClassesAreStillObeyed) {
  const std::vector<std::string> types = {"image",  "media",       "object",    "ping",
                                          "script", "stylesheet",  "subdocument",
                                          "websocket", "xmlhttprequest", "font"};
  const uint32_t subsets = (uint32_t(1) << types.size()) - 1;
  // Every non-empty set of types, with and without $third-party: twice the classes.
  const uint32_t rules = 2 * subsets;
  ASSERT_GT(rules, NetworkRuleIndex::kMaxClasses);
  auto types_of = [&](uint32_t n) { return n % subsets + 1; };
  std::string list;
  // Rule n: a host rule, or on odd n a path whose pair of trigrams sums it up.
  auto host = [](uint32_t n) { return "t" + std::to_string(n) + ".test"; };
  auto path = [](uint32_t n) { return "/qz" + std::to_string(n) + "-wv/"; };
  for (uint32_t n = 0; n < rules; ++n) {
    list += n % 2 ? path(n) + "$" : "||" + host(n) + "^$";
    for (size_t t = 0; t < types.size(); ++t)
      if (types_of(n) >> t & 1) list += types[t] + ",";
    list += n < subsets ? "important\n" : "third-party\n";
  }
  Engine engine = testing::build_engine({list});
  expect_same_as_bisection(*engine.context());
  for (uint32_t n = 0; n < rules; n += 7) {
    const std::string url =
        n % 2 ? "https://site.org" + path(n) + "x" : "https://" + host(n) + "/x";
    for (size_t t = 0; t < types.size(); ++t) {
      const auto request = Request::new_(url, "https://news.org/", types[t], "GET");
      ASSERT_TRUE(request);
      EXPECT_EQ(engine.check_network_request(*request).should_block(),
                bool(types_of(n) >> t & 1))
          << url << " " << types[t];
    }
  }
}

// A rule whose expression RE2 refuses matches nothing, so its summary passes over every
// URL; a fused rule only leaves such a member out.
TEST(NetworkRuleIndex, ExpressionsThatNeverCompileAreNeverRead) {
  const Engine engine = testing::build_engine({"/ads(?=x)/$image\n"});
  const FilterDataContext& context = *engine.context();
  const NetworkRuleIndex& index = context.rule_index();
  const auto request = Request::new_("https://y.org/adsx", "https://news.org/", "image", "GET");
  ASSERT_TRUE(request);
  const RequestKeys keys(*request, index);
  RegexManager regexes;
  size_t seen = 0;
  for (size_t l = 0; l < context.root()->network_rules()->size(); ++l) {
    const size_t map = NetworkRuleIndex::map_id(l, NetworkRuleIndex::kFilters);
    for (const auto& c : index.lookup(map, 0)) {
      ++seen;
      const fb::NetworkFilter* table = index.table(c, map);
      EXPECT_FALSE(FlatNetworkFilter(*table, context).matches(*request, regexes));
      EXPECT_FALSE(index.url_may_match(c, keys.url_grams()));
    }
  }
  EXPECT_EQ(seen, 1u);
}

}  // namespace
}  // namespace sievra
