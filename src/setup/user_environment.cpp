#include "setup/user_environment.hpp"

#include "util/env.hpp"
#include "util/home.hpp"

namespace setup {

UserEnvironment read_user_environment(const util::Environment& env) {
  UserEnvironment user;
  user.home = util::user_home_dir(env);
  user.shell = env.var("SHELL");
  if (auto cargo_home = env.nonempty("CARGO_HOME")) user.cargo_home = std::filesystem::path(*cargo_home);
  return user;
}

}  // namespace setup
