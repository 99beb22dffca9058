// Fuzzes the required-literal scan against RE2: the input is an expression, a NUL byte
// and a text. Wherever the expression, compiled as a rule expression, matches the text,
// the lower-cased text must hold every run the scan returns.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sievra/regex_literals.h"
#include "sievra/regex_manager.h"
#include "sievra/utils_domain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string_view expression = input.substr(0, split);
  const std::string_view text =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  const std::vector<std::string> runs = sievra::required_literals(expression);
  // Compiling is slow for long expressions and adds nothing the short ones miss.
  if (runs.empty() || expression.size() > 256) return 0;

  const std::string pattern = "/" + std::string(expression) + "/";
  if (sievra::pattern_to_regex_text(pattern, false, false, true) != expression) return 0;
  const std::string_view patterns[] = {pattern};
  const sievra::CompiledRegex re =
      sievra::compile_regex(sievra::FlatPatterns(patterns), false, false, true);
  if (!sievra::regex_matches(re, text)) return 0;
  const std::string lower = sievra::ascii_lowercase(text);
  for (const std::string& run : runs)
    if (lower.find(run) == std::string::npos) std::abort();
  return 0;
}
