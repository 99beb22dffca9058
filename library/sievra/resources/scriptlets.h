// Scriptlet injection: splitting a scriptlet rule's argument text, filling templates,
// calling function-style scriptlets and collecting the scripts they depend on.
//
// Pure functions, safe from any thread; a ScriptletInjection belongs to one call.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sievra/resources/permission_mask.h"

namespace sievra {

class ResourceStorage;
struct ResourceImpl;

// The first separator preceded by an even number of backslashes, and whether an escaped
// one (odd number) was passed on the way. `separator` must not be a backslash.
struct SeparatorSearch {
  std::optional<size_t> position;
  bool skipped_escaped = false;
};
SeparatorSearch index_next_unescaped_separator(std::string_view text, char separator);

// The arguments of a scriptlet rule ("name, arg, 'quoted arg'"): the scriptlet's name
// first. nullopt when the text does not split (an unclosed quote, text after a quote).
std::optional<std::vector<std::string>> parse_scriptlet_args(std::string_view text);

// JSON string escaping of an argument; `quoted` adds the double quotes around it.
std::string stringify_arg(std::string_view arg, bool quoted);

// The name with ".js" appended unless it ends with ".js".
std::string with_js_extension(std::string_view name);

// The name of the function that a scriptlet's text begins by defining ("function NAME("),
// or nullopt when the text is a template.
std::optional<std::string> scriptlet_function_name(std::string_view text);

// A filled template may not grow past this; a larger one is dropped.
inline constexpr size_t kMaxTemplateSize = size_t(1) << 20;

// The most dependencies one page lists. A resource reached through an alias is listed
// again each time, so aliases that lead to one another could otherwise make a page's
// list grow exponentially; a scriptlet that would list more is skipped, as one whose
// dependency is missing. (A page that names every resource once needs as many entries as
// the store has resources, about 130 for the packaged ones.)
inline constexpr size_t kMaxScriptletDependencies = 1024;

// Fills "{{1}}".."{{9}}" with the first nine arguments, one after the other (so a
// placeholder brought in by an earlier argument is filled by a later one); each argument
// is escaped so that it cannot leave a string literal of the template. nullopt when the
// text would grow past kMaxTemplateSize.
std::optional<std::string> patch_template_scriptlet(std::string_view template_text,
                                                    std::span<const std::string> args);

// Builds one page's scriptlet JavaScript (ResourceStorage::get_scriptlet_resources).
// Borrows the store, which must outlive it.
class ScriptletInjection {
 public:
  explicit ScriptletInjection(const ResourceStorage& storage) : storage_(storage) {}

  // One scriptlet rule's argument text with its lists' permission bits. Returns whether
  // it produced a call; dependencies added on the way stay even when it did not.
  bool add(std::string_view argument_text, PermissionMask mask);

  // The dependencies' texts, each followed by "\n", then the wrapped calls.
  std::string finish() &&;

 private:
  std::optional<std::string> get_scriptlet_resource(std::string_view argument_text,
                                                    PermissionMask mask);
  // Lists what the scriptlet depends on, directly or not; false when one of those is
  // missing or not permitted, or the page's list is full (what was listed stays).
  bool recursive_dependencies(const ResourceImpl& scriptlet, PermissionMask mask);
  bool is_listed(std::string_view name) const;
  // Appends to the page's list; false when it is full.
  bool list_dependency(const ResourceImpl* resource);

  const ResourceStorage& storage_;
  std::vector<const ResourceImpl*> dependencies_;  // in order (a page has few)
  std::string calls_;
};

}  // namespace sievra
