// bench-agent-relay: the relay's latency under load. 20 "navo relay" listeners on one topic
// and one "navo relay" sender, each in its own app folder on one vault, through the hub
// stand-in on loopback TLS. The sender is handed one input line every 10 ms (100 messages a
// second) for NAVO_BENCH_RELAY_SECONDS (60 unless set; NAVO_BENCH_RELAY_LISTENERS changes the
// 20 for a look at how latency grows); each text carries its sequence
// number. Measured: the time from writing the line to the sender's input to each
// listener's "message" line (median, p99, max), and every sequence number checked at
// every listener: none lost, none twice. Goals: median under 20 ms, p99 under 100 ms, no
// loss, no duplicate; the exit code is 1 when one is missed.
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "line_process.h"
#include "nvo_base.h"
#include "nvo_config.h"
#include "nvo_crypto.h"
#include "nvo_hub.h"
#include "release_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

int kListeners = 20;
constexpr int kPerSecond = 100;

void Put(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU seconds (user and system) of the ended and reaped child processes so far.
double ChildCpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The relay of app folder DIR on TOPIC; null when it did not join within 20 s.
std::unique_ptr<LineProcess> StartRelay(const std::string& dir, const std::string& topic) {
  auto p = std::make_unique<LineProcess>(
      std::vector<std::string>{std::string(NAVO_BUILD_DIR) + "/bin/navo", "relay", topic, "--dir", dir});
  std::string line;
  if (!p->ReadLine(line, 20000) || line.find("\"event\":\"joined\"") == std::string::npos) {
    std::fprintf(stderr, "relay did not join: %s %s\n", line.c_str(), p->Err().c_str());
    return nullptr;
  }
  return p;
}

}  // namespace

int main() {
  setenv("NAVO_SOURCE_DIR", NAVO_SOURCE_DIR, 0);
  const char* secsEnv = std::getenv("NAVO_BENCH_RELAY_SECONDS");
  const int seconds = secsEnv != nullptr && std::atoi(secsEnv) > 0 ? std::atoi(secsEnv) : 60;
  const int total = seconds * kPerSecond;
  if (const char* n = std::getenv("NAVO_BENCH_RELAY_LISTENERS"); n != nullptr && std::atoi(n) > 0) kListeners = std::atoi(n);

  ReleaseHub hub;
  TestDir dirs;
  const TKeyFile key = hub.NewVault("bench");
  // The stand-in keeps 1000 messages per vault: far more than 10 s of this load.
  std::vector<std::unique_ptr<LineProcess>> listeners;
  for (int i = 0; i <= kListeners; ++i) {
    const std::string dir = dirs / ("app" + std::to_string(i));
    Put(dir + "/navo.toml", hub.Config());
    WriteKeyFile(dir + "/navo.key", key);
  }
  for (int i = 0; i < kListeners; ++i) {
    listeners.push_back(StartRelay(dirs / ("app" + std::to_string(i)), "bench"));
    if (!listeners.back()) return 1;
  }
  std::unique_ptr<LineProcess> sender = StartRelay(dirs / ("app" + std::to_string(kListeners)), "quiet");
  if (!sender) return 1;

  std::vector<Clock::time_point> sentAt(static_cast<size_t>(total));
  std::vector<std::vector<uint8_t>> seen(kListeners, std::vector<uint8_t>(static_cast<size_t>(total), 0));
  std::vector<double> latencies, answered;
  latencies.reserve(static_cast<size_t>(total) * kListeners);
  int64_t duplicates = 0, strays = 0, sent = 0, sendErrors = 0;

  std::vector<pollfd> fds;
  for (auto& l : listeners) fds.push_back({l->out_fd(), POLLIN, 0});
  fds.push_back({sender->out_fd(), POLLIN, 0});

  const Clock::time_point start = Clock::now();
  int next = 0;
  Clock::time_point lastSend = start;
  for (;;) {
    const Clock::time_point now = Clock::now();
    while (next < total && now >= start + std::chrono::milliseconds(10 * next)) {
      sentAt[static_cast<size_t>(next)] = Clock::now();
      sender->Write("{\"topic\":\"bench\",\"text\":\"" + std::to_string(next) + "\"}\n");
      lastSend = Clock::now();
      ++next;
    }
    // After the last send, 10 s for what is still on its way.
    if (next == total && now - lastSend > std::chrono::seconds(10)) break;
    if (next == total && static_cast<int64_t>(latencies.size()) + duplicates == int64_t{total} * kListeners &&
        sent + sendErrors == total)
      break;
    const auto wait = next < total ? start + std::chrono::milliseconds(10 * next) - now : std::chrono::milliseconds(100);
    poll(fds.data(), fds.size(), std::max(0, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count())));
    const Clock::time_point got = Clock::now();
    for (size_t f = 0; f < fds.size(); ++f) {
      if (!(fds[f].revents & (POLLIN | POLLHUP))) continue;
      LineProcess& p = f < listeners.size() ? *listeners[f] : *sender;
      p.Fill(0);
      std::string line;
      while (p.TakeLine(line)) {
        TJson j = TJson::parse(line, false, true);
        const std::string event = JStr(j, "event");
        if (f == listeners.size()) {
          // Answers come in the order of the input lines.
          if (sent + sendErrors < next) answered.push_back(Ms(got - sentAt[static_cast<size_t>(sent + sendErrors)]));
          event == "sent" ? ++sent : ++sendErrors;
          if (event != "sent") std::fprintf(stderr, "sender: %s\n", line.c_str());
          continue;
        }
        const std::string text = JStr(j, "text");
        const long n = event == "message" && !text.empty() ? std::strtol(text.c_str(), nullptr, 10) : -1;
        if (n < 0 || n >= next) {
          ++strays;
          std::fprintf(stderr, "listener %zu: %s\n", f, line.c_str());
          continue;
        }
        uint8_t& mark = seen[f][static_cast<size_t>(n)];
        if (mark) {
          ++duplicates;
          continue;
        }
        mark = 1;
        latencies.push_back(Ms(got - sentAt[static_cast<size_t>(n)]));
      }
    }
  }
  const double elapsed = Ms(Clock::now() - start) / 1000;
  // Where the CPU went: the relay processes, then the stand-in, each ended and reaped.
  const double cpu0 = ChildCpu();
  listeners.clear();
  sender.reset();
  const double cpu1 = ChildCpu();
  hub.server->Stop();
  const double cpu2 = ChildCpu();

  int64_t lost = 0;
  for (const auto& s : seen) lost += std::count(s.begin(), s.end(), 0);
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, static_cast<size_t>(q * latencies.size()))];
  };
  const double median = at(0.5), p99 = at(0.99), worst = latencies.empty() ? 0.0 : latencies.back();
  // Where the slowest answers to the sender fell: one stall shows as a run of numbers.
  std::vector<std::pair<double, size_t>> worstSends;
  for (size_t i = 0; i < answered.size(); ++i) worstSends.emplace_back(answered[i], i);
  std::sort(worstSends.rbegin(), worstSends.rend());
  worstSends.resize(std::min<size_t>(worstSends.size(), 5));
  std::sort(answered.begin(), answered.end());
  const double sendMedian = answered.empty() ? 0.0 : answered[answered.size() / 2];
  const double sendP99 = answered.empty() ? 0.0 : answered[std::min(answered.size() - 1, answered.size() * 99 / 100)];
  std::printf("relay latency, %d listeners, one sender at %d msg/s for %d s (%.1f s in all):\n", kListeners, kPerSecond,
              seconds, elapsed);
  std::printf("  messages sent %d (answered \"sent\" %lld, refused %lld), lines expected %lld, received %zu\n", total,
              static_cast<long long>(sent), static_cast<long long>(sendErrors),
              static_cast<long long>(int64_t{total} * kListeners), latencies.size());
  std::printf("  send -> \"message\" line: median %.2f ms (goal < 20), p99 %.2f ms (goal < 100), max %.2f ms\n", median,
              p99, worst);
  std::printf("  of which the sender's \"sent\" answer: median %.2f ms, p99 %.2f ms\n", sendMedian, sendP99);
  std::printf("  slowest answers to the sender (message number at ms):");
  for (const auto& [ms, i] : worstSends) std::printf(" %zu at %.0f", i, ms);
  std::printf("\n");
  std::printf("  CPU over the run: %d relay processes %.1f s, hub stand-in %.1f s (%.0f%% of one core)\n",
              kListeners + 1, cpu1 - cpu0, cpu2 - cpu1, 100 * (cpu2 - cpu1) / elapsed);
  std::printf("  lost %lld, duplicated %lld, stray lines %lld (goal: 0 each)\n", static_cast<long long>(lost),
              static_cast<long long>(duplicates), static_cast<long long>(strays));
  const bool ok = median < 20 && p99 < 100 && lost == 0 && duplicates == 0 && strays == 0 && sendErrors == 0;
  std::printf("  %s\n", ok ? "all goals met" : "GOALS MISSED");
  return ok ? 0 : 1;
}
