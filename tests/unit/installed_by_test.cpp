// The record a package manager leaves beside the program: absent, valid, or
// refused with the reason that tells the user what is wrong.

#include <gtest/gtest.h>

#include "installed_by.hpp"
#include "support.hpp"
#include "util/atomic_file.hpp"
#include "util/paths.hpp"

namespace {

using namespace testing_support;

// The test walks one directory through four states: no record, malformed records, a well-formed
// record, and a record path that is a directory. canonical_or_given resolves the temporary path
// first, so expected messages built from `program` match the location read_installed_by works
// from.
TEST(InstalledBy, AbsentValidAndEachReason) {
  TempDir dir;
  fs::path base = util::canonical_or_given(dir.path());
  fs::path program = base / "zelko";
  util::write_bytes(program, "");
  util::write_bytes(base / "other", "");
  fs::path record = base / "zelko-installed-by.json";
  // With no record beside the program the read succeeds and holds an empty optional, not an error.
  EXPECT_EQ(install::read_installed_by(program).value(), std::nullopt);

  // Builds a complete record in which only manager and program vary; fmt needs doubled braces to
  // emit the literal JSON braces.
  auto with = [&](std::string_view manager, std::string_view path) {
    return fmt::format(
        R"({{"format": 1, "manager": "{}", "program": "{}", "update": "pkg up", "uninstall": "pkg rm"}})", manager,
        path);
  };
  // Each refusal is this prefix, then the reason, then a fixed ending, so every case checks the
  // start and the end of the message separately.
  const std::string prefix = record.string() + " does not say how Zelkorin was installed: ";
  struct Case {
    std::string text;
    std::string reason;
  };
  // The parse failure is matched only up to "(" because parser detail follows it. A manager of
  // blanks and a tab counts as missing. The last case names a file that exists but is not the
  // program, so it is refused by comparing paths, not by existence.
  const Case cases[] = {
      {"{", "it is not JSON ("},
      {R"({"format": "1"})", "its format is \"1\", not 1"},
      {R"({"manager": "pkg"})", "its format is null, not 1"},
      {with(R"( \t)", program.string()), "`manager` is missing"},
      {R"({"format": 1, "manager": "pkg", "update": "u", "uninstall": "r"})", "`program` is missing"},
      {with("pkg", "zelko"), "`program` zelko is not an absolute path"},
      {with("pkg", (base / "other").string()),
       "it names " + (base / "other").string() + ", which is not the binary beside it (" + program.string() + ")"},
  };
  for (const auto& c : cases) {
    util::write_bytes(record, c.text);
    auto read = install::read_installed_by(program);
    ASSERT_FALSE(read) << c.text;
    EXPECT_TRUE(read.error().message.starts_with(prefix + c.reason)) << read.error().message;
    EXPECT_TRUE(read.error().message.ends_with("; reinstall the package")) << read.error().message;
  }

  // A valid record, also when the program is reached through a link to it,
  // is refused: no package manager installs the program on this system.
  util::write_bytes(record, with("pkg", program.string()));
  // The link sits in its own directory, which holds no record. The expected message for the link
  // still names the record beside the real program, so the reader resolves the link before looking
  // for the record.
  fs::path link_dir = base / "links";
  fs::create_directories(link_dir);
  fs::create_symlink(program, link_dir / "zelko");
  for (const fs::path& path : {program, link_dir / "zelko"}) {
    auto read = install::read_installed_by(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, record.string() +
                                        " says pkg installed Zelkorin, and no package manager installs "
                                        "it on Linux; install it from its archive");
  }

  // A directory under the record's name exists but cannot be read as a file. That gives the
  // "cannot read" message instead of a format reason.
  fs::remove(record);
  fs::create_directory(record);
  auto unreadable = install::read_installed_by(program);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message.starts_with("cannot read " + record.string() +
                                                     ", which says how Zelkorin was installed: "))
      << unreadable.error().message;
}

}  // namespace
