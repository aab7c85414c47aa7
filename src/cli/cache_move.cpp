// Placeholder until the command lands.
#include "cli/cli.hpp"

namespace cli {

HandlerResult cache_move(const util::Layout&, const std::string&, std::string_view) {
  return util::fail("`zelko cache move` is not available yet");
}

}  // namespace cli
