// page-scripts-driver LIST RESOURCES HOST...
//
// Builds an engine from one filter list and a file of resource records, and prints, as
// one JSON object, the generic script and the script of each host:
//   {"generic":"...","hosts":{"HOST":"...",...}}
// The browser test serves these scripts to pages under the hosts' names.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>

#include "sievra/engine.h"
#include "sievra/page_scripts.h"
#include "sievra/resources/resource_reader.h"

namespace {

bool read_file(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: page-scripts-driver LIST RESOURCES HOST...\n");
    return 2;
  }
  std::string list, records;
  if (!read_file(argv[1], list) || !read_file(argv[2], records)) {
    std::fprintf(stderr, "page-scripts-driver: cannot read %s or %s\n", argv[1], argv[2]);
    return 1;
  }
  auto resources = sievra::parse_resources(records);
  if (const auto* error = std::get_if<std::string>(&resources)) {
    std::fprintf(stderr, "page-scripts-driver: %s: %s\n", argv[2], error->c_str());
    return 1;
  }

  sievra::FilterSet set(false);
  set.add_filter_list(std::move(list), {});
  sievra::Engine engine = sievra::Engine::new_with_filter_set(std::move(set));
  engine.use_resource_storage(sievra::ResourceStorage::from_resources(
      std::move(std::get<std::vector<sievra::Resource>>(resources))));

  // The generic selectors, as the loaded library takes them: what a page that no rule
  // names hides.
  sievra::GenericSelectors generic;
  engine.url_cosmetic_resources("https://placeholder.invalid/")
      .selectors_to_hide.for_each([&](std::string_view s) { generic.emplace(s); });

  // The scripts are ASCII here, so a JavaScript string literal is a JSON one too.
  std::string out = "{\"generic\":" + sievra::js_string(sievra::generic_script(generic));
  out += ",\"hosts\":{";
  for (int i = 3; i < argc; ++i) {
    if (i > 3) out += ',';
    out += sievra::js_string(argv[i]);
    out += ':';
    out += sievra::js_string(sievra::host_script(engine, generic, argv[i]));
  }
  out += "}}\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
