#include <cstdlib>

#include "session.hpp"
#include "ui.hpp"

namespace session {

void fail_and_exit(std::string_view message) {
  ui::print_status(StatusLevel::Fail, message);
  std::exit(2);
}

void cargo_passthrough(const std::vector<std::string>&, bool) {
  fail_and_exit("running Cargo commands through Zelkorin is not available yet");
}

void run_upstream_cargo(const std::vector<std::string>&) {
  fail_and_exit("`zelko upstream` is not available yet");
}

}  // namespace session
