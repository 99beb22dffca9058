// Number conversion against the standard library's shortest to_chars and from_chars.
// Inputs: "coords" are doubles as number-heavy JSON holds them (geographic coordinates with
// up to 17 significant digits), "mixed" are decimals with 1 to 17 digits and exponents from
// -30 to 30, "any" are random bit patterns over the whole double range (mostly the exact
// big-number path). Items per second are numbers converted.
#include "std_charconv.h"

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<double> make_doubles(int kind) {
  std::mt19937_64 rng(42);
  std::vector<double> v;
  for (int i = 0; i < 4096; ++i) {
    uint64_t r = rng();
    switch (kind) {
      case 0: {
        double x = (static_cast<double>(r >> 11) / 9007199254740992.0) * 360.0 - 180.0;
        v.push_back(i % 2 ? x : static_cast<double>(static_cast<int64_t>(x * 1e6)) / 1e6);
        break;
      }
      case 1: {
        std::string t = std::to_string((r >> 8) % 100000000000000000ull + 1) + "e" +
                        std::to_string(static_cast<int>(r & 63) - 30);
        double x;
        std::from_chars(t.data(), t.data() + t.size(), x);
        v.push_back(x);
        break;
      }
      default:
        v.push_back(make_double(false, static_cast<int>(r % 2046) + 1, r >> 11));
    }
  }
  return v;
}

struct Text {
  std::string text;    // as JSON holds it
  std::string digits;  // the same split for decimal_to_double
  int64_t exponent;
  bool negative;
};

std::vector<Text> make_texts(int kind) {
  std::vector<Text> out;
  for (double d : make_doubles(kind)) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    Text t;
    t.text.assign(buf, r.ptr);
    t.negative = d < 0;
    size_t e = t.text.find('e');
    for (char c : t.text.substr(0, e))
      if (c >= '0' && c <= '9') t.digits.push_back(c);
    t.exponent = std::stoll(t.text.substr(e + 1)) - static_cast<int64_t>(t.digits.size()) + 1;
    out.push_back(t);
  }
  return out;
}

void BM_shortest_digits(benchmark::State& state) {
  auto v = make_doubles(static_cast<int>(state.range(0)));
  char buf[32];
  size_t i = 0;
  for (auto _ : state) {
    int e;
    double x = v[i++ & 4095];
    size_t n = shortest_digits(x < 0 ? -x : x, buf, e);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_to_chars(benchmark::State& state) {
  auto v = make_doubles(static_cast<int>(state.range(0)));
  char buf[32];
  size_t i = 0;
  for (auto _ : state) {
    auto r = std::to_chars(buf, buf + sizeof buf, v[i++ & 4095]);
    benchmark::DoNotOptimize(r.ptr);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_decimal_to_double(benchmark::State& state) {
  auto t = make_texts(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    const Text& x = t[i++ & 4095];
    benchmark::DoNotOptimize(decimal_to_double(x.digits, x.exponent, x.negative));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_from_chars(benchmark::State& state) {
  auto t = make_texts(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    const Text& x = t[i++ & 4095];
    double d;
    std::from_chars(x.text.data(), x.text.data() + x.text.size(), d);
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Argument: 0 coords, 1 mixed, 2 any.
BENCHMARK(BM_shortest_digits)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_to_chars)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_decimal_to_double)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_from_chars)->Arg(0)->Arg(1)->Arg(2);

BENCHMARK_MAIN();
