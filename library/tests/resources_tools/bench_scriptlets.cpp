// The scriptlet half of a page's cosmetic answer: get_scriptlet_resources for a page of
// five scriptlets (four function-style ones sharing a few dependencies, one template)
// over a store of 72 resources whose texts are about 1.5 KB each; about 18 KB out.
// Also argument splitting of one rule on its own.
#include "sievra/resources/resource_storage.h"
#include "sievra/resources/scriptlets.h"
#include "sievra/utils_base64.h"

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

namespace sievra {
namespace {

ResourceStorage make_store() {
  const ResourceType js = ResourceType::mime(MimeType::ApplicationJavascript);
  const ResourceType fn = ResourceType::mime(MimeType::FnJavascript);
  const std::string body(1500, 'x');
  std::vector<Resource> records;
  for (int i = 0; i < 60; ++i) {
    const std::string n = std::to_string(i);
    records.push_back({"s" + n + ".js", {}, js, base64_encode("function s" + n + "(a, b) { /*" + body + "*/ }"),
                       {"d" + std::to_string(i % 10) + ".fn", "d" + std::to_string((i + 1) % 10) + ".fn"}, 0});
  }
  for (int i = 0; i < 10; ++i) {
    const std::string n = std::to_string(i);
    records.push_back({"d" + n + ".fn", {}, fn, base64_encode("function d" + n + "() { /*" + body + "*/ }"),
                       {"base.fn"}, 0});
  }
  records.push_back({"base.fn", {}, fn, base64_encode("function base() { /*" + body + "*/ }"), {}, 0});
  records.push_back({"t.js", {}, ResourceType::template_kind(),
                     base64_encode("(function(){ var a = '{{1}}', b = '{{2}}'; /*" + body + "*/ })();"), {}, 0});
  return ResourceStorage::from_resources(std::move(records));
}

void BM_PageScriptlets(benchmark::State& state) {
  const ResourceStorage storage = make_store();
  const std::vector<std::pair<std::string, PermissionMask>> page = {
      {"s1, foo.bar, true", 0}, {"s7, 'a b', c", 0}, {"s13, x", 0}, {"t, abc, 1$2", 0}, {"s42", 0}};
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string script = storage.get_scriptlet_resources(page);
    bytes += script.size();
    benchmark::DoNotOptimize(script.data());
  }
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_PageScriptlets);

void BM_ParseScriptletArgs(benchmark::State& state) {
  const std::string rule = R"(set-constant, ads.config\,x, 'quoted value', "double", `tick`)";
  for (auto _ : state) benchmark::DoNotOptimize(parse_scriptlet_args(rule));
}
BENCHMARK(BM_ParseScriptletArgs);

}  // namespace
}  // namespace sievra

BENCHMARK_MAIN();
