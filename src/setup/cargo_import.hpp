#pragma once
// Import from the user's own Cargo home, once: where crates come from
// (registries, source replacement, network and HTTP settings) and the
// credentials, into the Cargo home of every build the program runs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup/user_environment.hpp"
#include "util/error.hpp"

namespace setup {

namespace fs = std::filesystem;

struct CargoImport {
  fs::path from;
  std::vector<std::string> imported;      // "credentials", then "[key]" per table taken
  std::vector<std::string> not_imported;  // what was found and left
};

// Nothing when the user has no Cargo home to import from. `cargo_home` is
// the program's own, <home>/cargo.
util::Result<std::optional<CargoImport>> import_cargo_home(const fs::path& cargo_home, const UserEnvironment& user);

// Writes an imported file durably in one rename, with at most the permission
// bits `permissions_at_most` (mode & 07777) beside what the umask takes away.
util::Result<void> write_imported_file(const fs::path& path, std::string_view bytes, std::uint32_t permissions_at_most);

}  // namespace setup
