#include "util/siphash.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(SipHash13, MatchesTheReferenceVector) {
  // Values computed with Rust's standard-library SipHasher13.
  std::string message;
  for (int i = 0; i < 15; ++i) message += static_cast<char>(i);
  EXPECT_EQ(util::siphash13(0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, message), 0xd320d86d2a519956ull);
  EXPECT_EQ(util::siphash13(1, 2, "hello world!"), 0x130679b15814f82eull);
}

}  // namespace
