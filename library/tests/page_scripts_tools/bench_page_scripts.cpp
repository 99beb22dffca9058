// The page scripts through the library's exports, on a resource directory of the eight
// packaged lists: sv_generic_script (goal: under 1 ms) and sv_host_script over the
// peers' hosts corpus (goal: median under 30 µs), each call timed.
//
// Directory: $SIEVRA_RESOURCES (default build/sievra-resources, which
// tools/sievra-update.mjs and the tests make). Hosts: $SIEVRA_PEERS_DIR/hosts.jsonl
// (default ~/.cache/sievra-peers/hosts.jsonl, where the peers' harness leaves it; its
// gen-hosts.mjs makes it).
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "jov_sievra.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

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
  const fs::path dir = resources_dir(argv[0]);
  char* msg = nullptr;
  Handle* handle = sv_create(dir.c_str(), &msg);
  if (handle == nullptr) {
    std::printf("bench-page-scripts: no resource directory loads from %s (%s); make one with "
                "node tools/sievra-update.mjs DIR; not timed\n",
                dir.c_str(), msg ? msg : "no message");
    sv_free(msg);
    return 0;
  }
  std::printf("%s: %s\n", dir.c_str(), msg);
  sv_free(msg);

  // sv_generic_script: the same work on every call.
  std::vector<int64_t> generic_ns;
  size_t generic_bytes = 0;
  for (int i = 0; i < 51; ++i) {
    const auto s = Clock::now();
    char* script = sv_generic_script(handle);
    generic_ns.push_back(elapsed_ns(s));
    generic_bytes = std::strlen(script);
    sv_free(script);
  }
  std::printf("sv_generic_script: %zu bytes, median %.1f us, min %.1f us (goal: under 1000 us)\n",
              generic_bytes, at(generic_ns, 0.5), at(generic_ns, 0));

  const fs::path corpus = hosts_path();
  const std::vector<std::string> hosts = read_hosts(corpus);
  if (hosts.empty()) {
    std::printf("sv_host_script: no hosts corpus at %s (the peers' harness makes it: "
                "gen-hosts.mjs, or COSMETIC=1 run.sh); not timed\n", corpus.c_str());
    sv_destroy(handle);
    return 0;
  }
  // First pass, as a host meets it; then each host's fastest of three, the machine's
  // other work taken out.
  std::vector<int64_t> first(hosts.size()), best(hosts.size());
  size_t non_empty = 0, replacing = 0, bytes = 0;
  for (size_t i = 0; i < hosts.size(); ++i) {
    const auto s = Clock::now();
    char* script = sv_host_script(handle, hosts[i].c_str());
    first[i] = best[i] = elapsed_ns(s);
    non_empty += script[0] != 0;
    replacing += std::strstr(script, "document.adoptedStyleSheets=[s]") != nullptr;
    bytes += std::strlen(script);
    sv_free(script);
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < hosts.size(); ++i) {
      const auto s = Clock::now();
      char* script = sv_host_script(handle, hosts[i].c_str());
      best[i] = std::min(best[i], elapsed_ns(s));
      sv_free(script);
    }
  }
  sv_destroy(handle);
  std::printf("sv_host_script over %zu hosts of %s: %zu with a script (%zu replacing every "
              "sheet), %.1f MB in all\n",
              hosts.size(), corpus.c_str(), non_empty, replacing, double(bytes) / 1048576);
  std::printf("  first pass: median %.2f us, p90 %.2f us, p99 %.2f us, max %.1f us\n",
              at(first, 0.5), at(first, 0.9), at(first, 0.99), at(first, 1));
  std::printf("  best of 3:  median %.2f us, p99 %.2f us (goal: median under 30 us)\n",
              at(best, 0.5), at(best, 0.99));
  return 0;
}
