#include "util/env.hpp"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using testing_support::ScopedEnv;

TEST(Ci, FirstQualifyingVariableDecides) {
  const char* names[] = {"CI",          "GITHUB_ACTIONS", "GITLAB_CI",       "BUILDKITE",
                         "JENKINS_URL", "TF_BUILD",       "TEAMCITY_VERSION"};
  std::vector<std::unique_ptr<ScopedEnv>> cleared;
  for (auto* n : names) cleared.push_back(std::make_unique<ScopedEnv>(n, std::nullopt));
  EXPECT_FALSE(util::is_ci());
  {
    ScopedEnv ci("CI", "false"), gh("GITHUB_ACTIONS", "true");
    EXPECT_TRUE(util::is_ci());
  }
  {
    ScopedEnv ci("CI", "0");
    EXPECT_FALSE(util::is_ci());
  }
  {
    ScopedEnv tf("TF_BUILD", "False");
    EXPECT_TRUE(util::is_ci());
  }
}

// A snapshot answers as getenv would have: the first of two equal names,
// an empty value as set, and the CI test over its own variables only.
TEST(Environment, AnswersAsTheProcessWould) {
  const util::Environment env({{"A", "1"}, {"A", "2"}, {"EMPTY", ""}, {"CI", "0"}, {"TF_BUILD", "False"}});
  EXPECT_EQ(env.var("A"), "1");
  EXPECT_EQ(env.var("EMPTY"), "");
  EXPECT_EQ(env.nonempty("EMPTY"), std::nullopt);
  EXPECT_EQ(env.nonempty("A"), "1");
  EXPECT_EQ(env.var("MISSING"), std::nullopt);
  EXPECT_TRUE(util::is_ci(env));
  EXPECT_FALSE(util::is_ci(util::Environment({{"CI", "false"}, {"GITLAB_CI", ""}})));
}

// The listing keeps the system's order and every entry, as the environment
// block holds them: which unknown variable is named first, and the order of
// aliases taken from variables, depend on it.
TEST(Environment, ListsInTheSystemsOrder) {
  const util::Environment env(
      {{"ZELKO_B", "1"}, {"PATH", "/bin"}, {"ZELKO_A", "2"}, {"zelko_c", "3"}, {"ZELKO_B", "4"}});
  EXPECT_EQ(env.names_with_prefix("ZELKO_"), (std::vector<std::string>{"ZELKO_B", "ZELKO_A", "ZELKO_B"}));
  EXPECT_TRUE(env.names_with_prefix("CARGO_").empty());
  ASSERT_EQ(env.entries().size(), 5u);
  EXPECT_EQ(env.entries()[4], (std::pair<std::string, std::string>{"ZELKO_B", "4"}));
  EXPECT_EQ(env.var("ZELKO_B"), "1");
}

}  // namespace
