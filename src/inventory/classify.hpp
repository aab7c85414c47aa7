#pragma once
// What kind of build output a file of a build directory is, and which group
// of files that live and die together it belongs to, from its path alone.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace inventory {

// In the order a report lists them.
enum class Category : std::uint8_t {
  Final,
  Dependency,
  Metadata,
  Incremental,
  Debug,
  Relink,
  BuildScriptBinary,
  BuildScriptOutput,
  ProcMacro,
  Fingerprint,
  Documentation,
  PackageOutput,
  CompilerCache,
  CargoRegistryCache,
  CargoGitCache,
  ContainerCache,
  UnknownGenerated,
};
inline constexpr std::size_t kCategoryCount = 17;

std::string_view category_name(Category category);

struct Classification {
  Category category;
  std::string group;
  bool operator==(const Classification&) const = default;
};

using NameSet = std::unordered_set<std::string>;

// `components` is the file's path relative to the build directory (at least
// one). `proc_macros` holds the unit names of procedural macros;
// `run_dirs` the `…/build/<package>/<hash>` directories that hold a `run`
// directory, whose `out` is then a script's output, not a compile unit's.
Classification classify_path(std::span<const std::string> components, const NameSet& proc_macros,
                             const NameSet& run_dirs);

// A unit's file by its extension; its group is `unit:<unit name>`.
Classification classify_by_extension(std::string_view file_name, std::string_view extension,
                                     const std::optional<std::string>& hash, const NameSet& proc_macros);

// For `…/build/<package>/<hash>/<kind>/…` with `build` at `a`: the position
// of the kind (`out`, `run` or `fingerprint`) and the kind.
std::optional<std::pair<std::size_t, std::string_view>> hash_dir_kind(std::span<const std::string> components,
                                                                      std::size_t a);

// How many leading components the measurement directories set aside
// (`zelko-bench/<name>/…`, `zelko-exp/<name>/…`): 2 for them, else 0.
std::size_t measurement_prefix_length(std::span<const std::string> components);

// `classify_path` behind the measurement prefix, whose two components then
// lead the group.
Classification classify_with_prefix(std::span<const std::string> components, const NameSet& proc_macros,
                                    const NameSet& run_dirs);

}  // namespace inventory
