/*
 * Checks which pair of file descriptors wrapper::jobserver_fds reads from Cargo's make flags: a
 * numeric --jobserver-auth or the older --jobserver-fds pair. A fifo, descriptors 1,2, a bare -j4
 * or a non-numeric pair give none.
 */
#include <gtest/gtest.h>

#include "wrapper/compiler_run.hpp"

namespace {

TEST(WrapperJobserver, DescriptorsNamedInCargoMakeflags) {
  const std::pair<const char*, std::vector<int>> cases[] = {
      {"-j --jobserver-fds=6,7 --jobserver-auth=6,7", {6, 7}},
      {"-j --jobserver-fds=8,9", {8, 9}},
      {"-j --jobserver-auth=fifo:/tmp/js", {}},
      {"-j --jobserver-auth=1,2", {}},
      {"-j4", {}},
      {"--jobserver-auth=3,x", {}},
  };
  for (const auto& [flags, fds] : cases) EXPECT_EQ(wrapper::jobserver_fds(flags), fds) << flags;
}

}  // namespace
