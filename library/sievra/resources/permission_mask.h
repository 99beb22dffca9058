// The 8 permission bits of a filter list and of a resource: a resource whose bits are all
// among a list's bits may serve that list's scriptlets. A plain value, safe anywhere.
#pragma once

#include <cstdint>

namespace sievra {

struct PermissionMask {
  uint8_t bits = 0;

  constexpr PermissionMask() = default;
  // Implicit: lists index entries and stored rules carry the bits as a plain byte.
  constexpr PermissionMask(uint8_t value) : bits(value) {}

  // A resource of this mask may be used by a scriptlet whose lists give `list`.
  constexpr bool is_injectable_by(PermissionMask list) const { return (bits & ~list.bits) == 0; }
  // Mask 0: open to every list, and the only mask a redirect resource may have.
  constexpr bool is_default() const { return bits == 0; }

  constexpr PermissionMask operator|(PermissionMask other) const {
    return PermissionMask(uint8_t(bits | other.bits));
  }
  constexpr PermissionMask& operator|=(PermissionMask other) {
    bits = uint8_t(bits | other.bits);
    return *this;
  }
  constexpr bool operator==(const PermissionMask&) const = default;
};

}  // namespace sievra
