/*
 * Maps each storage kind to its display name and back, through one table indexed by the enum's
 * value.
 */
#include "space/kinds.hpp"

#include <array>

namespace space {

namespace {

// The names' order must match the enum's values, since both lookups go by index.
constexpr std::array<std::string_view, kStorageKinds> kNames = {
    "build directories",  "artifact cache", "compiler drivers",        "downloads",
    "remembered answers", "leftovers",      "crate and git downloads", "program sources",
};

}  // namespace

std::string_view kind_name(StorageKind kind) {
  auto index = static_cast<std::size_t>(kind);
  // An out-of-range value gives an empty name.
  return index < kNames.size() ? kNames[index] : std::string_view();
}

std::optional<StorageKind> kind_from_name(std::string_view name) {
  // Only an exact match finds a kind.
  for (std::size_t index = 0; index < kNames.size(); ++index)
    if (kNames[index] == name) return static_cast<StorageKind>(index);
  return std::nullopt;
}

}  // namespace space
