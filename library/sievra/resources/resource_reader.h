// Reading a file of resource records: a JSON array whose records are objects (members
// "name", "aliases", "kind", "content", "dependencies", "permission"; unknown ones
// skipped, repeated ones refused) or arrays of those values in that order.
//
// One bad record fails the whole file. Pure function, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sievra/resources/resource.h"

namespace sievra {

// The records, or the reader's message: the first problem found, followed by
// " at line L column C" (both from 1) when the position is known.
std::variant<std::vector<Resource>, std::string> parse_resources(std::string_view json);

}  // namespace sievra
