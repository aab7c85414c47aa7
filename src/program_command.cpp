#include "program_command.hpp"

#include "util/env.hpp"
#include "util/paths.hpp"

namespace engine {

namespace fs = std::filesystem;

platform::Command toolchain_program_command(const fs::path& program) {
  return toolchain_program_command(program, util::process_environment());
}

platform::Command toolchain_program_command(const fs::path& program, const util::Environment& env) {
  platform::Command command(program.string());
  fs::path parent = program.parent_path();
  if (parent.empty() || !parent.has_parent_path()) return command;
  fs::path bin = parent.parent_path() / "bin";
  std::vector<std::string> entries{util::os_to_string_lossy(bin)};
  if (auto path = env.var("PATH"))
    for (const auto& entry : platform::split_path_list(*path))
      if (!same_path(fs::path(entry), bin)) entries.push_back(entry);
  auto joined = join_path_list(entries);
  command.set_env("PATH", joined ? *joined : util::os_to_string_lossy(bin));
  return command;
}

}  // namespace engine
