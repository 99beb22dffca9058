// sievra-store [--debug] OUT FILE...
//
// Builds an engine from the filter lists and writes its rule store, byte for byte, to
// OUT: a build-side change that must not change what is stored is checked with cmp.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "sievra/engine.h"

int main(int argc, char** argv) {
  int first = 1;
  const bool debug = argc > 1 && std::strcmp(argv[1], "--debug") == 0;
  if (debug) ++first;
  if (argc - first < 2) {
    std::fprintf(stderr, "usage: sievra-store [--debug] OUT FILE...\n");
    return 2;
  }
  sievra::FilterSet set(debug);
  for (int i = first + 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "sievra-store: cannot read %s\n", argv[i]);
      return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    set.add_filter_list(text.str(), {});
  }
  const sievra::Engine engine = sievra::Engine::new_with_filter_set(std::move(set));
  const auto bytes = engine.context()->memory().bytes();
  std::ofstream out(argv[first], std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!out.flush()) {
    std::fprintf(stderr, "sievra-store: cannot write %s\n", argv[first]);
    return 1;
  }
  return 0;
}
