// Cargo and the toolchain tools run through the program with the machine's
// real toolchain: the managed build directory, the environment a build
// script sees, the remembered workspace root, the tool shims and the guard
// against running the program itself as Cargo; and the commands that open
// the engine of the current directory (`path`, `policy`).

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "builddir/builddir.hpp"
#include "config/config.hpp"
#include "engine/shims.hpp"
#include "linked_home.hpp"
#include "platform/file_io.hpp"
#include "rustup_stable.hpp"
#include "store/store.hpp"
#include "support.hpp"
#include "toolchain/spec.hpp"
#include "util/atomic_file.hpp"
#include "util/env.hpp"
#include "util/home.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"

namespace {

using namespace testing_support;

// A small real workspace: a binary with a build script that reports the
// environment it sees, and a path dependency.
void make_workspace(const fs::path& ws) {
  // The root package app depends on helper by path.
  util::write_bytes(ws / "Cargo.toml",
                    "[package]\nname = \"app\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n"
                    "[dependencies]\nhelper = { path = \"helper\" }\n");
  // The build script writes one "KEY=value" line to OUT_DIR/env.txt for each of CARGO_HOME,
  // RUSTUP_TOOLCHAIN and PATH. An unset variable is written with an empty value.
  util::write_bytes(ws / "build.rs",
                    "use std::io::Write;\n"
                    "fn main() {\n"
                    "    let out = std::path::PathBuf::from(std::env::var(\"OUT_DIR\").unwrap()).join(\"env.txt\");\n"
                    "    let mut f = std::fs::File::create(out).unwrap();\n"
                    "    for k in [\"CARGO_HOME\", \"RUSTUP_TOOLCHAIN\", \"PATH\"] {\n"
                    "        writeln!(f, \"{}={}\", k, std::env::var(k).unwrap_or_default()).unwrap();\n"
                    "    }\n"
                    "}\n");
  // helper::answer() gives 42, which main prints.
  util::write_bytes(ws / "src/main.rs", "fn main() { println!(\"{}\", helper::answer()); }\n");
  util::write_bytes(ws / "helper/Cargo.toml",
                    "[package]\nname = \"helper\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  util::write_bytes(ws / "helper/src/lib.rs", "pub fn answer() -> u32 { 42 }\n");
}

// The machine's stable toolchain linked as `sys`, and the workspace above.
std::unique_ptr<Home> linked_home() {
  // Null when the machine has no stable toolchain. The workspace is written only when there is a
  // home, and callers skip on null.
  auto home = linked_sys_home();
  if (home) make_workspace(home->ws);
  return home;
}

// A plain upstream build puts its output in the managed directory and writes nothing under the
// workspace's target. The build script's record shows the environment it saw.
TEST(Upstream, BuildsIntoTheManagedDirectoryWithTheToolchainEnvironment) {
  auto h = linked_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  auto r = h->zelko({"upstream", "build"});
  ASSERT_EQ(r.code, 0) << r.err;
  fs::path dir = h->managed_dir();
  ASSERT_TRUE(fs::is_regular_file(dir / "debug/app")) << dir;
  EXPECT_FALSE(fs::exists(h->ws / "target"));

  std::string env;
  // Recursive search under debug/build. If env.txt appears more than once, the last one found
  // wins.
  for (const auto& entry : fs::recursive_directory_iterator(dir / "debug/build"))
    if (entry.path().filename() == "env.txt") env = platform::read_file(entry.path()).value_or("");
  EXPECT_NE(env.find("CARGO_HOME=" + (h->home / "cargo").string() + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("RUSTUP_TOOLCHAIN=sys\n"), std::string::npos) << env;
  // The ':' after home/bin makes the shims the first PATH entry, ahead of the machine's own tools.
  EXPECT_NE(env.find("PATH=" + (h->home / "bin").string() + ":"), std::string::npos) << env;

  // Up to date: one memo, not written again; a changed manifest asks Cargo again.
  EXPECT_EQ(h->memo_count(), 1u);
  ASSERT_EQ(h->zelko({"upstream", "build"}).code, 0);
  EXPECT_EQ(h->memo_count(), 1u);
  // Rewritten with the bytes make_workspace gave it, so only its modification time moves, and the
  // count stays at one.
  util::write_bytes(h->ws / "helper/Cargo.toml",
                    "[package]\nname = \"helper\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");  // not an ancestor
  ASSERT_EQ(h->zelko({"upstream", "build"}).code, 0);
  EXPECT_EQ(h->memo_count(), 1u);
  // Appending a newline changes the root manifest's content. That asks Cargo again and adds a
  // second memo next to the first.
  util::write_bytes(h->ws / "Cargo.toml", platform::read_file(h->ws / "Cargo.toml").value() + "\n");
  ASSERT_EQ(h->zelko({"upstream", "build"}).code, 0);
  EXPECT_EQ(h->memo_count(), 2u);
}

TEST(Upstream, TheUsersTargetDirectoryWins) {
  auto h = linked_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  // Every case runs from ws/src, so relative target directories must resolve there and not at the
  // workspace root.
  fs::path sub = h->ws / "src";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    fs::path expected;
  };
  // A relative --target-dir and a relative config value resolve against src, while an absolute
  // CARGO_TARGET_DIR is used as given. The first two cases carry no value for the variable.
  const Case cases[] = {
      {{"upstream", "build", "--target-dir", "out"}, std::nullopt, sub / "out"},
      {{"upstream", "--config", "build.target-dir=\"cfg\"", "build"}, std::nullopt, sub / "cfg"},
      {{"upstream", "build"}, (h->work / "envdir").string(), h->work / "envdir"},
  };
  for (const auto& c : cases) {
    // Pushed before the run and popped after it, so one case's variable never reaches the next.
    h->env.emplace_back("CARGO_TARGET_DIR", c.env);
    auto r = h->zelko(c.args, sub);
    h->env.pop_back();
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::is_regular_file(c.expected / "debug/app")) << c.expected;
  }
  // In none of the cases did the program create its own managed directory.
  EXPECT_FALSE(fs::exists(h->managed_dir()));
}

TEST(Upstream, OutsideAWorkspaceCargoDecides) {
  auto h = linked_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  // Run from the work directory, outside any workspace. Cargo's own exit 101 and its error come
  // back unchanged.
  auto r = h->zelko({"upstream", "build"}, h->work.path());
  EXPECT_EQ(r.code, 101);
  EXPECT_NE(r.err.find("could not find `Cargo.toml`"), std::string::npos) << r.err;
  // No cache/builds is made for the failed run, and --version still works from any directory.
  EXPECT_FALSE(fs::exists(h->home / "cache/builds"));
  EXPECT_EQ(h->zelko({"upstream", "--version"}).code, 0);
}

TEST(ToolProxy, RunsTheChosenToolchainsTools) {
  auto h = linked_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  ASSERT_EQ(h->zelko({"upstream", "--version"}).code, 0);  // makes the shims
  auto stable = *rustup_stable();

  // The rustc reached through the shim must print the same -vV text as the stable rustc run
  // directly. This holds both with the default toolchain and with +sys named.
  auto direct = run(platform::Command((stable / "bin/rustc").string(), {"-vV"}));
  auto proxied = h->tool("rustc", {"-vV"});
  EXPECT_EQ(proxied.code, 0) << proxied.err;
  EXPECT_EQ(proxied.out, direct.out);
  EXPECT_EQ(h->tool("rustc", {"+sys", "-vV"}).out, direct.out);
  EXPECT_EQ(h->tool("rustdoc", {"--version"}).out,
            run(platform::Command((stable / "bin/rustdoc").string(), {"--version"})).out);
  auto clippy = h->tool("cargo-clippy", {"--version"});
  EXPECT_EQ(clippy.code, 0) << clippy.err;
  EXPECT_TRUE(clippy.out.starts_with("clippy ")) << clippy.out;

  // The tool's own exit code comes back.
  util::write_bytes(h->ws / "ugly.rs", "fn main(){}\n");
  // rustfmt --check exits 1 for the badly formatted file and 0 for the formatted one, and that
  // code passes through the shim.
  EXPECT_EQ(h->tool("rustfmt", {"--check", (h->ws / "ugly.rs").string()}).code, 1);
  util::write_bytes(h->ws / "tidy.rs", "fn main() {}\n");
  EXPECT_EQ(h->tool("rustfmt", {"--check", (h->ws / "tidy.rs").string()}).code, 0);

  // A toolchain without the tool.
  util::write_bytes(h->work / "bare/bin/rustc", "#!/bin/sh\n");
  util::write_bytes(h->work / "bare/bin/cargo", "#!/bin/sh\n");
  ASSERT_EQ(h->zelko({"toolchain", "link", "bare", (h->work / "bare").string()}).code, 0);
  auto missing = h->tool("rust-gdb", {"+bare"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.err, "FAIL toolchain bare has no rust-gdb\n");
  // An unknown name after '+' is refused with exit 2, and the message says where the name came
  // from.
  auto unknown = h->tool("rustc", {"+nosuch", "-vV"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_TRUE(unknown.err.starts_with("FAIL toolchain nosuch (from `+toolchain` argument): no toolchain is named"))
      << unknown.err;
  // A lone "+" names the empty toolchain; a first argument that is not
  // Unicode names none and goes to the tool.
  auto empty = h->tool("rustc", {"+", "-vV"});
  EXPECT_EQ(empty.code, 2);
  EXPECT_TRUE(empty.err.starts_with("FAIL ") && empty.err.find("the name is empty") != std::string::npos) << empty.err;
  // The byte passes to rustc as its argument. rustc's own exit code 1 comes back, with no FAIL
  // line.
  auto raw = h->tool("rustc", {"+\xff"});
  EXPECT_EQ(raw.code, 1) << raw.err;
  EXPECT_EQ(raw.err.find("FAIL"), std::string::npos) << raw.err;

  // Settings that cannot be loaded fail the call, even with the toolchain ready.
  util::write_bytes(h->home / "config.toml", "mode = 3\n");
  auto broken = h->tool("rustc", {"-vV"});
  EXPECT_EQ(broken.code, 2);
  EXPECT_TRUE(broken.err.starts_with("FAIL invalid Zelkorin configuration: ")) << broken.err;
}

TEST(ToolProxy, AToolchainFilesDirectoryIsNamedOnce) {
  auto h = linked_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  ASSERT_EQ(h->zelko({"upstream", "--version"}).code, 0);
  auto stable = *rustup_stable();
  fs::path file = h->ws / "rust-toolchain.toml";
  // A rust-toolchain.toml whose path names the stable directory directly.
  util::write_bytes(file, "[toolchain]\npath = \"" + stable.string() + "\"\n");
  auto first = h->tool("rustc", {"-V"});
  EXPECT_EQ(first.code, 0) << first.err;
  // The note names the file and the directory and comes only once. The second call has empty
  // stderr and the same stdout.
  EXPECT_EQ(first.err, "NOTE " + file.string() + " runs the toolchain's programs from " + stable.string() + "\n");
  auto second = h->tool("rustc", {"-V"});
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(second.out, first.out);
}

TEST(Shims, ComeBackWhenTheCargoShimIsGone) {
  auto h = linked_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  // The first run makes every shim named in engine::kShimNames under home/bin.
  ASSERT_EQ(h->zelko({"upstream", "--version"}).code, 0);
  fs::path bin = h->home / "bin";
  for (auto name : engine::kShimNames) EXPECT_TRUE(fs::is_regular_file(bin / name)) << name;
  fs::remove(bin / "cargo");
  fs::remove(bin / "rustfmt");
  fs::remove(bin / "cargo-miri");
  fs::remove(bin / "rustdoc");
  // is_regular_file follows the link and finds nothing, so the dangling rustdoc counts as missing.
  fs::create_symlink(h->work / "gone", bin / "rustdoc");  // a dangling link counts as missing
  // Because the cargo shim is gone, a single rustc call restores all shims, including the dangling
  // rustdoc.
  ASSERT_EQ(h->tool("rustc", {"-V"}).code, 0);
  for (auto name : engine::kShimNames) EXPECT_TRUE(fs::is_regular_file(bin / name)) << name;
  // Both stat structures start zeroed.
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat((bin / "cargo").c_str(), &a), 0);
  ASSERT_EQ(::stat(zelko_exe().c_str(), &b), 0);
  // The same inode number shows the cargo shim is a hard link to the program's executable. st_dev
  // is not compared.
  EXPECT_EQ(a.st_ino, b.st_ino);

  // Only a missing Cargo shim starts the repair.
  fs::remove(bin / "rustfmt");
  ASSERT_EQ(h->tool("rustc", {"-V"}).code, 0);
  EXPECT_FALSE(fs::exists(bin / "rustfmt"));
}

TEST(Shims, NotMadeFromAProgramAPackageManagerInstalled) {
  auto h = linked_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  // The canonical work path is used so that the program path written into the record is the
  // resolved one.
  fs::path pkg = util::canonical_or_given(h->work.path()) / "pkg";
  fs::create_directories(pkg);
  std::error_code ec;
  // A hard link is tried first, and a copy is made when the link fails.
  fs::create_hard_link(zelko_exe(), pkg / "zelko", ec);
  if (ec) fs::copy_file(zelko_exe(), pkg / "zelko");
  fs::path record = pkg / "zelko-installed-by.json";
  // Each field of the record is filled, and program names the executable next to it.
  const std::string valid = R"({"format": 1, "manager": "pkg", "program": ")" + (pkg / "zelko").string() +
                            R"(", "update": "pkg up", "uninstall": "pkg rm"})";
  // A record, valid or not, keeps the shims away; without one they are made.
  for (const std::string& text : {valid, std::string("{")}) {
    util::write_bytes(record, text);
    // Runs the program from pkg, not the test's own executable. A record, even the unparsable "{",
    // keeps it from making any shim.
    auto r = run(h->command(pkg / "zelko", {"upstream", "--version"}, h->ws));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(fs::exists(h->home / "bin/cargo")) << text;
  }
  fs::remove(record);
  // With the record removed, the same command makes the cargo shim.
  ASSERT_EQ(run(h->command(pkg / "zelko", {"upstream", "--version"}, h->ws)).code, 0);
  EXPECT_TRUE(fs::is_regular_file(h->home / "bin/cargo"));
}

TEST(ExecGuard, ALinkedToolchainWhoseCargoIsTheProgramIsRefused) {
  // A home without the machine's toolchain. The fake toolchain's scripts are enough for linking.
  Home h;
  make_workspace(h.ws);
  fs::path fake = h.work / "fake";
  fs::create_directories(fake / "bin");
  util::write_bytes(fake / "bin/cargo", "#!/bin/sh\n");
  util::write_bytes(fake / "bin/rustc", "#!/bin/sh\n");
  ASSERT_EQ(h.zelko({"toolchain", "link", "fake", fake.string()}).code, 0);
  // `link` refuses the program as Cargo; the directory can still change afterwards.
  fs::remove(fake / "bin/cargo");
  // After the link, cargo is replaced by a hard link to the program's executable. This is the
  // change `link` cannot see.
  fs::create_hard_link(zelko_exe(), fake / "bin/cargo");
  auto r = h.zelko({"upstream", "+fake", "build"});
  EXPECT_EQ(r.code, 2);
  // The refusal gives the canonical path of the toolchain's cargo, and the session exits 2.
  EXPECT_NE(r.err.find("FAIL refusing to run Cargo: the toolchain's `cargo` (" +
                       util::canonical_or_given(fake / "bin/cargo").string() + ") is Zelkorin itself (session guard "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(":upstream:"), std::string::npos) << r.err;
}

}  // namespace

namespace {

TEST(PathCommand, PrintsTheBuildPathsAndRecordsHolds) {
  auto h = linked_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  // Every expected path is built from this managed directory.
  std::string dir = h->managed_dir().string();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  // bench goes to the release directory, while a custom profile such as fast gets its own
  // directory. A --target adds a directory named after the target, and the Windows target adds
  // ".exe". Each malformed call exits 2 with one FAIL line and no stdout.
  const Case cases[] = {
      {{"path"}, 0, dir + "\n", ""},
      {{"path", "bin", "app"}, 0, dir + "/debug/app\n", ""},
      {{"path", "bin", "app", "--release"}, 0, dir + "/release/app\n", ""},
      {{"path", "bin", "app", "--profile", "bench"}, 0, dir + "/release/app\n", ""},
      {{"path", "bin", "app", "--profile", "fast"}, 0, dir + "/fast/app\n", ""},
      {{"path", "bin", "app", "--target", "x86_64-pc-windows-gnu"},
       0,
       dir + "/x86_64-pc-windows-gnu/debug/app.exe\n",
       ""},
      {{"path", "bin"}, 2, "", "FAIL `zelko path bin` needs the binary's name\n"},
      {{"path", "lib"}, 2, "", "FAIL unknown `zelko path` item `lib` (bin)\n"},
      {{"path", "--release", "--profile", "x"}, 2, "", "FAIL --release and --profile exclude each other\n"},
      {{"path", "--hold-for", "x1"}, 2, "", "FAIL --hold-for takes a process id, not `x1`\n"},
      {{"path", "--hold-for", "0"}, 2, "", "FAIL --hold-for 0: no such process is running\n"},
  };
  for (const auto& c : cases) {
    auto r = h->zelko(c.args);
    EXPECT_EQ(r.code, c.code) << ::testing::PrintToString(c.args) << r.err;
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
  // Outside a workspace there is no managed directory to print.
  auto outside = h->zelko({"path"}, h->work.path());
  EXPECT_EQ(outside.err, "FAIL not inside a Cargo workspace: there is no target directory here\n");

  // A build variant is a directory of its own; a bad one is refused.
  h->env.emplace_back("ZELKO_BUILD_VARIANT", "nightly");
  // The variant is added to the directory name after a dot.
  EXPECT_EQ(h->zelko({"path"}).out, dir + ".nightly\n");
  // Changes the value of the variant variable pushed just before, in place. The space makes the
  // variant invalid.
  h->env.back().second = "a b";
  auto bad = h->zelko({"path"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_TRUE(bad.err.starts_with("FAIL invalid build variant \"a b\" (")) << bad.err;
  h->env.pop_back();

  // The test's own process id, which is running during the check.
  auto me = std::to_string(platform::current_pid());
  ASSERT_EQ(h->zelko({"path", "--hold-for", me}).code, 0);
  // The hold is recorded next to the managed directory, named after it with ".hold-" and the pid.
  // builddir::is_held then reports the directory as held.
  EXPECT_TRUE(fs::exists(dir + ".hold-" + me));
  EXPECT_TRUE(builddir::is_held(h->managed_dir()));
}

}  // namespace

namespace {

// Every command that shows settings shows a URL's user information as
// <redacted>, in text and in JSON, and so does the error that names an
// invalid value.
TEST(SettingsShown, UrlUserInformationIsRedacted) {
  auto h = linked_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  // The password text is searched for in every output. Any match means the user information
  // leaked.
  const std::string password = "pw-q7r8s9";
  util::write_bytes(h->home / "config.toml",
                    "[self]\nupdate-url = \"https://user:" + password + "@updates.example/zelko\"\n");
  h->env.emplace_back("ZELKO_DIST_SERVER", "https://user:" + password + "@mirror.example/rust");
  const std::vector<std::vector<std::string>> commands = {{"policy", "explain"},
                                                          {"policy", "explain", "--format", "json"},
                                                          {"doctor"},
                                                          {"inspect"},
                                                          {"inspect", "--format", "json"},
                                                          {"cache", "status"},
                                                          {"cache", "status", "--format", "json"}};
  struct Case {
    const char* name;
    std::optional<std::string> max_size;  // ZELKO_CACHE_MAX_SIZE
  };
  // The invalid case puts user information into the cache size. The FAIL message that quotes the
  // bad value then has to redact it too.
  const Case cases[] = {{"valid", std::nullopt}, {"invalid value", "https://user:" + password + "@size.example"}};
  for (const auto& c : cases) {
    h->env.emplace_back("ZELKO_CACHE_MAX_SIZE", c.max_size);
    for (const auto& args : commands) {
      auto r = h->zelko(args);
      EXPECT_EQ(r.out.find(password), std::string::npos) << c.name << " " << ::testing::PrintToString(args) << r.out;
      EXPECT_EQ(r.err.find(password), std::string::npos) << c.name << " " << ::testing::PrintToString(args) << r.err;
    }
  }
  // With the variable cleared, policy explain shows both URLs quoted with "<redacted>" in place of
  // user and password.
  h->env.emplace_back("ZELKO_CACHE_MAX_SIZE", std::nullopt);
  auto text = h->zelko({"policy", "explain"});
  EXPECT_NE(text.out.find("\"https://<redacted>@mirror.example/rust\""), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\"https://<redacted>@updates.example/zelko\""), std::string::npos) << text.out;
  // The exact error: the redacted value, the key, the variable it came from and the accepted
  // forms.
  h->env.emplace_back("ZELKO_CACHE_MAX_SIZE", "https://user:" + password + "@size.example");
  auto invalid = h->zelko({"policy", "explain"});
  EXPECT_EQ(
      invalid.err,
      "FAIL invalid Zelkorin configuration: invalid value \"https://<redacted>@size.example\" for "
      "`cache.max-size` from env ZELKO_CACHE_MAX_SIZE: expected auto, a size such as 40GiB, or a share of the disk "
      "such as 10%\n");
}

TEST(PolicyCommand, AMalformedCommandLineFailsBeforeAnySettingIsRead) {
  Home h;
  make_workspace(h.ws);
  // An unknown variable would fail the settings: these fail first.
  h.env.emplace_back("ZELKO_BOGUS", "1");
  const std::string usage = "FAIL usage: zelko policy explain [--format text|json]\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Bad words and missing words give the usage line. An extra argument, an unknown format or a
  // --format without a value each get their own message, all with exit 2 and no stdout.
  const Case cases[] = {
      {{"policy"}, usage},
      {{"policy", "show"}, usage},
      {{"policy", "--format", "json"}, usage},
      {{"policy", "explain", "extra"}, "FAIL unexpected argument \"extra\"; see `zelko help`\n"},
      {{"policy", "explain", "--format", "html"}, "FAIL --format must be one of text, json\n"},
      {{"policy", "explain", "--format"}, "FAIL --format needs a value\n"},
  };
  for (const auto& c : cases) {
    auto r = h.zelko(c.args);
    EXPECT_EQ(r.code, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
  // A well-formed call then reaches the settings and fails on the unknown variable.
  auto invalid = h.zelko({"policy", "explain"});
  EXPECT_EQ(invalid.code, 2);
  EXPECT_EQ(invalid.out, "");
  EXPECT_EQ(invalid.err, "FAIL invalid Zelkorin configuration: unknown configuration variable `ZELKO_BOGUS`\n");
  EXPECT_FALSE(fs::exists(h.home / "toolchains")) << "no context was built";
}

TEST(PolicyCommand, ExplainShowsEverySettingWithItsValueAndSource) {
  auto h = linked_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  // Unsets every CI variable and the cache minimum the tests set elsewhere. The workload is then
  // local-dev, and every value is its default.
  for (const char* ci : util::kCiVariables) h->env.emplace_back(ci, std::nullopt);
  h->env.emplace_back("ZELKO_CACHE_MIN_FREE", std::nullopt);  // which the tests set otherwise

  // No files, no variables: every value is the default.
  auto plain = h->zelko({"policy", "explain"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  std::vector<std::string> lines;
  // Each newline-terminated line is collected, with at moving past each newline. A last line
  // without a newline would be dropped.
  for (std::size_t at = 0, end; (end = plain.out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(plain.out.substr(at, end - at));
  // Six header lines, then two lines per key: the row and its description. With N keys that makes
  // 6 + 2N lines.
  ASSERT_EQ(lines.size(), 6 + 2 * config::CONFIG_KEY_COUNT) << plain.out;
  EXPECT_EQ(lines[0], "Effective Zelkorin configuration (precedence: default < user < repository < environment)");
  EXPECT_EQ(lines[1], "  user config        " + (h->home / "config.toml").string());
  EXPECT_EQ(lines[2], "  repository config  none found");
  EXPECT_EQ(lines[3], "  workload class     local-dev  (decides which incremental.* policy applies)");
  EXPECT_EQ(lines[4], "");
  // Column widths 32, 22 and 34 pad key, value and variable, and the origin ends each row.
  EXPECT_EQ(lines[5], fmt::format("  {:<32} {:<22} {:<34} ORIGIN", "KEY", "VALUE", "ENVIRONMENT VARIABLE"));
  EXPECT_EQ(lines[6], fmt::format("  {:<32} {:<22} {:<34} default", "output", "\"zelko\"", "ZELKO_OUTPUT"));
  EXPECT_EQ(lines[7], "      " + std::string(config::CONFIG_KEYS[0].description));
  // Rows follow the CONFIG_KEYS order, and each one ends with " default".
  for (std::size_t i = 0; i < config::CONFIG_KEY_COUNT; ++i) {
    EXPECT_TRUE(lines[6 + 2 * i].starts_with("  " + std::string(config::CONFIG_KEYS[i].key) + " ")) << lines[6 + 2 * i];
    EXPECT_TRUE(lines[6 + 2 * i].ends_with(" default")) << lines[6 + 2 * i];
  }

  // A repository file, a variable and a CI service.
  fs::path repo_file = h->ws / ".zelko/config.toml";
  // A repository file sets output, and the environment sets mode and CI.
  util::write_bytes(repo_file, "output = \"cargo\"\n");
  h->env.emplace_back("ZELKO_MODE", "compat");
  h->env.emplace_back("CI", "true");
  auto text = h->zelko({"policy", "explain"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("  repository config  " + repo_file.string() + "\n"), std::string::npos) << text.out;
  // CI=true moves the workload class to ci.
  EXPECT_NE(text.out.find("  workload class     ci  "), std::string::npos) << text.out;
  // The output row's origin is the repository file's path, while mode's origin is "env
  // ZELKO_MODE".
  EXPECT_NE(text.out.find(
                fmt::format("  {:<32} {:<22} {:<34} {}\n", "output", "\"cargo\"", "ZELKO_OUTPUT", repo_file.string())),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find(fmt::format("  {:<32} {:<22} {:<34} env ZELKO_MODE\n", "mode", "\"compat\"", "ZELKO_MODE")),
            std::string::npos)
      << text.out;

  // The same in JSON, the format taken before or after the word, paths as placeholders.
  auto json = h->zelko({"policy", "--format", "json", "explain"});
  ASSERT_EQ(json.code, 0) << json.err;
  // Giving --format before explain or as --format=json after it prints the same JSON.
  EXPECT_EQ(h->zelko({"policy", "explain", "--format=json"}).out, json.out);
  EXPECT_TRUE(json.out.ends_with("}\n"));
  auto doc = util::parse_json(json.out);
  ASSERT_TRUE(doc) << json.out;
  const auto& object = doc->as_object();
  std::vector<std::string> members;
  for (const auto& member : object) members.emplace_back(member.key());
  // Member order is fixed and compared as a whole.
  EXPECT_EQ(members, (std::vector<std::string>{"workload", "repository_config", "user_config", "settings"}));
  EXPECT_EQ(object.at("workload").as_string(), "ci");
  // The workspace and home paths are shown as $WORKSPACE and $ZELKO_HOME.
  EXPECT_EQ(object.at("repository_config").as_string(), "$WORKSPACE/.zelko/config.toml");
  EXPECT_EQ(object.at("user_config").as_string(), "$ZELKO_HOME/config.toml");
  const auto& settings = object.at("settings").as_array();
  // One setting per key, in CONFIG_KEYS order.
  ASSERT_EQ(settings.size(), config::CONFIG_KEY_COUNT);
  for (std::size_t i = 0; i < settings.size(); ++i)
    EXPECT_EQ(settings[i].at("key").as_string(), config::CONFIG_KEYS[i].key);
  // The value member holds the quoted TOML text as a string, which is why the quotes are escaped
  // twice.
  EXPECT_EQ(util::json_compact(settings[0]),
            "{\"key\":\"output\",\"value\":\"\\\"cargo\\\"\",\"origin\":\"$WORKSPACE/.zelko/config.toml\","
            "\"env\":\"ZELKO_OUTPUT\",\"description\":" +
                util::json_compact(boost::json::string(config::CONFIG_KEYS[0].description)) + "}");
  // mode is the second key and got its value from the variable. The third key, with nothing set,
  // remains default.
  EXPECT_EQ(settings[1].at("origin").as_string(), "env ZELKO_MODE");
  EXPECT_EQ(settings[2].at("origin").as_string(), "default");
}

}  // namespace
