#pragma once
// What the `zelko` main reads of its process once, before any command runs,
// and hands to every handler and session: where things live, the
// environment and the current directory. Nothing below reads the process's
// environment or current directory again, so a test states them as values.

#include <filesystem>

#include "util/env.hpp"
#include "util/error.hpp"
#include "util/layout.hpp"

namespace session {

struct Frontend {
  util::Layout layout;
  util::Environment env;
  // The current directory, or why it could not be read.
  util::IoResult<std::filesystem::path> cwd;
};

}  // namespace session
