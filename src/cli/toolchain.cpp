#include "cli.hpp"

namespace cli {

HandlerResult toolchain_command(const Args&) { return util::fail("`zelko toolchain` is not available yet"); }

}  // namespace cli
