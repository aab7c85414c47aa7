#pragma once
// Whether a package manager claims this installation (its installed-by
// record beside the program), and the answers that depend on it.

#include <filesystem>
#include <optional>
#include <string>

#include "installed_by.hpp"
#include "util/error.hpp"

namespace setup {

namespace fs = std::filesystem;

// The record of `program`, else that of <bin>/zelko when it is there.
util::Result<std::optional<install::InstalledBy>> installation_record(const fs::path& bin, const fs::path& program);

// The command that keeps this installation current.
util::Result<std::string> update_command(const fs::path& bin, const fs::path& program);

// The text a caller shows instead of updating or uninstalling the program:
// the reader's refusal of a record beside it; nothing when there is none.
std::optional<std::string> managed_install_notice(const fs::path& home, const fs::path& program);

}  // namespace setup
