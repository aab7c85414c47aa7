#pragma once
// What the environment of one compiler run says: the directory Cargo started
// it in and every variable it was given. The wrapper's main reads it once;
// nothing below reads the process's environment or its current directory, so
// a test states a unit's environment as a value.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "util/error.hpp"

namespace artifact_cache {

namespace fs = std::filesystem;

struct UnitEnv {
  // The current directory, or why it could not be read.
  util::IoResult<fs::path> cwd = util::io_fail(std::make_error_code(std::errc::no_such_file_or_directory));
  // Every variable as set, the empty ones included.
  std::map<std::string, std::string, std::less<>> vars;

  // The variable's bytes, when it is set.
  std::optional<std::string> var(std::string_view name) const;
  // The variable only when it is set to valid UTF-8 (an empty value included).
  std::optional<std::string> text(std::string_view name) const;
  // The variable only when it is set and not empty.
  std::optional<std::string> nonempty(std::string_view name) const;

  // The unit's package directory, as Cargo names it (CARGO_MANIFEST_DIR).
  std::optional<std::string> manifest_dir() const { return text("CARGO_MANIFEST_DIR"); }
  // The directory the unit's build script wrote into (OUT_DIR).
  std::optional<std::string> out_dir() const { return text("OUT_DIR"); }
};

// The running process's: for the wrapper's main, once.
UnitEnv read_unit_env();

}  // namespace artifact_cache
