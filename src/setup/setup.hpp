#pragma once
// `zelko setup`: the running program made the user's installation. It is
// copied with its compiler wrapper into <home>/bin, given the tool shims
// there, put first on the user's PATH, given the registry settings of the
// user's own Cargo home once, and recorded in <home>/setup.json.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "setup/cargo_import.hpp"
#include "setup/user_environment.hpp"
#include "util/error.hpp"

namespace setup {

namespace fs = std::filesystem;

struct SetupOptions {
  std::optional<std::string> toolchain;  // installed by the command after setup; not read here
  bool modify_path = true;
};

struct SetupOutcome {
  std::string version;
  fs::path bin;
  std::vector<std::string> path_edits;  // start-up files this run changed
  std::optional<CargoImport> import;    // what this run imported, when it did
  std::size_t shims = 0;
  std::vector<std::string> warnings;  // for the caller to show
};

// Installs `program` (the running one) for the user into `home`. What a step
// did stays when a later one fails; the record is written last.
util::Result<SetupOutcome> run_setup(const SetupOptions& options, const fs::path& home, const fs::path& program,
                                     const UserEnvironment& user);

}  // namespace setup
