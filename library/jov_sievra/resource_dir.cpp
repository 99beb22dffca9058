/*
 * Builds a Handle from a resource directory in a fixed order: the list index is read first, then
 * each list it names is read and parsed into one filter set, and the engine is built from that
 * set. Next the redirect resources and the two record files are gathered into the engine's
 * resource storage. Finally the generic hiding selectors are taken from a page that no rule names.
 * Every ordinary failure returns its text at once, before any Handle exists, so a caller gets
 * either a complete Handle or a message, never a partial one.
 */
#include "resource_dir.h"

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <type_traits>
#include <vector>

#include "sievra/lists.h"
#include "sievra/resources/redirect_resources.h"
#include "sievra/resources/resource_reader.h"
#include "sievra/utils_file.h"

namespace sievra {
namespace {

using Clock = std::chrono::steady_clock;

// A page that no rule names (the top-level domain "invalid" is reserved): what it must
// hide is what every page must hide.
constexpr std::string_view kPlaceholderPage = "https://sievra-placeholder.invalid/";

// A redirect resource this library never serves.
constexpr std::string_view kDroppedResource = "google-ima-dai.js";

// The file as UTF-8 text; nullopt with `failure` set to "path: description". A list,
// of megabytes, is read into a large string (read_large_file).
template <typename Text = std::string>
std::optional<Text> read_text(const std::string& path, std::string& failure) {
  // The reader's own error goes into a local, so `failure` is written only when this call refuses
  // the file.
  std::string error;
  std::optional<Text> bytes;
  // Chosen at compile time: the default std::string uses read_file, any other Text (LargeString
  // for lists) uses read_large_file.
  if constexpr (std::is_same_v<Text, std::string>) {
    bytes = read_file(path, error);
  } else {
    bytes = read_large_file(path, error);
  }
  if (!bytes) {
    failure = path + ": " + error;
  } else if (first_invalid_utf8(*bytes)) {
    failure = path + ": stream did not contain valid UTF-8";
    bytes.reset();
  }
  return bytes;
}

// The records of a file; nullopt with `failure` set as for read_text, or to the path and
// the reader's message.
std::optional<std::vector<Resource>> read_resources(const std::string& path, std::string& failure) {
  std::optional<std::string> text = read_text(path, failure);
  if (!text) return std::nullopt;
  // parse_resources answers with either the records or an error text; the error is prefixed with
  // the path here.
  auto records = parse_resources(*text);
  if (auto* error = std::get_if<std::string>(&records)) {
    failure = path + ": " + *error;
    return std::nullopt;
  }
  return std::get<0>(std::move(records));
}

// nullopt when stat succeeds on the path, a file or a directory alike; any stat failure, not only
// absence, gives the "missing" text with its hint.
std::optional<std::string> require(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return std::nullopt;
  return path + ": missing (run tools/sievra-update.mjs)";
}

// Truncates toward zero: 1.9 ms counts as 1.
long long whole_ms(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
}

}  // namespace

std::variant<LoadedHandle, std::string> load(std::string_view dir) {
  const Clock::time_point start = Clock::now();
  const std::string filters = join_path(dir, "filters");
  const std::string index_path = join_path(filters, "index.json");
  std::string failure;
  const std::optional<std::string> index_text = read_text(index_path, failure);
  if (!index_text) return failure;
  auto parsed = parse_list_index(*index_text);
  // A malformed index stops the load before any list is opened.
  if (auto* error = std::get_if<std::string>(&parsed)) return index_path + ": " + *error;
  const std::vector<ListEntry>& entries = std::get<0>(parsed);
  // An index with no entries is a failure, not an engine without rules.
  if (entries.empty()) return index_path + ": no lists";

  FilterSet filter_set(false);
  for (const ListEntry& entry : entries) {
    // A list's file must stay inside "filters".
    if (!is_name_inside(entry.file)) {
      // Checked per entry as the loop goes, so lists before a bad name are read and then discarded
      // with the failure.
      return index_path + ": list file \"" + entry.file + "\" is not a name inside \"filters\"";
    }
    std::optional<LargeString> list = read_text<LargeString>(join_path(filters, entry.file), failure);
    if (!list) return failure;
    ListParseOptions options;
    // Each list keeps the permission its index entry gives it.
    options.permissions = entry.permission;
    filter_set.add_filter_list(*std::move(list), options);
  }
  Engine engine = Engine::new_with_filter_set(std::move(filter_set));
  // Taken after the engine is built, so parse_ms covers reading, parsing and building.
  const Clock::time_point parsed_at = Clock::now();

  const std::string ubo_src = join_path(join_path(dir, "ubo"), "src");
  const std::string war_folder = join_path(ubo_src, "web_accessible_resources");
  const std::string module = join_path(join_path(ubo_src, "js"), "redirect-resources.js");
  // Both paths are checked first so that their absence gives a text with a hint; a failure inside
  // the assembly itself is thrown instead.
  if (auto missing = require(war_folder)) return *std::move(missing);
  if (auto missing = require(module)) return *std::move(missing);

  std::vector<Resource> resources = assemble_web_accessible_resources(war_folder, module);
  // Removes every resource of that name from the assembled ones only; the records appended below
  // are added after the removal and are not filtered.
  std::erase_if(resources, [](const Resource& r) { return r.name == kDroppedResource; });
  for (std::string_view name : {"vordo-resources.json", "ubo-scriptlets.json"}) {
    std::optional<std::vector<Resource>> records = read_resources(join_path(dir, name), failure);
    if (!records) return failure;
    for (Resource& r : *records) resources.push_back(std::move(r));
  }
  // Counted before the vector is moved into the storage.
  const size_t resource_count = resources.size();
  engine.use_resource_storage(ResourceStorage::from_resources(std::move(resources)));

  GenericSelectors generic;
  // What the placeholder page must hide is collected as the generic selectors.
  engine.url_cosmetic_resources(kPlaceholderPage)
      .selectors_to_hide.for_each([&](std::string_view s) { generic.emplace(s); });

  // Every title has its place, an empty one too.
  std::string titles;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Titles "A", "" and "B" give "A |  | B".
    if (i > 0) titles += " | ";
    titles += entries[i].title;
  }
  const Clock::time_point end = Clock::now();

  LoadedHandle loaded;
  loaded.summary = "lists=" + std::to_string(entries.size()) + " [" + titles +
                   "] resources=" + std::to_string(resource_count) +
                   " generic_selectors=" + std::to_string(generic.size()) +
                   " parse_ms=" + std::to_string(whole_ms(start, parsed_at)) +
                   " total_ms=" + std::to_string(whole_ms(start, end));
  // The Handle is made only after every step that can fail with a text has passed.
  loaded.handle.reset(new Handle{std::move(engine), std::move(generic)});
  return loaded;
}

}  // namespace sievra
