#pragma once
// The record a package manager leaves beside the program it installed,
// zelko-installed-by.json: whoever would change the program's files (setup,
// self update, the shims) asks it first, so as never to fight the manager.
// Of the install namespace, below the engine and setup that ask it.

#include <filesystem>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace install {

struct InstalledBy {
  std::string manager;
  std::filesystem::path program;  // as written in the record
  std::string update;
  std::string uninstall;
};

inline constexpr std::string_view kInstalledByFile = "zelko-installed-by.json";

// Nothing when no record lies beside `program` (its canonical path); an error
// when a record is there but cannot be read or does not describe `program`,
// and also when it does: no package manager installs the program on this
// system, so a valid record is refused with the system's name.
util::Result<std::optional<InstalledBy>> read_installed_by(const std::filesystem::path& program);

}  // namespace install
