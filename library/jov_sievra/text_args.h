// The text arguments of the C exports: a NULL pointer, or bytes up to the first NUL that
// are not UTF-8, make an argument missing. Pure functions, safe from any thread; the
// views point into the caller's texts.
#pragma once

#include <optional>
#include <string_view>

namespace sievra {

// One text argument, or nullopt when it is missing.
std::optional<std::string_view> text_arg(const char* text);

// The four texts of a check, or nullopt when one of them is missing.
struct CheckArgs {
  std::string_view url, source_url, request_type, method;
};
std::optional<CheckArgs> check_args(const char* url, const char* source_url, const char* request_type,
                                    const char* method);

}  // namespace sievra
