#include "util/blake3.hpp"

#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs.hpp"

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

// A regular file is hashed from its mapping (an empty one through the reader);
// a pipe cannot be mapped and goes through the reader: both give the same
// digest for the same bytes, whether they fit in one read block or not.
TEST(FileDigests, Blake3OfMappedFileAndOfPipeAgree) {
  TempDir dir;
  for (const auto& [file, bytes] : testing_support::digest_sample_files(dir)) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&, fd = fds[1]] {
      EXPECT_TRUE(platform::write_all(fd, bytes));
      ::close(fd);
    });
    auto piped = util::file_blake3_hex("/proc/self/fd/" + std::to_string(fds[0]));
    writer.join();
    ::close(fds[0]);
    ASSERT_TRUE(piped) << bytes.size();
    EXPECT_EQ(*piped, *util::file_blake3_hex(file)) << bytes.size();
  }
}

}  // namespace
