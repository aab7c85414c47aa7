/*
 * Tests for the archive module: strip_top_dir and link_stays_inside on entry names,
 * check_entry_path against a real directory tree, and unpack_tar and unpack_zip end to end.
 * Archives are written by tests/support/make_archive.py from JSON specs; make_archives passes many
 * plans to one run of the script. Each unpack test checks file and byte counts, contents, modes,
 * or the exact error message and kind. A refused unpack must leave nothing at the destination. The
 * last test packs the machine's own cargo binary, unpacks it and runs it.
 */
#include "archive/archive.hpp"
#include "archive/entry_paths.hpp"

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// One archive for the script to write: its output path, its format, and the JSON spec of its
// entries.
struct ArchivePlan {
  fs::path file;
  std::string kind;  // tar.xz, tar.gz or zip
  std::string spec;  // see tests/support/make_archive.py
};

// Writes the archives with one start of the script.
void make_archives(const std::vector<ArchivePlan>& plans) {
  // The script gets its own path, then one (file, kind, spec) triple for each plan.
  auto script = testing_support::source_dir() / "tests" / "support" / "make_archive.py";
  std::vector<std::string> args = {script.string()};
  for (const auto& plan : plans) args.insert(args.end(), {plan.file.string(), plan.kind, plan.spec});
  // Debian's own interpreter starts several times faster than a shim on PATH.
  std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  // A nonzero exit is a non-fatal failure; the script's stderr is shown, and later checks then
  // report on the missing archives.
  auto result = testing_support::run(platform::Command(python, args));
  EXPECT_EQ(result.code, 0) << result.err;
}

// Writes an archive described by `spec` (see tests/support/make_archive.py).
fs::path make_archive(const TempDir& dir, const std::string& file, const std::string& kind, const std::string& spec) {
  fs::path out = dir / file;
  make_archives({{out, kind, spec}});
  return out;
}

// The whole file as bytes; a file that cannot be opened reads as an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again; replace_all("{dest}/f", "{dest}", "/d") gives "/d/f".
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Every kind but "tar.gz" maps to Xz; callers pass only tar kinds here, since zip goes through
// unpack_zip.
archive::Compression compression_of(const std::string& kind) {
  return kind == "tar.gz" ? archive::Compression::Gzip : archive::Compression::Xz;
}

// The system's text for EEXIST, which both unpackers report when an entry name repeats.
const std::string kFileExists = std::make_error_code(std::errc::file_exists).message();

// strip_top_dir(entry, "top") gives nullopt for the top directory itself, however spelled, and
// otherwise the path relative to top. "." components, doubled and trailing slashes are dropped,
// and backslashes count as separators. A ".." anywhere is refused, as is any name that is not
// under top: a different case, absolute, drive-lettered, above top, or empty.
TEST(ArchivePaths, StripTopDir) {
  struct Case {
    const char* entry;
    std::optional<std::string> relative;  // nullopt: the top itself
    std::string error;
  };
  const Case cases[] = {
      {"top", std::nullopt, ""},
      {"top/", std::nullopt, ""},
      {"./top/./", std::nullopt, ""},
      {"./top/a", "a", ""},
      {"top/./a//b/", "a/b", ""},
      {"top\\a\\b", "a/b", ""},
      {"top/../x", {}, "top/../x is not a plain relative path"},
      {"top/a/../../x", {}, "top/a/../../x is not a plain relative path"},
      {"other/x", {}, "other/x is not inside top/"},
      {"toP/x", {}, "toP/x is not inside top/"},
      {"/top/x", {}, "/top/x is not inside top/"},
      {"C:\\top\\x", {}, "C:\\top\\x is not inside top/"},
      {"../top/x", {}, "../top/x is not inside top/"},
      {"", {}, " is not inside top/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto got = archive::strip_top_dir(c.entry, "top");
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
      continue;
    }
    // On success the result holds an optional path, whose presence must match the case.
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->has_value(), c.relative.has_value());
    if (c.relative) {
      EXPECT_EQ((*got)->generic_string(), *c.relative);
    }
  }
}

// link_stays_inside resolves the target from the link's directory: from a/l, "../x" lands at x,
// still inside, while "../../x" climbs above the root. "./b/../../x" passes through a/b and a and
// ends at x, still inside. Absolute and drive targets are always refused, and backslashes separate
// like slashes.
TEST(ArchivePaths, LinkStaysInside) {
  struct Case {
    const char* link;
    const char* target;
    bool inside;
  };
  const Case cases[] = {
      {"l", "x", true},
      {"l", "../x", false},
      {"a/l", "../x", true},
      {"a/l", "../../x", false},
      {"a/l", "./b/../../x", true},
      {"a/l", "b/../../../x", false},
      {"a/l", "/etc/passwd", false},
      {"a/l", "C:\\x", false},
      {"a/b/l", "..\\..\\x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(archive::link_stays_inside(c.link, c.target), c.inside) << c.link << " -> " << c.target;
  }
}

// d/e exists, link is a symbolic link to d, and file is a regular file; each check walks the
// entry's ancestors below dir.
TEST(ArchivePaths, CheckEntryPathRefusesLinkedAndNonDirectoryAncestors) {
  TempDir dir;
  fs::create_directories(dir / "d/e");
  fs::create_symlink(dir / "d", dir / "link");
  std::ofstream(dir / "file") << "x";

  archive::VerifiedDirs verified;
  EXPECT_TRUE(archive::check_entry_path(dir.path(), "d/e/f", verified));
  // Checked ancestors are remembered in verified, so later entries under d/e need not be checked
  // again.
  EXPECT_TRUE(verified.contains("d") && verified.contains("d/e"));
  // Ancestors that do not exist yet pass, since unpacking creates them.
  EXPECT_TRUE(archive::check_entry_path(dir.path(), "missing/deeper/f", verified));

  auto linked = archive::check_entry_path(dir.path(), "link/e/f", verified);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, (dir / "link").string() + " is a symbolic link");

  auto file = archive::check_entry_path(dir.path(), "file/x", verified);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, (dir / "file").string() + " is not a directory");
}

// The GNU format lets the 120-character directory name exceed the plain tar name field. The limit
// 3023 is exactly the sum of the file sizes: 3000 for f, 5 for data.txt, and 18 for the two-line
// script. Mode 493 is octal 0755.
TEST(ArchiveTar, UnpacksFilesWithExecuteBitsAndTimes) {
  TempDir dir;
  const std::string long_dir(120, 'd');
  for (const char* kind : {"tar.xz", "tar.gz"}) {
    SCOPED_TRACE(kind);
    auto tar = make_archive(dir, std::string("ok.") + kind, kind,
                            fmt::format(R"({{"format": "gnu", "entries": [
      {{"name": "top/", "type": "dir"}},
      {{"name": "top/bin/tool", "mode": 493, "data": "#!/bin/sh\necho hi\n"}},
      {{"name": "./top/lib/data.txt", "data": "12345"}},
      {{"name": "top/lib/{}/f", "size": 3000}},
      {{"name": "top/empty/", "type": "dir"}}]}})",
                                        long_dir));
    fs::path dest = dir / (std::string("dest-") + kind);
    auto unpacked = archive::unpack_tar(tar, compression_of(kind), "top", dest, 3000 + 5 + 18);
    ASSERT_TRUE(unpacked) << unpacked.error().message;
    // Only regular files count; the top, bin, lib and empty directories do not.
    EXPECT_EQ(unpacked->files, 3u);
    EXPECT_EQ(unpacked->bytes, 3023u);

    EXPECT_EQ(read_text(dest / "bin/tool"), "#!/bin/sh\necho hi\n");
    EXPECT_EQ(read_text(dest / "lib/data.txt"), "12345");
    EXPECT_EQ(fs::file_size(dest / "lib" / long_dir / "f"), 3000u);
    EXPECT_TRUE(fs::is_directory(dest / "empty"));
    // Both stat buffers are zero-initialised before ::stat fills them.
    struct stat tool {
    }, data{};
    ASSERT_EQ(::stat((dest / "bin/tool").c_str(), &tool), 0);
    ASSERT_EQ(::stat((dest / "lib/data.txt").c_str(), &data), 0);
    // The 0755 mode kept the owner's execute bit, while data.txt, which has no mode in its spec,
    // has no execute bits at all.
    EXPECT_NE(tool.st_mode & S_IXUSR, 0u);
    EXPECT_EQ(data.st_mode & 0111, 0u);
    EXPECT_EQ(tool.st_mtime, 1600000000);
  }
}

// Entry paths go through one check whatever the format: each bad entry is
// refused by tar and zip archives alike, with the same message (names shown
// with "/"), after a good entry was written, and the destination goes.
TEST(ArchiveUnpack, BothFormatsRefuseTheSameEntries) {
  struct Case {
    const char* label;
    std::string entries;  // after a good entry "top/ok"
    std::string message;  // after "<archive>: "; {dest} stands for the destination
  };
  // Messages show backslashes as "/" and a drive as "C:/". A leading "./" stays as written. A file
  // used as a directory names the destination path.
  const Case cases[] = {
      {"parent", R"({"name": "top/../x", "data": "a"})", "top/../x is not a plain relative path"},
      {"parent with backslashes", R"({"name": "top\\..\\x", "data": "a"})", "top/../x is not a plain relative path"},
      {"deeper parent", R"({"name": "./top/a/../../x", "data": "a"})", "./top/a/../../x is not a plain relative path"},
      {"absolute", R"({"name": "/top/x", "data": "a"})", "/top/x is not inside top/"},
      {"drive", R"({"name": "C:\\top\\x", "data": "a"})", "C:/top/x is not inside top/"},
      {"above top", R"({"name": "../top/x", "data": "a"})", "../top/x is not inside top/"},
      {"outside top", R"({"name": "other/x", "data": "a"})", "other/x is not inside top/"},
      {"under a file", R"({"name": "top/f", "data": "a"}, {"name": "top/f/g", "data": "b"})",
       "top/f/g: {dest}/f is not a directory"},
  };
  TempDir dir;
  std::vector<ArchivePlan> plans;
  // Two plans per case, tar.gz then zip, so plan n belongs to case n/2.
  for (const auto& c : cases) {
    for (const char* kind : {"tar.gz", "zip"}) {
      auto spec = fmt::format(R"({{"entries": [{{"name": "top/ok", "data": "ok"}}, {}]}})", c.entries);
      plans.push_back({dir / fmt::format("case{}.{}", plans.size(), kind), kind, spec});
    }
  }
  // All archives of this test come from one start of the script.
  make_archives(plans);
  for (std::size_t n = 0; n < plans.size(); ++n) {
    const Case& c = cases[n / 2];
    const ArchivePlan& plan = plans[n];
    SCOPED_TRACE(fmt::format("{} ({})", c.label, plan.kind));
    fs::path dest = dir / fmt::format("dest{}", n);
    // A limit of 100 bytes, far above the few bytes these entries hold, so no case fails on size.
    auto got = plan.kind == "zip" ? archive::unpack_zip(plan.file, "top", dest, 100)
                                  : archive::unpack_tar(plan.file, archive::Compression::Gzip, "top", dest, 100);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, plan.file.string() + ": " + replace_all(c.message, "{dest}", dest.string()));
    EXPECT_EQ(got.error().kind, util::ErrorKind::Invalid);
    // symlink_status makes even a dangling link at the destination count as left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest)));
  }
}

TEST(ArchiveTar, RefusedEntriesLeaveNoDestination) {
  struct Case {
    const char* label;
    const char* kind;
    std::string spec;
    std::uint64_t limit;
    std::string message;  // after "<archive>: "; {dest} stands for the destination
    util::ErrorKind error_kind = util::ErrorKind::Invalid;
  };
  // 1 MiB, large enough that only the "one byte over" case hits the limit.
  const std::uint64_t big = 1 << 20;
  // Symbolic links are refused even when they stay inside; hard links, FIFOs and devices are
  // refused by type; a repeated name fails with AlreadyExists. 6+5=11 bytes exceed a limit of 10.
  // Cutting the tar at 612 bytes leaves its 512-byte header and 100 of the entry's 1000 data
  // bytes.
  const Case cases[] = {
      {"link outside", "tar.xz",
       R"({"entries": [{"name": "top/a/", "type": "dir"}, {"name": "top/a/l", "type": "symlink", "target": "../../x"}]})",
       big, "top/a/l links outside the archive (../../x)"},
      {"link inside", "tar.xz", R"({"entries": [{"name": "top/a/l", "type": "symlink", "target": "../b"}]})", big,
       "{dest}/a/l is a symbolic link (to ../b), which is not unpacked on this platform"},
      {"hard link", "tar.xz",
       R"({"entries": [{"name": "top/f", "data": "a"}, {"name": "top/h", "type": "hardlink", "target": "top/f"}]})",
       big, "top/h: entries of type Link are not unpacked"},
      {"fifo", "tar.xz", R"({"entries": [{"name": "top/p", "type": "fifo"}]})", big,
       "top/p: entries of type Fifo are not unpacked"},
      {"device", "tar.gz", R"({"entries": [{"name": "top/c", "type": "char"}]})", big,
       "top/c: entries of type Char are not unpacked"},
      {"duplicate", "tar.xz", R"({"entries": [{"name": "top/f", "data": "a"}, {"name": "top/f", "data": "b"}]})", big,
       "top/f: " + kFileExists, util::ErrorKind::AlreadyExists},
      {"one byte over", "tar.xz", R"({"entries": [{"name": "top/a", "size": 6}, {"name": "top/b", "size": 5}]})", 10,
       "the archive holds more than 10 bytes"},
      {"short entry", "tar.gz", R"({"cut": 612, "entries": [{"name": "top/f", "size": 1000}]})", big,
       "top/f ends after 100 of 1000 bytes"},
      {"corrupt xz", "tar.xz", R"({"corrupt_at": 40, "entries": [{"name": "top/f", "data": "abcdefghijklmnop"}]})", big,
       "xz: the compressed data is corrupt"},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own archive and destination, numbered by n.
    auto tar = make_archive(dir, fmt::format("case{}.{}", n, c.kind), c.kind, c.spec);
    fs::path dest = dir / fmt::format("dest{}", n++);
    auto got = archive::unpack_tar(tar, compression_of(c.kind), "top", dest, c.limit);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, tar.string() + ": " + replace_all(c.message, "{dest}", dest.string()));
    EXPECT_EQ(got.error().kind, c.error_kind);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest)));
  }
}

// 6+4=10 bytes with a limit of 10 unpack: the limit is inclusive.
TEST(ArchiveTar, HoldsExactlyTheLimit) {
  TempDir dir;
  auto tar = make_archive(dir, "a.tar.xz", "tar.xz",
                          R"({"entries": [{"name": "top/a", "size": 6}, {"name": "top/b", "size": 4}]})");
  auto got = archive::unpack_tar(tar, archive::Compression::Xz, "top", dir / "dest", 10);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->bytes, 10u);
}

// The destination already exists with a file f in it. The tar message is prefixed with the archive
// path and the zip message is not. Either way, the old file and the directory's single entry stay
// as they were.
TEST(ArchiveUnpack, ExistingDestinationIsRefusedAndLeftAlone) {
  TempDir dir;
  auto tar = make_archive(dir, "a.tar.gz", "tar.gz", R"({"entries": [{"name": "top/f", "data": "new"}]})");
  auto zip = make_archive(dir, "a.zip", "zip", R"({"entries": [{"name": "top/f", "data": "new"}]})");
  fs::path dest = dir / "dest";
  fs::create_directories(dest);
  std::ofstream(dest / "f") << "old";

  auto from_tar = archive::unpack_tar(tar, archive::Compression::Gzip, "top", dest, 100);
  ASSERT_FALSE(from_tar);
  EXPECT_EQ(from_tar.error().message, tar.string() + ": " + dest.string() + " exists already");
  EXPECT_EQ(from_tar.error().kind, util::ErrorKind::AlreadyExists);

  auto from_zip = archive::unpack_zip(zip, "top", dest, 100);
  ASSERT_FALSE(from_zip);
  EXPECT_EQ(from_zip.error().message, dest.string() + " exists already");
  EXPECT_EQ(from_zip.error().kind, util::ErrorKind::AlreadyExists);

  EXPECT_EQ(read_text(dest / "f"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dest), fs::directory_iterator()), 1);
}

// 5+3+1+1=10 bytes across four files: sub/a.txt, win/b.txt, ro and plain. "system" 0 marks MS-DOS
// attributes and 3 Unix ones. A backslash in a DOS name separates directories; a trailing one with
// attribute 16 makes a directory.
TEST(ArchiveZip, UnpacksDirectoriesAndFiles) {
  TempDir dir;
  // MS-DOS entries: 0x20 is an ordinary file; 0x11 (directory and read-only)
  // has no type and counts as a regular file.
  auto zip = make_archive(dir, "ok.zip", "zip", R"({"entries": [
      {"name": "top/"},
      {"name": "top/sub/"},
      {"name": "top/sub/a.txt", "data": "hello"},
      {"name": "top\\win\\b.txt", "system": 0, "attributes": 32, "data": "dos"},
      {"name": "top/ro", "system": 0, "attributes": 17, "data": "r"},
      {"name": "top/plain", "system": 3, "attributes": 0, "data": "p"},
      {"name": "top/empty\\", "system": 0, "attributes": 16}]})");
  fs::path dest = dir / "dest";
  auto got = archive::unpack_zip(zip, "top", dest, 5 + 3 + 1 + 1);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->files, 4u);
  EXPECT_EQ(got->bytes, 10u);
  EXPECT_EQ(read_text(dest / "sub/a.txt"), "hello");
  EXPECT_EQ(read_text(dest / "win/b.txt"), "dos");
  EXPECT_EQ(read_text(dest / "ro"), "r");
  EXPECT_TRUE(fs::is_directory(dest / "empty"));
}

TEST(ArchiveZip, RefusedEntriesLeaveNoDestination) {
  struct Case {
    const char* label;
    std::string spec;
    std::uint64_t limit;
    std::string message;  // after "<archive>: "
    util::ErrorKind error_kind = util::ErrorKind::Invalid;
  };
  // The first entry's Unix mode marks a symbolic link, and zip unpacking accepts only directories
  // and regular files; the message here is prefixed with the archive path.
  const Case cases[] = {
      {"symbolic link", R"({"entries": [{"name": "top/l", "unix_mode": 41471, "data": "../x"}]})", 100,
       "top/l: only directories and regular files are unpacked from a zip"},
      {"duplicate", R"({"entries": [{"name": "top/f", "data": "a"}, {"name": "top/f", "data": "b"}]})", 100,
       "top/f: " + kFileExists, util::ErrorKind::AlreadyExists},
      {"one byte over", R"({"entries": [{"name": "top/a", "size": 6}, {"name": "top/b", "size": 5}]})", 10,
       "the archive holds more than 10 bytes"},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto zip = make_archive(dir, fmt::format("case{}.zip", n), "zip", c.spec);
    fs::path dest = dir / fmt::format("dest{}", n++);
    auto got = archive::unpack_zip(zip, "top", dest, c.limit);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, zip.string() + ": " + c.message);
    EXPECT_EQ(got.error().kind, c.error_kind);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest)));
  }
}

TEST(ArchiveZip, NotAZipAndExactLimit) {
  TempDir dir;
  // A file that is not a zip is refused with a prefixed message plus the library's own detail,
  // checked only as a prefix, and no destination is made.
  std::ofstream(dir / "junk.zip") << "this is not a zip archive at all";
  auto junk = archive::unpack_zip(dir / "junk.zip", "top", dir / "junk", 100);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message.rfind((dir / "junk.zip").string() + ": not a zip archive: ", 0), 0u)
      << junk.error().message;
  EXPECT_FALSE(fs::exists(dir / "junk"));

  auto zip =
      make_archive(dir, "a.zip", "zip", R"({"entries": [{"name": "top/a", "size": 6}, {"name": "top/b", "size": 5}]})");
  // 6+5=11 bytes with a limit of 11 pass, as in the tar case.
  auto got = archive::unpack_zip(zip, "top", dir / "dest", 11);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->bytes, 11u);
}

// A toolchain component built from the machine's own toolchain with `tar`
// and a multi-block `xz`, unpacked and run.
TEST(ArchiveTar, UnpacksARealToolchainComponentThatRuns) {
  // The test is skipped when rustc is missing or fails, or when cargo is not in the sysroot.
  auto sysroot = testing_support::run(platform::Command("rustc", {"--print", "sysroot"}));
  if (sysroot.code != 0) GTEST_SKIP() << "no Rust toolchain on this machine";
  // Trailing CR and LF are trimmed from rustc's output before the path is used.
  fs::path cargo = fs::path(sysroot.out.substr(0, sysroot.out.find_last_not_of("\r\n") + 1)) / "bin" / "cargo";
  if (!fs::exists(cargo)) GTEST_SKIP() << "no cargo in " << cargo;

  TempDir dir;
  fs::create_directories(dir / "cargo-x/cargo/bin");
  fs::copy_file(cargo, dir / "cargo-x/cargo/bin/cargo");
  // The components file is the 6 bytes "cargo\n", so the unpacked total is cargo's size plus 6,
  // over two files.
  std::ofstream(dir / "cargo-x/components") << "cargo\n";
  fs::path tarball = dir / "cargo-x.tar.xz";
  // Paths are passed as $1 and $2 with "sh" as $0, so the shell never parses them. xz runs on two
  // threads with 4 MiB blocks, so a large binary spans several blocks.
  auto packed = testing_support::run(
      platform::Command("sh", {"-c", "tar -C \"$1\" -cf - cargo-x | xz -0 -T2 --block-size=4MiB > \"$2\"", "sh",
                               dir.path().string(), tarball.string()}));
  ASSERT_EQ(packed.code, 0) << packed.err;

  fs::path dest = dir / "unpacked";
  // A limit of 8 GiB, which no toolchain component reaches.
  auto got = archive::unpack_tar(tarball, archive::Compression::Xz, "cargo-x", dest, std::uint64_t{8} << 30);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->files, 2u);
  EXPECT_EQ(got->bytes, fs::file_size(cargo) + 6);

  auto version = testing_support::run(platform::Command((dest / "cargo/bin/cargo").string(), {"-V"}));
  EXPECT_EQ(version.code, 0) << version.err;
  EXPECT_EQ(version.out.rfind("cargo ", 0), 0u) << version.out;
}

}  // namespace
