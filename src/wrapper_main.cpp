// zelko-rustc-wrapper: Cargo runs it once per compiler invocation.

#include <string>
#include <vector>

#include "artifact_cache/unit_env.hpp"
#include "platform/process.hpp"
#include "proc.hpp"
#include "relocate/location.hpp"
#include "ui/ui.hpp"
#include "util/home.hpp"
#include "wrapper/wrapper.hpp"

int main(int argc, char** argv) {
  platform::init_process();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // What Cargo gave this run and where the program keeps its files, read
  // once here; nothing below looks them up again.
  auto env = artifact_cache::read_unit_env();
  // Never destroyed: the process ends in exit_with_status.
  static const util::Layout& layout = *new util::Layout(relocate::open_layout(util::home_dir(), ui::print_note));
  wrapper::Exit exit = wrapper::run(args, env, layout);
  if (exit.failure) ui::print_status(StatusLevel::Fail, *exit.failure);
  proc::exit_with_status(std::optional<int>(exit.code));
}
