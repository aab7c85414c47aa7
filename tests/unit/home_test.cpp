#include "util/home.hpp"

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "support.hpp"

namespace {

using testing_support::EnvVars;

using testing_support::ScopedEnv;
namespace fs = std::filesystem;

TEST(Home, FollowsZelkoHomeThenHomeThenTemp) {
  struct Case {
    std::optional<std::string> zelko_home, home, userprofile;
    fs::path expected;
  } cases[] = {
      {"rel/dir", "/home/ann", std::nullopt, "rel/dir"},
      {"", "/home/ann", std::nullopt, "/home/ann/.zelko"},
      {std::nullopt, std::nullopt, "/users/ana", "/users/ana/.zelko"},
      {std::nullopt, "", "/users/ana", platform::temp_dir() / "zelko"},
      {std::nullopt, std::nullopt, std::nullopt, platform::temp_dir() / "zelko"},
  };
  for (const auto& c : cases) {
    ScopedEnv z("ZELKO_HOME", c.zelko_home), h("HOME", c.home), u("USERPROFILE", c.userprofile);
    EXPECT_EQ(util::home_dir(), c.expected);
  }
}

TEST(Home, DisplayRelativeToTheUsersHome) {
  const util::Environment h(EnvVars{{"HOME", "/home/ann"}});
  EXPECT_EQ(util::display_home_relative("/home/ann/src/app", h), "~/src/app");
  EXPECT_EQ(util::display_home_relative("/home/ann", h), "~/");
  EXPECT_EQ(util::display_home_relative("/home/anna/x", h), "/home/anna/x");
  EXPECT_EQ(util::display_home_relative("/home", h), "/home");
  const util::Environment slash(EnvVars{{"HOME", "/home/ann/"}});
  EXPECT_EQ(util::display_home_relative("/home/ann", slash), "~/");
  EXPECT_EQ(util::display_home_relative("/home/ann/src", slash), "~/src");
  EXPECT_EQ(util::display_home_relative("/home/ann/src", util::Environment()), "/home/ann/src");
}

}  // namespace
