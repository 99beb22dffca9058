// The page scripts on the eight packaged lists: generic_script (goal: under 1 ms) and
// host_script over the peers' hosts corpus (goal: median under 30 µs), each call timed.
//
// Hosts: $SIEVRA_PEERS_DIR/hosts.jsonl (default ~/.cache/sievra-peers/hosts.jsonl, where
// the peers' harness leaves it; its gen-hosts.mjs makes it). Scriptlets: the records of
// the resource directory $SIEVRA_RESOURCES (default build/sievra-resources, made by
// tools/sievra-update.mjs); without one the host scripts carry no scriptlets, which the
// output says.
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "sievra/engine.h"
#include "sievra/page_scripts.h"
#include "sievra/resources/resource_reader.h"

namespace {

using namespace sievra;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const char* const kAssets = "/usr/share/chromium/extensions/ublock-origin/assets/";
const char* const kLists[] = {
    "ublock/filters.min.txt",  "ublock/badware.min.txt",      "ublock/privacy.min.txt",
    "ublock/unbreak.min.txt",  "ublock/quick-fixes.min.txt",  "thirdparties/easylist/easylist.txt",
    "thirdparties/easylist/easyprivacy.txt",
    "thirdparties/urlhaus-filter/urlhaus-filter-online.txt",
};

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> read_hosts(const fs::path& path) {
  std::vector<std::string> hosts;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    rapidjson::Document d;
    d.Parse(line.data(), line.size());
    if (d.HasParseError() || !d.IsObject()) continue;
    const auto host = d.FindMember("host");
    if (host != d.MemberEnd() && host->value.IsString())
      hosts.emplace_back(host->value.GetString(), host->value.GetStringLength());
  }
  return hosts;
}

fs::path hosts_path() {
  if (const char* dir = std::getenv("SIEVRA_PEERS_DIR")) return fs::path(dir) / "hosts.jsonl";
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : ".") / ".cache/sievra-peers/hosts.jsonl";
}

fs::path resources_dir(const char* argv0) {
  if (const char* dir = std::getenv("SIEVRA_RESOURCES")) return dir;
  std::error_code ec;
  const fs::path self = fs::canonical("/proc/self/exe", ec);
  return (ec ? fs::path(argv0) : self).parent_path().parent_path() / "sievra-resources";
}

// The records of the directory's two resource files, the project's own first.
std::vector<Resource> read_scriptlets(const fs::path& dir) {
  std::vector<Resource> out;
  for (const char* name : {"vordo-resources.json", "ubo-scriptlets.json"}) {
    const std::optional<std::string> json = read_file(dir / name);
    if (!json) continue;
    auto parsed = parse_resources(*json);
    if (auto* records = std::get_if<std::vector<Resource>>(&parsed)) {
      for (Resource& r : *records) out.push_back(std::move(r));
    } else {
      std::fprintf(stderr, "bench-page-scripts: %s: %s\n", (dir / name).c_str(),
                   std::get<std::string>(parsed).c_str());
    }
  }
  return out;
}

int64_t elapsed_ns(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count();
}

// Sorted in place; the value at fraction Q (0 to 1).
double at(std::vector<int64_t>& ns, double q) {
  if (ns.empty()) return 0;
  std::sort(ns.begin(), ns.end());
  return double(ns[std::min(ns.size() - 1, size_t(double(ns.size()) * q))]) / 1e3;
}

}  // namespace

int main(int, char** argv) {
  FilterSet set(false);
  for (const char* name : kLists) {
    std::optional<std::string> text = read_file(std::string(kAssets) + name);
    if (!text) {
      std::fprintf(stderr, "bench-page-scripts: cannot read %s%s\n", kAssets, name);
      return 1;
    }
    set.add_filter_list(std::move(*text), {});
  }
  Engine engine = Engine::new_with_filter_set(std::move(set));
  const fs::path resources = resources_dir(argv[0]);
  std::vector<Resource> records = read_scriptlets(resources);
  const size_t record_count = records.size();
  engine.use_resource_storage(ResourceStorage::from_resources(std::move(records)));

  GenericSelectors generic;
  engine.url_cosmetic_resources("https://placeholder.invalid/")
      .selectors_to_hide.for_each([&](std::string_view s) { generic.emplace(s); });

  std::printf("eight lists, %zu generic selectors, %zu resource records from %s\n",
              generic.size(), record_count, resources.c_str());
  if (record_count == 0) std::printf("  (no resource records there: host scripts without scriptlets)\n");

  // generic_script: the same work on every call.
  std::vector<int64_t> generic_ns;
  size_t generic_bytes = 0;
  for (int i = 0; i < 51; ++i) {
    const auto s = Clock::now();
    const std::string script = generic_script(generic);
    generic_ns.push_back(elapsed_ns(s));
    generic_bytes = script.size();
  }
  std::printf("generic_script: %zu bytes, median %.1f us, min %.1f us (goal: under 1000 us)\n",
              generic_bytes, at(generic_ns, 0.5), at(generic_ns, 0));

  const fs::path corpus = hosts_path();
  const std::vector<std::string> hosts = read_hosts(corpus);
  if (hosts.empty()) {
    std::printf("host_script: no hosts corpus at %s (the peers' harness makes it: "
                "gen-hosts.mjs, or COSMETIC=1 run.sh); not timed\n", corpus.c_str());
    return 0;
  }
  // First pass, as a host meets it; then each host's fastest of three, the machine's
  // other work taken out. The lookup alone is timed beside it, for the script's share.
  std::vector<int64_t> first(hosts.size()), best(hosts.size()), lookup(hosts.size());
  size_t non_empty = 0, replacing = 0, bytes = 0;
  for (size_t i = 0; i < hosts.size(); ++i) {
    const auto s = Clock::now();
    const std::string script = host_script(engine, generic, hosts[i]);
    first[i] = best[i] = elapsed_ns(s);
    non_empty += !script.empty();
    replacing += script.find("document.adoptedStyleSheets=[s]") != std::string::npos;
    bytes += script.size();
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < hosts.size(); ++i) {
      const auto s = Clock::now();
      const std::string script = host_script(engine, generic, hosts[i]);
      best[i] = std::min(best[i], elapsed_ns(s));
    }
  }
  for (size_t i = 0; i < hosts.size(); ++i) {
    const auto s = Clock::now();
    const UrlSpecificResources r = engine.url_cosmetic_resources("https://" + hosts[i] + "/");
    lookup[i] = elapsed_ns(s);
  }
  std::printf("host_script over %zu hosts of %s: %zu with a script (%zu replacing every sheet), "
              "%.1f KB in all\n",
              hosts.size(), corpus.c_str(), non_empty, replacing, double(bytes) / 1024);
  std::printf("  first pass: median %.2f us, p90 %.2f us, p99 %.2f us, max %.1f us\n",
              at(first, 0.5), at(first, 0.9), at(first, 0.99), at(first, 1));
  std::printf("  best of 3:  median %.2f us, p99 %.2f us (goal: median under 30 us)\n",
              at(best, 0.5), at(best, 0.99));
  std::printf("  the cosmetic lookup alone: median %.2f us, p99 %.2f us\n", at(lookup, 0.5),
              at(lookup, 0.99));
  return 0;
}
