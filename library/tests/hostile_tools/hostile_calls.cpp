// The C interface's two exports that take outside hosts, sv_check and sv_host_script,
// on the hostile hosts only (a host in the request URL, the page URL, both): each case called REPEAT times on one handle, the least and
// the first time printed, and the page faults of the first call. Made for profilers (callgrind's --toggle-collect=sv_check or
// =sv_host_script, perf), which the corpus passes of bench-jov-sievra would drown.
//
//   bench-jov-sievra-hostile [RESOURCE_DIR [REPEAT [CASE]]]
// RESOURCE_DIR defaults to build/sievra-resources (which bench-jov-sievra makes); CASE,
// when given, picks the cases whose name holds it.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "jov_sievra.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string labels_of(size_t bytes, std::string_view tail) {
  std::string host;
  host.reserve(bytes + tail.size());
  while (host.size() < bytes) host += "a.";
  host += tail;
  return host;
}

// Page faults of the process so far: a fresh multi-megabyte buffer costs one per page.
long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : SIEVRA_BUILD_DIR "/sievra-resources";
  const int repeat = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string_view only = argc > 3 ? argv[3] : "";
  char* msg = nullptr;
  Handle* h = sv_create(dir.c_str(), &msg);
  if (h == nullptr) {
    std::fprintf(stderr, "sv_create: %s\n", msg != nullptr ? msg : "");
    return 1;
  }
  sv_free(msg);
  // An ordinary check and script first: "first" is then the first call on a hostile host,
  // not the first use of the handle.
  {
    CheckOutput out{};
    sv_check(h, "https://ads.example.com/banner.gif", "https://news.example/", "image", "GET", &out);
    sv_free(out.redirect);
    sv_free(out.rewritten);
    sv_free(sv_host_script(h, "news.example"));
  }
  struct Case {
    const char* what;
    std::string host;
  } cases[] = {
      {"empty", ""},
      {"labels_2MB", labels_of(2u << 20, "example.com")},
      {"labels_2MB_doubleclick", labels_of(2u << 20, "doubleclick.net")},
      // A host whose pages get rules and scriptlets: its script holds the host.
      {"labels_2MB_scripted", labels_of(2u << 20, "cnn.com")},
      {"one_label_2MB", std::string(2u << 20, 'a') + ".com"},
      {"dns_253", labels_of(253 - 15, "doubleclick.net")},
      {"idn_2MB", [] {
         std::string host;
         for (int i = 0; i < 700000; ++i) host += "\xC3\xBC";  // ü
         return host + ".de";
       }()},
      {"invalid_utf8", "www.\xC3(.example.com"},
      {"unicode", "b\xC3\xBC" "cher.example"},
      {"ipv6", "[2001:db8::1]"},
      {"amp_eq", "a&b=c.example.com"},
  };
  std::printf("hostile hosts through the C interface (goal: each call under 10 ms): the first call\n"
              "of each with its page faults, and the least of %d\n", repeat);
  for (const Case& c : cases) {
    if (!only.empty() && std::string_view(c.what).find(only) == std::string_view::npos) continue;
    const std::string url = "https://" + c.host + "/ad.js?utm_source=x";
    // The check of a request to the host, the script of the host, the check of a request
    // from a page on the host, and that of the host's page with a parameter the lists
    // remove (the answer is then the URL again, without it).
    const std::string page = "https://" + c.host + "/index.html";
    const std::string tracked = "https://" + c.host + "/?gbraid=1&q=x";
    const char* const calls[] = {"sv_check", "sv_host_script", "sv_check_from", "sv_check_rewrite"};
    for (int which = 0; which < 4; ++which) {
      double first = 0, least = 1e18;
      long first_faults = 0;
      std::string answer;
      for (int i = 0; i < repeat; ++i) {
        const long faults = minor_faults();
        const Clock::time_point start = Clock::now();
        if (which != 1) {
          CheckOutput out{};
          if (which == 0)
            sv_check(h, url.c_str(), "https://page.example/", "script", "GET", &out);
          else if (which == 2)
            sv_check(h, "https://ads.example.com/ad.js", page.c_str(), "script", "GET", &out);
          else
            sv_check(h, tracked.c_str(), tracked.c_str(), "main_frame", "GET", &out);
          answer = "blocked " + std::to_string(out.blocked) + "  rewritten " +
                   std::to_string(out.rewritten != nullptr ? std::string_view(out.rewritten).size() : 0) +
                   " bytes";
          sv_free(out.redirect);
          sv_free(out.rewritten);
        } else {
          char* text = sv_host_script(h, c.host.c_str());
          answer = "script " + std::to_string(text != nullptr ? std::string_view(text).size() : 0) + " bytes";
          sv_free(text);
        }
        const double ms = ms_since(start);
        if (i == 0) {
          first = ms;
          first_faults = minor_faults() - faults;
        }
        least = std::min(least, ms);
      }
      std::printf("  %-24s %-16s first %8.3f ms  least %8.3f ms  faults %5ld  %s\n", c.what, calls[which],
                  first, least, first_faults, answer.c_str());
    }
  }
  sv_destroy(h);
  return 0;
}
