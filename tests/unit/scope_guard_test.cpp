#include "util/scope_guard.hpp"

#include <gtest/gtest.h>

namespace {

int leave_early(bool early, int& calls) {
  util::ScopeGuard guard([&] { ++calls; });
  if (early) return 1;
  return 2;
}

TEST(ScopeGuard, RunsOnEveryWayOutUnlessDismissed) {
  int calls = 0;
  EXPECT_EQ(leave_early(true, calls), 1);
  EXPECT_EQ(leave_early(false, calls), 2);
  EXPECT_EQ(calls, 2);
  try {
    util::ScopeGuard guard([&] { ++calls; });
    throw 7;
  } catch (int) {
  }
  EXPECT_EQ(calls, 3);
  {
    util::ScopeGuard guard([&] { ++calls; });
    guard.dismiss();
  }
  EXPECT_EQ(calls, 3);
}

}  // namespace
