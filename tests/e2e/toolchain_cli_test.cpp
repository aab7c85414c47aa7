// `zelko toolchain` run as a user would, in a temporary ZELKO_HOME: listing,
// the default, linking and unlinking, and the channel state they share.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/file_io.hpp"
#include "rustup_stable.hpp"
#include "support.hpp"
#include "toolchain/installed.hpp"
#include "toolchain/state.hpp"
#include "util/atomic_file.hpp"
#include "util/home.hpp"
#include "util/paths.hpp"

namespace {

using namespace testing_support;

// Runs the built zelko as a user would, with a temporary home and working directory of its own and
// NO_COLOR set; the env pairs are appended after those defaults on every call.
struct Zelko {
  TempDir home;
  TempDir cwd;
  // Starts with RUSTUP_TOOLCHAIN paired with no value; tests append further pairs for the same
  // name and expect the last one appended to take effect.
  std::vector<std::pair<std::string, std::optional<std::string>>> env = {{"RUSTUP_TOOLCHAIN", std::nullopt}};

  platform::Command command(std::vector<std::string> args) const {
    platform::Command command(zelko_exe().string(), std::move(args));
    command.set_env("ZELKO_HOME", home.path().string());
    command.set_env("NO_COLOR", "1");
    for (const auto& [name, value] : env) command.env.emplace_back(name, value);
    command.cwd = cwd.path();
    return without_outside_zelko_env(command);
  }
  RunResult operator()(std::vector<std::string> args) const { return run(command(std::move(args))); }
  // The channel state file; the tests check that refused or failed commands leave it absent or
  // unchanged.
  fs::path state_file() const { return home / "toolchains/channels.json"; }
};

// A directory that passes the link checks: regular files bin/rustc and bin/cargo.
fs::path fake_toolchain(const fs::path& dir) {
  util::write_bytes(dir / "bin/rustc", "#!/bin/sh\n");
  util::write_bytes(dir / "bin/cargo", "#!/bin/sh\n");
  return util::canonical_or_given(dir);
}

// The exact standard error of a refused command: one FAIL line ending in a newline.
std::string fail_line(const std::string& message) { return "FAIL " + message + "\n"; }

// `toolchain list` and bare `toolchain` print the same text, and neither may create anything in
// the empty home.
TEST(ToolchainCommand, ListOnAnEmptyHome) {
  Zelko zelko;
  for (auto args : {std::vector<std::string>{"toolchain", "list"}, std::vector<std::string>{"toolchain"}}) {
    auto r = zelko(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "No toolchains installed yet: the first build installs stable.\n"
              "\n"
              "default: stable\n"
              "here:    stable (from default toolchain)\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(fs::is_empty(zelko.home.path())) << "listing wrote something";
}

TEST(ToolchainCommand, LinkTheMachinesToolchainMakeItTheDefaultAndList) {
  auto stable = rustup_stable();
  if (!stable) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  Zelko zelko;

  auto linked = zelko({"toolchain", "link", "sys", stable->string()});
  EXPECT_EQ(linked.code, 0) << linked.err;
  EXPECT_EQ(linked.out, "OK   Linked sys -> " + stable->string() + "\n");

  auto set = zelko({"toolchain", "default", "sys"});
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "OK   Default toolchain: sys\n");
  EXPECT_EQ(zelko({"toolchain", "default"}).out, "sys\n");

  // An installed toolchain beside the link, named by two channels.
  fs::path toolchains = toolchain::toolchains_dir(zelko.home.path());
  // A hand-written record under its id, named by two channels; the dated beta directory has no
  // record, and the broken record is unreadable JSON.
  std::string host = toolchain::default_host();
  toolchain::ToolchainRecord record{"1.80.0-" + host,
                                    "1.80.0",
                                    "2024-07-25",
                                    host,
                                    "default",
                                    {{"rustc", host, {"rustc"}},
                                     {"rust-std", host, {"rust-std-" + host}},
                                     {"rust-std", "wasm32-unknown-unknown", {"rust-std-wasm32-unknown-unknown"}}},
                                    0,
                                    "stable-" + host};
  ASSERT_TRUE(toolchain::write_toolchain_record(toolchains / record.id, record));
  ASSERT_TRUE(toolchain::state_record_channel(toolchains, "stable-" + host, record.id, "d"));
  ASSERT_TRUE(toolchain::state_record_channel(toolchains, "1.80-" + host, record.id, "d"));
  fs::create_directories(toolchains / ("beta-2024-01-01-" + host) / "bin");  // no record: not installed
  util::write_bytes(toolchains / "broken/zelko-toolchain.json", "{");        // unreadable record

  auto list = zelko({"toolchain", "list"});
  EXPECT_EQ(list.code, 0) << list.err;
  // Names are left-aligned in a 44-character field and never cut: "sys" grows to 44 characters,
  // and a name already longer than 44 stays as it is.
  auto pad = [](std::string text) {
    text.resize(std::max<std::size_t>(text.size(), 44), ' ');
    return text;
  };
  // The record shows its channels without the host suffix ("1.80, stable"), its three components,
  // and only the wasm32 target beyond its host; the broken record shows "Rust ?" with 0
  // components; the beta directory does not appear.
  EXPECT_EQ(list.out, pad(record.id) +
                          " Rust 1.80.0             1.80, stable; 3 components; targets "
                          "wasm32-unknown-unknown\n" +
                          pad("broken") + " Rust ?                  0 components\n" + pad("sys") + " linked -> " +
                          stable->string() +
                          "\n"
                          "\n"
                          "default: sys\n"
                          "here:    sys (from default toolchain)\n");

  auto unlinked = zelko({"toolchain", "unlink", "sys"});
  EXPECT_EQ(unlinked.code, 0) << unlinked.err;
  EXPECT_EQ(unlinked.out, "OK   Unlinked sys\n");
  // The default keeps the name that is no longer linked.
  list = zelko({"toolchain", "list"});
  EXPECT_NE(list.out.find("default: sys\n"), std::string::npos) << list.out;
}

// Each refused command exits with code 2, prints nothing on standard output and exactly one FAIL
// line, and none of them writes the state file.
TEST(ToolchainCommand, LinkRefusals) {
  Zelko zelko;
  TempDir dirs;
  fs::path good = fake_toolchain(dirs / "good");

  // A directory whose compiler is this program: a hard link beside the
  // executable, so that it is on the same file system.
  struct SelfDir {
    // The process id in the name keeps test runs that happen at the same time apart; the
    // destructor removes the directory even when an assertion ends the test early.
    fs::path path = bin_dir() / ("toolchain-self-" + std::to_string(::getpid()));
    ~SelfDir() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } self;
  fs::path self_dir = self.path;
  fs::create_directories(self_dir / "bin");
  fs::create_hard_link(zelko_exe(), self_dir / "bin/rustc");
  // The message names the rustc by the directory's canonical path followed by bin/rustc, not by
  // what the hard link points to.
  fs::path self_rustc = util::canonical_or_given(self_dir) / "bin/rustc";

  fs::path no_cargo = dirs / "no-cargo";
  util::write_bytes(no_cargo / "bin/rustc", "");
  // A Cargo that is a device: every build through the link would read nothing and run nothing.
  fs::path null_cargo = dirs / "null-cargo";
  util::write_bytes(null_cargo / "bin/rustc", "");
  // Here bin/cargo does exist, as a symlink to a device, yet the refusal reads exactly like the
  // no-cargo case.
  fs::create_symlink("/dev/null", null_cargo / "bin/cargo");

  // Names refused below include a channel, a release, a dated channel, a leading underscore and 65
  // characters.
  const std::string naming =
      "cannot name a linked toolchain: use letters, digits, `-`, `_` and `.`, and not a channel or release name";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"link", "stable", good.string()}, "`stable` " + naming},
      {{"link", "1.98", good.string()}, "`1.98` " + naming},
      {{"link", "nightly-2024-01-01", good.string()}, "`nightly-2024-01-01` " + naming},
      {{"link", "_x", good.string()}, "`_x` " + naming},
      {{"link", std::string(65, 'n'), good.string()}, "`" + std::string(65, 'n') + "` " + naming},
      {{"link", "sys"}, "`zelko toolchain link` needs a name and a directory"},
      {{"link", "sys", good.string(), "extra"}, "unexpected argument \"extra\"; see `zelko help`"},
      {{"link", "sys", (dirs / "missing").string()}, (dirs / "missing").string() + ": No such file or directory"},
      {{"link", "sys", self_dir.string()}, self_rustc.string() + " is Zelkorin itself, not a toolchain's rustc"},
      {{"link", "sys", no_cargo.string()},
       util::canonical_or_given(no_cargo).string() + " is not a toolchain: it has no " +
           (util::canonical_or_given(no_cargo) / "bin/cargo").string()},
      {{"link", "sys", null_cargo.string()},
       util::canonical_or_given(null_cargo).string() + " is not a toolchain: it has no " +
           (util::canonical_or_given(null_cargo) / "bin/cargo").string()},
      {{"unlink", "nope"}, "no toolchain is linked as `nope`"},
      {{"unlink"}, "`zelko toolchain unlink` needs a name"},
      {{"default", "mine"}, "no toolchain is named `mine` (`zelko toolchain link mine <dir>` names one)"},
      {{"default", "/opt/rust"}, "the default toolchain is a release, a channel or a linked toolchain's name"},
      {{"default", "1.98-2024-01-01"}, "`1.98-2024-01-01` is not a toolchain: a release is not dated"},
      {{"install"}, "`zelko toolchain install` needs a toolchain, such as stable, 1.98 or nightly"},
      {{"install", "--profile", "huge"}, "`huge` is not a profile: expected minimal, default or complete"},
      {{"install", "stable", "--component"}, "--component needs a value"},
      {{"remove"}, "`zelko toolchain remove` needs a toolchain (`zelko toolchain list` shows them)"},
      {{"remove", "nope"}, "no toolchain nope is installed (`zelko toolchain list` shows them)"},
      {{"component"}, "`zelko toolchain component` needs add or remove"},
      {{"component", "add"}, "`zelko toolchain component add` needs at least one component"},
      {{"target", "bogus"}, "`zelko toolchain target bogus` needs at least one target triple"},
      {{"target", "bogus", "x"}, "unknown `zelko toolchain target` action `bogus` (add, remove)"},
      {{"update", "--bogus"}, "unexpected argument \"--bogus\"; see `zelko help`"},
      {{"Link"},
       "unknown `zelko toolchain` action `Link` (list, install, update, remove, default, link, unlink, which, "
       "component, target)"},
      {{"--verbose"}, "unexpected argument \"--verbose\"; see `zelko help`"},
  };
  // Every case runs as `zelko toolchain …`; c.args[0] labels which case failed.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"toolchain"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = zelko(args);
    EXPECT_EQ(r.code, 2) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, fail_line(c.message));
  }
  EXPECT_FALSE(fs::exists(zelko.state_file())) << "a refused command wrote the state";

  // A good link, and a release or channel as the default, stored as typed.
  EXPECT_EQ(zelko({"toolchain", "link", "my.tc-1", good.string()}).code, 0);
  // The default is stored as typed, even though this channel is not installed.
  EXPECT_EQ(zelko({"toolchain", "default", "nightly-2024-01-01"}).out, "OK   Default toolchain: nightly-2024-01-01\n");
  auto state = toolchain::load_channel_state(toolchain::toolchains_dir(zelko.home.path()));
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(state->default_name, "nightly-2024-01-01");
  // The link is stored under the canonical path that fake_toolchain returned.
  EXPECT_EQ(state->linked.at("my.tc-1"), good);
}

// Sixteen processes link different names at once; each must exit 0 and all sixteen names must be
// in the state afterwards, so concurrent writers must not lose each other's entries.
TEST(ToolchainCommand, SixteenConcurrentLinksAllStay) {
  Zelko zelko;
  TempDir dirs;
  fs::path dir = fake_toolchain(dirs / "tc");
  constexpr int kProcesses = 16;
  std::vector<platform::Child> children;
  for (int i = 0; i < kProcesses; ++i) {
    auto command = zelko.command({"toolchain", "link", "l" + std::to_string(i), dir.string()});
    command.in.kind = platform::Stdio::Null;
    command.out.kind = platform::Stdio::Null;
    auto child = platform::spawn(command);
    ASSERT_TRUE(child) << child.error().message();
    children.push_back(std::move(*child));
  }
  for (auto& child : children) {
    auto status = platform::wait(child);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->shell_code(), 0);
  }
  auto state = toolchain::load_channel_state(toolchain::toolchains_dir(zelko.home.path()));
  ASSERT_TRUE(state) << state.error().message;
  ASSERT_EQ(state->linked.size(), static_cast<std::size_t>(kProcesses));
  for (int i = 0; i < kProcesses; ++i) EXPECT_EQ(state->linked.at("l" + std::to_string(i)), dir);
}

// A state whose format is not one zelko knows fails every action, reads and writes alike, with the
// same message, and the file stays byte for byte as it was.
TEST(ToolchainCommand, MalformedStateFailsEveryActionAndIsLeftAsItWas) {
  Zelko zelko;
  TempDir dirs;
  fs::path dir = fake_toolchain(dirs / "tc");
  const std::string content = "{\"format\": 2, \"default\": \"stable\", \"channels\": {}, \"linked\": {}}\n";
  util::write_bytes(zelko.state_file(), content);
  const std::string message =
      zelko.state_file().string() +
      " is not Zelkorin's toolchain state (unknown format); `zelko toolchain list` shows what is installed, and "
      "removing the file resets the channels";
  for (auto args : std::vector<std::vector<std::string>>{{"toolchain", "list"},
                                                         {"toolchain", "default"},
                                                         {"toolchain", "default", "beta"},
                                                         {"toolchain", "link", "x", dir.string()},
                                                         {"toolchain", "unlink", "x"}}) {
    auto r = zelko(args);
    EXPECT_EQ(r.code, 2) << args.back();
    EXPECT_EQ(r.err, fail_line(message)) << args.back();
  }
  // value_or("") makes a deleted file fail the comparison too.
  EXPECT_EQ(platform::read_file(zelko.state_file()).value_or(""), content);
}

// max-size given as a boolean makes the configuration invalid; it is reported even for an unknown
// action or a link missing its arguments, so configuration is checked before the action's own
// arguments.
TEST(ToolchainCommand, BrokenConfigurationIsReportedBeforeTheAction) {
  Zelko zelko;
  util::write_bytes(zelko.home / "config.toml", "[cache]\nmax-size = true\n");
  for (auto action : {"bogus", "list", "link"}) {
    auto r = zelko({"toolchain", action});
    EXPECT_EQ(r.code, 2) << action;
    // rfind(…, 0) == 0 is a prefix check.
    EXPECT_EQ(r.err.rfind("FAIL invalid Zelkorin configuration: ", 0), 0u) << r.err;
  }
}

// The here line follows rust-toolchain.toml; an empty RUSTUP_TOOLCHAIN leaves the file in use, and
// a non-empty one overrides it.
TEST(ToolchainCommand, HereLineFollowsTheChoice) {
  Zelko zelko;
  util::write_bytes(zelko.cwd / "rust-toolchain.toml", "[toolchain]\nchannel = \"stable\"\n");
  fs::path file = util::canonical_or_given(zelko.cwd.path()) / "rust-toolchain.toml";
  auto here = [&] {
    auto r = zelko({"toolchain", "list"});
    EXPECT_EQ(r.code, 0) << r.err;
    auto at = r.out.find("here:    ");
    // When no here line is found, the whole output is returned, so the failed comparison shows it.
    return at == std::string::npos ? r.out : r.out.substr(at);
  };
  EXPECT_EQ(here(), "here:    stable (from " + file.string() + ")\n");
  zelko.env.emplace_back("RUSTUP_TOOLCHAIN", "");
  EXPECT_EQ(here(), "here:    stable (from " + file.string() + ")\n");
  zelko.env.emplace_back("RUSTUP_TOOLCHAIN", "beta");
  EXPECT_EQ(here(), "here:    beta (from RUSTUP_TOOLCHAIN)\n");
  // A bad variable is the answer; the file is not used in its place.
  zelko.env.emplace_back("RUSTUP_TOOLCHAIN", "beta-X");
  EXPECT_EQ(here(),
            "here:    none: RUSTUP_TOOLCHAIN: `beta-X` is not a toolchain: `X` is neither a date "
            "(YYYY-MM-DD) nor a target triple\n");
}

// A linked toolchain is looked up by which, but changing its components or targets is refused.
TEST(ToolchainCommand, LinkedToolchainsAreShownNeverChanged) {
  Zelko zelko;
  TempDir dirs;
  fs::path dir = fake_toolchain(dirs / "sys");
  ASSERT_EQ(zelko({"toolchain", "link", "sys", dir.string()}).code, 0);

  // which with no tool name prints the toolchain's directory; with cargo it prints bin/cargo
  // inside it.
  auto which = zelko({"toolchain", "which", "--toolchain", "sys"});
  EXPECT_EQ(which.out, dir.string() + "\n") << which.err;
  EXPECT_EQ(zelko({"toolchain", "which", "cargo", "--toolchain", "sys"}).out, (dir / "bin/cargo").string() + "\n");
  EXPECT_EQ(zelko({"toolchain", "which", "rustfmt", "--toolchain", "sys"}).err,
            fail_line("toolchain sys has no rustfmt"));
  EXPECT_EQ(zelko({"toolchain", "component", "remove", "clippy", "--toolchain", "sys"}).err,
            fail_line("toolchain sys is linked, and Zelkorin does not change a linked toolchain"));
  EXPECT_EQ(zelko({"toolchain", "target", "add", "wasm32-unknown-unknown", "--toolchain", "sys"}).err,
            fail_line("toolchain sys has no standard library for wasm32-unknown-unknown, and Zelkorin does not change "
                      "a linked toolchain"));
}

}  // namespace

namespace {

// Files a cloned repository (or a careless home) can hold that once crashed
// or hung every command: keys nested 40,000 deep ran toml++ off the stack,
// and a FIFO was opened and waited on for ever. A broken configuration ends
// the command in a FAIL line; a broken toolchain file is what `list` shows
// for "here".
TEST(ToolchainCommand, HostileFilesEndInTheirOrdinaryMessage) {
  std::string deep;
  // Builds "a.a.a…" with 40,000 keys; `i ?` keeps the dot off the front.
  for (int i = 0; i < 40'000; ++i) deep += i ? ".a" : "a";
  const std::string config_fail = "FAIL invalid Zelkorin configuration: ";
  struct Case {
    const char* file;     // under the home (~) or the working directory
    std::string content;  // empty: a FIFO
    std::string message;
  } cases[] = {
      {"~/config.toml", "[" + deep + "]\n",
       config_fail + "invalid TOML in {}: nested more than 128 levels deep at line 1, column 258\n"},
      {".zelko/config.toml", deep + " = 1\n",
       config_fail + "invalid TOML in {}: nested more than 128 levels deep at line 1, column 257\n"},
      {"rust-toolchain.toml", "[[" + deep + "]]\n",
       "here:    none: invalid TOML in {}: nested more than 128 levels deep at line 1, column 259\n"},
      {"~/config.toml", "", config_fail + "cannot read {}: not a regular file\n"},
      {".zelko/config.toml", "", config_fail + "cannot read {}: not a regular file\n"},
      {"rust-toolchain.toml", "", "here:    none: cannot read {}: not a regular file\n"},
  };
  for (const auto& c : cases) {
    Zelko zelko;
    std::string name = c.file;
    // A file marked "~/" goes under the home; any other file goes under the working directory.
    fs::path path = name.starts_with("~/") ? zelko.home / name.substr(2) : zelko.cwd / name;
    if (c.content.empty()) {
      fs::create_directories(path.parent_path());
      // An empty content means a FIFO: the command must report it as not a regular file instead of
      // waiting on it.
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    } else {
      util::write_bytes(path, c.content);
    }
    // Home files appear as written, while working-directory files appear under the canonical
    // working directory.
    std::string shown =
        name.starts_with("~/") ? path.string() : (util::canonical_or_given(zelko.cwd.path()) / name).string();
    // fmt::runtime is needed because the format string is not known at compile time.
    std::string message = fmt::format(fmt::runtime(c.message), shown);
    auto r = zelko({"toolchain", "list"});
    // Configuration files end the command with code 2 and the FAIL line; a broken
    // rust-toolchain.toml still lists, with exit 0, and ends the output with its here line.
    if (message.starts_with("FAIL ")) {
      EXPECT_EQ(r.code, 2) << c.file;
      EXPECT_EQ(r.err, message) << c.file;
    } else {
      // The output is cut to 300 characters so that a failure does not print the 40,000-key text.
      EXPECT_EQ(r.code, 0) << c.file << "\n" << r.err.substr(0, 300);
      EXPECT_TRUE(r.out.ends_with(message)) << c.file << "\n" << r.out.substr(0, 300);
    }
  }
}

}  // namespace
