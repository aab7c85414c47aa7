#include "util/hex.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Hex, LowerCaseHighNibbleFirst) {
  EXPECT_EQ(util::hex_lower(std::string("\x00\x0f\xff", 3)), "000fff");
  EXPECT_EQ(util::hex_lower(""), "");
}

}  // namespace
