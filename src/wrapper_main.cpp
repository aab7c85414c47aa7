// zelko-rustc-wrapper: Cargo runs it once per compiler invocation.

#include <string>
#include <vector>

#include "platform/process.hpp"
#include "proc.hpp"
#include "ui.hpp"
#include "wrapper.hpp"

int main(int argc, char** argv) {
  platform::init_process();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  wrapper::Exit exit = wrapper::run(args);
  if (exit.failure) ui::print_status(StatusLevel::Fail, *exit.failure);
  proc::exit_with_status(std::optional<int>(exit.code));
}
