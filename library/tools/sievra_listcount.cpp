// sievra-listcount FILE...
//
// Parses every line of each filter list as the engine build does and prints, per list,
// the network rules, the cosmetic rules, the lines that yield no rule (blanks, comments,
// headers and refused rules) and, of those, the cosmetic lines refused, by error kind.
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
  std::printf("%10s %10s %10s %10s  %s\n", "network", "cosmetic", "no rule", "cos.refused",
              "list");
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "sievra-listcount: cannot read %s\n", argv[i]);
      status = 1;
      continue;
    }
    std::stringstream text;
    text << in.rdbuf();
    const sievra::ListCounts counts = sievra::parse_list(
        text.str(), false, {}, [](sievra::NetworkFilter&&) {}, [](sievra::CosmeticFilter&&) {});
    size_t refused = 0;
    std::string kinds;
    for (size_t k = 0; k < sievra::kCosmeticFilterErrorKinds; ++k) {
      if (counts.cosmetic_errors[k] == 0) continue;
      refused += counts.cosmetic_errors[k];
      kinds += "  ";
      kinds += sievra::cosmetic_filter_error_name(sievra::CosmeticFilterError(k));
      kinds += ' ';
      kinds += std::to_string(counts.cosmetic_errors[k]);
    }
    std::printf("%10zu %10zu %10zu %10zu  %s\n", counts.network_rules, counts.cosmetic_rules,
                counts.lines_without_rule, refused, argv[i]);
    if (!kinds.empty()) std::printf("%44s%s\n", "refused cosmetic:", kinds.c_str());
  }
  return status;
}
