#pragma once
// The running program's own file.

#include <filesystem>

#include "util/error.hpp"

namespace platform {

// The path of the executable this process runs.
util::IoResult<std::filesystem::path> current_exe();

}  // namespace platform
