#pragma once
// The kinds of content the cache holds, in the order every record lists them.

#include <cstdint>
#include <optional>
#include <string_view>

namespace space {

enum class StorageKind : std::uint8_t {
  BuildDirectories = 0,
  ArtifactCache = 1,
  CompilerDrivers = 2,
  Downloads = 3,
  RememberedAnswers = 4,
  Leftovers = 5,
  CrateAndGitDownloads = 6,
  ProgramSources = 7,
};

inline constexpr std::size_t kStorageKinds = 8;

// "build directories", "artifact cache", ...
std::string_view kind_name(StorageKind kind);
std::optional<StorageKind> kind_from_name(std::string_view name);

}  // namespace space
