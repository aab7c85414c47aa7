// Toolchain files: the two forms, every rule of the table form, and the
// search upwards.

#include <gtest/gtest.h>

#include "support.hpp"
#include "toolchain/file.hpp"
#include "util/atomic_file.hpp"

namespace {

using namespace testing_support;
using namespace toolchain;

// An `outcome` without a space is the expected spec display of a successful read. `kInvalidToml`
// means that only the syntax-error prefix is checked. Any other text is the message that follows
// "<path>: ". The list fields and the profile default to empty for error cases.
struct Case {
  const char* name;  // the file's name
  std::string content;
  std::string outcome;  // a spec's display, or the message after "<path>: "
  std::vector<std::string> components = {};
  std::vector<std::string> targets = {};
  std::optional<ToolchainProfile> profile = {};
};

// A syntax error reads as in every TOML file: "invalid TOML in <path>: ...".
const std::string kInvalidToml = "invalid TOML in ";

TEST(ToolchainFile, ReadCaseTable) {
  // Builds the message for a stray key or table at the top level.
  auto unexpected = [&](const char* key) {
    return "unexpected `" + std::string(key) + "`: a toolchain file has one table, [toolchain]";
  };
  // The one-line form is read only from `rust-toolchain`. In `rust-toolchain.toml`, or when it
  // spans two lines, it is parsed as TOML and fails. The stray key reported is "other", although
  // "zzz" comes first in the file. Duplicate components are kept as written. A channel holding an
  // absolute path is taken as a path spec, while a relative one is refused.
  std::vector<Case> cases = {
      // The one-line form, only in `rust-toolchain`.
      {"rust-toolchain", "nightly-2024-01-01\n", "nightly-2024-01-01"},
      {"rust-toolchain", " \xe2\x80\x83stable\t\r\n\n", "stable"},  // any Unicode white space is trimmed
      {"rust-toolchain", "1.98-2024-01-01\n", "`1.98-2024-01-01` is not a toolchain: a release is not dated"},
      {"rust-toolchain", "", "no [toolchain] table"},
      {"rust-toolchain", "  \n ", "no [toolchain] table"},
      {"rust-toolchain", "[toolchain]\nchannel = \"beta\"\n", "beta"},
      {"rust-toolchain.toml", "nightly-2024-01-01\n", kInvalidToml},
      {"rust-toolchain", "stable\nbeta\n", kInvalidToml},
      // The table form.
      {"rust-toolchain.toml",
       "[toolchain]\nchannel = \"1.98\"\ncomponents = [\"clippy\", \"rustfmt\", \"clippy\"]\n"
       "targets = [\"wasm32-unknown-unknown\"]\nprofile = \"minimal\"\n",
       "1.98",
       {"clippy", "rustfmt", "clippy"},
       {"wasm32-unknown-unknown"},
       ToolchainProfile::Minimal},
      {"rust-toolchain.toml", "[toolchain]\npath = \"/opt/rust\"\ncomponents = []\n", "/opt/rust"},
      {"rust-toolchain.toml", "[toolchain]\nchannel = \"/opt/rust\"\n", "/opt/rust"},
      {"rust-toolchain.toml", "toolchain = \"stable\"\n", unexpected("toolchain")},
      {"rust-toolchain.toml", "[zzz]\n[toolchain]\nchannel = \"stable\"\n[other]\n", unexpected("other")},
      {"rust-toolchain.toml", "[toolchain]\nchannel = \"stable\"\n[aaa]\nx = 1\n", unexpected("aaa")},
      {"rust-toolchain.toml", "[toolchain]\n", "[toolchain] names no toolchain: `channel` or `path`"},
      {"rust-toolchain.toml", "[toolchain]\nchannel = \"stable\"\npath = \"/opt/rust\"\n",
       "names its toolchain twice: `channel` and `path` exclude each other"},
      {"rust-toolchain.toml", "[toolchain]\nchannel = 1\n", "`channel` is a string"},
      {"rust-toolchain.toml", "[toolchain]\npath = []\n", "`path` is a string"},
      {"rust-toolchain.toml", "[toolchain]\nchannel = \"stable\"\nprofile = 2\n", "`profile` is a string"},
      {"rust-toolchain.toml", "[toolchain]\nchannel = \"stable\"\nprofile = \"Minimal\"\n",
       "`Minimal` is not a profile: expected minimal, default or complete"},
      {"rust-toolchain.toml",
       "[toolchain]\nchannel = \"stable\"\ntargets = [\"wasm32-unknown-unknown\", \"X86_64-a\"]\n",
       "`X86_64-a` is not a target triple"},
      {"rust-toolchain.toml", "[toolchain]\nchannel = \"stable\"\ncomponents = \"clippy\"\n",
       "`components` is a list of strings"},
      {"rust-toolchain.toml", "[toolchain]\nchannel = \"stable\"\ncomponents = [\"clippy\", 3]\n",
       "`components` holds strings"},
      {"rust-toolchain.toml", "[toolchain]\nchannel = \"stable\"\ntargets = \"x\"\n", "`targets` is a list of strings"},
      {"rust-toolchain.toml", "[toolchain]\nchannel = \"stable\"\nextra = true\n",
       "unexpected key `extra` in [toolchain]"},
      {"rust-toolchain.toml", "[toolchain]\nchannel = \"stable/x\"\n",
       "`stable/x` is not a toolchain: a toolchain directory is named by its absolute path"},
      {"rust-toolchain.toml", "[toolchain]\npath = \"/opt/rust\"\nprofile = \"default\"\n",
       "a toolchain given by `path` is used as it is: `components`, `targets` and `profile` do not apply"},
      {"rust-toolchain.toml", "[toolchain]\npath = \"/opt/rust\"\ntargets = [\"wasm32-unknown-unknown\"]\n",
       "a toolchain given by `path` is used as it is: `components`, `targets` and `profile` do not apply"},
  };
  // Each case writes its file into a fresh temporary directory, so cases never see each other's
  // files.
  for (const auto& c : cases) {
    TempDir dir;
    fs::path path = dir / c.name;
    util::write_bytes(path, c.content);
    auto file = read_toolchain_file(path);
    std::string label = std::string(c.name) + ": " + c.content;
    // Every successful display is a single token, so the absence of a space reliably marks the
    // success cases.
    if (c.outcome.find(' ') == std::string::npos) {
      ASSERT_TRUE(file) << label << file.error().message;
      EXPECT_EQ(format_toolchain_spec(file->spec), c.outcome) << label;
      EXPECT_EQ(file->path, path);
      EXPECT_EQ(file->components, c.components) << label;
      EXPECT_EQ(file->targets, c.targets) << label;
      EXPECT_EQ(file->profile, c.profile) << label;
    } else if (c.outcome == kInvalidToml) {
      ASSERT_FALSE(file) << label;
      // `rfind` at position 0 returns 0 only when the message begins with the prefix.
      EXPECT_EQ(file.error().message.rfind(kInvalidToml + path.string() + ": ", 0), 0u)
          << label << file.error().message;
    } else {
      ASSERT_FALSE(file) << label;
      std::string prefix = path.string() + ": ";
      EXPECT_EQ(file.error().message.substr(0, prefix.size()), prefix) << label;
      // `std::min` keeps `substr` in range when the message is shorter than the prefix, where
      // `substr` would otherwise throw.
      std::string message = file.error().message.substr(std::min(prefix.size(), file.error().message.size()));
      // An outcome ending in ": " is the fixed start of a message whose remainder is not compared.
      if (c.outcome.ends_with(": "))
        EXPECT_EQ(message.substr(0, c.outcome.size()), c.outcome) << label;
      else
        EXPECT_EQ(message, c.outcome) << label;
    }
  }
}

// A relative path is joined to the file's directory without being normalised, so the ".." segment
// stays in the stored directory.
TEST(ToolchainFile, RelativePathJoinsTheFilesDirectoryUnresolved) {
  TempDir dir;
  fs::path path = dir / "proj/rust-toolchain.toml";
  util::write_bytes(path, "[toolchain]\npath = \"../tc\"\n");
  auto file = read_toolchain_file(path);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(std::get<PathSpec>(file->spec).dir, dir.path() / "proj" / ".." / "tc");
}

TEST(ToolchainFile, UnreadableFilesKeepTheirOwnMessage) {
  TempDir dir;
  fs::path path = dir / "rust-toolchain";
  // An invalid UTF-8 byte is reported as a read failure ("cannot read <path>: "), not as a TOML
  // error.
  util::write_bytes(path, "stable\xff\n");
  auto file = read_toolchain_file(path);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message.rfind("cannot read " + path.string() + ": ", 0), 0u) << file.error().message;

  // A file in a directory that does not exist fails with the same "cannot read " prefix.
  auto missing = read_toolchain_file(dir / "none" / "rust-toolchain");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message.rfind("cannot read ", 0), 0u) << missing.error().message;
}

TEST(ToolchainFile, SearchGoesUpToTheNearestFile) {
  TempDir dir;
  fs::path deep = dir / "a/b/c";
  fs::create_directories(deep);
  util::write_bytes(dir / "a/rust-toolchain.toml", "[toolchain]\nchannel = \"beta\"\n");
  // A directory named like a toolchain file is passed by.
  fs::create_directories(dir / "a/b/rust-toolchain.toml");

  auto found = find_toolchain_file(deep);
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->path, dir / "a/rust-toolchain.toml");
  EXPECT_EQ(format_toolchain_spec((*found)->spec), "beta");

  // A nearer file wins over a farther one.
  util::write_bytes(dir / "a/b/c/rust-toolchain", "nightly\n");
  found = find_toolchain_file(deep);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(format_toolchain_spec((*found)->spec), "nightly");

  // Both files in one directory is an error, even with a valid file farther up.
  util::write_bytes(dir / "a/b/c/rust-toolchain.toml", "[toolchain]\nchannel = \"stable\"\n");
  // Both names in one directory fail at that directory, and the search goes no farther.
  found = find_toolchain_file(deep);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, deep.string() + " holds both rust-toolchain and rust-toolchain.toml: keep one");

  // A broken file stops the search; it never falls through to a farther one.
  fs::remove(dir / "a/b/c/rust-toolchain.toml");
  // A file that fails to read ends the search with its own error instead of falling back to
  // a/rust-toolchain.toml.
  util::write_bytes(dir / "a/b/c/rust-toolchain", "[toolchain]\nchannel = \"stable\"\nbogus = 1\n");
  found = find_toolchain_file(deep);
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().message.find("unexpected key `bogus` in [toolchain]"), std::string::npos);
}

TEST(ToolchainFile, SearchReachesTheRootAndFindsNothing) {
  TempDir dir;
  // The test machine's temporary directory and its ancestors hold no toolchain file.
  auto found = find_toolchain_file(dir.path());
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_FALSE(*found);
}

TEST(ToolchainFile, ProfileNames) {
  EXPECT_EQ(parse_profile_name("minimal"), ToolchainProfile::Minimal);
  EXPECT_EQ(parse_profile_name("default"), ToolchainProfile::Default);
  EXPECT_EQ(parse_profile_name("complete"), ToolchainProfile::Complete);
  // Names must match exactly in lowercase: no trimming, no other case and no other spelling is
  // accepted.
  for (const char* text : {"", " minimal", "Default", "full"}) {
    auto parsed = parse_profile_name(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message,
              "`" + std::string(text) + "` is not a profile: expected minimal, default or complete");
  }
}

}  // namespace
