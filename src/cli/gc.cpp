// Placeholder until the command lands.
#include <fmt/format.h>

#include "cli/cli.hpp"

namespace cli {

HandlerResult gc_command(const util::Layout&, const Args&) { return util::fail("`zelko gc` is not available yet"); }

}  // namespace cli
