#include "platform/file_io.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/mapped_file.hpp"
#include "support.hpp"

namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 11);
  return bytes;
}

std::string slurp(const fs::path& path) { return platform::read_file(path).value_or("<unreadable>"); }

// The whole file is copied whatever was read of it before, within one file
// system (a clone or the kernel's copy) and across two (through a buffer
// where the kernel will not copy), and the mapping of the same open file
// holds the bytes that were copied.
TEST(CopyFileContents, CopiesTheWholeFileFromItsStart) {
  TempDir dir;
  std::vector<fs::path> targets{dir.path()};
  if (fs::is_directory("/dev/shm")) targets.push_back("/dev/shm");
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, (std::size_t{5} << 20) / 2 + 3}) {
    std::string bytes = pattern(size);
    std::ofstream(dir / "from", std::ios::binary) << bytes;
    for (const auto& target_dir : targets) {
      SCOPED_TRACE(testing::Message() << size << " into " << target_dir);
      auto from = platform::InputFile::open(dir / "from");
      ASSERT_TRUE(from);
      char first[3];
      ASSERT_TRUE(from->read(first, sizeof first));
      fs::path to = target_dir / ("zelko-copy-test-" + std::to_string(::getpid()));
      fs::remove(to);
      auto out = platform::NewFile::create(to, 0);
      ASSERT_TRUE(out);
      auto copied = platform::copy_file_contents(*from, *out);
      ASSERT_TRUE(copied) << copied.error().message();
      EXPECT_EQ(*copied, size);
      ASSERT_TRUE(out->close());
      EXPECT_TRUE(slurp(to) == bytes);
      fs::remove(to);
      auto mapped = platform::MappedFile::open(*from);
      if (size == 0) {
        ASSERT_FALSE(mapped);
        EXPECT_EQ(mapped.error(), std::errc::invalid_argument);
      } else {
        ASSERT_TRUE(mapped);
        EXPECT_TRUE(mapped->bytes() == bytes);
      }
    }
  }
}

// Many files copied between two volumes share one route: after the first
// file has shown what the pair cannot do, each later one is still copied
// whole, at a block's edge too, and also when it grew since its length was
// looked at.
TEST(CopyFileContents, ACopyRouteKeepsEveryFileWhole) {
  TempDir dir;
  std::vector<fs::path> targets{dir.path()};
  if (fs::is_directory("/dev/shm")) targets.push_back("/dev/shm");
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  for (const auto& target_dir : targets) {
    platform::CopyRoute route;
    for (std::size_t size : {std::size_t{5}, std::size_t{0}, kMiB, kMiB + 3, 2 * kMiB + 7}) {
      for (bool grew : {false, true}) {
        SCOPED_TRACE(testing::Message() << size << " into " << target_dir << (grew ? ", grown" : ""));
        std::string bytes = pattern(size);
        std::ofstream(dir / "from", std::ios::binary | std::ios::trunc) << bytes;
        auto from = platform::InputFile::open(dir / "from");
        ASSERT_TRUE(from);
        fs::path to = target_dir / ("zelko-route-test-" + std::to_string(::getpid()));
        fs::remove(to);
        auto out = platform::NewFile::create(to, 0);
        ASSERT_TRUE(out);
        const std::uint64_t seen = grew ? size / 2 : size;
        auto copied = platform::copy_file_contents(*from, *out, route, seen);
        ASSERT_TRUE(copied) << copied.error().message();
        EXPECT_EQ(*copied, size);
        ASSERT_TRUE(out->close());
        EXPECT_TRUE(slurp(to) == bytes);
        fs::remove(to);
      }
    }
  }
}

// A failed copy says which of its two files failed, whichever way the bytes
// went: a source that cannot be read (a directory), or a copy that cannot
// grow (a full volume, the source on it too so that the kernel may copy).
TEST(CopyFileContents, AFailureSaysWhichFileFailed) {
  TempDir dir;
  testing_support::TmpfsMount full("1m");
  if (full.mounted()) std::ofstream(full / "from", std::ios::binary) << pattern(std::size_t{700} << 10);
  auto named = [](platform::CopySide side) {
    return std::string(side == platform::CopySide::Source ? "the source" : "the copy");
  };
  for (bool kernel : {true, false}) {
    SCOPED_TRACE(kernel ? "a clone or the kernel's copy" : "through a buffer");
    platform::CopyRoute route{kernel, kernel};
    struct Case {
      fs::path from;
      fs::path to;
      std::errc error;
      platform::CopySide side;
    };
    std::vector<Case> cases = {{dir.path(), dir / "copy", std::errc::is_a_directory, platform::CopySide::Source}};
    if (full.mounted())
      cases.push_back({full / "from", full / "copy", std::errc::no_space_on_device, platform::CopySide::Target});
    for (const auto& c : cases) {
      SCOPED_TRACE(c.from.string());
      auto from = platform::InputFile::open(c.from);
      ASSERT_TRUE(from);
      fs::remove(c.to);
      auto out = platform::NewFile::create(c.to, 0);
      ASSERT_TRUE(out);
      auto side = c.side == platform::CopySide::Source ? platform::CopySide::Target : platform::CopySide::Source;
      auto copied = platform::copy_file_contents(*from, *out, route, 0, &side);
      ASSERT_FALSE(copied);
      EXPECT_EQ(copied.error(), c.error) << copied.error().message();
      EXPECT_EQ(named(side), named(c.side));
      fs::remove(c.to);
    }
  }
  if (!full.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (it takes root): " << full.error();
}

}  // namespace
