// The engine's resource store. `InMemoryResourceStorage` holds the resources by name and
// alias; `ResourceStorage` reaches it through `ResourceStorageBackend` and answers the
// engine's questions: a resource for a list's scriptlet (permission checked), the data
// URL of a redirect, and a page's scriptlet JavaScript.
//
// A store is built once and read-only from then on; looking things up changes nothing,
// so one store may be read from several threads. A resource pointer it hands out stays
// valid as long as the store.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "sievra/resources/permission_mask.h"
#include "sievra/resources/resource.h"
#include "sievra/resources/scriptlets.h"

namespace sievra {

// The one operation through which the engine reaches its store.
class ResourceStorageBackend {
 public:
  virtual ~ResourceStorageBackend() = default;
  // The resource with this name, else the one with this alias; nullptr when none.
  virtual const ResourceImpl* get_resource(std::string_view name) const = 0;
};

// Why `add_resource` refused a record.
enum class AddResourceError : uint8_t {
  InvalidBase64,
  InvalidUtf8,
  DependenciesNotSupported,  // dependencies on a kind that takes none
  NameAlreadyUsed,           // the name or an alias is already a name or alias
};

class InMemoryResourceStorage final : public ResourceStorageBackend {
 public:
  // Every record that can be added, in order; the first claim of a name or alias wins
  // and refused records are skipped silently.
  static InMemoryResourceStorage from_resources(std::vector<Resource> resources);

  // nullopt when added.
  std::optional<AddResourceError> add_resource(Resource resource);

  const ResourceImpl* get_resource(std::string_view name) const override;

 private:
  absl::flat_hash_map<std::string, ResourceImpl> resources_;
  absl::flat_hash_map<std::string, std::string> aliases_;  // alias -> name
};

// Why a scriptlet may not use a resource.
enum class ResourceError : uint8_t { NoSuchResource, InsufficientPermission };

// Owns its backend. Movable, not copyable (there is one store per engine).
class ResourceStorage {
 public:
  // An empty store: every engine starts with one.
  ResourceStorage();
  explicit ResourceStorage(std::unique_ptr<ResourceStorageBackend> backend);
  explicit ResourceStorage(InMemoryResourceStorage storage);
  static ResourceStorage from_resources(std::vector<Resource> resources);

  ResourceStorage(ResourceStorage&&) = default;
  ResourceStorage& operator=(ResourceStorage&&) = default;

  const ResourceImpl* get_resource(std::string_view name) const {
    return backend_->get_resource(name);
  }

  // The resource by name or alias, if a scriptlet of lists with `list_mask` may use it.
  std::variant<const ResourceImpl*, ResourceError> get_permissioned_resource(
      std::string_view name, PermissionMask list_mask) const;

  // "data:" + type + ";base64," + content, for a resource of mask 0 whose kind may
  // serve as a redirect; nullopt otherwise.
  std::optional<std::string> get_redirect_resource(std::string_view name) const;

  // The same data URL before it is written: for a caller that writes it into memory of
  // its own (the C interface's heap texts) instead of copying it out of a std::string.
  struct DataUrl {
    std::string_view mime_type;
    std::string_view content;  // the bytes, not yet in base64
    size_t size() const;
    // Writes the size() bytes of the URL at `out`; returns their end.
    char* write(char* out) const;
  };
  std::optional<DataUrl> redirect_data_url(std::string_view name) const;

  // A page's scriptlet JavaScript from its script collection: pairs of scriptlet
  // argument text and the permission bits of the lists that asked for it (any range of
  // pairs, e.g. a map). Every dependency's text first, then each call wrapped in
  // try/catch; "" for an empty collection. Scriptlets that cannot be made are skipped.
  template <typename ScriptCollection>
  std::string get_scriptlet_resources(const ScriptCollection& scripts) const {
    ScriptletInjection injection(*this);
    for (const auto& [argument_text, mask] : scripts) injection.add(argument_text, mask);
    return std::move(injection).finish();
  }

 private:
  std::unique_ptr<ResourceStorageBackend> backend_;
};

}  // namespace sievra
