// Reading the JSON record files of a resource directory. A file of resource records is a
// JSON array whose records are objects (members "name", "aliases", "kind", "content",
// "dependencies", "permission"; unknown ones skipped, repeated ones refused) or arrays of
// those values in that order.
//
// The lists index is an array of list entries, objects ("title", "file", "permission")
// or arrays of those values in that order.
//
// One bad record fails the whole file. Pure functions, safe from any thread.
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

// One entry of a lists index: a filter list's display title, its file name and the
// permission bits its scriptlets get.
struct ListEntry {
  std::string title;
  std::string file;
  PermissionMask permission;
};

// The entries, or the reader's message as for parse_resources.
std::variant<std::vector<ListEntry>, std::string> parse_list_index(std::string_view json);

}  // namespace sievra
