/*
 * Turns resource records into stored resources and answers the engine's lookups. decode_content
 * decides whether a record's base64 content is kept as text or as raw bytes. add_resource refuses
 * a record before changing either map, and a stored name is found directly or through the alias
 * map. ResourceStorage forwards lookups to its backend and adds the permission check and the
 * redirect data URL. That URL is written in two steps: size() reserves the bytes, then write()
 * fills them.
 */
#include "sievra/resources/resource_storage.h"

#include <cstring>

#include "sievra/utils_base64.h"

namespace sievra {
namespace {

// How a record's content is kept: templates and scripts with dependencies as text,
// textual types as text, everything else as raw bytes.
std::variant<ResourceContent, AddResourceError> decode_content(const Resource& resource) {
  // A template is always text; a kind with dependencies must accept them and is then text too; any
  // other kind goes by whether its MIME type is textual.
  bool as_text;
  if (resource.kind.is_template()) {
    as_text = true;
  } else if (!resource.dependencies.empty()) {
    if (!resource.kind.mime_type().supports_dependencies()) {
      return AddResourceError::DependenciesNotSupported;
    }
    as_text = true;
  } else {
    as_text = resource.kind.mime_type().is_textual();
  }
  std::optional<ResourceContent> content = as_text
                                               ? ResourceContent::text_from_base64(resource.content)
                                               : ResourceContent::raw_from_base64(resource.content);
  if (content) return std::move(*content);
  // Tell the two text failures apart for the caller.
  if (as_text && ResourceContent::raw_from_base64(resource.content)) {
    return AddResourceError::InvalidUtf8;
  }
  return AddResourceError::InvalidBase64;
}

}  // namespace

InMemoryResourceStorage InMemoryResourceStorage::from_resources(std::vector<Resource> resources) {
  InMemoryResourceStorage storage;
  // Refusals are dropped, so a later record that reuses a taken name or alias is lost and the
  // earlier one stays.
  for (Resource& resource : resources) (void)storage.add_resource(std::move(resource));
  return storage;
}

std::optional<AddResourceError> InMemoryResourceStorage::add_resource(Resource resource) {
  auto decoded = decode_content(resource);
  if (auto* error = std::get_if<AddResourceError>(&decoded)) return *error;

  // Names and aliases share one namespace; only earlier records count, so a record may
  // list its own name among its aliases.
  const auto claimed = [&](const std::string& text) {
    return resources_.contains(text) || aliases_.contains(text);
  };
  // Every name and alias is checked before anything is inserted, so a refused record leaves both
  // maps unchanged.
  if (claimed(resource.name)) return AddResourceError::NameAlreadyUsed;
  for (const std::string& alias : resource.aliases) {
    if (claimed(alias)) return AddResourceError::NameAlreadyUsed;
  }

  ResourceContent content = std::move(std::get<ResourceContent>(decoded));
  std::optional<std::string> function_name;
  // A function name is kept only for injectable text content whose start matches a function
  // declaration; otherwise it stays nullopt.
  if (resource.kind.supports_scriptlet_injection() && content.is_text()) {
    function_name = scriptlet_function_name(content.bytes());
  }
  // try_emplace keeps the first entry when an alias repeats within the record.
  for (const std::string& alias : resource.aliases) aliases_.try_emplace(alias, resource.name);
  // The key is copied before the name is moved into the stored value, because argument evaluation
  // order is unspecified.
  std::string key = resource.name;
  resources_.try_emplace(std::move(key),
                         ResourceImpl{std::move(resource.name), std::move(resource.aliases),
                                      resource.kind, std::move(content),
                                      std::move(resource.dependencies), resource.permission,
                                      std::move(function_name)});
  return std::nullopt;
}

const ResourceImpl* InMemoryResourceStorage::get_resource(std::string_view text) const {
  // Abseil here has its own string_view type.
  const absl::string_view name(text.data(), text.size());
  // A name match wins over an alias; an alias points at a name added by the same add_resource
  // call.
  if (auto it = resources_.find(name); it != resources_.end()) return &it->second;
  if (auto alias = aliases_.find(name); alias != aliases_.end()) {
    if (auto it = resources_.find(alias->second); it != resources_.end()) return &it->second;
  }
  return nullptr;
}

ResourceStorage::ResourceStorage() : backend_(std::make_unique<InMemoryResourceStorage>()) {}

ResourceStorage::ResourceStorage(std::unique_ptr<ResourceStorageBackend> backend)
    : backend_(std::move(backend)) {}

ResourceStorage::ResourceStorage(InMemoryResourceStorage storage)
    : backend_(std::make_unique<InMemoryResourceStorage>(std::move(storage))) {}

ResourceStorage ResourceStorage::from_resources(std::vector<Resource> resources) {
  return ResourceStorage(InMemoryResourceStorage::from_resources(std::move(resources)));
}

std::variant<const ResourceImpl*, ResourceError> ResourceStorage::get_permissioned_resource(
    std::string_view name, PermissionMask list_mask) const {
  const ResourceImpl* resource = get_resource(name);
  if (resource == nullptr) return ResourceError::NoSuchResource;
  if (!resource->permission.is_injectable_by(list_mask)) {
    return ResourceError::InsufficientPermission;
  }
  return resource;
}

namespace {
constexpr std::string_view kDataScheme = "data:";
constexpr std::string_view kBase64Mark = ";base64,";
}  // namespace

size_t ResourceStorage::DataUrl::size() const {
  // For type "text/plain" this is 5 + 10 + 8 = 23 bytes, plus the base64 length of the content.
  return kDataScheme.size() + mime_type.size() + kBase64Mark.size() + base64_encoded_size(content.size());
}

char* ResourceStorage::DataUrl::write(char* out) const {
  // `out` must hold size() bytes; nothing is null-terminated here.
  for (const std::string_view part : {kDataScheme, mime_type, kBase64Mark}) {
    std::memcpy(out, part.data(), part.size());
    out += part.size();
  }
  return base64_encode_into(out, content);
}

std::optional<ResourceStorage::DataUrl> ResourceStorage::redirect_data_url(std::string_view name) const {
  const ResourceImpl* resource = get_resource(name);
  // Only resources with the default mask whose kind supports redirects get a data URL.
  if (resource == nullptr || !resource->permission.is_default() ||
      !resource->kind.supports_redirect()) {
    return std::nullopt;
  }
  return DataUrl{resource->kind.mime_type().as_str(), resource->content.bytes()};
}

std::optional<std::string> ResourceStorage::get_redirect_resource(std::string_view name) const {
  const std::optional<DataUrl> parts = redirect_data_url(name);
  if (!parts) return std::nullopt;
  // The string is sized exactly from size(), then filled in place by write().
  std::string url(parts->size(), '\0');
  parts->write(url.data());
  return url;
}

}  // namespace sievra
