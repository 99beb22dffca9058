// The redirect resources of a resource directory: a folder of plain files and a
// JavaScript module whose map literal ("export default new Map([" ... "])") says which
// files are redirect resources and under which aliases. The map is turned into JSON by
// fixed text edits and read; no JavaScript runs.
//
// Every failure throws std::runtime_error with its fixed text: it ends the directory's
// load. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sievra/resources/resource.h"

namespace sievra {

// The line that opens the map literal, exactly.
inline constexpr std::string_view REDIRECTABLE_RESOURCES_DECLARATION = "export default new Map([";

// One kept entry of the map: a file name and the aliases rules may use for it.
struct ResourceProperties {
  std::string name;
  std::vector<std::string> aliases;
};

// The map's entries in order; entries with "params" (resources that need arguments)
// are left out.
std::vector<ResourceProperties> read_redirectable_resource_mapping(std::string_view module_text);

// One record per kept entry, in order: the file's content in base64 (html, js and txt
// files must be UTF-8 and lose their carriage returns), its MIME type from the name's
// extension, permission 0. An entry whose name would leave the folder (absolute, with a
// ".." segment or a NUL byte) fails like a missing file.
std::vector<Resource> assemble_web_accessible_resources(const std::string& folder,
                                                        const std::string& module_path);

// The MIME type of a file name's extension (after its last "."; case-sensitive).
MimeType mime_from_extension(std::string_view name);

}  // namespace sievra
