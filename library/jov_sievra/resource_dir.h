// Loading a resource directory into a Handle: the lists of "filters/index.json", the
// redirect resources of "ubo/src", the records of "vordo-resources.json" and
// "ubo-scriptlets.json", and a one-line build summary.
//
// An ordinary failure (a missing or unreadable file, a bad index or record file) comes
// back as its text; a failure of the redirect resources' assembly, or anything
// unexpected, is thrown. Safe from any thread; each call reads its own directory.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "handle.h"

namespace sievra {

struct LoadedHandle {
  std::unique_ptr<Handle> handle;
  // "lists=N [T1 | T2] resources=N generic_selectors=N parse_ms=N total_ms=N"
  std::string summary;
};

std::variant<LoadedHandle, std::string> load(std::string_view dir);

}  // namespace sievra
