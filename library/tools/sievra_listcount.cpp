// sievra-listcount FILE...
//
// Parses every line of each filter list as the engine build does and prints, per list,
// the network rules, the cosmetic lines set aside for the cosmetic side and the lines
// that yield no rule (blanks, comments, headers and refused rules).
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "sievra/lists.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sievra-listcount FILE...\n");
    return 2;
  }
  int status = 0;
  std::printf("%10s %10s %10s  %s\n", "network", "cosmetic", "no rule", "list");
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "sievra-listcount: cannot read %s\n", argv[i]);
      status = 1;
      continue;
    }
    std::stringstream text;
    text << in.rdbuf();
    sievra::ListCounts counts =
        sievra::parse_list(text.str(), false, {}, [](sievra::NetworkFilter&&) {});
    std::printf("%10zu %10zu %10zu  %s\n", counts.network_rules, counts.cosmetic_lines,
                counts.lines_without_rule, argv[i]);
  }
  return status;
}
