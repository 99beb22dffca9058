// The C interface's costs on the generated resource directory: sv_create's total_ms
// (goal: under 250 ms; the first load in a process, and later ones), and sv_check beside the engine's own check of the same requests
// on an engine loaded from the same directory, interleaved request by request with the
// request's texts read just before and the order of the two alternating (goal: median
// within 10% of the engine's, p99 under 10 us, no call over 2 ms with the first use of
// every rule included). Warm, each request's least over three passes gives both medians
// and the median of sv_check's extra time; sv_check's first uses are also timed as the
// least of three passes on new handles, which a busy machine's waits for a processor
// leave out. Prints the figures;
// SIEVRA_BENCH_SLOWEST=1 also lists the requests whose first use costs most, and
// SIEVRA_BENCH_CHECKS_ONLY=1 times the interleaved checks alone (for a profiler).
//
//   bench-jov-sievra [--hostile] [RESOURCE_DIR [REQUESTS.jsonl]]
// --hostile adds rows of hostile hosts (empty, 2 MB, invalid UTF-8, ...) through sv_check
// and sv_host_script: each call's time and peak memory (goal: 10 ms and 50 MB). It is
// not on by default, since a host of many labels still costs minutes per call.
// Without arguments it uses build/sievra-resources and build/sievra-requests.jsonl,
// making them first (tools/sievra-update.mjs, the peers' gen-requests.mjs) when missing.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "benchtool/request_corpus.h"
#include "jov_sievra.h"
#include "resource_dir.h"
#include "sievra/request.h"

namespace {

using Clock = std::chrono::steady_clock;

// Where the bench's reads of the corpus go, so the compiler keeps them.
volatile unsigned g_keep_reads;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

struct Stats {
  double median, p99, max, mean;
};

Stats stats(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  const auto at = [&](double q) { return us[std::min(us.size() - 1, size_t(q * double(us.size())))]; };
  return {at(0.5), at(0.99), us.back(), sum / double(us.size())};
}

void print(const char* what, const Stats& s) {
  std::printf("  %-28s median %6.3f us  p99 %7.3f us  max %9.1f us  mean %6.3f us\n", what, s.median, s.p99,
              s.max, s.mean);
}

double us_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The process's resident memory now and its peak (kB), from /proc/self/status; the peak
// restarts from the current size after reset_peak().
long status_kb(const char* key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, std::strlen(key)) == 0) kb = std::atol(line + std::strlen(key));
  }
  std::fclose(f);
  return kb;
}
void reset_peak() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// Hostile hosts through the two exports that take outside text: each call's time and the
// heap it grew by while it ran (goal: under 10 ms and 50 MB each).
void hostile_hosts(Handle* h) {
  std::string labels;
  while (labels.size() < (2u << 20)) labels += "a.";
  labels += "example.com";
  struct Case {
    const char* what;
    std::string host;
  } cases[] = {
      {"empty", ""},
      {"2 MB of labels", labels},
      {"2 MB, one label", std::string(2u << 20, 'a') + ".com"},
      {"invalid UTF-8", "www.\xC3(.example.com"},
      {"NUL inside (ends the text)", std::string("www.exa\0mple.com", 16)},
      {"unicode", "b\xC3\xBC" "cher.example"},
      {"IDN", "xn--bcher-kva.example"},
      {"bracketed IPv6", "[2001:db8::1]"},
      {"& and = in the host", "a&b=c.example.com"},
  };
  std::printf("hostile hosts (goal: each call under 10 ms and 50 MB)\n");
  for (const Case& c : cases) {
    const std::string url = "https://" + c.host + "/ad.js?utm_source=x";
    for (int which = 0; which < 2; ++which) {
      reset_peak();
      const long rss_before = status_kb("VmRSS:");
      const Clock::time_point start = Clock::now();
      if (which == 0) {
        CheckOutput out{};
        sv_check(h, url.c_str(), "https://page.example/", "script", "GET", &out);
        sv_free(out.redirect);
        sv_free(out.rewritten);
      } else {
        sv_free(sv_host_script(h, c.host.c_str()));
      }
      const double ms = us_since(start) / 1000;
      std::printf("  %-28s %-14s %8.3f ms  peak memory +%.1f MB\n", c.what, which == 0 ? "sv_check" : "sv_host_script",
                  ms, double(status_kb("VmHWM:") - rss_before) / 1024);
    }
  }
}

// The first use of every rule, with the machine's noise taken out: each request's
// sv_check timed in `runs` passes, each on a new handle, and the least of its times kept.
// A pass pays each first use at the same request, while a wait for a busy processor
// rarely falls on the same request twice.
void first_use_least(const std::string& dir, const sievra::RequestCorpus& corpus, int runs) {
  const size_t n = corpus.url.size();
  std::vector<double> least(n, 1e18);
  for (int run = 0; run < runs; ++run) {
    Handle* h = sv_create(dir.c_str(), nullptr);
    if (h == nullptr) return;
    for (size_t i = 0; i < n; ++i) {
      CheckOutput out{};
      const Clock::time_point start = Clock::now();
      sv_check(h, corpus.url[i].c_str(), corpus.source[i].c_str(), corpus.type[i].c_str(), "GET", &out);
      least[i] = std::min(least[i], us_since(start));
      sv_free(out.redirect);
      sv_free(out.rewritten);
    }
    sv_destroy(h);
  }
  std::printf(" first use, least of %d passes on new handles:\n", runs);
  print("sv_check", stats(least));
  if (std::getenv("SIEVRA_BENCH_SLOWEST") != nullptr) {
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    const size_t shown = std::min<size_t>(n, 20);
    std::partial_sort(order.begin(), order.begin() + long(shown), order.end(),
                      [&](size_t a, size_t b) { return least[a] > least[b]; });
    for (size_t k = 0; k < shown; ++k)
      std::printf("    %8.1f us  #%zu %s %.120s\n", least[order[k]], order[k], corpus.type[order[k]].c_str(),
                  corpus.url[order[k]].c_str());
  }
}

double total_ms_of(const std::string& summary) {
  const size_t at = summary.find("total_ms=");
  return at == std::string::npos ? -1 : std::atof(summary.c_str() + at + 9);
}

// total_ms of one sv_create in a child forked for it; -1 when it fails.
double first_load_ms(const std::string& dir) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    char* msg = nullptr;
    Handle* h = sv_create(dir.c_str(), &msg);
    const double ms = h != nullptr && msg != nullptr ? total_ms_of(msg) : -1;
    if (h == nullptr) std::fprintf(stderr, "sv_create: %s\n", msg != nullptr ? msg : "");
    (void)!::write(fds[1], &ms, sizeof ms);
    ::_exit(0);
  }
  ::close(fds[1]);
  double ms = -1;
  if (::read(fds[0], &ms, sizeof ms) != ssize_t(sizeof ms)) ms = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const bool hostile = argc > 1 && std::string_view(argv[1]) == "--hostile";
  if (hostile) {
    --argc;
    ++argv;
  }
  const std::string dir = argc > 1 ? argv[1] : SIEVRA_BUILD_DIR "/sievra-resources";
  const std::string requests = argc > 2 ? argv[2] : SIEVRA_BUILD_DIR "/sievra-requests.jsonl";
  if (argc <= 1 && !exists(dir + "/filters/index.json")) {
    if (std::system(("node " SIEVRA_SOURCE_DIR "/tools/sievra-update.mjs '" + dir + "' >/dev/null").c_str()) != 0) return 1;
  }
  if (argc <= 2 && !exists(requests)) {
    const std::string gen = SIEVRA_PEERS_HARNESS "/gen-requests.mjs";
    if (!exists(gen)) {
      std::fprintf(stderr, "no request corpus: %s missing, and the peers' harness (%s) is not there\n",
                   requests.c_str(), gen.c_str());
      return 1;
    }
    if (std::system(("node " + gen + " --assets /usr/share/chromium/extensions/ublock-origin/assets --out '" +
                     requests + "' >/dev/null").c_str()) != 0) {
      return 1;
    }
  }

  const bool checks_only = std::getenv("SIEVRA_BENCH_CHECKS_ONLY") != nullptr;
  if (!checks_only) {
    // sv_create: the summary's own total_ms. A host loads once per process, on memory the
    // process has never written (every fresh page costs a fault, dear on a virtual
    // machine): each first load runs in a child forked before any load. Later loads in one
    // process reuse freed memory and show the work alone.
    std::vector<double> first_ms;
    for (int i = 0; i < 7; ++i) {
      const double ms = first_load_ms(dir);
      if (ms < 0) return 1;
      first_ms.push_back(ms);
    }
    std::vector<double> total_ms, wall_ms;
    std::string summary;
    for (int i = 0; i < 5; ++i) {
      char* msg = nullptr;
      const Clock::time_point start = Clock::now();
      Handle* h = sv_create(dir.c_str(), &msg);
      wall_ms.push_back(us_since(start) / 1000);
      summary = msg != nullptr ? msg : "";
      sv_free(msg);
      if (h == nullptr) {
        std::fprintf(stderr, "sv_create: %s\n", summary.c_str());
        return 1;
      }
      sv_destroy(h);
      total_ms.push_back(total_ms_of(summary));
    }
    std::sort(first_ms.begin(), first_ms.end());
    std::sort(total_ms.begin(), total_ms.end());
    std::sort(wall_ms.begin(), wall_ms.end());
    std::printf("sv_create (%s)\n  %s\n"
                "  first load in a process: total_ms median %.0f (min %.0f, max %.0f); goal < 250 ms\n"
                "  later loads: total_ms median %.0f (min %.0f, max %.0f), wall median %.1f ms\n",
                dir.c_str(), summary.c_str(), first_ms[3], first_ms[0], first_ms[6], total_ms[2],
                total_ms[0], total_ms[4], wall_ms[2]);
  }

  const auto corpus = sievra::read_request_corpus(requests);
  if (!corpus || corpus->url.empty()) {
    std::fprintf(stderr, "cannot read %s\n", requests.c_str());
    return 1;
  }
  Handle* h = sv_create(dir.c_str(), nullptr);
  auto loaded = sievra::load(dir);
  if (h == nullptr || !std::holds_alternative<sievra::LoadedHandle>(loaded)) return 1;
  sievra::Engine& engine = std::get<sievra::LoadedHandle>(loaded).handle->engine;

  const size_t n = corpus->url.size();
  std::printf("sv_check beside the engine's own check, %zu requests, interleaved\n", n);
  // Pass 1 meets every rule for the first time; passes 2 to 4 are warm, and each request
  // keeps its least time over them, which leaves out most waits for a busy processor.
  constexpr int kPasses = 4;
  std::vector<double> c_least(n, 1e18), engine_least(n, 1e18);
  unsigned touched = 0;
  for (int pass = 0; pass < kPasses; ++pass) {
    std::vector<double> c_us(n), engine_us(n);
    size_t blocked = 0;
    for (size_t i = 0; i < n; ++i) {
      const std::string &url = corpus->url[i], &source = corpus->source[i], &type = corpus->type[i];
      // A host has just made the texts it asks about: read them once before either call,
      // so neither pays the first read of the corpus from memory.
      for (const std::string* text : {&url, &source, &type})
        for (const char c : *text) touched += static_cast<unsigned char>(c);
      const auto c_call = [&] {
        CheckOutput out{};
        const Clock::time_point start = Clock::now();
        sv_check(h, url.c_str(), source.c_str(), type.c_str(), "GET", &out);
        sv_free(out.redirect);
        sv_free(out.rewritten);
        c_us[i] = us_since(start);
        blocked += out.blocked;
      };
      const auto engine_call = [&] {
        const Clock::time_point start = Clock::now();
        if (auto request = sievra::Request::new_(url, source, type, "GET")) {
          const sievra::BlockerResult r = engine.check_network_request(*request);
          (void)r;
        }
        engine_us[i] = us_since(start);
      };
      // Which goes first alternates: the second finds the rules' and the thread's
      // last-source facts warm, so each side gets that on half the requests.
      if (i % 2 == 0) {
        c_call();
        engine_call();
      } else {
        engine_call();
        c_call();
      }
      if (pass > 0) {
        c_least[i] = std::min(c_least[i], c_us[i]);
        engine_least[i] = std::min(engine_least[i], engine_us[i]);
      }
    }
    if (pass > 1) continue;
    const Stats c = stats(c_us), e = stats(engine_us);
    std::printf(" pass %d (%s), %zu blocked:\n", pass + 1, pass == 0 ? "first use of every rule" : "warm", blocked);
    print("sv_check", c);
    print("engine check", e);
    std::printf("  sv_check median / engine median = %.3f (goal <= 1.10); p99 goal < 10 us; max goal < 2000 us\n",
                c.median / e.median);
  }
  {
    std::vector<double> extra(n);
    for (size_t i = 0; i < n; ++i) extra[i] = c_least[i] - engine_least[i];
    const Stats c = stats(c_least), e = stats(engine_least);
    std::sort(extra.begin(), extra.end());
    std::printf(" warm, least of %d passes per request:\n", kPasses - 1);
    print("sv_check", c);
    print("engine check", e);
    std::printf("  sv_check median / engine median = %.3f; median of sv_check - engine per request %.3f us\n",
                c.median / e.median, extra[n / 2]);
  }
  g_keep_reads = touched;
  if (checks_only) {
    sv_destroy(h);
    return 0;
  }
  first_use_least(dir, *corpus, 3);
  if (hostile) hostile_hosts(h);
  sv_destroy(h);
  return 0;
}
