/*
 * Exercises the random helpers: new_ulid must give 26 characters from the listed alphabet, with no
 * repeats over 1000 calls, ordered across a pause, and a leading time part near the clock.
 * random_u64 must give 101 distinct values from 100 calls plus one on another thread.
 */
#include "util/random.hpp"

#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "util/time.hpp"

namespace {

TEST(Ulid, ShapeAndOrderAcrossMilliseconds) {
  const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = util::new_ulid();
    ASSERT_EQ(id.size(), 26u);
    EXPECT_EQ(id[0], '0');
    EXPECT_EQ(id.find_first_not_of(alphabet), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
  auto first = util::new_ulid();
  // Two milliseconds apart the time part grows, so the ids compare in creation order whatever
  // their random tails hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto second = util::new_ulid();
  EXPECT_LT(first, second);
  // The time part is the current time in milliseconds, most significant group first.
  std::uint64_t ms = 0;
  for (int i = 1; i <= 9; ++i) ms = ms * 32 + alphabet.find(second[i]);
  EXPECT_NEAR(static_cast<double>(ms), static_cast<double>(util::now_unix_ns() / 1'000'000), 1000.0);
}

TEST(RandomU64, DiffersBetweenCallsAndThreads) {
  std::set<std::uint64_t> values;
  for (int i = 0; i < 100; ++i) values.insert(util::random_u64());
  std::uint64_t other = 0;
  std::thread([&] { other = util::random_u64(); }).join();
  values.insert(other);
  EXPECT_EQ(values.size(), 101u);
}

}  // namespace
