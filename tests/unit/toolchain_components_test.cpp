// Component selection: profiles, renames, the target "*", the order and
// uniqueness of the archive list, the first component error, and the name
// rules for what a toolchain already has.

#include <gtest/gtest.h>

#include "toolchain/components.hpp"

namespace {

using namespace toolchain;

constexpr std::string_view kHost = "x86_64-unknown-linux-gnu";

// Builds a target entry whose url and hash are both derived from `name`. For example, entry("std")
// gives a url ending in "std.tar.xz" and the hash "h-std", so every archive in `sample()` can be
// told apart.
RawTarget entry(std::string name, bool available = true) {
  return RawTarget{available, "https://s/" + name + ".tar.xz", "h-" + name};
}

// rustc, cargo, rust-std (host and wasm32), clippy-preview (unavailable when
// asked), rustfmt-preview, rust-src for "*", and a rename clippy -> clippy-preview.
Raw sample(bool clippy_available = true, bool with_profiles = true) {
  // The manifest is built from `kHost` and fixed strings only, so each call returns an equal,
  // independent `Raw` that a case can change without affecting the others.
  Raw raw;
  raw.manifest_version = "2";
  raw.date = "2025-01-01";
  std::string host(kHost);
  raw.pkg["rustc"] = {"1.86.0 (x)", {{host, entry("rustc")}}};
  raw.pkg["cargo"] = {"1.86.0", {{host, entry("cargo")}}};
  // The aarch64 entry is present but unavailable. Asking for that target must fail as "missing
  // from this release" rather than "not provided".
  raw.pkg["rust-std"] = {"1.86.0",
                         {{host, entry("std")},
                          {"wasm32-unknown-unknown", entry("std-wasm")},
                          {"aarch64-apple-darwin", entry("std-mac", false)}}};
  raw.pkg["clippy-preview"] = {"1", {{host, entry("clippy", clippy_available)}}};
  raw.pkg["rustfmt-preview"] = {"1", {{host, entry("rustfmt")}}};
  // rust-src has both a "*" entry and a host entry. The default profile expects "rust-src@*",
  // which shows that the "*" entry is chosen over the host one.
  raw.pkg["rust-src"] = {"1", {{"*", entry("src")}, {host, entry("src-host")}}};
  // miri-preview exists only for a target other than the host. Requesting it gives the "not
  // provided for <host>" error, not the "no component" error.
  raw.pkg["miri-preview"] = {"1", {{"aarch64-apple-darwin", entry("miri")}}};
  // These renames let requests say "clippy" and "rustfmt" while the selected archives carry the
  // "-preview" package names.
  raw.renames["clippy"] = {"clippy-preview"};
  raw.renames["rustfmt"] = {"rustfmt-preview"};
  // Without profiles, selection falls back to built-in lists. Their order differs from the
  // manifest's: rustc, cargo, rust-std instead of rustc, rust-std, cargo.
  if (with_profiles) {
    raw.profiles["minimal"] = {"rustc", "rust-std", "cargo"};
    // rust-mingw has no package in `sample()`, and clippy-preview may be unavailable. The complete
    // profile drops both silently instead of failing.
    raw.profiles["complete"] = {"rustc", "cargo", "rust-std", "clippy-preview", "rust-mingw", "rust-src"};
  }
  return raw;
}

// Flattens the archives to "pkg@target" strings, so a single vector comparison checks order,
// targets and the absence of duplicates together.
std::vector<std::string> pkgs(const std::vector<ComponentArchive>& archives) {
  std::vector<std::string> out;
  for (const auto& archive : archives) out.push_back(archive.pkg + "@" + archive.target);
  return out;
}

TEST(ComponentSelection, ProfilesRequestsAndTargets) {
  struct Case {
    const char* name;
    Raw raw;
    ToolchainProfile profile;
    std::vector<std::string> components, targets;
    std::vector<std::string> expected;
  };
  const std::string h(kHost);
  // In the last case, "clippy" is asked for twice and the host is also listed as a target, yet
  // each archive appears once. Requested components follow the profile, and extra targets add
  // rust-std at the end.
  const std::vector<Case> cases = {
      {"minimal in the profile's order",
       sample(),
       ToolchainProfile::Minimal,
       {},
       {},
       {"rustc@" + h, "rust-std@" + h, "cargo@" + h}},
      {"default adds the renamed tools and rust-src for *",
       sample(),
       ToolchainProfile::Default,
       {},
       {},
       {"rustc@" + h, "rust-std@" + h, "cargo@" + h, "clippy-preview@" + h, "rustfmt-preview@" + h, "rust-src@*"}},
      {"no profiles: the built-in minimal",
       sample(true, false),
       ToolchainProfile::Minimal,
       {},
       {},
       {"rustc@" + h, "cargo@" + h, "rust-std@" + h}},
      {"no profiles: complete has only what is asked",
       sample(true, false),
       ToolchainProfile::Complete,
       {"cargo"},
       {},
       {"cargo@" + h}},
      {"complete skips what is missing or not provided",
       sample(false),
       ToolchainProfile::Complete,
       {},
       {},
       {"rustc@" + h, "cargo@" + h, "rust-std@" + h, "rust-src@*"}},
      {"requests and targets follow, each archive once",
       sample(),
       ToolchainProfile::Minimal,
       {"clippy", "cargo", "clippy"},
       {"wasm32-unknown-unknown", h},
       {"rustc@" + h, "rust-std@" + h, "cargo@" + h, "clippy-preview@" + h, "rust-std@wasm32-unknown-unknown"}},
  };
  for (const auto& c : cases) {
    auto selected = select_components(c.raw, kHost, c.profile, c.components, c.targets);
    // Printing the described error shows why a case that should succeed was refused.
    ASSERT_TRUE(selected) << c.name << ": " << describe_component_error(selected.error());
    EXPECT_EQ(pkgs(*selected), c.expected) << c.name;
  }
}

// Selection stops at the first problem. Each message names the package by its manifest name
// (clippy-preview, not clippy) and the target it was looked up for.
TEST(ComponentSelection, FirstComponentError) {
  struct Case {
    const char* name;
    Raw raw;
    ToolchainProfile profile;
    std::vector<std::string> components, targets;
    std::string message;
  };
  // Erasing rust-std makes even the minimal profile fail, because that profile lists a package the
  // manifest no longer has.
  Raw no_std = sample();
  no_std.pkg.erase("rust-std");
  // There are three kinds of message. "Missing from this release" means an entry exists but is
  // unavailable. "Not provided for" means the package has no entry for that target. "Has no
  // component" means there is no such package at all.
  const std::vector<Case> cases = {
      {"default with clippy unavailable",
       sample(false),
       ToolchainProfile::Default,
       {},
       {},
       "clippy-preview for x86_64-unknown-linux-gnu is missing from this release"},
      {"no standard library", no_std, ToolchainProfile::Minimal, {}, {}, "Rust has no component `rust-std`"},
      {"requested but not built for the host",
       sample(),
       ToolchainProfile::Complete,
       {"miri-preview"},
       {},
       "miri-preview is not provided for x86_64-unknown-linux-gnu"},
      {"requested target unavailable",
       sample(),
       ToolchainProfile::Minimal,
       {},
       {"aarch64-apple-darwin"},
       "rust-std for aarch64-apple-darwin is missing from this release"},
      {"unknown component", sample(), ToolchainProfile::Minimal, {"nope"}, {}, "Rust has no component `nope`"},
  };
  for (const auto& c : cases) {
    auto selected = select_components(c.raw, kHost, c.profile, c.components, c.targets);
    ASSERT_FALSE(selected) << c.name;
    EXPECT_EQ(describe_component_error(selected.error()), c.message) << c.name;
  }
}

// The "*" entry is taken without checking whether it is available. Its unavailability is reported
// as Missing even though an available host entry exists, and the error names the host rather than
// "*".
TEST(ComponentSelection, StarEntryWinsEvenWhenUnavailable) {
  Raw raw = sample();
  raw.pkg["rust-src"].target["*"].available = false;
  auto archive = find_archive(raw, "rust-src", kHost);
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().kind, ComponentError::Kind::Missing);
  EXPECT_EQ(archive.error().target, kHost);
}

TEST(ComponentNames, HasMatchesCarriesAndLabels) {
  const std::string h(kHost);
  // clippy-preview is installed under the target "*", rustfmt only for aarch64, and rust-std for
  // both the host and wasm32.
  std::vector<InstalledComponent> installed = {
      {"rustc", h, {"rustc"}},
      {"rust-std", h, {"rust-std-" + h}},
      {"clippy-preview", "*", {"clippy-preview"}},
      {"rust-std", "wasm32-unknown-unknown", {"rust-std-wasm32-unknown-unknown"}},
      {"rustfmt", "aarch64-apple-darwin", {"rustfmt"}},
  };
  // A request for "clippy" on the host finds clippy-preview installed under "*". The rustfmt
  // request fails because rustfmt exists only for another target.
  EXPECT_TRUE(has_component(installed, {"clippy", h}));
  EXPECT_FALSE(has_component(installed, {"rustfmt", h}));
  EXPECT_TRUE(has_component(installed, {"rust-std", "wasm32-unknown-unknown"}));

  // For the host, the carried components exclude rust-std, which is carried as targets instead,
  // and rustfmt, which belongs to another target. Carried targets list only the non-host rust-std
  // entries.
  EXPECT_EQ(carried_components(installed, h), (std::vector<std::string>{"rustc", "clippy-preview"}));
  EXPECT_EQ(carried_targets(installed, h), (std::vector<std::string>{"wasm32-unknown-unknown"}));
  // Components are paired with the host, and each target becomes a rust-std pair.
  EXPECT_EQ(component_pairs({"clippy"}, {"wasm32-unknown-unknown"}, h),
            (std::vector<ComponentPair>{{"clippy", h}, {"rust-std", "wasm32-unknown-unknown"}}));

  // Matches come back under their installed names and targets, in the order requested: "clippy"
  // resolves to clippy-preview under "*".
  auto matched = component_matches(installed, h, "stable", "component", {"clippy", "rustc"});
  ASSERT_TRUE(matched) << matched.error().message;
  EXPECT_EQ(*matched, (std::vector<ComponentPair>{{"clippy-preview", "*"}, {"rustc", h}}));
  // The error names the toolchain and the name as it was requested.
  EXPECT_EQ(component_matches(installed, h, "stable", "component", {"rustfmt"}).error().message,
            "stable has no component rustfmt");
  // Target requests turn into rust-std pairs even when nothing is installed for that target, here
  // riscv64gc.
  EXPECT_EQ(*component_matches(installed, h, "stable", "target", {"riscv64gc-unknown-linux-gnu"}),
            (std::vector<ComponentPair>{{"rust-std", "riscv64gc-unknown-linux-gnu"}}));

  // On the host the "-preview" suffix is dropped. A "*" archive shows its bare name, and any other
  // target is shown in parentheses.
  EXPECT_EQ(archive_label({"rustfmt-preview", h, "", ""}, h), "rustfmt");
  EXPECT_EQ(archive_label({"rust-src", "*", "", ""}, h), "rust-src");
  EXPECT_EQ(archive_label({"rust-std", "wasm32-unknown-unknown", "", ""}, h), "rust-std (wasm32-unknown-unknown)");

  // Only the exact name "rust-std" becomes "target <t>". Near names such as "rust-std-extra" and
  // "Rust-std", duplicates and an empty name pass through unchanged, in their input order.
  EXPECT_EQ(component_labels({}), std::vector<std::string>{});
  EXPECT_EQ(component_labels({{"rust-std", "wasm32-unknown-unknown"},
                              {"clippy", "x86_64-unknown-linux-gnu"},
                              {"rust-std", "x86_64-unknown-linux-gnu"},
                              {"rust-std-extra", "t"},
                              {"Rust-std", "t"},
                              {"clippy", "x86_64-unknown-linux-gnu"},
                              {"", "t"}}),
            (std::vector<std::string>{"target wasm32-unknown-unknown", "clippy", "target x86_64-unknown-linux-gnu",
                                      "rust-std-extra", "Rust-std", "clippy", ""}));
}

}  // namespace
