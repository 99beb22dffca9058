// Substring search tuned for rule patterns in URLs: short needles in texts of a few
// hundred bytes, where a search mostly finds nothing. Pure, allocates nothing, safe from
// any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace sievra {

// The position of the first occurrence of `needle` in `text` at or after `from`, or
// std::string_view::npos; an empty needle is found at `from` (when from <= text.size()).
size_t find_text(std::string_view text, std::string_view needle, size_t from = 0);

// The position of the last `byte` in text[0, end), or std::string_view::npos: rfind for
// texts that may run to megabytes (a host of one huge label), many bytes at a time.
size_t find_last_byte(std::string_view text, char byte, size_t end = std::string_view::npos);

}  // namespace sievra
