#include "platform/mapped_file.hpp"

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using testing_support::TempDir;

TEST(MappedFile, MapsTheBytesOfARegularFile) {
  TempDir dir;
  std::string bytes(70000, 'x');
  bytes[0] = '\0';
  bytes.back() = 'y';
  std::ofstream(dir / "f", std::ios::binary) << bytes;
  auto mapped = platform::MappedFile::open(dir / "f");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->bytes(), bytes);
  auto moved = std::move(*mapped);
  EXPECT_EQ(moved.bytes(), bytes);
}

// These are left to the reader: none may block, as opening a FIFO for
// reading would until a writer comes.
TEST(MappedFile, LeavesEmptyFilesFifosAndDirectoriesUnmapped) {
  TempDir dir;
  std::ofstream(dir / "empty").flush();
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const char* name : {"empty", "fifo", "."}) {
    auto mapped = platform::MappedFile::open(dir / name);
    ASSERT_FALSE(mapped) << name;
    EXPECT_EQ(mapped.error(), std::errc::invalid_argument) << name;
  }
  auto missing = platform::MappedFile::open(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
