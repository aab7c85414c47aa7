// Installing toolchains from a loopback distribution server, as a user would:
// the machine's own stable toolchain packed as real archives, and tiny
// synthetic releases for manifest faults, the nightly search, updates,
// concurrent installs and processes killed half way.

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/file_io.hpp"
#include "servers/servers.hpp"
#include "support.hpp"
#include "toolchain/installed.hpp"
#include "toolchain/state.hpp"
#include "toolchain/upkeep.hpp"
#include "util/atomic_file.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/json.hpp"
#include "util/lock.hpp"

namespace {

using namespace testing_support;

// Host triple computed once; it is the suffix of every toolchain id ("1.90.0-" + kHost), every
// channel key ("stable-" + kHost) and every archive name the server is asked for.
const std::string kHost = toolchain::default_host();

// A missing file reads as "<missing>", so a comparison fails with a visible value instead of
// matching an empty expectation.
std::string slurp(const fs::path& path) { return platform::read_file(path).value_or("<missing>"); }

fs::path make_dist_script() { return source_dir() / "tests/support/make_dist.py"; }

// The machine's rustup stable toolchain packed once per build directory.
std::optional<fs::path> real_dist() {
  auto home = util::user_home_dir();
  if (!home) return std::nullopt;
  // rustup's layout for the host's stable toolchain; the directory is packed as it stands.
  fs::path toolchain = *home / ".rustup/toolchains" / ("stable-" + kHost);
  // Without the channel manifest there is nothing to pack; callers take nullopt as a reason to
  // skip.
  if (!fs::is_regular_file(toolchain / "lib/rustlib/multirust-channel-manifest.toml")) return std::nullopt;
  fs::path out = bin_dir() / "testdata/dist/real-xz1";
  // make_dist.py's `real` mode writes the packed distribution under `out`; callers then use `out /
  // "dist"` as the server root.
  auto r =
      run(platform::Command(test_servers::python(), {make_dist_script().string(), "real", out.string(), "--toolchain",
                                                     toolchain.string(), "--level", "1", "--host", kHost}));
  // A failed pack is reported as a test failure and also returns nullopt, so the caller still
  // skips after being marked failed.
  if (r.code != 0) {
    ADD_FAILURE() << "packing the real toolchain failed: " << r.err;
    return std::nullopt;
  }
  return out;
}

// A loopback distribution server and a program home that uses it.
struct Dist {
  // Serves files from server.root() and records every request it gets; requests() is what the
  // request-counting checks read.
  test_servers::FaultServer server;
  // Program home passed as ZELKO_HOME; toolchains, caches and shims all land under it.
  TempDir home;
  // Working directory of every command run through this Dist, where rust-toolchain.toml,
  // Cargo.toml and tool links are placed.
  TempDir cwd;

  // One synthetic release: make_dist.py synthetic's options.
  void release(std::vector<std::string> options) {
    // Each call adds one release to the same server root, so several calls build up a channel
    // history.
    std::vector<std::string> args = {make_dist_script().string(), "synthetic", server.root().string(), "--host", kHost};
    args.insert(args.end(), options.begin(), options.end());
    auto r = run(platform::Command(test_servers::python(), args));
    // ASSERT_EQ in a void helper only returns from release(); the calling test goes on after the
    // failure is recorded.
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // Always passes --latest, so the release becomes the channel's current manifest; `more` is
  // appended after the fixed options.
  void stable(std::string version, std::string date, std::vector<std::string> more = {}) {
    std::vector<std::string> options = {"--channel", "stable", "--version", version, "--date", date, "--latest"};
    options.insert(options.end(), more.begin(), more.end());
    release(options);
  }
  // Faults by path for requests whose URL the program takes from a manifest.
  void path_faults(const std::string& json) { util::write_bytes(server.root() / ".faults.json", json); }

  // Every run is pointed at this Dist's home and server, has colour turned off and runs in cwd.
  platform::Command command(std::vector<std::string> args) const {
    platform::Command command(zelko_exe().string(), std::move(args));
    command.set_env("ZELKO_HOME", home.path().string());
    command.set_env("ZELKO_DIST_SERVER", server.url(""));
    command.set_env("NO_COLOR", "1");
    // An inherited RUSTUP_TOOLCHAIN could choose a toolchain other than the one named on the
    // command line.
    command.remove_env("RUSTUP_TOOLCHAIN");
    command.cwd = cwd.path();
    // Other ZELKO_ settings from the surrounding environment are filtered out here as well.
    return without_outside_zelko_env(command);
  }
  // Runs to completion and returns exit code, standard output and standard error separately.
  RunResult operator()(std::vector<std::string> args) const { return run(command(std::move(args))); }

  // The same under a pseudo-terminal, so progress lines are drawn; standard
  // error and output come back together.
  RunResult on_terminal(const std::vector<std::string>& args) const {
    // The program and each argument are wrapped in single quotes for the shell that script runs,
    // so no argument may contain a single quote itself.
    std::string line = "'" + zelko_exe().string() + "'";
    for (const auto& arg : args) line += " '" + arg + "'";
    platform::Command inner = command(args);
    // util-linux script: -q quiet, -f flush as written, -e return the child's exit code, -c the
    // command line; /dev/null discards the typescript.
    platform::Command outer("script", {"-qfec", line, "/dev/null"});
    // Copies the environment and cwd that command() built, so the program under the terminal sees
    // the same home and server.
    outer.env = inner.env;
    outer.cwd = inner.cwd;
    return run(outer);
  }

  // Toolchains live one directory each under home/toolchains; channels.json, .staging, .locks and
  // .update.log sit beside them.
  fs::path toolchains() const { return home / "toolchains"; }
  fs::path toolchain(const std::string& id) const { return toolchains() / id; }
  // Names come in the order installed_toolchains returns them; callers compare the list to vectors
  // such as {old_id, new_id}.
  std::vector<std::string> installed() const {
    std::vector<std::string> names;
    for (const auto& t : toolchain::installed_toolchains(home.path())) names.push_back(t.name);
    return names;
  }
  // Matches on the end of the request target, so callers can ignore the server prefix; for example
  // "/dist/2025-03-02/channel-rust-nightly.toml" counts only that day's manifest.
  std::size_t requests_for(std::string_view suffix) const {
    std::size_t n = 0;
    for (const auto& request : server.requests())
      if (std::string_view(request.at("target").as_string()).ends_with(suffix)) ++n;
    return n;
  }
};

// What a consistent toolchain looks like: every recorded installer component
// has its manifest and its `components` line and every listed file, and
// nothing else is listed.
void expect_consistent(const fs::path& dir) {
  // The record (zelko-toolchain.json) is the source of truth; everything else is checked against
  // it.
  auto record = toolchain::read_toolchain_record(dir);
  ASSERT_TRUE(record) << record.error().message;
  std::string lines;
  // Builds the expected components file from the record, one name per line in record order.
  for (const auto& component : record->components)
    for (const auto& name : component.names) {
      lines += name + "\n";
      // Each recorded name needs its own lib/rustlib/manifest-<name> listing the files it
      // installed.
      auto manifest = platform::read_file(dir / "lib/rustlib" / ("manifest-" + name));
      ASSERT_TRUE(manifest) << name;
      std::istringstream in(*manifest);
      // Manifest lines are "kind:path", e.g. "file:bin/rustc" checks bin/rustc; a line without ':'
      // gives npos + 1 == 0, so the whole line is taken as the path.
      for (std::string line; std::getline(in, line);)
        EXPECT_TRUE(fs::exists(dir / line.substr(line.find(':') + 1))) << line;
    }
  // Exact equality: a name listed but not recorded, or listed in another order, fails here.
  EXPECT_EQ(slurp(dir / "lib/rustlib/components"), lines);
  // Leftover add or remove journals mean a change was cut short and not yet recovered.
  EXPECT_FALSE(fs::exists(dir / "lib/rustlib/.zelko-adding"));
  EXPECT_FALSE(fs::exists(dir / "lib/rustlib/.zelko-removing"));
}

// Passes when the directory is missing or empty; otherwise names what is in it.
testing::AssertionResult empty_or_missing(const fs::path& dir) {
  // error_code overloads keep a directory that vanishes mid-check from throwing; is_empty reports
  // false on error, so that case falls through to listing.
  std::error_code ec;
  if (!fs::exists(dir) || fs::is_empty(dir, ec)) return testing::AssertionSuccess();
  auto failure = testing::AssertionFailure() << dir << " holds";
  // Lists what the directory holds so the failure message shows exactly what was left behind.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    failure << " " << it->path().filename();
  return failure;
}

TEST(ToolchainInstall, RealStableMinimalThenComponentsAndTargets) {
  // Packs the machine's real stable toolchain; skipped where rustup has none.
  auto data = real_dist();
  if (!data) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  Dist dist;
  // `cp -al` hard-links the packed archives into the server root instead of copying their bytes.
  ASSERT_TRUE(test_servers::run_quietly({"cp", "-al", (*data / "dist").string(), dist.server.root().string()}));
  // The expectations below assume the machine's stable toolchain is 1.95.0.
  const std::string id = "1.95.0-" + kHost;

  // Run under a terminal so the progress lines are drawn and land in out.
  auto first = dist.on_terminal({"toolchain", "install", "stable", "--profile", "minimal"});
  ASSERT_EQ(first.code, 0) << first.out;
  EXPECT_NE(first.out.find("Installing Rust stable ["), std::string::npos) << first.out;
  // The last line must be the ready message with an elapsed time in seconds or milliseconds; `\r?`
  // allows the pseudo-terminal's carriage return.
  EXPECT_TRUE(
      std::regex_search(first.out, std::regex("OK   Rust 1\\.95\\.0 ready \\(" + id + "\\) \\[[0-9.]+m?s\\]\r?\n$")))
      << first.out;

  fs::path dir = dist.toolchain(id);
  EXPECT_EQ(dist.installed(), std::vector<std::string>{id});
  // Checks the record's exact field order and layout, with the profile "minimal" and the origin
  // naming the channel.
  EXPECT_TRUE(std::regex_search(slurp(dir / "zelko-toolchain.json"),
                                std::regex("^\\{\n  \"format\": 1,\n  \"id\": [^\n]*\n  \"version\": \"1.95.0\",\n  "
                                           "\"date\": [^\n]*\n  \"host\": [^\n]*\n  \"profile\": \"minimal\",\n  "
                                           "\"components\": \\[[^]*\\],\n  \"installed_ns\": [0-9]+,\n  "
                                           "\"origin\": \"stable-" +
                                           kHost + "\"\n\\}\n$")));
  // The minimal profile installs rustc, cargo and the host's standard library, in that order.
  EXPECT_EQ(slurp(dir / "lib/rustlib/components"), "rustc\ncargo\nrust-std-" + kHost + "\n");
  expect_consistent(dir);
  // Channel state maps each channel key to the id of the toolchain it points at.
  auto state = toolchain::load_channel_state(dist.toolchains());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->channels.at("stable-" + kHost).toolchain, id);
  // Both the download cache and staging must be empty once an install has finished.
  EXPECT_TRUE(empty_or_missing(dist.home / "cache/downloads"));
  EXPECT_TRUE(empty_or_missing(dist.toolchains() / ".staging"));

  auto rustc = dist({"toolchain", "which", "rustc", "--toolchain", "stable"});
  ASSERT_EQ(rustc.code, 0) << rustc.err;
  EXPECT_EQ(rustc.out, (dir / "bin/rustc").string() + "\n");
  // Running the installed rustc directly shows the real binary works from its new location.
  EXPECT_EQ(run(platform::Command((dir / "bin/rustc").string(), {"-V"})).out.substr(0, 12), "rustc 1.95.0");

  // Request count taken before reinstalling; any later request would come from the reinstall.
  std::size_t requests = dist.server.requests().size();
  auto again = dist({"toolchain", "install", "stable"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "OK   stable is installed: " + id + "\n");
  EXPECT_EQ(dist.server.requests().size(), requests) << "an installed channel asked the server";

  // With no --toolchain, the component and target commands below act on the installed toolchain.
  auto clippy = dist({"toolchain", "component", "add", "clippy"});
  ASSERT_EQ(clippy.code, 0) << clippy.err;
  EXPECT_EQ(clippy.out, "OK   " + id + " has clippy\n");
  EXPECT_TRUE(fs::is_regular_file(dir / "bin/cargo-clippy"));
  auto wasm = dist({"toolchain", "target", "add", "wasm32-unknown-unknown"});
  ASSERT_EQ(wasm.code, 0) << wasm.err;
  EXPECT_TRUE(fs::is_directory(dir / "lib/rustlib/wasm32-unknown-unknown/lib"));
  expect_consistent(dir);

  auto removed = dist({"toolchain", "component", "remove", "clippy"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "OK   Removed clippy from " + id + "\n");
  EXPECT_FALSE(fs::exists(dir / "bin/cargo-clippy"));
  expect_consistent(dir);
  // Four components remain: rustc, cargo and the std libraries for the host and for
  // wasm32-unknown-unknown.
  EXPECT_EQ(toolchain::read_toolchain_record(dir)->components.size(), 4u);

  // Exit code 2 marks a refusal; the message points to removing the whole toolchain.
  auto refused = dist({"toolchain", "component", "remove", "rustc"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.err, "FAIL rustc for " + kHost + " is part of every toolchain; `zelko toolchain remove " + id +
                             "` removes the toolchain\n");
  // The added and removed components also leave no downloads behind.
  EXPECT_TRUE(empty_or_missing(dist.home / "cache/downloads"));
}

// Each case spoils the manifest, its digest or the command, and must fail before anything is
// installed or any channel is recorded.
TEST(ToolchainInstall, ManifestFaultsInstallNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> release;  // make_dist.py options beyond channel and date
    std::function<void(Dist&)> spoil;
    std::vector<std::string> args;
    std::string message;  // {server} stands for the server's address
  };
  // Path relative to the server root of the stable channel manifest that the spoil functions
  // change.
  const std::string manifest = "dist/channel-rust-stable.toml";
  // In order: changed manifest bytes, digest file removed, unknown version asked for, newer
  // manifest format, and a package hash that is a path rather than a hex digest.
  const std::vector<Case> cases = {
      {"tampered",
       {},
       [&](Dist& d) { platform::append_file(d.server.root() / manifest, "# changed\n"); },
       {"install", "stable"},
       "{server}/dist/channel-rust-stable.toml does not match its published SHA-256"},
      {"no digest",
       {},
       [&](Dist& d) { fs::remove(d.server.root() / (manifest + ".sha256")); },
       {"install", "stable"},
       "{server}/dist/channel-rust-stable.toml.sha256 answered 404"},
      {"unknown release", {}, nullptr, {"install", "1.42"}, "there is no Rust release `1.42`"},
      {"version 3",
       {"--manifest-version", "3"},
       nullptr,
       {"install", "stable"},
       "{server}/dist/channel-rust-stable.toml: release manifest version 3 (Zelkorin reads version 2)"},
      {"hash with a slash",
       {"--hash-override", "rustc=../../../../etc/passwd"},
       nullptr,
       {"install", "stable"},
       "{server}/dist/channel-rust-stable.toml: the release manifest's `xz_hash` of rustc for " + kHost +
           " is not a SHA-256: \"../../../../etc/passwd\""},
  };
  // A fresh Dist per case, so one case's spoiled files or state cannot reach the next.
  for (const auto& c : cases) {
    Dist dist;
    std::vector<std::string> options = {"--version", "1.90.0", "--date", "2025-01-01"};
    options.insert(options.end(), c.release.begin(), c.release.end());
    dist.stable("1.90.0", "2025-01-01", c.release);
    // Cases with no spoil function rely on the release options or the command arguments alone.
    if (c.spoil) c.spoil(dist);
    std::vector<std::string> args = {"toolchain"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = dist(args);
    // The "{server}/" placeholder, slash included, becomes server.url(""), the address the program
    // was given.
    std::string expected = std::regex_replace(c.message, std::regex("\\{server\\}/"), dist.server.url(""));
    EXPECT_EQ(r.code, 2) << c.name;
    // Compares only "FAIL " (5 characters) plus the expected text, so detail after the message
    // does not matter.
    EXPECT_EQ(r.err.substr(0, 5 + expected.size()), "FAIL " + expected) << c.name << ": " << r.err;
    EXPECT_TRUE(dist.installed().empty()) << c.name;
    // channels.json is written only after a successful install, so a failed one leaves none.
    EXPECT_FALSE(fs::exists(dist.toolchains() / "channels.json")) << c.name;
  }
}

TEST(ToolchainInstall, NightlySearchesBackForADayWithEverything) {
  Dist dist;
  // Without --latest this day is reachable only by searching back from the latest manifest.
  dist.release({"--channel", "nightly", "--version", "1.92.0-nightly", "--date", "2025-03-01"});
  // No nightly on 2025-03-02; on 2025-03-03 clippy is listed but not built.
  dist.release({"--channel", "nightly", "--version", "1.92.0-nightly", "--date", "2025-03-03", "--latest",
                "--unavailable", "clippy-preview"});
  // The 2025-03-03 latest lacks clippy, 2025-03-02 has no manifest, so the search settles on
  // 2025-03-01.
  auto r = dist({"toolchain", "install", "nightly", "--profile", "minimal", "--component", "clippy"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Nightly ids carry the release date that was chosen, not the channel's latest date.
  const std::string id = "nightly-2025-03-01-" + kHost;
  EXPECT_EQ(dist.installed(), std::vector<std::string>{id});
  EXPECT_TRUE(fs::exists(dist.toolchain(id) / "bin/cargo-clippy"));
  // The missing day was asked for once and then passed over.
  EXPECT_EQ(dist.requests_for("/dist/2025-03-02/channel-rust-nightly.toml"), 1u);
  auto state = toolchain::load_channel_state(dist.toolchains());
  // The channel key points at the older nightly that had everything asked for.
  EXPECT_EQ(state->channels.at("nightly-" + kHost).toolchain, id);

  // A component the manifest does not list at all fails without being searched for.
  auto missing = dist({"toolchain", "install", "nightly", "--component", "no-such-tool"});
  EXPECT_EQ(missing.err, "FAIL Rust 1.92.0-nightly: Rust has no component `no-such-tool`\n");
}

TEST(ToolchainInstall, NightlySearchEndsAfterAWeekOrAtAMissingPackage) {
  Dist dist;
  dist.release({"--channel", "nightly", "--version", "1.92.0-nightly", "--date", "2025-03-08", "--latest",
                "--unavailable", "clippy-preview"});
  // 2025-03-08 lacks clippy and no earlier day was published, so every day of the search fails.
  auto week = dist({"toolchain", "install", "nightly", "--component", "clippy"});
  EXPECT_EQ(week.err, "FAIL no nightly of the last week has everything asked for (clippy-preview for " + kHost +
                          " is missing from this release)\n");
  // The search goes back seven days from 2025-03-08, to 2025-03-01, and no further.
  EXPECT_EQ(dist.requests_for("/dist/2025-03-01/channel-rust-nightly.toml"), 1u);
  EXPECT_EQ(dist.requests_for("/dist/2025-02-28/channel-rust-nightly.toml"), 0u);
  // With an unknown component the command fails without installing anything.
  auto absent = dist({"toolchain", "install", "nightly", "--profile", "minimal", "--component", "no-such-tool"});
  EXPECT_EQ(absent.err, "FAIL Rust nightly: Rust has no component `no-such-tool`\n");
  EXPECT_TRUE(dist.installed().empty());
}

TEST(ToolchainInstall, UpdateInstallsTheNewReleaseAndPrunesTheOldAfterADay) {
  Dist dist;
  dist.stable("1.90.0", "2025-01-01");
  // The profile, extra component and extra target are what the update must carry over.
  ASSERT_EQ(dist({"toolchain", "install", "stable", "--profile", "minimal", "--component", "clippy", "--target",
                  "wasm32-unknown-unknown"})
                .code,
            0);
  // With no newer release the update reports every channel at its latest and changes nothing.
  auto unchanged = dist({"toolchain", "update"});
  EXPECT_EQ(unchanged.out, "OK   Every channel is at its latest release\n") << unchanged.err;

  // A newer stable is now latest, so the next update has something to install.
  dist.stable("1.91.0", "2025-02-01");
  const std::string old_id = "1.90.0-" + kHost, new_id = "1.91.0-" + kHost;
  auto updated = dist({"toolchain", "update"});
  ASSERT_EQ(updated.code, 0) << updated.err;
  EXPECT_EQ(updated.out, "OK   Updated stable-" + kHost + ": " + old_id + " -> " + new_id +
                             " (the old one is removed after a day without use)\n");
  // The old toolchain stays installed right after the update; only the channel moves.
  EXPECT_EQ(dist.installed(), (std::vector<std::string>{old_id, new_id}));
  auto record = toolchain::read_toolchain_record(dist.toolchain(new_id));
  ASSERT_TRUE(record);
  // The new toolchain is installed with the same profile, components and targets as the one it
  // replaces.
  EXPECT_EQ(record->profile, "minimal");
  EXPECT_TRUE(fs::exists(dist.toolchain(new_id) / "bin/cargo-clippy")) << "clippy was not carried over";
  EXPECT_TRUE(fs::exists(dist.toolchain(new_id) / "lib/rustlib/wasm32-unknown-unknown/lib"));

  // Used within the day: kept; a day without use: pruned.
  util::write_bytes(dist.toolchain(old_id) / ".zelko-used", "");
  EXPECT_EQ(dist({"toolchain", "update"}).out, "OK   Every channel is at its latest release\n");
  EXPECT_TRUE(fs::exists(dist.toolchain(old_id)));
  // Backdated 25 hours, more than a day, so the next update prunes the old toolchain.
  fs::last_write_time(dist.toolchain(old_id) / ".zelko-used",
                      fs::file_time_type::clock::now() - std::chrono::hours(25));
  auto pruned = dist({"toolchain", "update"});
  EXPECT_EQ(pruned.out, "OK   Every channel is at its latest release\nOK   Removed " + old_id +
                            ", which no channel names and which was not used for a day\n");
  EXPECT_EQ(dist.installed(), std::vector<std::string>{new_id});
}

TEST(ToolchainInstall, BackgroundUpdateGivesWayToARunningOne) {
  Dist dist;
  dist.stable("1.90.0", "2025-01-01");
  // Holding the update lock stands in for an update already running.
  auto held = util::lock_exclusive(dist.toolchains() / ".locks/update.lock");
  ASSERT_TRUE(held);
  // A background update that finds the lock held gives way silently with exit code 0.
  auto background = dist({"toolchain", "update", "--channel", "stable-" + kHost, "--background"});
  EXPECT_EQ(background.code, 0);
  EXPECT_EQ(background.out + background.err, "");
  // It gave way before contacting the server.
  EXPECT_TRUE(dist.server.requests().empty());
}

TEST(ToolchainInstall, BackgroundUpdateStartsAtMostOnceADay) {
  Dist dist;
  dist.stable("1.90.0", "2025-01-01");
  ASSERT_EQ(dist({"toolchain", "install", "stable", "--profile", "minimal"}).code, 0);
  dist.stable("1.91.0", "2025-02-01");
  const std::string key = "stable-" + kHost;
  const fs::path channels = dist.toolchains() / "channels.json";

  // The detached update inherits this process's environment: only the
  // ZELKO_ variables named here reach it.
  std::vector<std::unique_ptr<ScopedEnv>> outside;
  // Clears every ZELKO_ variable in this process for the scope, since the detached update inherits
  // it.
  for (const auto& name : platform::env_names_with_prefix("ZELKO_"))
    outside.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  ScopedEnv home("ZELKO_HOME", dist.home.path().string());
  ScopedEnv server("ZELKO_DIST_SERVER", dist.server.url(""));
  std::vector<std::unique_ptr<ScopedEnv>> no_ci;
  // Clears the CI variables, which would otherwise keep background updates from starting.
  for (const char* name : util::kCiVariables) no_ci.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  // On error the failure is recorded and NotStarted is returned, so the checks below still run.
  auto start = [&](std::string_view setting) {
    auto started = toolchain::start_background_update(dist.home.path(), key, zelko_exe(), setting);
    EXPECT_TRUE(started) << started.error().message;
    return started.value_or(toolchain::UpdateStart::NotStarted);
  };

  // Installing just checked the channel: not due.
  EXPECT_EQ(start("background"), toolchain::UpdateStart::NotStarted);
  // A tiny checked_ns makes the channel's last check look long ago, so an update is due.
  auto state = util::parse_json(slurp(channels)).value();
  state.at("channels").at(key).as_object()["checked_ns"] = 1;
  util::write_bytes(channels, util::json_pretty(state));
  // Snapshot of the due state; refused starts below must leave it unchanged.
  const std::string due = slurp(channels);
  // The "off" setting starts nothing even when due.
  EXPECT_EQ(start("off"), toolchain::UpdateStart::NotStarted);
  {
    // CI set to true starts nothing either.
    ScopedEnv ci("CI", "true");
    EXPECT_EQ(start("background"), toolchain::UpdateStart::NotStarted);
  }
  // A channel with no entry in channels.json starts nothing.
  EXPECT_EQ(toolchain::start_background_update(dist.home.path(), "beta-" + kHost, zelko_exe(), "background").value(),
            toolchain::UpdateStart::NotStarted);
  EXPECT_EQ(slurp(channels), due);
  // None of the refused starts created an update log.
  EXPECT_FALSE(fs::exists(dist.toolchains() / ".update.log"));

  // Due: one start, and the next call the same day starts nothing.
  util::write_bytes(dist.toolchains() / ".update.log", "an older run's output\n");
  EXPECT_EQ(start("background"), toolchain::UpdateStart::Started);
  // The first start records the check, so a second call right after starts nothing.
  EXPECT_EQ(start("background"), toolchain::UpdateStart::NotStarted);
  const std::string new_id = "1.91.0-" + kHost;
  // Polls for up to five minutes until channels.json names the new release; the log is shown if it
  // never does.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (slurp(channels).find(new_id) == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(slurp(channels).find(new_id), std::string::npos) << slurp(dist.toolchains() / ".update.log");
  // The update holds its lock until it ends.
  ASSERT_TRUE(util::lock_exclusive(dist.toolchains() / ".locks/update.lock"));
  EXPECT_EQ(dist.installed(), (std::vector<std::string>{"1.90.0-" + kHost, new_id}));
  // The started update truncated the old log rather than appending to it.
  EXPECT_EQ(slurp(dist.toolchains() / ".update.log").find("an older run"), std::string::npos);
}

TEST(ToolchainInstall, RemoveByChannelAndRefusals) {
  Dist dist;
  dist.stable("1.90.0", "2025-01-01");
  ASSERT_EQ(dist({"toolchain", "install", "stable", "--profile", "minimal"}).code, 0);
  // A toolchain directory with no record in it.
  fs::create_directories(dist.toolchain("half-done"));
  // Unknown names, the internal .staging directory and a name with a path separator are all
  // refused as not installed.
  for (std::string name : {"nope", ".staging", "a/b"})
    EXPECT_EQ(dist({"toolchain", "remove", name}).err,
              "FAIL no toolchain " + name + " is installed (`zelko toolchain list` shows them)\n");
  // A directory without a record is refused by install and deleted by remove.
  auto removed = dist({"toolchain", "remove", "stable", "half-done"});
  // Removals are reported in argument order; the channel name resolves to its toolchain id.
  EXPECT_EQ(removed.out, "OK   Removed 1.90.0-" + kHost + "\nOK   Removed half-done\n") << removed.err;
  EXPECT_TRUE(dist.installed().empty());
  // Removing the toolchain also drops the channel that pointed at it.
  EXPECT_TRUE(toolchain::load_channel_state(dist.toolchains())->channels.empty());
}

// Starts `zelko toolchain <args>` and kills it with SIGKILL after `delay`.
// Starts the command and kills it once `due` says so (polled every 10 ms,
// for 30 s at most).
void kill_when(const Dist& dist, std::vector<std::string> args, const std::function<bool()>& due) {
  platform::Command command = dist.command(std::move(args));
  // All stdio is null, so the child never blocks writing to a pipe nobody reads.
  command.in.kind = platform::Stdio::Null;
  command.out.kind = platform::Stdio::Null;
  command.err.kind = platform::Stdio::Null;
  auto child = platform::spawn(command);
  ASSERT_TRUE(child);
  // `due` is polled every 10 ms, but the kill lands after 30 s even if it never returns true.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!due() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // SIGKILL leaves no chance for cleanup; waiting reaps the child before the caller inspects
  // files.
  platform::kill(*child);
  (void)platform::wait(*child);
}

void kill_after(const Dist& dist, std::vector<std::string> args, std::chrono::milliseconds delay) {
  // The deadline counts from before the spawn, so a delay of 0 kills almost at once.
  const auto at = std::chrono::steady_clock::now() + delay;
  kill_when(dist, std::move(args), [&] { return std::chrono::steady_clock::now() >= at; });
}

// The partial files of downloads under way that have written something.
std::set<fs::path> partial_downloads(const Dist& dist) {
  std::set<fs::path> partial;
  std::error_code ec;
  // A missing download directory sets ec and yields an empty set.
  for (const auto& entry : fs::directory_iterator(dist.home / "cache/downloads", ec))
    if (entry.path().extension() == ".part" && entry.file_size(ec) > 0) partial.insert(entry.path());
  return partial;
}

TEST(ToolchainInstall, KilledInstallsAdditionsAndRemovalsLeaveNothingHalfDone) {
  Dist dist;
  // rustc's archive takes about two seconds to arrive, clippy's a little less.
  dist.stable("1.90.0", "2025-01-01", {"--pad", "1000000"});
  dist.path_faults(R"({"/dist/2025-01-01/rustc-1.90.0-)" + kHost + R"(.tar.xz": "drip=2",
                       "/dist/2025-01-01/clippy-preview-1.90.0-)" +
                   kHost + R"(.tar.xz": "drip=40"})");
  const std::string id = "1.90.0-" + kHost;
  // Random seed each run, so kill instants vary between runs.
  std::mt19937 random(std::random_device{}());
  // A uniform instant from 0 to `most` milliseconds.
  auto instant = [&](int most) {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, most)(random));
  };

  // The first kill falls inside a download, the others anywhere.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> install{"toolchain", "install", "stable", "--profile", "minimal"};
    if (round == 0) {
      // A slow archive's partial file, seen twice 100 ms apart: a fast one may
      // be complete by the time the kill lands and leave nothing to resume.
      std::set<fs::path> seen;
      // Looks at most every 100 ms; the kill comes once a partial file is present at two looks in
      // a row.
      auto looked = std::chrono::steady_clock::now();
      kill_when(dist, install, [&] {
        if (std::chrono::steady_clock::now() - looked < std::chrono::milliseconds(100)) return false;
        looked = std::chrono::steady_clock::now();
        auto now = partial_downloads(dist);
        bool lasting = std::any_of(now.begin(), now.end(), [&](const fs::path& p) { return seen.contains(p); });
        seen = std::move(now);
        return lasting;
      });
    } else {
      // Later rounds kill anywhere in the first two seconds, which may land after the install has
      // already finished.
      kill_after(dist, install, instant(2000));
    }
    // A toolchain directory may exist only together with its record.
    EXPECT_FALSE(fs::exists(dist.toolchain(id)) && !fs::exists(dist.toolchain(id) / "zelko-toolchain.json"));
    if (fs::exists(dist.toolchain(id))) expect_consistent(dist.toolchain(id));
  }
  // A full install after the kills must recover whatever the killed runs left and finish.
  auto finished = dist({"toolchain", "install", "stable", "--profile", "minimal"});
  ASSERT_EQ(finished.code, 0) << finished.err;
  EXPECT_TRUE(empty_or_missing(dist.toolchains() / ".staging"));
  expect_consistent(dist.toolchain(id));

  for (int round = 0; round < 3; ++round) {
    // Kills an addition within its first 400 ms; the addition run right after must complete it.
    kill_after(dist, {"toolchain", "component", "add", "clippy"}, instant(400));
    auto added = dist({"toolchain", "component", "add", "clippy"});
    ASSERT_EQ(added.code, 0) << added.err;
    expect_consistent(dist.toolchain(id));
    EXPECT_TRUE(empty_or_missing(dist.toolchains() / ".staging"));
    // A removal is killed within 30 ms, then an addition must bring clippy back to a consistent
    // state.
    kill_after(dist, {"toolchain", "component", "remove", "clippy"}, instant(30));
    auto again = dist({"toolchain", "component", "add", "clippy"});
    ASSERT_EQ(again.code, 0) << again.err;
    expect_consistent(dist.toolchain(id));
    ASSERT_EQ(dist({"toolchain", "component", "remove", "clippy"}).code, 0);
    expect_consistent(dist.toolchain(id));
  }

  // A removal cut short right after its journal still lists the component in
  // the record: adding it again must not trust the record before recovering.
  ASSERT_EQ(dist({"toolchain", "component", "add", "clippy"}).code, 0);
  // The names recorded for clippy, one per line as in the components file, make up a removal
  // journal.
  auto record = toolchain::read_toolchain_record(dist.toolchain(id));
  ASSERT_TRUE(record);
  std::string journal;
  for (const auto& component : record->components)
    if (component.pkg.starts_with("clippy"))
      for (const auto& name : component.names) journal += name + "\n";
  ASSERT_FALSE(journal.empty());
  // Writes the removal journal by hand, as a removal killed right after writing it would leave it.
  ASSERT_TRUE(util::write_file_atomic(dist.toolchain(id) / "lib/rustlib/.zelko-removing", journal, false));
  ASSERT_EQ(dist({"toolchain", "component", "add", "clippy"}).code, 0);
  expect_consistent(dist.toolchain(id));
  record = toolchain::read_toolchain_record(dist.toolchain(id));
  ASSERT_TRUE(record);
  // After recovery and the addition, the record lists clippy again.
  EXPECT_TRUE(std::any_of(record->components.begin(), record->components.end(),
                          [](const auto& component) { return component.pkg.starts_with("clippy"); }));

  // A request with a Range header means a partial download left by a killed run was resumed.
  bool resumed = false;
  for (const auto& request : dist.server.requests())
    if (request.at("range").is_string()) resumed = true;
  EXPECT_TRUE(resumed) << "no partial download was resumed with Range";
}

TEST(ToolchainInstall, ConcurrentFirstInstallsDownloadEachArchiveOnce) {
  Dist dist;
  // rustc's archive is slowed so the two installs overlap.
  dist.stable("1.90.0", "2025-01-01", {"--pad", "300000"});
  dist.path_faults(R"({"/dist/2025-01-01/rustc-1.90.0-)" + kHost + R"(.tar.xz": "drip=2"})");
  RunResult a, b;
  // Both installs start at once under terminals, so the waiting message is drawn.
  std::thread first([&] { a = dist.on_terminal({"toolchain", "install", "stable", "--profile", "minimal"}); });
  std::thread second([&] { b = dist.on_terminal({"toolchain", "install", "stable", "--profile", "minimal"}); });
  first.join();
  second.join();
  EXPECT_EQ(a.code, 0) << a.out;
  EXPECT_EQ(b.code, 0) << b.out;
  const std::string waiting = "Waiting for another Zelkorin installing 1.90.0-" + kHost;
  EXPECT_NE((a.out + b.out).find(waiting), std::string::npos) << a.out << "\n---\n" << b.out;
  // The one that waited installed nothing itself: it says the toolchain is
  // installed, and only the other says it made Rust ready.
  const RunResult& waited = a.out.find(waiting) != std::string::npos ? a : b;
  const RunResult& other = &waited == &a ? b : a;
  EXPECT_NE(waited.out.find("OK   stable is installed: 1.90.0-" + kHost), std::string::npos) << waited.out;
  // The one that waited printed no ready line of its own.
  EXPECT_EQ(waited.out.find("ready"), std::string::npos) << waited.out;
  EXPECT_NE(other.out.find("OK   Rust 1.90.0 ready (1.90.0-" + kHost + ")"), std::string::npos) << other.out;
  // Each archive was requested once across both installs: the one that waited downloaded nothing.
  for (std::string pkg : {"rustc", "cargo", "rust-std"})
    EXPECT_EQ(dist.requests_for("/" + pkg + "-1.90.0-" + kHost + ".tar.xz"), 1u) << pkg;
  expect_consistent(dist.toolchain("1.90.0-" + kHost));
}

}  // namespace

namespace {

// The first use of a tool installs the toolchain, then runs the tool.
TEST(ToolchainInstall, AToolAddsItsComponentOnFirstUse) {
  Dist dist;
  dist.stable("1.90.0", "2025-01-01");
  ASSERT_EQ(dist({"toolchain", "install", "stable", "--profile", "minimal"}).code, 0);
  const std::string id = "1.90.0-" + kHost;
  ASSERT_FALSE(fs::exists(dist.toolchain(id) / "bin/rustfmt"));
  // A hard link named after the tool runs the zelko executable, which takes the tool from its
  // program name.
  auto tool = [&](const std::string& name, std::vector<std::string> args) {
    fs::path program = dist.cwd / name;
    // A link already made by an earlier call is reused.
    if (!fs::exists(program)) fs::create_hard_link(zelko_exe(), program);
    platform::Command command = dist.command(std::move(args));
    command.program = program.string();
    return run(command);
  };

  // `+stable` names the toolchain; rustfmt is not installed yet, so first use adds it.
  auto fmt = tool("rustfmt", {"+stable", "src/main.rs"});
  ASSERT_EQ(fmt.code, 0) << fmt.err;
  EXPECT_EQ(fmt.out, "rustfmt 1.90.0\n");
  auto record = toolchain::read_toolchain_record(dist.toolchain(id));
  ASSERT_TRUE(record);
  // The component added on first use is recorded like any other.
  EXPECT_TRUE(std::ranges::any_of(record->components, [](const auto& c) { return c.pkg == "rustfmt-preview"; }));

  struct Case {
    std::string tool;
    std::string err_start;
  };
  // cargo-miri fails while resolving the toolchain, rust-gdb because the toolchain does not have
  // it; only the start of each message is compared.
  const Case failures[] = {
      {"cargo-miri", "FAIL toolchain stable (from `+toolchain` argument): "},
      {"rust-gdb", "FAIL toolchain " + id + " has no rust-gdb\n"},
  };
  for (const auto& c : failures) {
    auto r = tool(c.tool, {"+stable"});
    EXPECT_EQ(r.code, 2) << c.tool;
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
  }
}

TEST(ToolchainInstall, FirstToolUseInstallsTheToolchain) {
  auto data = real_dist();
  if (!data) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  Dist dist;
  ASSERT_TRUE(test_servers::run_quietly({"cp", "-al", (*data / "dist").string(), dist.server.root().string()}));
  // The packed toolchain has the minimal profile's archives only.
  util::write_bytes(dist.cwd / "rust-toolchain.toml", "[toolchain]\nchannel = \"stable\"\nprofile = \"minimal\"\n");
  fs::path rustc = dist.cwd / "rustc";
  // Running the rustc link with no toolchain installed makes first use install it from
  // rust-toolchain.toml.
  fs::create_hard_link(zelko_exe(), rustc);
  platform::Command command = dist.command({"-vV"});
  command.program = rustc.string();
  auto r = run(command);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("rustc 1.95.0")) << r.out;
  // The install's progress goes to standard error, keeping standard output for rustc's own output.
  EXPECT_NE(r.err.find("Rust 1.95.0 ready"), std::string::npos) << r.err;
  const std::string id = "1.95.0-" + kHost;
  EXPECT_EQ(dist.installed(), std::vector<std::string>{id});
  // The engine link shares the toolchain's cargo; the shims were made.
  auto a = util::try_file_identity(dist.toolchain(id) / "bin/cargo");
  auto b = util::try_file_identity(dist.toolchain(id) / "bin/.zelko-engine");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Installing also made the shims under home/bin.
  EXPECT_TRUE(fs::is_regular_file(dist.home / "bin/cargo"));

  // Installed: the next call fetches nothing and prints nothing of its own.
  auto requests = dist.server.requests().size();
  auto again = run(command);
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(dist.server.requests().size(), requests);

  // `zelko upstream` reads no settings, so it cannot be sent to this server;
  // it builds with the toolchain installed above, fetching nothing.
  util::write_bytes(dist.cwd / "Cargo.toml", "[package]\nname = \"first\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  util::write_bytes(dist.cwd / "src/main.rs", "fn main() {}\n");
  platform::Command build = dist.command({"upstream", "build"});
  // CARGO_NET_OFFLINE keeps cargo from fetching, so any request the server sees would come from
  // zelko.
  build.set_env("CARGO_NET_OFFLINE", "true");
  auto built = run(build);
  ASSERT_EQ(built.code, 0) << built.err;
  EXPECT_EQ(dist.server.requests().size(), requests);
  bool found = false;
  // Builds go to a directory under home/cache/builds; whichever one holds debug/first passes.
  for (const auto& entry : fs::directory_iterator(dist.home / "cache/builds"))
    found = found || fs::is_regular_file(entry.path() / "debug/first");
  EXPECT_TRUE(found);
}

}  // namespace
