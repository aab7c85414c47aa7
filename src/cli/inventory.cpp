// Placeholder until the command lands.
#include <fmt/format.h>

#include "cli/cli.hpp"

namespace cli {

HandlerResult inventory_command(const util::Layout&, const Args&) { return util::fail("`zelko inventory` is not available yet"); }

}  // namespace cli
