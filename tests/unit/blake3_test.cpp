/*
 * Compares each sample file's BLAKE3 file digest with the b3sum tool's and with the in-memory
 * digest of its bytes, and expects no digest for a missing file.
 */
#include "util/blake3.hpp"

#include <gtest/gtest.h>

#include "support.hpp"
#include "support/digest_samples.hpp"

namespace {

using testing_support::TempDir;

TEST(FileDigests, Blake3AgreesWithB3sum) {
  TempDir dir;
  for (const auto& [file, bytes] : testing_support::digest_sample_files(dir)) {
    EXPECT_EQ(*util::file_blake3_hex(file), testing_support::peer_digest("b3sum", file)) << bytes.size();
    EXPECT_EQ(*util::file_blake3_hex(file), util::blake3_hex(bytes)) << bytes.size();
  }
  EXPECT_FALSE(util::file_blake3_hex(dir / "missing"));
}

}  // namespace
