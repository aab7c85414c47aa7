#include "util/sha256.hpp"

#include <gtest/gtest.h>

#include "support.hpp"
#include "support/digest_samples.hpp"

namespace {

using testing_support::TempDir;

TEST(ShortDigest, LengthPrefixedPartsGiveKnownValues) {
  using util::short_digest;
  EXPECT_EQ(short_digest({}), "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(short_digest({"abc"}), "ce91dc5eec0139adf091900d225971d6");
  EXPECT_EQ(short_digest({"a", "b"}), "cf6ab613e3942391f88ed698557e1680");
  EXPECT_EQ(short_digest({"ab"}), "5dff2b3fa79721a8181b9beb1db6bcce");
  EXPECT_EQ(short_digest({""}), "af5570f5a1810b7af78caf4bc70a660f");
  std::vector<std::string> list{"a", "b"};
  EXPECT_EQ(short_digest(list), short_digest({"a", "b"}));
}

TEST(FileDigests, Sha256AgreesWithSha256sum) {
  TempDir dir;
  for (const auto& [file, bytes] : testing_support::digest_sample_files(dir)) {
    EXPECT_EQ(*util::file_sha256_hex(file), testing_support::peer_digest("sha256sum", file)) << bytes.size();
    EXPECT_EQ(*util::file_sha256_hex(file), util::sha256_hex(bytes)) << bytes.size();
  }
  auto missing = util::file_sha256_hex(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
