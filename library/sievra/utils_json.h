// JSON string escaping, shared by the stored JSON of cosmetic rules, the page scripts'
// string literals and scriptlet arguments: \" \\ \b \t \n \f \r, other bytes below 0x20
// as \u00xx (lower-case hex), every other byte unchanged. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "sievra/large_block.h"

namespace sievra {

// Appends one byte, escaped when JSON needs it.
void append_json_escaped(std::string& out, unsigned char byte);

// Appends text as a JSON string literal, quotes included. Long texts (style sheets, host
// names) are read sixteen bytes at a time and copied in runs.
void append_json_string(std::string& out, std::string_view text);
// The same into a text that may run to megabytes (the script of a huge host).
void append_json_string(LargeString& out, std::string_view text);

}  // namespace sievra
