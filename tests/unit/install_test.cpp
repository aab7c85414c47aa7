// The install command's pure parts: its option parsers, the install record
// and its updates, the probe project's texts, the choice of targets, and the
// source copy a registry package builds from.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "install/install.hpp"
#include "install/options.hpp"
#include "install/package.hpp"
#include "install/record.hpp"
#include "install/source.hpp"
#include "support.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"

namespace {

using testing_support::EnvVars;

using namespace testing_support;
namespace json = boost::json;

std::string error_of(const std::vector<std::string>& args) {
  auto parsed = install::parse_install_options(args);
  return parsed ? "" : parsed.error().message;
}

TEST(InstallOptions, Refusals) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "`zelko install` needs a crate, --git or --path (or --list)"},
      {{"--bin"}, "--bin needs a value"},
      {{"foo", "--version"}, "--version needs a value"},
      {{"foo", "--frobnicate", "--index", "x"}, "`zelko install` has no option `--frobnicate`"},
      {{"--index", "x", "--frobnicate"},
       "--index is not supported: name the registry in Cargo's configuration and use --registry"},
      {{"--unknown=3", "foo"}, "`zelko install` has no option `--unknown`"},
      {{"-F=a", "foo"}, "`zelko install` has no option `-F=a`"},
      {{"--git", "u", "--rev", "r", "--tag", "t", "--bogus"}, "only one of --branch, --tag and --rev"},
      {{"foo", "--tag", "t"}, "--branch, --tag and --rev go with --git"},
      {{"foo@1", "--version", "2"}, "the version is given twice (`name@version` and --version)"},
      {{"--version", "2", "--list"}, "--version needs exactly one crate"},
      {{"a", "b", "--vers", "2"}, "--version needs exactly one crate"},
      {{"--git", "u", "--path", "p"}, "--git and --path exclude each other"},
      {{"@1"}, "`@1` is not a crate name"},
      {{"a.b"}, "`a.b` is not a crate name"},
      {{""}, "`` is not a crate name"},
  };
  for (const auto& [args, message] : cases) EXPECT_EQ(error_of(args), message) << ::testing::PrintToString(args);
}

TEST(InstallOptions, WhatEachOptionSets) {
  auto parsed = install::parse_install_options(
      {"foo", "--features", "a, b,,c",      "-F",        "d",         "--bin",    "--force", "--jobs=4", "-j",
       "2",   "--offline",  "--locked=yes", "--debug",   "--profile", "custom",   "--git",   "one",      "--git",
       "two", "--branch",   "main",         "--version", "1.2",       "--target", "t",       "--root",   "r"});
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->packages, (std::vector<install::PackageArg>{{"foo", "1.2"}}));
  EXPECT_EQ(parsed->features, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(parsed->bins, (std::vector<std::string>{"--force"}));
  EXPECT_FALSE(parsed->force);
  EXPECT_EQ(parsed->passthrough, (std::vector<std::string>{"--jobs", "4", "-j", "2", "--offline"}));
  EXPECT_TRUE(parsed->locked);
  EXPECT_EQ(parsed->profile, "custom");
  EXPECT_EQ(parsed->git, "two");
  EXPECT_EQ(parsed->git_ref, (install::GitRef{"branch", "main"}));
  EXPECT_EQ(parsed->target, "t");
  EXPECT_EQ(parsed->root, fs::path("r"));

  auto debug_last = install::parse_install_options({"x@", "--profile", "p", "--debug", "y"});
  ASSERT_TRUE(debug_last);
  EXPECT_EQ(debug_last->profile, "dev");
  EXPECT_EQ(debug_last->packages, (std::vector<install::PackageArg>{{"x", ""}, {"y", std::nullopt}}));
  EXPECT_TRUE(install::parse_install_options({"--list"}));
}

TEST(UninstallOptions, ParsesAndRefuses) {
  auto parsed =
      install::parse_uninstall_options({"-q", "foo@1.0", "--bin", "a", "--root", "r1", "--root", "r2", "bar"});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->packages, (std::vector<std::string>{"foo", "bar"}));
  EXPECT_EQ(parsed->bins, (std::vector<std::string>{"a"}));
  EXPECT_EQ(parsed->root, fs::path("r2"));
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bin"}, "--bin needs a value"},
      {{"foo", "--bin=a"}, "`zelko uninstall` has no option `--bin=a`"},
      {{"-v"}, "`zelko uninstall` needs a package"},
  };
  for (const auto& [args, message] : cases) EXPECT_EQ(install::parse_uninstall_options(args).error().message, message);
}

TEST(InstallRecord, ReadsMissingDamagedAndForeignAsFreshAndKeepsTheDamagedAside) {
  TempDir home;
  const std::string fresh = R"({"format":1,"roots":{}})";
  auto read = install::read_install_record(home.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(util::json_compact(read->value), fresh);
  EXPECT_FALSE(read->damaged);

  for (std::string text :
       {"{", R"({"format": 2, "roots": {"r": {}}})", R"({"format": 1.0, "roots": {}})", R"({"format": "1"})"}) {
    util::write_bytes(home / "installs.json", text);
    read = install::read_install_record(home.path());
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(util::json_compact(read->value), fresh) << text;
    EXPECT_TRUE(read->damaged) << text;
  }
  ASSERT_TRUE(install::write_install_record(home.path(), *read));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home.path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "installs.json");
  EXPECT_TRUE(names[1].starts_with("installs.json.damaged-")) << names[1];
  EXPECT_EQ(*util::read_json_file(home / names[1]), json::parse(R"({"format": "1"})"));

  // Not readable at all: replacing it could lose what it holds.
  fs::remove(home / "installs.json");
  fs::create_directory(home / "installs.json");
  read = install::read_install_record(home.path());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "cannot read " + (home / "installs.json").string() + ": Is a directory");
}

json::object entry_with(std::vector<std::string> bins) {
  json::array array;
  for (auto& bin : bins) array.emplace_back(bin);
  return {{"version", "1.0.0"}, {"bins", std::move(array)}};
}

TEST(InstallRecord, UpdatesKeepOneOwnerPerProgramAndTheOrder) {
  json::value record = json::parse(R"({"format":1,"roots":{}})");
  ASSERT_TRUE(install::record_install(record, "/r", "a", entry_with({"x", "y"})));
  ASSERT_TRUE(install::record_install(record, "/r", "b", entry_with({"z"})));
  ASSERT_TRUE(install::record_install(record, "/r", "c", entry_with({"y", "w"})));
  ASSERT_TRUE(install::record_install(record, "/other", "a", entry_with({"x"})));
  // Re-installing keeps the position and takes the names from the others.
  ASSERT_TRUE(install::record_install(record, "/r", "a", entry_with({"z", "v"})));
  EXPECT_EQ(util::json_compact(record.at("roots").at("/r")),
            R"({"a":{"version":"1.0.0","bins":["z","v"]},"b":{"version":"1.0.0","bins":[]},)"
            R"("c":{"version":"1.0.0","bins":["y","w"]}})");
  EXPECT_EQ(install::bin_owners(record, "/r"),
            (std::vector<std::pair<std::string, std::string>>{{"z", "a"}, {"v", "a"}, {"y", "c"}, {"w", "c"}}));
  std::vector<std::string> roots;
  for (const auto& [key, value] : record.at("roots").as_object()) roots.emplace_back(key);
  EXPECT_EQ(roots, (std::vector<std::string>{"/r", "/other"}));

  auto& root = record.at("roots").at("/r").as_object();
  install::remove_entry(root, "a");
  std::vector<std::string> order;
  for (const auto& [key, value] : root) order.emplace_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b"}));

  json::value broken = json::parse(R"({"format":1,"roots":[]})");
  EXPECT_EQ(install::record_install(broken, "/r", "a", entry_with({})).error().message,
            "the install record has no roots");
}

TEST(InstallRecord, KeepsSourcesWithoutPasswordsAndMatchesEntriesWrittenWithOne) {
  const json::object git = {{"kind", "git"},
                            {"url", "https://u:secret@host/x.git"},
                            {"rev", "0123abcd"},
                            {"display", "https://u:secret@host/x.git#0123abcd"}};
  const json::object recorded = install::recorded_source(git);
  EXPECT_EQ(util::json_compact(recorded), R"({"kind":"git","url":"https://<redacted>@host/x.git","rev":"0123abcd",)"
                                          R"("display":"https://<redacted>@host/x.git#0123abcd"})");
  const json::object registry = {{"kind", "registry"}, {"id", "sparse+https://u:secret@host/index/"}};
  EXPECT_EQ(util::json_compact(install::recorded_source(registry)),
            R"({"kind":"registry","id":"sparse+https://<redacted>@host/index/"})");

  // An entry written before sources were redacted names the same source.
  json::object other_host = git;
  other_host["url"] = "https://u:secret@elsewhere/x.git";
  const std::pair<json::value, bool> cases[] = {{json::value(recorded), true},
                                                {json::value(git), true},
                                                {json::value(other_host), false},
                                                {json::value("https://host/x.git"), false}};
  for (const auto& [entry_source, same] : cases)
    EXPECT_EQ(install::same_source(entry_source, git), same) << util::json_compact(entry_source);
}

TEST(InstallProbe, RequirementsManifestAndErrorLines) {
  const std::pair<std::optional<std::string>, std::string> requirements[] = {
      {std::nullopt, "*"},    {"1.2.3", "=1.2.3"},  {"1.2.3-beta.1+build.5", "=1.2.3-beta.1+build.5"},
      {"1.2", "1.2"},         {"^1.2.3", "^1.2.3"}, {"01.2.3", "01.2.3"},
      {"1.2.3.4", "1.2.3.4"}, {"latest", "latest"}};
  for (const auto& [version, requirement] : requirements)
    EXPECT_EQ(install::version_requirement(version), requirement) << version.value_or("none");

  EXPECT_EQ(install::probe_manifest("a\"b", "*", std::string("my\\reg")),
            "[package]\nname = \"zelko-install-probe\"\nversion = \"0.0.0\"\nedition = \"2021\"\npublish = false\n\n"
            "[dependencies]\n\"a\\\"b\" = { version = \"*\", artifact = \"bin\", default-features = false, "
            "registry = \"my\\\\reg\" }\n\n[workspace]\n");

  EXPECT_EQ(
      install::metadata_error_lines("    Updating index\r\n  error: failed to select\n\ncandidate versions found: "
                                    "0.1.0 \nlocation searched: dir\nrequired by package `p`\nperhaps\n"),
      (std::vector<std::string>{"error: failed to select", "candidate versions found: 0.1.0", "location searched: dir",
                                "required by package `p`"}));
}

json::value package_json() {
  return json::parse(R"({"name": "pkg", "features": {"default": ["extra"], "extra": ["deep"], "deep": []},
    "targets": [{"name": "pkg", "kind": ["lib"]},
                {"name": "a", "kind": ["bin"]},
                {"name": "b", "kind": ["bin"], "required-features": ["extra"]},
                {"name": "c", "kind": ["bin"], "required-features": ["deep"]},
                {"name": "demo", "kind": ["example"], "required-features": []},
                {"name": "b", "kind": ["example"]}]})");
}

std::string chosen(std::vector<std::string> args) {
  args.insert(args.begin(), "pkg");
  auto options = install::parse_install_options(args);
  if (!options) return options.error().message;
  auto package = package_json();
  auto targets = install::choose_targets(*options, package, install::feature_set(*options, package));
  if (!targets) return targets.error().message;
  std::string out;
  for (const auto& [kind, name] : *targets) out += (out.empty() ? "" : " ") + kind + ":" + name;
  return out;
}

TEST(InstallTargets, ChoiceByOptionsAndFeatures) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "bin:a bin:b"},
      {{"--no-default-features"}, "bin:a"},
      {{"--all-features"}, "bin:a bin:b bin:c"},
      {{"-F", "deep"}, "bin:a bin:b bin:c"},
      {{"--bin", "a", "--bin", "a", "--example", "b"}, "bin:a example:b"},
      {{"--examples"}, "example:demo example:b"},
      {{"--bins", "--example", "demo"}, "bin:a bin:b example:demo"},
      // What the default enables in turn is not followed.
      {{"--bin", "c"}, "bin `c` needs features [\"deep\"]"},
      {{"--bin", "x"}, "pkg has no bin `x`"},
      {{"--example", "a"}, "pkg has no example `a`"},
      {{"--no-default-features", "--bins", "--bin", "b"}, "bin `b` needs features [\"extra\"]"},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(chosen(args), expected) << ::testing::PrintToString(args);

  auto options = *install::parse_install_options({"pkg", "--bins"});
  auto only_gated =
      json::parse(R"({"name": "g", "targets": [{"name": "g", "kind": ["bin"], "required-features": ["x"]}]})");
  EXPECT_EQ(install::choose_targets(options, only_gated, {}).error().message,
            "there is nothing to install in `g`: it has no binaries the selected features enable");
  auto library = json::parse(R"({"name": "l", "targets": [{"name": "l", "kind": ["lib"]}]})");
  EXPECT_EQ(install::choose_targets(options, library, {}).error().message,
            "there is nothing to install in `l`: it has no binaries");

  EXPECT_EQ(util::json_compact(
                install::features_object(*install::parse_install_options({"p", "-F", "b,a,b", "--all-features"}))),
            R"({"features":["a","b"],"all":true,"no_default":false})");
}

TEST(InstallNames, FilesProfilesAndOwnTools) {
  EXPECT_EQ(install::binary_file_name("x", std::nullopt), "x");
  EXPECT_EQ(install::binary_file_name("x", std::string("x86_64-unknown-linux-gnu")), "x");
  EXPECT_EQ(install::binary_file_name("x", std::string("x86_64-pc-windows-gnu")), "x.exe");
  for (auto [profile, dir] : {std::pair{"dev", "debug"},
                              {"test", "debug"},
                              {"bench", "release"},
                              {"release", "release"},
                              {"custom", "custom"}})
    EXPECT_EQ(install::profile_dir(profile), dir);
  EXPECT_TRUE(install::is_own_tool_name("cargo"));
  EXPECT_TRUE(install::is_own_tool_name("zelko-rustc-wrapper"));
  EXPECT_FALSE(install::is_own_tool_name("Cargo"));
  EXPECT_NE(install::git_clone_dir("/c", "u", std::nullopt),
            install::git_clone_dir("/c", "u", install::GitRef{"branch", "m"}));
  EXPECT_EQ(install::lock_file_path("/c/src/git-1"), fs::path("/c/src/git-1.lock"));
}

TEST(InstallRoot, RootOptionHomeAndCargoInstallRoot) {
  const util::Environment unset;
  EXPECT_EQ(*install::install_root(std::nullopt, "/cwd", "/home", unset), fs::path("/home"));
  EXPECT_EQ(*install::install_root(fs::path("d"), "/cwd", "/home", unset), fs::path("/cwd/d"));
  const util::Environment set(EnvVars{{"CARGO_INSTALL_ROOT", "/elsewhere"}});
  EXPECT_EQ(*install::install_root(fs::path("/abs"), "/cwd", "/home", set), fs::path("/abs"));
  EXPECT_EQ(
      install::install_root(std::nullopt, "/cwd", "/home", set).error().message,
      "CARGO_INSTALL_ROOT is set; Zelkorin installs into its own bin (~/.zelko/bin) unless --root says otherwise");
}

TEST(InstallSourceCopy, CopiesWholeSetsTheLockAsideAndReusesACompleteCopy) {
  TempDir dir;
  fs::path package = dir / "pkg";
  fs::create_directories(package / "src/inner");
  util::write_bytes(package / "Cargo.toml", "[package]\n");
  util::write_bytes(package / "Cargo.lock", "published");
  util::write_bytes(package / ".cargo-ok", "");
  util::write_bytes(package / "src/inner/Cargo.lock", "nested");
  util::write_bytes(package / "src/inner/.cargo-ok", "kept");
  fs::create_symlink("/etc", package / "link");
  fs::path dest = dir / "src/pkg-1.0.0-abcd";
  // A staging directory an interrupted copy left, and a copy without its marker.
  fs::create_directories(dir / "src" / fmt::format(".pkg-1.0.0-abcd.{}.part", ::getpid()) / "junk");
  fs::create_directories(dest / "stale");

  ASSERT_TRUE(install::copy_package_source(package, dest));
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dest))
    files.push_back(fs::relative(entry.path(), dest).string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{".zelko-complete", ".zelko-published.lock", "Cargo.toml", "src",
                                             "src/inner", "src/inner/.cargo-ok", "src/inner/Cargo.lock"}));
  std::vector<std::string> siblings;
  for (const auto& entry : fs::directory_iterator(dir / "src")) siblings.push_back(entry.path().filename().string());
  EXPECT_EQ(siblings, (std::vector<std::string>{"pkg-1.0.0-abcd"}));

  // Complete: reused as it is, only its marker refreshed.
  util::write_bytes(package / "Cargo.toml", "[package]\nchanged = true\n");
  fs::last_write_time(dest / ".zelko-complete", fs::file_time_type::clock::now() - std::chrono::hours(48));
  ASSERT_TRUE(install::copy_package_source(package, dest));
  auto text = [](const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(text(dest / ".zelko-published.lock"), "published");
  EXPECT_EQ(text(dest / "Cargo.toml"), "[package]\n");
  EXPECT_GT(fs::last_write_time(dest / ".zelko-complete"), fs::file_time_type::clock::now() - std::chrono::hours(1));
}

}  // namespace
