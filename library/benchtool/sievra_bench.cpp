// Builds an engine from filter lists, checks every request of a JSON-lines corpus
// ({"url","sourceUrl","type"}, method GET) and prints one JSON summary: build time,
// memory held by the engine after the build (and after the first pass), per-request
// times, and how many requests were blocked, redirected and rewritten. Each request is timed over the same work as the peer
// engines' harness: building the request, matching, redirect choice and query-parameter
// removal. A second pass over the corpus gives "timing.maxWarmUs", the slowest request
// once every rule has been used, and a third "timing.bestOf3MedianUs" and
// "timing.bestOf3P99Us" over each request's fastest of the three passes; --slow-us lists
// the slower requests of the first two passes. With --out it writes one decision line
// per request, from a second engine built with rule texts (so the timed engine stays as
// the library builds it).
//
// With --hosts FILE.jsonl ({"host","url"} lines) it times the per-page cosmetic answer
// instead: Engine::url_cosmetic_resources of every page URL, with the scriptlets of
// --resources FILE (resource records) when given, and prints the same summary members
// (timing of the lookup only, plus "bestOf3MedianUs" and "bestOf3P99Us" over each
// host's fastest of three passes) with "hostsWithHide", "genericHideOff" and
// "hostsWithScripts"; --out then writes {"i","hide","genericHide","scripts","scriptBytes"}
// per host, where "hide" holds the page's own hiding selectors, sorted.
#include <malloc.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "benchtool/request_corpus.h"
#include "sievra/engine.h"
#include "sievra/resources/resource_reader.h"

namespace {

using namespace sievra;
using Clock = std::chrono::steady_clock;

struct Args {
  std::vector<std::string> lists;
  std::string requests;
  std::string hosts;
  std::optional<std::string> resources;
  std::optional<std::string> out;
  std::optional<double> slow_us;
};

using Corpus = RequestCorpus;

std::optional<Args> parse_args(int argc, char** argv) {
  Args args;
  std::vector<std::string>* into = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--lists") {
      into = &args.lists;
    } else if (a == "--requests" && i + 1 < argc) {
      args.requests = argv[++i];
      into = nullptr;
    } else if (a == "--hosts" && i + 1 < argc) {
      args.hosts = argv[++i];
      into = nullptr;
    } else if (a == "--resources" && i + 1 < argc) {
      args.resources = argv[++i];
      into = nullptr;
    } else if (a == "--out" && i + 1 < argc) {
      args.out = argv[++i];
      into = nullptr;
    } else if (a == "--slow-us" && i + 1 < argc) {
      char* end = nullptr;
      args.slow_us = std::strtod(argv[++i], &end);
      if (*end != '\0') return std::nullopt;
      into = nullptr;
    } else if (into && !a.starts_with("--")) {
      into->push_back(a);
    } else {
      return std::nullopt;
    }
  }
  if (args.lists.empty() || args.requests.empty() == args.hosts.empty()) return std::nullopt;
  return args;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Engine build(const std::vector<std::string>& texts, bool debug) {
  FilterSet set(debug);
  for (const std::string& text : texts) set.add_filter_list(text, {});
  return Engine::new_with_filter_set(std::move(set));
}

// Small blocks and the large ones malloc maps on their own.
size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

double round2(double x) { return std::round(x * 100) / 100; }

std::string basename(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes the summary members every mode shares: engine, lists, buildMs, memory (after the
// build; with AFTER_RUN_MB also after a first pass as "afterFirstPassMB"), and the
// opened "timing" object with the figures of NS (one time per item, in ns). The caller adds
// its own timing members, then closes "timing" and the summary.
void write_summary_head(rapidjson::Writer<rapidjson::StringBuffer>& w, const std::vector<std::string>& lists,
                        double build_ms, double memory_mb, size_t store_bytes, const std::vector<int64_t>& ns,
                        std::optional<double> after_run_mb = std::nullopt) {
  const size_t n = ns.size();
  std::vector<int64_t> sorted = ns;
  std::sort(sorted.begin(), sorted.end());
  double total = 0;
  for (int64_t t : ns) total += double(t);
  auto q = [&](double p) {
    return n == 0 ? 0.0 : double(sorted[std::min(n - 1, size_t(std::floor(p * double(n))))]);
  };
  w.StartObject();
  w.Key("engine");
  w.String("cpp");
  w.Key("lists");
  w.StartArray();
  for (const std::string& path : lists) w.String(basename(path).c_str());
  w.EndArray();
  w.Key("buildMs");
  w.Int64(std::llround(build_ms));
  w.Key("memory");
  w.StartObject();
  w.Key("totalMB");
  w.Double(std::round(memory_mb * 10) / 10);
  w.Key("storeMB");
  w.Double(std::round(double(store_bytes) / 1048576.0 * 10) / 10);
  if (after_run_mb) {
    w.Key("afterFirstPassMB");
    w.Double(std::round(*after_run_mb * 10) / 10);
  }
  w.EndObject();
  w.Key("timing");
  w.StartObject();
  w.Key("requests");
  w.Uint64(n);
  w.Key("totalMs");
  w.Double(round2(total / 1e6));
  w.Key("meanUs");
  w.Double(round2(n ? total / double(n) / 1e3 : 0));
  w.Key("medianUs");
  w.Double(round2(q(0.5) / 1e3));
  w.Key("p90Us");
  w.Double(round2(q(0.9) / 1e3));
  w.Key("p99Us");
  w.Double(round2(q(0.99) / 1e3));
  w.Key("maxUs");
  w.Double(round2(n ? double(sorted.back()) / 1e3 : 0));
}


// One decision line per request; the rule texts come from an engine with debug data.
void write_decisions(const std::string& path, const std::vector<std::string>& texts,
                     const Corpus& corpus) {
  Engine engine = build(texts, true);
  std::ofstream out(path, std::ios::binary);
  for (size_t i = 0; i < corpus.url.size(); ++i) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    auto text_or_null = [&](const auto& s) {
      if (s) w.String(s->data(), rapidjson::SizeType(s->size()));
      else w.Null();
    };
    std::optional<BlockerResult> r;
    if (auto request = Request::new_(corpus.url[i], corpus.source[i], corpus.type[i], "GET"))
      r = engine.check_network_request(*request);
    w.StartObject();
    w.Key("i");
    w.Uint64(i);
    w.Key("blocked");
    w.Bool(r && r->should_block());
    w.Key("redirect");
    text_or_null(r ? r->redirect_name : std::nullopt);
    w.Key("rewrite");
    text_or_null(r ? r->stripped_url : std::nullopt);
    // The rule that decided: the block when it stands, the exception when it lifted one.
    const bool blocked = r && r->should_block();
    w.Key("filter");
    text_or_null(blocked && r->blocking_rule ? std::optional(r->blocking_rule->raw_line)
                                             : std::nullopt);
    w.Key("exception");
    text_or_null(!blocked && r && r->exception_rule
                     ? std::optional(r->exception_rule->raw_line)
                     : std::nullopt);
    w.EndObject();
    out.write(buffer.GetString(), std::streamsize(buffer.GetSize()));
    out.put('\n');
  }
}

struct Counts {
  size_t blocked = 0, redirected = 0, rewritten = 0;
};

// Builds request i and checks it; false when its URL does not parse.
bool check_one(Engine& engine, const Corpus& corpus, size_t i, Counts& counts) {
  auto request = Request::new_(corpus.url[i], corpus.source[i], corpus.type[i], "GET");
  if (!request) return false;
  const BlockerResult r = engine.check_network_request(*request);
  const bool is_blocked = r.should_block();
  counts.blocked += is_blocked;
  counts.redirected += is_blocked && r.redirect_name.has_value();
  counts.rewritten += r.stripped_url.has_value();
  return true;
}

int64_t elapsed_ns(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count();
}

// Checks every request of the corpus once; ns[i] gets the time of request i. The clock
// covers what the peers' harness times: building the request and the check (matching,
// redirect choice, query-parameter removal), nothing else.
Counts time_pass(Engine& engine, const Corpus& corpus, std::vector<int64_t>& ns) {
  Counts counts;
  for (size_t i = 0; i < ns.size(); ++i) {
    const auto s = Clock::now();
    check_one(engine, corpus, i, counts);
    ns[i] = elapsed_ns(s);
  }
  return counts;
}

// With --slow-us: one line on standard error per request of the pass that took longer,
// with the fastest of three more checks of it ("againUs"): a request that is fast again
// was slowed by the machine (preemption, page faults), not by its rules.
void report_slow(Engine& engine, const Corpus& corpus, const std::vector<int64_t>& ns,
                 std::optional<double> slow_us, const char* pass) {
  if (!slow_us) return;
  for (size_t i = 0; i < ns.size(); ++i) {
    if (double(ns[i]) / 1e3 <= *slow_us) continue;
    int64_t again = INT64_MAX;
    for (int k = 0; k < 3; ++k) {
      Counts ignored;
      const auto s = Clock::now();
      check_one(engine, corpus, i, ignored);
      again = std::min(again, elapsed_ns(s));
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key("pass");
    w.String(pass);
    w.Key("i");
    w.Uint64(i);
    w.Key("us");
    w.Double(round2(double(ns[i]) / 1e3));
    w.Key("againUs");
    w.Double(round2(double(again) / 1e3));
    w.Key("url");
    w.String(corpus.url[i].data(), rapidjson::SizeType(corpus.url[i].size()));
    w.Key("sourceUrl");
    w.String(corpus.source[i].data(), rapidjson::SizeType(corpus.source[i].size()));
    w.Key("type");
    w.String(corpus.type[i].data(), rapidjson::SizeType(corpus.type[i].size()));
    w.EndObject();
    std::cerr << buffer.GetString() << "\n";
  }
}


// The page URLs of a hosts corpus, in file order; nothing when it cannot be read.
std::optional<std::vector<std::string>> read_page_urls(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::string> urls;
  std::string line;
  while (std::getline(in, line)) {
    rapidjson::Document d;
    d.Parse(line.data(), line.size());
    if (d.HasParseError() || !d.IsObject()) continue;
    auto url = d.FindMember("url");
    auto host = d.FindMember("host");
    if (url != d.MemberEnd() && url->value.IsString())
      urls.emplace_back(url->value.GetString(), url->value.GetStringLength());
    else if (host != d.MemberEnd() && host->value.IsString())
      urls.push_back("https://" + std::string(host->value.GetString()) + "/");
  }
  return urls;
}

// The wrapped scriptlet calls of a page's script text.
size_t scriptlet_calls(std::string_view script) {
  size_t n = 0;
  for (size_t at = script.find("try {\n"); at != std::string_view::npos;
       at = script.find("try {\n", at + 1))
    ++n;
  return n;
}

void write_cosmetic_decisions(const std::string& path, Engine& engine,
                              const std::vector<std::string>& urls) {
  std::ofstream out(path, std::ios::binary);
  for (size_t i = 0; i < urls.size(); ++i) {
    const UrlSpecificResources r = engine.url_cosmetic_resources(urls[i]);
    std::vector<std::string_view> hide(r.selectors_to_hide.specific().begin(),
                                       r.selectors_to_hide.specific().end());
    std::sort(hide.begin(), hide.end());
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key("i");
    w.Uint64(i);
    w.Key("hide");
    w.StartArray();
    for (std::string_view s : hide) w.String(s.data(), rapidjson::SizeType(s.size()));
    w.EndArray();
    w.Key("genericHide");
    w.Bool(r.generic_hide_active);
    w.Key("scripts");
    w.Uint64(scriptlet_calls(r.script_text));
    w.Key("scriptBytes");
    w.Uint64(r.script_text.size());
    w.EndObject();
    out.write(buffer.GetString(), std::streamsize(buffer.GetSize()));
    out.put('\n');
  }
}

int run_hosts(const Args& args) {
  const std::optional<std::vector<std::string>> urls = read_page_urls(args.hosts);
  if (!urls) {
    std::cerr << "sievra-bench: cannot read " << args.hosts << "\n";
    return 1;
  }
  std::vector<Resource> resources;
  if (args.resources) {
    const std::optional<std::string> json = read_file(*args.resources);
    if (!json) {
      std::cerr << "sievra-bench: cannot read " << *args.resources << "\n";
      return 1;
    }
    auto parsed = parse_resources(*json);
    if (auto* error = std::get_if<std::string>(&parsed)) {
      std::cerr << "sievra-bench: " << *args.resources << ": " << *error << "\n";
      return 1;
    }
    resources = std::move(std::get<std::vector<Resource>>(parsed));
  }
  const size_t n = urls->size();
  std::vector<int64_t> ns(n);

  std::vector<std::string> texts;
  for (const std::string& path : args.lists) {
    auto text = read_file(path);
    if (!text) {
      std::cerr << "sievra-bench: cannot read " << path << "\n";
      return 1;
    }
    texts.push_back(std::move(*text));
  }
  // The list texts were read before: they are the caller's, not the engine's.
  const size_t heap_before = heap_in_use();
  const auto b0 = Clock::now();
  std::optional<Engine> engine = build(texts, false);
  const double build_ms = std::chrono::duration<double, std::milli>(Clock::now() - b0).count();
  engine->use_resource_storage(ResourceStorage::from_resources(std::move(resources)));
  resources = {};
  const size_t heap_after = heap_in_use();
  const double memory_mb =
      double(heap_after - std::min(heap_after, heap_before)) / 1048576.0;

  size_t with_hide = 0, generic_off = 0, with_scripts = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto s = Clock::now();
    const UrlSpecificResources r = engine->url_cosmetic_resources((*urls)[i]);
    ns[i] = elapsed_ns(s);
    with_hide += !r.selectors_to_hide.specific().empty();
    generic_off += r.generic_hide_active;
    with_scripts += !r.script_text.empty();
  }
  // Two more passes; each host's fastest of the three is what it costs once the
  // machine's other work (preemption, a loaded machine) is taken out.
  std::vector<int64_t> best = ns;
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < n; ++i) {
      const auto s = Clock::now();
      const UrlSpecificResources r = engine->url_cosmetic_resources((*urls)[i]);
      best[i] = std::min(best[i], elapsed_ns(s));
    }
  }
  std::sort(best.begin(), best.end());

  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  write_summary_head(w, args.lists, build_ms, memory_mb, engine->context()->memory().size(), ns);
  w.Key("bestOf3MedianUs");
  w.Double(round2(n ? double(best[n / 2]) / 1e3 : 0));
  w.Key("bestOf3P99Us");
  w.Double(round2(n ? double(best[std::min(n - 1, n * 99 / 100)]) / 1e3 : 0));
  w.EndObject();
  w.Key("hostsWithHide");
  w.Uint64(with_hide);
  w.Key("genericHideOff");
  w.Uint64(generic_off);
  w.Key("hostsWithScripts");
  w.Uint64(with_scripts);
  w.EndObject();
  std::cout << buffer.GetString() << "\n";

  if (args.out) write_cosmetic_decisions(*args.out, *engine, *urls);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Args> args = parse_args(argc, argv);
  if (!args) {
    std::cerr << "usage: sievra-bench --lists FILE... --requests FILE.jsonl "
                 "[--out DECISIONS.jsonl] [--slow-us MICROSECONDS]\n"
                 "       sievra-bench --lists FILE... --hosts FILE.jsonl [--resources FILE] "
                 "[--out DECISIONS.jsonl]\n";
    return 2;
  }
  if (!args->hosts.empty()) return run_hosts(*args);
  const std::optional<Corpus> corpus = read_request_corpus(args->requests);
  if (!corpus) {
    std::cerr << "sievra-bench: cannot read " << args->requests << "\n";
    return 1;
  }
  const size_t n = corpus->url.size();
  std::vector<int64_t> ns(n), warm_ns(n);  // made before the heap is measured

  const size_t heap_before = heap_in_use();
  std::vector<std::string> texts;
  for (const std::string& path : args->lists) {
    auto text = read_file(path);
    if (!text) {
      std::cerr << "sievra-bench: cannot read " << path << "\n";
      return 1;
    }
    texts.push_back(std::move(*text));
  }
  const auto b0 = Clock::now();
  std::optional<Engine> engine = build(texts, false);
  const double build_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - b0).count();
  std::vector<std::string> kept_texts;
  if (args->out) kept_texts = std::move(texts);
  texts = {};
  texts.shrink_to_fit();
  size_t kept = 0;  // list texts held back for --out are not the engine's
  for (const std::string& t : kept_texts) kept += t.capacity() + 1;
  // Measured as the peers' harness measures theirs: after the build, before any check.
  const size_t heap_built = heap_in_use();

  const Counts counts = time_pass(*engine, *corpus, ns);
  // And after one check of every request: the expressions compiled and the caches filled.
  const size_t heap_after = heap_in_use();
  // A second pass, after every request's rules have been used once: what a browsing
  // session sees once its lists are warm.
  time_pass(*engine, *corpus, warm_ns);
  // And a third: each request's fastest of the three is what it costs once the
  // machine's other work (preemption, a loaded machine) is taken out.
  std::vector<int64_t> best(n);
  time_pass(*engine, *corpus, best);
  for (size_t i = 0; i < n; ++i) best[i] = std::min({best[i], ns[i], warm_ns[i]});
  std::sort(best.begin(), best.end());
  report_slow(*engine, *corpus, ns, args->slow_us, "first");
  report_slow(*engine, *corpus, warm_ns, args->slow_us, "warm");
  auto engine_mb = [&](size_t heap) {
    return double(heap - std::min(heap, heap_before + kept)) / 1048576.0;
  };

  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  write_summary_head(w, args->lists, build_ms, engine_mb(heap_built), engine->context()->memory().size(),
                     ns, engine_mb(heap_after));
  w.Key("maxWarmUs");
  w.Double(round2(n ? double(*std::max_element(warm_ns.begin(), warm_ns.end())) / 1e3 : 0));
  w.Key("bestOf3MedianUs");
  w.Double(round2(n ? double(best[n / 2]) / 1e3 : 0));
  w.Key("bestOf3P99Us");
  w.Double(round2(n ? double(best[std::min(n - 1, n * 99 / 100)]) / 1e3 : 0));
  w.EndObject();
  w.Key("blocked");
  w.Uint64(counts.blocked);
  w.Key("redirected");
  w.Uint64(counts.redirected);
  w.Key("rewritten");
  w.Uint64(counts.rewritten);
  w.EndObject();
  std::cout << buffer.GetString() << "\n";

  if (args->out) write_decisions(*args->out, kept_texts, *corpus);
  return 0;
}
