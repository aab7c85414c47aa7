#include "util/size.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace {

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

TEST(SizeText, FormatsInBinaryUnitsWithOneDecimal) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048576, "1.0 MiB"},
      {1048575, "1024.0 KiB"},
      {2048 * 1024 * kGiB, "2048.0 TiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::format_size(c.bytes), c.text) << c.bytes;
}

TEST(SizeText, ParsesUnitsAsPowersOf1024) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"40GiB", 40 * kGiB},
      {"40 gib", 40 * kGiB},
      {"40g", 40 * kGiB},
      {"40 GB", 40 * kGiB},
      {"1.5k", 1536},
      {"100", 100},
      {" 5. kb ", 5120},
      {".5k", 512},
      {"10%", std::nullopt},
      {"auto", std::nullopt},
      {"", std::nullopt},
      {"5 PiB", std::nullopt},
      {".", std::nullopt},
      {"1.2.3", std::nullopt},
      {"99999999999999999999t", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(util::parse_size(c.text), c.bytes) << c.text;
}

}  // namespace
