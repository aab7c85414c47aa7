#include "session/session.hpp"
#include "toolchain/choice.hpp"

namespace session {

std::string describe_toolchain_source(const toolchain::ChoiceSource& source) {
  return toolchain::format_choice_source(source);
}

}  // namespace session
