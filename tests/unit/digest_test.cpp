/*
 * Checks the hashing and identifier helpers against fixed expected values, against the external
 * sha256sum and b3sum tools, and against each other. File digests are read back from temporary
 * files and must equal the in-memory digests of the same bytes. ULIDs are checked for shape,
 * uniqueness and time order, and random_u64 for distinct values across calls and threads.
 */
#include "util/blake3.hpp"
#include "util/hex.hpp"
#include "util/random.hpp"
#include "util/sha256.hpp"
#include "util/siphash.hpp"

#include <fstream>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "support.hpp"
#include "util/texts.hpp"

namespace {

using testing_support::TempDir;

// The expected values keep {"a","b"} apart from {"ab"}, and {""} apart from {}, so where the parts
// split changes the digest and not only their joined text.
TEST(ShortDigest, LengthPrefixedPartsGiveKnownValues) {
  using util::short_digest;
  EXPECT_EQ(short_digest({}), "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(short_digest({"abc"}), "ce91dc5eec0139adf091900d225971d6");
  EXPECT_EQ(short_digest({"a", "b"}), "cf6ab613e3942391f88ed698557e1680");
  EXPECT_EQ(short_digest({"ab"}), "5dff2b3fa79721a8181b9beb1db6bcce");
  EXPECT_EQ(short_digest({""}), "af5570f5a1810b7af78caf4bc70a660f");
  std::vector<std::string> list{"a", "b"};
  // A named vector must give the same digest as the braced list with the same parts.
  EXPECT_EQ(short_digest(list), short_digest({"a", "b"}));
}

TEST(Hex, LowerCaseHighNibbleFirst) {
  // Each byte becomes two lowercase hex digits, high nibble first: 0x0f gives "0f" and 0xff gives
  // "ff".
  EXPECT_EQ(util::hex_lower(std::string("\x00\x0f\xff", 3)), "000fff");
  EXPECT_EQ(util::hex_lower(""), "");
}

TEST(SipHash13, MatchesTheReferenceVector) {
  // Values computed with Rust's standard-library SipHasher13.
  std::string message;
  // The message is the 15 bytes 0 through 14.
  for (int i = 0; i < 15; ++i) message += static_cast<char>(i);
  EXPECT_EQ(util::siphash13(0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, message), 0xd320d86d2a519956ull);
  EXPECT_EQ(util::siphash13(1, 2, "hello world!"), 0x130679b15814f82eull);
}

std::string tool_digest(const std::string& tool, const std::filesystem::path& file) {
  auto result = testing_support::run(platform::Command(tool, {file.string()}));
  // Both tools print the hex digest first, and a 32-byte digest is 64 hex characters, so the file
  // name after it is cut off.
  return result.out.substr(0, 64);
}

TEST(FileDigests, AgreeWithSha256sumAndB3sum) {
  TempDir dir;
  // A fixed seed makes the same file contents on every run, so a failure can be reproduced.
  std::mt19937_64 rng(42);
  // Sizes around the read buffers and BLAKE3's chunk boundaries.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1024}, std::size_t{65536},
                           std::size_t{262144 + 7}, std::size_t{3 * 1024 * 1024 + 5}}) {
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    auto file = dir / ("f" + std::to_string(size));
    // The file is written in binary mode so bytes such as newlines reach the disk unchanged.
    std::ofstream(file, std::ios::binary) << bytes;
    EXPECT_EQ(*util::file_sha256_hex(file), tool_digest("sha256sum", file)) << size;
    EXPECT_EQ(*util::file_sha256_hex(file), util::sha256_hex(bytes)) << size;
    EXPECT_EQ(*util::file_blake3_hex(file), tool_digest("b3sum", file)) << size;
    EXPECT_EQ(*util::file_blake3_hex(file), util::blake3_hex(bytes)) << size;
  }
  // A missing file must come back as an error carrying the system error code, not as the digest of
  // empty input.
  auto missing = util::file_sha256_hex(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(util::file_blake3_hex(dir / "missing"));
}

TEST(Ulid, ShapeAndOrderAcrossMilliseconds) {
  // These are the 32 Crockford base32 digits, without I, L, O and U.
  const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = util::new_ulid();
    ASSERT_EQ(id.size(), 26u);
    // The leading character of the time part stays '0' for current times.
    EXPECT_EQ(id[0], '0');
    EXPECT_EQ(id.find_first_not_of(alphabet), std::string::npos) << id;
    seen.insert(id);
  }
  // A thousand ids made in a tight loop, many in the same millisecond, must still all be distinct.
  EXPECT_EQ(seen.size(), 1000u);
  auto first = util::new_ulid();
  // Sleeping 2 ms puts the second id in a later millisecond, so its time part, and with it the
  // whole string, sorts later.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto second = util::new_ulid();
  EXPECT_LT(first, second);
  // The time part is the current time in milliseconds, most significant group first.
  std::uint64_t ms = 0;
  // Each base32 digit adds five bits. For example, the digits "000000010" give ms = 1*32 + 0 = 32.
  for (int i = 1; i <= 9; ++i) ms = ms * 32 + alphabet.find(second[i]);
  EXPECT_NEAR(static_cast<double>(ms), static_cast<double>(util::now_unix_ns() / 1'000'000), 1000.0);
}

TEST(RandomU64, DiffersBetweenCallsAndThreads) {
  std::set<std::uint64_t> values;
  for (int i = 0; i < 100; ++i) values.insert(util::random_u64());
  std::uint64_t other = 0;
  // A value drawn on a new thread must differ from all 100 drawn on this one.
  std::thread([&] { other = util::random_u64(); }).join();
  values.insert(other);
  EXPECT_EQ(values.size(), 101u);
}

}  // namespace
