#pragma once
// Whole-build replay: a stored whole build served again when nothing changed.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace prebuilt {

struct EntryTime {
  std::uint64_t modified_ns = 0;  // last write, nanoseconds since the Unix epoch; 0 before 1970
  std::filesystem::path path;     // the directory read joined with the entry's name
};

// The entry's last-write time as the directory listing gave it.
EntryTime entry_with_mtime(const std::filesystem::directory_entry& entry);

// The whole-build key lists the environment without `_` and `OLDPWD`, which
// change with every shell command and say nothing about the build.
bool keeps_env_var(std::string_view name);

// True when no excluded directory is the path or one of its ancestors,
// compared component by component.
bool outside_excluded(const std::filesystem::path& path, const std::vector<std::filesystem::path>& excluded);

}  // namespace prebuilt
