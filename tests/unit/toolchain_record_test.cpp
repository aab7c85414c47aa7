// The toolchain record: its written form, the reader's tests in their order,
// and the listing of installed toolchains.

#include <gtest/gtest.h>

#include "platform/file_io.hpp"
#include "support.hpp"
#include "toolchain/installed.hpp"
#include "util/atomic_file.hpp"

namespace {

using namespace testing_support;
using namespace toolchain;

// Three components cover the host target, another target and "*", and installed_ns is nonzero, so
// every field except origin has a non-default value.
ToolchainRecord sample() {
  return ToolchainRecord{
      "1.80.0-x86_64-unknown-linux-gnu",
      "1.80.0",
      "2024-07-25",
      "x86_64-unknown-linux-gnu",
      "minimal",
      {{"rustc", "x86_64-unknown-linux-gnu", {"rustc"}},
       {"rust-std", "wasm32-unknown-unknown", {"rust-std-wasm32-unknown-unknown"}},
       {"rust-src", "*", {}}},
      1'700'000'000'123'456'789ull,
      std::nullopt,
  };
}

TEST(ToolchainRecord, WrittenFormRoundTrips) {
  TempDir dir;
  ToolchainRecord record = sample();
  ASSERT_TRUE(write_toolchain_record(dir.path(), record));
  // The record is written as JSON indented by two spaces: format first, then the fields in
  // declaration order, an empty array as [], origin as null, and a trailing newline.
  EXPECT_EQ(platform::read_file(dir / "zelko-toolchain.json").value_or(""), R"({
  "format": 1,
  "id": "1.80.0-x86_64-unknown-linux-gnu",
  "version": "1.80.0",
  "date": "2024-07-25",
  "host": "x86_64-unknown-linux-gnu",
  "profile": "minimal",
  "components": [
    {
      "pkg": "rustc",
      "target": "x86_64-unknown-linux-gnu",
      "names": [
        "rustc"
      ]
    },
    {
      "pkg": "rust-std",
      "target": "wasm32-unknown-unknown",
      "names": [
        "rust-std-wasm32-unknown-unknown"
      ]
    },
    {
      "pkg": "rust-src",
      "target": "*",
      "names": []
    }
  ],
  "installed_ns": 1700000000123456789,
  "origin": null
}
)");
  auto read = read_toolchain_record(dir.path());
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, record);

  // A second write with an origin set replaces the file, and the origin string survives the round
  // trip.
  record.origin = "stable-x86_64-unknown-linux-gnu";
  ASSERT_TRUE(write_toolchain_record(dir.path(), record));
  EXPECT_EQ(read_toolchain_record(dir.path())->origin, record.origin);
}

// The cases follow the reader's order of checks. A missing or unparseable file gets the generic
// message. Components must be an array, each component needs pkg, then target, and origin must be
// a string or null; only then are version and the other strings checked. format is not checked at
// all.
TEST(ToolchainRecord, ReaderCaseTable) {
  // head holds the five string members; each case adds components and other members to it.
  const std::string head = R"("id": "i", "version": "v", "date": "d", "host": "h", "profile": "p")";
  struct Case {
    std::string json;     // nullopt-like: empty means no file at all
    std::string outcome;  // the message after the record path, or "ok"
  } cases[] = {
      {"", "(no record)"},
      {"not json", "(no record)"},
      {"[]", ": no components"},
      {"{" + head + "}", ": no components"},
      {"{" + head + R"(, "components": {}})", ": no components"},
      {R"({"components": [{"target": "t"}]})", ": a component without `pkg`"},
      {R"({"components": [3]})", ": a component without `pkg`"},
      {R"({"components": [{"pkg": "rustc"}]})", ": a component without `target`"},
      {R"({"components": [], "origin": 5})", ": `origin` is not a channel name"},
      {R"({"components": [], "origin": null, "id": "i"})", ": no `version`"},
      {R"({"components": [], "id": "i", "version": "v", "date": "d", "host": "h", "profile": 1})", ": no `profile`"},
      {"{" + head + R"(, "components": [], "format": 2, "installed_ns": -5})", "ok"},
      {"{" + head + R"(, "components": [], "installed_ns": 1.5})", "ok"},
      {"{" + head + R"(, "components": [], "installed_ns": "7"})", "ok"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Every case runs in a fresh directory with bin and lib present; only the record file varies.
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "lib");
    if (!c.json.empty()) util::write_bytes(dir / "zelko-toolchain.json", c.json);
    auto record = read_toolchain_record(dir.path());
    if (c.outcome == "ok") {
      ASSERT_TRUE(record) << c.json << ": " << record.error().message;
      // An installed_ns that is negative, fractional or a string reads as 0, and format 2 is still
      // accepted.
      EXPECT_EQ(record->installed_ns, 0u) << c.json;
      EXPECT_EQ(record->profile, "p");
      continue;
    }
    ASSERT_FALSE(record) << c.json;
    // An absent file and unparseable JSON give the same message, which names the directory, not
    // the file.
    if (c.outcome == "(no record)")
      EXPECT_EQ(record.error().message,
                dir.path().string() +
                    " is not a toolchain Zelkorin installed (no readable zelko-toolchain.json); "
                    "`zelko toolchain remove` deletes it");
    else
      EXPECT_EQ(record.error().message, (dir / "zelko-toolchain.json").string() + c.outcome) << c.json;
  }
}

TEST(ToolchainRecord, ComponentNamesAreForgiving) {
  TempDir dir;
  // names is optional. Missing or not an array gives an empty list, and non-string entries in the
  // array are dropped, so only "one" is kept.
  util::write_bytes(dir / "zelko-toolchain.json",
                    R"({"id": "i", "version": "v", "date": "d", "host": "h", "profile": "p",
    "components": [{"pkg": "a", "target": "*"}, {"pkg": "b", "target": "*", "names": "x"},
                   {"pkg": "c", "target": "*", "names": ["one", 2]}]})");
  auto record = read_toolchain_record(dir.path());
  ASSERT_TRUE(record) << record.error().message;
  ASSERT_EQ(record->components.size(), 3u);
  EXPECT_TRUE(record->components[0].names.empty());
  EXPECT_TRUE(record->components[1].names.empty());
  EXPECT_EQ(record->components[2].names, std::vector<std::string>{"one"});
  // A missing origin member reads as no origin.
  EXPECT_FALSE(record->origin);
}

TEST(ToolchainRecord, InstalledToolchainsAreDirectoriesWithARecord) {
  TempDir home;
  // toolchains_dir is <home>/toolchains, as the Layout test checks.
  fs::path dir = toolchains_dir(home.path());
  EXPECT_TRUE(installed_toolchains(home.path()).empty());
  ToolchainRecord record = sample();
  // write_toolchain_record is relied on to create the directory it writes into.
  for (const char* name : {"zeta", "alpha", ".staging"}) ASSERT_TRUE(write_toolchain_record(dir / name, record));
  fs::create_directories(dir / "incomplete/bin");
  util::write_bytes(dir / "broken/zelko-toolchain.json", "{");
  util::write_bytes(dir / "channels.json", "{}");

  std::vector<std::string> names;
  for (const auto& installed : installed_toolchains(home.path())) {
    names.push_back(installed.name);
    EXPECT_EQ(installed.dir, dir / installed.name);
    EXPECT_FALSE(installed.external);
  }
  // The listing is sorted by name and keeps "broken", whose record cannot be parsed. It leaves out
  // the dot-prefixed ".staging" even with a record, a directory without a record, and the plain
  // channels.json file.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "broken", "zeta"}));
}

TEST(ToolchainRecord, VersionTextComesFromTheRecordOfAnInstalledToolchain) {
  TempDir home;
  fs::path installed_dir = toolchains_dir(home.path()) / "1.80.0-h";
  ASSERT_TRUE(write_toolchain_record(installed_dir, sample()));
  struct Case {
    ResolvedToolchain toolchain;
    std::string expected;
  } cases[] = {
      {{"1.80.0-h", installed_dir, false}, "1.80.0"},
      {{"1.81.0-h", toolchains_dir(home.path()) / "1.81.0-h", false}, "1.81.0-h"},  // no readable record
      {{"sys", installed_dir, true}, "sys"},  // a linked toolchain's files are not ours to read
  };
  for (const auto& c : cases) EXPECT_EQ(version_text(c.toolchain), c.expected) << c.toolchain.name;
}

TEST(ToolchainRecord, Layout) {
  fs::path home = "/h";
  EXPECT_EQ(toolchains_dir(home), fs::path("/h/toolchains"));
  // Lock files live in a .locks directory inside the toolchains directory: state.lock for the
  // channel state, and <name>.lock for each toolchain.
  EXPECT_EQ(state_lock_path(toolchains_dir(home)), fs::path("/h/toolchains/.locks/state.lock"));
  EXPECT_EQ(toolchain_lock_path(toolchains_dir(home), "stable-x"), fs::path("/h/toolchains/.locks/stable-x.lock"));
  EXPECT_EQ(downloads_dir("/c"), fs::path("/c/downloads"));
  EXPECT_EQ(tool_path("/tc", "rustc"), fs::path("/tc/bin/rustc"));
}

}  // namespace
