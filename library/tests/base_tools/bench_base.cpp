// The per-token and per-request building blocks: hashing, multimap probes, domains.
#include "sievra/flatbuffers/flat_builder.h"
#include "sievra/flatbuffers/flat_multimap.h"
#include "sievra/utils.h"
#include "sievra/utils_base64.h"
#include "sievra/utils_domain.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace sievra {
namespace {

// DoNotOptimize keeps the otherwise unused hash from being dropped. The text is one letter
// repeated Arg times.
void BM_FastHash(benchmark::State& state) {
  const std::string text(size_t(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(fast_hash(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FastHash)->Arg(4)->Arg(8)->Arg(16)->Arg(64)->Arg(4096);

void BM_FxHashBytes(benchmark::State& state) {
  const std::string text(size_t(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(fx_hash_bytes(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FxHashBytes)->Arg(8)->Arg(64);

// A token map the size of a large list's (100k entries), probed with random keys
// of which about a third are present.
void BM_MultiMapGet(benchmark::State& state) {
  auto fbb = new_flat_builder();
  std::mt19937 rng(1);
  auto rule = fb::CreateNetworkFilter(fbb);
  auto map = FlatMultiMapBuilder<uint32_t, NetworkFilterFlatEntry>::with_capacity(100000);
  // Keys are masked to 18 bits (0..262143), so some of the 100000 inserts repeat a key, and the
  // multimap keeps each of their values.
  for (uint64_t i = 0; i < 100000; ++i) map.insert(rng() & 0x3ffff, {i, rule});
  auto [keys, values] = map.finish(fbb);
  // The same two vectors fill three argument pairs. The view below reads filter_map_index and
  // filter_map_values.
  fbb.Finish(fb::CreateNetworkFilterList(fbb, keys, values, keys, values, keys, values));
  const auto* list = flatbuffers::GetRoot<fb::NetworkFilterList>(fbb.GetBufferPointer());
  FlatMultiMapView<uint32_t, flatbuffers::Offset<fb::NetworkFilter>> view(
      list->filter_map_index(), list->filter_map_values());
  std::vector<uint32_t> probes(1024);
  for (auto& p : probes) p = rng() & 0x3ffff;
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    // i & 1023 cycles over the 1024 probes. Summing a mask bit of each found rule gives the
    // lookups a use the compiler must keep.
    for (const fb::NetworkFilter* f : view.get(probes[i++ & 1023])) hits += f->mask() & 1;
    benchmark::DoNotOptimize(hits);
  }
  // Reported with the results, so runs can be checked for doing the same work.
  state.counters["hits"] = double(hits);
}
BENCHMARK(BM_MultiMapGet);

void BM_RegistrableDomain(benchmark::State& state) {
  const std::vector<std::string> hosts = {"www.example.com", "a.b.example.co.uk",
                                          "cdn.user.github.io", "192.168.0.1", "localhost"};
  size_t i = 0;
  // Cycles through host shapes: a plain name, a name with more labels, a github.io host, an IPv4
  // address and a single label.
  for (auto _ : state) benchmark::DoNotOptimize(registrable_domain(hosts[i++ % hosts.size()]));
}
BENCHMARK(BM_RegistrableDomain);

void BM_DomainToAscii(benchmark::State& state) {
  // Arg 1 gives a host with a non-ASCII label and Arg 0 a mixed-case ASCII one, so the two costs
  // can be compared.
  const std::string host = state.range(0) ? "www.münchen.example.de" : "Www.Example.COM";
  for (auto _ : state) benchmark::DoNotOptimize(domain_to_ascii(host));
}
BENCHMARK(BM_DomainToAscii)->Arg(0)->Arg(1);

void BM_Base64Encode(benchmark::State& state) {
  const std::string bytes(64 * 1024, '\x5a');
  std::string out;
  // out is reused across iterations, and clear empties it so each pass encodes the full 64 KiB
  // from the start.
  for (auto _ : state) {
    out.clear();
    base64_encode_to(out, bytes);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_Base64Encode);

}  // namespace
}  // namespace sievra

// Defines main, which runs every benchmark registered above.
BENCHMARK_MAIN();
