#include "relocate.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using testing_support::TempDir;

TEST(CacheLocation, DefaultRecordedAndInvalid) {
  TempDir home;
  auto loc = relocate::read_cache_location(home.path());
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->dir, home / "cache");
  EXPECT_FALSE(loc->from_file);

  std::ofstream(home / "cache.json") << R"({"format": 1, "dir": "/mnt/big/cache"})";
  loc = relocate::read_cache_location(home.path());
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->dir, "/mnt/big/cache");
  EXPECT_TRUE(loc->from_file);

  for (const char* bad : {R"({"format": 2, "dir": "/x"})", R"({"format": 1, "dir": "rel"})",
                          R"({"format": 1, "dir": 3})", "{nope"}) {
    std::ofstream(home / "cache.json", std::ios::trunc) << bad;
    auto result = relocate::read_cache_location(home.path());
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error(), (home / "cache.json").string() +
                                  " does not say where Zelkorin's cache is (`zelko cache move` writes it); "
                                  "without it the cache is " + (home / "cache").string());
  }
}

}  // namespace
