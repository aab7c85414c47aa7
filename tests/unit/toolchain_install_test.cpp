// Placing unpacked installer components, and the journals that let a later
// process undo a half-done addition or finish a half-done removal.

#include <gtest/gtest.h>

#include "platform/file_io.hpp"
#include "support.hpp"
#include "toolchain/install.hpp"
#include "util/atomic_file.hpp"

namespace {

using namespace testing_support;
using namespace toolchain;

// The host triple used for every component and record in these tests; it also appears as the
// target in the removal refusal messages checked below.
constexpr std::string_view kHost = "x86_64-unknown-linux-gnu";

// Returns "<missing>" when the read fails, so an absent file fails an equality check with a
// readable value instead of an empty optional.
std::string slurp(const fs::path& path) { return platform::read_file(path).value_or("<missing>"); }

// An unpacked archive: `components` and one manifest.in per component.
fs::path unpacked(const fs::path& dir, const std::vector<std::pair<std::string, std::vector<std::string>>>& layout) {
  // names collects one line per component, in layout order, for the top-level `components` file.
  std::string names;
  for (const auto& [name, files] : layout) {
    names += name + "\n";
    std::string listing;
    for (const auto& file : files) {
      // Each manifest line has the form `file:<path>`, and the written file holds
      // `<component>:<path>`, e.g. "rustc:bin/rustc", so a test can tell which component put a
      // file where.
      listing += "file:" + file + "\n";
      // write_bytes is relied on to create the component's missing subdirectories.
      util::write_bytes(dir / name / file, name + ":" + file);
    }
    util::write_bytes(dir / name / "manifest.in", listing);
  }
  util::write_bytes(dir / "components", names);
  return dir;
}

// CRLF endings, blank lines and spaces around names are tolerated. The result keeps component
// order and line order, and each manifest line is split at its colon into kind and path.
TEST(InstallerLayout, ReadsCleanAndUntidyListsAlike) {
  TempDir dir;
  util::write_bytes(dir / "components", "\r\n  rustc \r\n\ncargo\n");
  util::write_bytes(dir / "rustc/manifest.in", "file:bin/rustc\r\n\ndir:lib/rustlib/etc\n");
  // The last manifest line has no trailing newline and is still read.
  util::write_bytes(dir / "cargo/manifest.in", "file:bin/cargo");
  auto layout = read_installer_layout(dir.path());
  ASSERT_TRUE(layout) << layout.error().message;
  EXPECT_EQ(*layout, (std::vector<InstallerComponent>{
                         {"rustc", {{"file", "bin/rustc"}, {"dir", "lib/rustlib/etc"}}},
                         {"cargo", {{"file", "bin/cargo"}}},
                     }));
}

TEST(InstallerLayout, RefusesNamesAndLinesThatCouldLeaveTheToolchain) {
  // Each rejected name is 65 characters long, starts with a dash, holds a separator, or is a
  // parent reference.
  for (std::string name : {std::string(65, 'a'), std::string("-rustc"), std::string("a/b"), std::string("..")}) {
    TempDir dir;
    util::write_bytes(dir / "components", name + "\n");
    auto layout = read_installer_layout(dir.path());
    ASSERT_FALSE(layout) << name;
    // The refusal names the archive directory and quotes the offending name in backticks.
    EXPECT_EQ(layout.error().message, dir.path().string() + ": `" + name + "` is not a component name");
  }
  for (std::string line :
       {"file:", "link:bin/x", "file:../x", "file:/x", "file:C:/x", "bin/x", "file:a/../../x", "file:./x"}) {
    TempDir dir;
    util::write_bytes(dir / "components", "rustc\n");
    util::write_bytes(dir / "rustc/manifest.in", line + std::string("\n"));
    auto layout = read_installer_layout(dir.path());
    ASSERT_FALSE(layout) << line;
    EXPECT_EQ(layout.error().message, (dir / "rustc/manifest.in").string() + ": unreadable line " + line);
  }
}

TEST(PlaceComponent, MovesFilesAndRecordsThemOrRefusesToReplace) {
  TempDir work;
  fs::path toolchain = work / "tc";
  auto first = unpacked(work / "u0", {{"rustc", {"bin/rustc", "lib/librustc.so"}}});
  // nullptr as the third argument means no list of installed components is checked. The result is
  // the list of component names placed.
  auto names = place_component(first, toolchain, nullptr);
  ASSERT_TRUE(names) << names.error().message;
  EXPECT_EQ(*names, std::vector<std::string>{"rustc"});
  EXPECT_EQ(slurp(toolchain / "bin/rustc"), "rustc:bin/rustc");
  // The manifest is kept under lib/rustlib as manifest-<name> with the listing unchanged, and the
  // name goes into lib/rustlib/components.
  EXPECT_EQ(slurp(toolchain / "lib/rustlib/manifest-rustc"), "file:bin/rustc\nfile:lib/librustc.so\n");
  EXPECT_EQ(slurp(toolchain / "lib/rustlib/components"), "rustc\n");

  // A second archive whose file already exists from another component is refused, and the message
  // names both the new component and the path.
  auto clash = unpacked(work / "u1", {{"other", {"bin/rustc"}}});
  EXPECT_EQ(place_component(clash, toolchain, nullptr).error().message,
            "other would replace bin/rustc, which another component installed");

  // With a list of existing components, a name already present is refused even though its only
  // file, bin/rustdoc, would not clash.
  std::vector<InstalledComponent> existing = {{"rustc", std::string(kHost), {"rustc"}}};
  auto again = unpacked(work / "u2", {{"rustc", {"bin/rustdoc"}}});
  EXPECT_EQ(place_component(again, toolchain, &existing).error().message,
            toolchain.string() + " has component rustc already");
}

// A toolchain with rustc and clippy installed and recorded.
struct Toolchain {
  TempDir work;
  fs::path dir = work / "tc";
  // The seventh field is installed_ns, set to 1. Components start empty and add pushes one entry
  // per package, so the written record lists exactly what was placed.
  ToolchainRecord record{
      "1.90.0-" + std::string(kHost), "1.90.0", "2025-01-01", std::string(kHost), "minimal", {}, 1, std::nullopt};

  Toolchain() {
    // The package name rust-std differs from its component name rust-std-host: the components file
    // lists component names, while the record lists packages.
    add("rustc", kHost, {"rustc"}, {"bin/rustc"});
    add("rust-std", kHost, {"rust-std-host"}, {"lib/rustlib/host/libstd.rlib"});
    add("clippy-preview", kHost, {"clippy-preview"}, {"bin/cargo-clippy", "bin/clippy-driver"});
    // The record is written only after all three placements, so record and files agree at the
    // start of every test.
    EXPECT_TRUE(write_toolchain_record(dir, record));
  }
  void add(const std::string& pkg, std::string_view target, std::vector<std::string> names,
           const std::vector<std::string>& files) {
    // Only the first of names becomes the archive's component; any others are recorded but not
    // placed.
    auto from = unpacked(work / ("u-" + pkg), {{names.front(), files}});
    auto placed = place_component(from, dir, nullptr);
    // ASSERT in a void helper returns from add only, so a failed placement leaves this package out
    // of the record while the constructor carries on.
    ASSERT_TRUE(placed) << placed.error().message;
    record.components.push_back({pkg, std::string(target), std::move(names)});
  }
};

TEST(RemoveComponents, RecordFilesManifestsAndComponentsAgree) {
  Toolchain t;
  // Removal takes (package, target) pairs. It deletes the component's files, its manifest, its
  // line in the components file and its record entry, and leaves no removal journal behind.
  ASSERT_TRUE(remove_components(t.dir, {{"clippy-preview", std::string(kHost)}}));
  EXPECT_FALSE(fs::exists(t.dir / "bin/cargo-clippy"));
  EXPECT_FALSE(fs::exists(t.dir / "lib/rustlib/manifest-clippy-preview"));
  EXPECT_TRUE(fs::exists(t.dir / "bin/rustc"));
  EXPECT_EQ(slurp(t.dir / "lib/rustlib/components"), "rustc\nrust-std-host\n");
  EXPECT_FALSE(fs::exists(t.dir / "lib/rustlib/.zelko-removing"));
  EXPECT_EQ(read_toolchain_record(t.dir)->components.size(), 2u);
}

TEST(RemoveComponents, RefusalsChangeNothing) {
  Toolchain t;
  const std::string id = t.record.id;
  // An unknown target for a known package is refused, with the toolchain id in the message.
  EXPECT_EQ(remove_components(t.dir, {{"rustc", "anything"}}).error().message, id + " has no rustc for anything");
  // rustc and rust-std for the host cannot be removed on their own; the message points to removing
  // the whole toolchain.
  EXPECT_EQ(remove_components(t.dir, {{"rustc", std::string(kHost)}}).error().message,
            "rustc for x86_64-unknown-linux-gnu is part of every toolchain; `zelko toolchain remove " + id +
                "` removes the toolchain");
  // In a mixed request the removable clippy-preview is kept too: the refusal of rust-std stops the
  // whole call, as the checks below show.
  EXPECT_EQ(remove_components(t.dir, {{"clippy-preview", std::string(kHost)}, {"rust-std", std::string(kHost)}})
                .error()
                .message,
            "rust-std for x86_64-unknown-linux-gnu is part of every toolchain; `zelko toolchain remove " + id +
                "` removes the toolchain");
  EXPECT_TRUE(fs::exists(t.dir / "bin/cargo-clippy"));
  // The record read back equals the one the fixture wrote, so none of the three refusals touched
  // it.
  EXPECT_EQ(*read_toolchain_record(t.dir), t.record);
}

TEST(RemovalJournal, ReplayFinishesAnInterruptedRemovalAndIgnoresEscapes) {
  Toolchain t;
  // As a process that died after writing the journal and the record leaves
  // it; the journal also names a component whose manifest is already gone.
  util::write_bytes(t.work / "escape", "outside");
  // rust-std-host's manifest now lists a path that climbs two levels out of the toolchain to the
  // escape file, beside a valid line.
  util::write_bytes(t.dir / "lib/rustlib/manifest-rust-std-host",
                    "file:../../escape\nfile:lib/rustlib/host/libstd.rlib\n");
  // The journal lists component names, one per line. "gone" has no manifest and must not stop the
  // replay; clippy-preview and rust-std-host are finished, leaving only rustc in the components
  // file.
  util::write_bytes(t.dir / "lib/rustlib/.zelko-removing", "clippy-preview\ngone\nrust-std-host\n");
  ASSERT_TRUE(replay_removal_journal(t.dir));
  // Replay still succeeds with the escaping line present, and the file outside the toolchain
  // stays.
  EXPECT_TRUE(fs::exists(t.work / "escape")) << "a path read back from a manifest left the toolchain";
  EXPECT_FALSE(fs::exists(t.dir / "bin/clippy-driver"));
  EXPECT_EQ(slurp(t.dir / "lib/rustlib/components"), "rustc\n");
  EXPECT_FALSE(fs::exists(t.dir / "lib/rustlib/.zelko-removing"));
}

TEST(RemovalJournal, ARecordWrittenBeforeTheCutIsBroughtInLine) {
  Toolchain t;
  // Killed after the journal was written and before the record was.
  util::write_bytes(t.dir / "lib/rustlib/.zelko-removing", "clippy-preview\n");
  // The record still lists clippy-preview at this point. Replay rewrites it to match the journal,
  // so its last entry becomes rust-std.
  ASSERT_TRUE(replay_removal_journal(t.dir));
  auto record = read_toolchain_record(t.dir);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->components.size(), 2u);
  EXPECT_EQ(record->components.back().pkg, "rust-std");
  EXPECT_FALSE(fs::exists(t.dir / "bin/cargo-clippy"));
}

TEST(AddingJournal, UndoRemovesWhatTheRecordDoesNotList) {
  Toolchain t;
  // clippy-preview is recorded (its line stays); rustfmt was half placed.
  util::write_bytes(t.dir / "bin/rustfmt", "x");
  // append_file adds rustfmt-preview to the components file, as a placement cut off midway would
  // leave it.
  platform::append_file(t.dir / "lib/rustlib/components", "rustfmt-preview\n");
  util::write_bytes(t.dir / "lib/rustlib/manifest-rustfmt-preview", "file:bin/rustfmt\n");
  std::string h(kHost);
  // Each journal line has four tab-separated fields: package, target, component name, and one
  // placed path. There is one line per file, so rustfmt-preview has two lines.
  util::write_bytes(t.dir / "lib/rustlib/.zelko-adding",
                    "clippy-preview\t" + h + "\tclippy-preview\tbin/cargo-clippy\n" + "rustfmt-preview\t" + h +
                        "\trustfmt-preview\tbin/rustfmt\n" + "rustfmt-preview\t" + h +
                        "\trustfmt-preview\tbin/cargo-fmt\n");
  // Undo removes only packages the record does not list. clippy-preview is recorded and keeps its
  // file. rustfmt-preview loses its file, manifest and components line. The never-written
  // bin/cargo-fmt does not make the undo fail.
  ASSERT_TRUE(undo_install_journal(t.dir));
  EXPECT_TRUE(fs::exists(t.dir / "bin/cargo-clippy"));
  EXPECT_FALSE(fs::exists(t.dir / "bin/rustfmt"));
  EXPECT_FALSE(fs::exists(t.dir / "lib/rustlib/manifest-rustfmt-preview"));
  EXPECT_EQ(slurp(t.dir / "lib/rustlib/components"), "rustc\nrust-std-host\nclippy-preview\n");
  EXPECT_FALSE(fs::exists(t.dir / "lib/rustlib/.zelko-adding"));
}

TEST(AddingJournal, UnreadableLinesKeepTheJournal) {
  // Refused lines: only three fields, a path climbing out, or an absolute path.
  for (std::string line : {"a\tb\tc", "a\tb\tc\t../../x", "a\tb\tc\t/etc"}) {
    Toolchain t;
    util::write_bytes(t.dir / "lib/rustlib/.zelko-adding", line + "\n");
    auto undone = undo_install_journal(t.dir);
    ASSERT_FALSE(undone) << line;
    EXPECT_EQ(undone.error().message, (t.dir / "lib/rustlib/.zelko-adding").string() + ": unreadable line " + line);
    // The journal stays on disk after a refused undo.
    EXPECT_TRUE(fs::exists(t.dir / "lib/rustlib/.zelko-adding"));
  }
}

TEST(StagingEntries, OnlyThoseOfTheId) {
  TempDir dir;
  for (std::string name : {"1.90.0-h.123", "1.90.0-h.123.unpack.0", "1.90.0-h.add.5.1", "1.90.0-hx.9"})
    fs::create_directories(dir / name / "sub");
  // The prefix ends in a dot, so "1.90.0-hx.9" does not start with it and survives. Every name
  // that does start with it goes, including the bare "1.90.0-h.123".
  remove_staging_entries(dir.path(), "1.90.0-h.");
  std::vector<std::string> left;
  // Only one entry should be left, so directory iteration order cannot affect the comparison.
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"1.90.0-hx.9"});
}

}  // namespace
