// Placeholder until the command lands.
#include <fmt/format.h>

#include "cli/cli.hpp"

namespace cli {

HandlerResult cache_command(const util::Layout&, const Args&) { return util::fail("`zelko cache` is not available yet"); }

}  // namespace cli
