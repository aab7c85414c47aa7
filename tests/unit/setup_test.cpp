// Setup's pieces on their own: the marked PATH block going in and out of a
// start-up file, the start-up file scan, the import from Cargo's home, the
// program files with their shims and record, and the refusals of the
// uninstall.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/file_io.hpp"
#include "platform/user_path.hpp"
#include "setup/cargo_import.hpp"
#include "setup/program_files.hpp"
#include "setup/record.hpp"
#include "setup/setup.hpp"
#include "setup/startup_scan.hpp"
#include "setup/uninstall.hpp"
#include "support.hpp"
#include "util/atomic_file.hpp"
#include "util/blake3.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/toml.hpp"

namespace {

using namespace testing_support;

std::string slurp(const fs::path& path) { return platform::read_file(path).value_or("<missing>"); }

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(util::write_bytes(path, text));
}

// Whatever a file held, the block goes in once, a second edit changes
// nothing, and taking it out gives back every byte.
TEST(UserPathBlock, GoesInOnceAndComesOutByteForByte) {
  const fs::path bin = "/home/o'neil/my dir/.zelko/bin";
  const std::string texts[] = {"", "export A=1\n", "export A=1", "line\r\n\n\n", "# >>> not ours\n"};
  for (auto syntax : {platform::ShellSyntax::Posix, platform::ShellSyntax::Fish}) {
    for (const auto& text : texts) {
      std::string edited = platform::with_user_path_block(text, syntax, bin, text.empty());
      EXPECT_NE(edited, text);
      EXPECT_TRUE(edited.starts_with(text)) << text;
      EXPECT_EQ(platform::with_user_path_block(edited, syntax, bin, false), edited);
      auto removed = platform::without_user_path_blocks(edited);
      EXPECT_EQ(removed.text, text);
      EXPECT_EQ(removed.blocks, 1u);
      EXPECT_EQ(removed.created, text.empty());

      // Lines the user added after the block stay where they are, through
      // a move of the home too.
      std::string later = edited + "alias ll='ls -l'\n";
      std::string moved = platform::with_user_path_block(later, syntax, "/elsewhere/bin", false);
      EXPECT_NE(moved.find("/elsewhere/bin"), std::string::npos);
      EXPECT_EQ(moved.find("o'neil"), std::string::npos);
      EXPECT_TRUE(moved.ends_with("alias ll='ls -l'\n"));
      EXPECT_EQ(platform::without_user_path_blocks(moved).text, text + "alias ll='ls -l'\n");
    }
  }
}

TEST(UserPathBlock, BeginWithoutEndIsLeftAlone) {
  std::string block = platform::with_user_path_block("", platform::ShellSyntax::Posix, "/b", false);
  std::string cut = block.substr(0, block.find("case"));  // the user deleted the rest
  auto removed = platform::without_user_path_blocks(cut + "echo hi\n");
  EXPECT_EQ(removed.blocks, 0u);
  EXPECT_EQ(removed.text, cut + "echo hi\n");
}

TEST(UserPathFiles, ByShellName) {
  TempDir dir;
  const fs::path& home = dir.path();
  auto names = [&](std::optional<std::string_view> shell) {
    std::string out;
    for (const auto& file : platform::user_path_files(shell, home))
      out += file.path.lexically_relative(home).string() + " ";
    return out;
  };
  EXPECT_EQ(names("/bin/bash"), ".bashrc .profile ");
  write(home / ".bash_login", "");
  write(home / ".profile", "");
  EXPECT_EQ(names("/usr/bin/bash"), ".bashrc .bash_login ");
  EXPECT_EQ(names("/usr/bin/zsh"), ".zshenv ");
  EXPECT_EQ(names("/usr/bin/fish"), ".config/fish/conf.d/zelko.fish ");
  EXPECT_EQ(platform::user_path_files("/usr/bin/fish", home).front().syntax, platform::ShellSyntax::Fish);
  EXPECT_EQ(names("/bin/sh"), ".profile ");
  EXPECT_EQ(names(std::nullopt), ".profile ");
}

TEST(DoctorSetupChecks, StartupFilesInReadingOrder) {
  TempDir dir;
  fs::path etc = dir / "etc", home = dir / "home";
  write(etc / "paths.d/20-b", "");
  write(etc / "paths.d/10-a", "");
  write(home / ".config/fish/conf.d/b.fish", "");
  write(home / ".config/fish/conf.d/a.fish", "");
  write(home / ".config/fish/conf.d/notes.txt", "");
  write(home / ".bash_login", "");
  auto listed = [&](std::optional<std::string> shell) {
    std::string out;
    for (const auto& file : setup::doctor_setup_checks(shell, home, etc))
      out += file.lexically_relative(dir.path()).string() + " ";
    return out;
  };
  const std::string paths = "etc/paths etc/paths.d/10-a etc/paths.d/20-b ";
  EXPECT_EQ(listed("/bin/zsh"), paths +
                                    "etc/zshenv home/.zshenv etc/zprofile home/.zprofile etc/zshrc home/.zshrc "
                                    "etc/zlogin home/.zlogin ");
  EXPECT_EQ(listed("/bin/bash"), paths + "etc/profile home/.bash_login etc/bash.bashrc home/.bashrc ");
  EXPECT_EQ(listed("/usr/bin/fish"),
            paths + "home/.config/fish/conf.d/a.fish home/.config/fish/conf.d/b.fish home/.config/fish/config.fish ");
  EXPECT_EQ(listed(std::nullopt), paths + "etc/profile home/.profile ");
}

// A user's home with its own `cargo` on PATH before Zelkorin's, and the
// start-up files that put it there.
struct ScanFixture {
  TempDir dir;
  fs::path home = util::canonical_or_given(dir.path()) / "home";
  fs::path ours = home / ".zelko/bin";
  fs::path theirs = home / ".cargo/bin";
  ScanFixture() {
    write(ours / "zelko", "zelko program");
    write(ours / "cargo", "zelko program");
    write(theirs / "cargo", "rustup's cargo");
  }
  setup::PathScan scan(const std::vector<fs::path>& files, const std::string& first = "") const {
    std::string path = (first.empty() ? theirs.string() : first) + ":" + ours.string() + ":/usr/bin";
    return setup::scan_shell_startup_files(path, ours / "zelko", files, home);
  }
};

TEST(ShellStartupScan, FindsTheLineAndItsSourceChain) {
  ScanFixture f;
  write(f.home / ".bash_profile", "# login\n. \"$HOME/.bashrc\"\n");
  write(f.home / ".bashrc",
        "export PATH=\"$HOME/.cargo/binaries:$PATH\"\n\nexport PATH=\"$HOME/.cargo/bin:$PATH\"\n"
        ". ~/.bash_profile\n");
  auto scan = f.scan({f.home / ".bash_profile", f.home / ".bashrc"});
  ASSERT_EQ(scan.findings.size(), 1u);
  const auto& finding = scan.findings.front();
  EXPECT_EQ(finding.program, f.theirs / "cargo");
  ASSERT_TRUE(finding.placed_by);
  EXPECT_EQ(finding.placed_by->file, f.home / ".bashrc");
  EXPECT_EQ(finding.placed_by->line, 3u);  // not the `binaries` line
  ASSERT_EQ(finding.placed_by->sourced_from.size(), 1u);
  EXPECT_EQ(finding.placed_by->sourced_from.front(), (std::pair{f.home / ".bash_profile", std::size_t{2}}));
  EXPECT_EQ(finding.earlier, 0u);
  EXPECT_TRUE(scan.cargo_is_ours);
}

TEST(ShellStartupScan, PathListsCopiesAndNoLine) {
  ScanFixture f;
  fs::path etc = f.dir / "etc";
  write(etc / "paths.d/rust", f.theirs.string() + "/more\n" + f.theirs.string() + "\n");
  auto scan = f.scan({etc / "paths", etc / "paths.d/rust", f.home / ".profile"});
  ASSERT_EQ(scan.findings.size(), 1u);
  ASSERT_TRUE(scan.findings.front().placed_by);
  EXPECT_EQ(scan.findings.front().placed_by->file, etc / "paths.d/rust");
  EXPECT_EQ(scan.findings.front().placed_by->line, 2u);

  // Nothing names the directory: a finding without a line.
  auto unexplained = f.scan({f.home / ".profile"});
  ASSERT_EQ(unexplained.findings.size(), 1u);
  EXPECT_FALSE(unexplained.findings.front().placed_by);

  // A copy of Zelkorin's program first on PATH is Zelkorin.
  fs::path copy = f.dir / "copy";
  write(copy / "cargo", "zelko program");
  auto ours = f.scan({}, copy.string());
  EXPECT_TRUE(ours.findings.empty());
  EXPECT_TRUE(ours.cargo_is_ours);
}

TEST(CargoImport, TakesWhereCratesComeFromOnce) {
  TempDir dir;
  fs::path user = dir / "user", ours = dir / "zelko/cargo";
  write(user / ".cargo/config",
        "[build]\njobs = 2\n[source.crates-io]\nreplace-with = \"mirror\"\n"
        "[source.mirror]\nregistry = \"sparse+https://mirror.example/\"\n");
  write(user / ".cargo/credentials.toml", "[registry]\ntoken = \"secret\"\n");
  write(user / ".cargo/credentials", "[registry]\ntoken = \"old\"\n");
  setup::UserEnvironment env{user, std::nullopt, ours};  // CARGO_HOME is the program's own: ~/.cargo is read

  auto imported = setup::import_cargo_home(ours, env);
  ASSERT_TRUE(imported && *imported) << (imported ? "" : imported.error().message);
  EXPECT_EQ((*imported)->from, user / ".cargo");
  EXPECT_EQ((*imported)->imported, (std::vector<std::string>{"credentials", "[source]"}));
  EXPECT_EQ((*imported)->not_imported, (std::vector<std::string>{"[build]"}));
  EXPECT_EQ(slurp(ours / "credentials.toml"), "[registry]\ntoken = \"secret\"\n");
  EXPECT_EQ(fs::status(ours / "credentials.toml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::string config = slurp(ours / "config.toml");
  EXPECT_TRUE(config.starts_with("# Imported by `zelko setup` from " + (user / ".cargo/config").string() +
                                 " (where crates come from).\n# This is the Cargo configuration of every build "
                                 "Zelkorin runs.\n\n"))
      << config;
  auto reread = util::parse_toml(config, "config");
  ASSERT_TRUE(reread);
  EXPECT_EQ((*reread)["source"]["mirror"]["registry"].value_or(std::string()), "sparse+https://mirror.example/");
  EXPECT_FALSE(reread->contains("build"));

  // A second import never overwrites: both are listed as left.
  auto again = setup::import_cargo_home(ours, env);
  ASSERT_TRUE(again && *again);
  EXPECT_TRUE((*again)->imported.empty());
  EXPECT_EQ((*again)->not_imported, (std::vector<std::string>{(user / ".cargo/credentials.toml").string() +
                                                                  " (Zelkorin's Cargo home has credentials already)",
                                                              "[build]", "[source]"}));

  write(user / ".cargo/config", "[source\n");
  fs::remove(ours / "config.toml");
  auto broken = setup::import_cargo_home(ours, env);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with((user / ".cargo/config").string() + " is not valid TOML: "))
      << broken.error().message;

  // No Cargo home at all, or CARGO_HOME that is no directory: nothing.
  EXPECT_FALSE(*setup::import_cargo_home(ours, {dir / "nobody", std::nullopt, std::nullopt}));
  EXPECT_FALSE(*setup::import_cargo_home(ours, {user, std::nullopt, dir / "missing"}));
}

// The imported configuration carries registry tokens and proxy passwords: it
// lets group and others read it only where the source does, never write it;
// the credentials stay their owner's alone.
TEST(CargoImport, CopiesAreNoMoreReadableThanTheirSources) {
  TempDir dir;
  // What this process's umask leaves of a new file's bits.
  write(dir / "fresh", "");
  const auto bits_of = [](const fs::path& path) {
    return static_cast<std::uint32_t>(fs::status(path).permissions() & fs::perms::all);
  };
  const auto octal = [](std::uint32_t bits) { return fmt::format("{:o}", bits); };
  const std::uint32_t fresh = bits_of(dir / "fresh");
  struct Case {
    std::uint32_t source;
    std::uint32_t copy;
  };
  const Case cases[] = {{0600, 0600}, {0644, 0644}, {0640, 0640}, {0604, 0604}, {0666, 0644}, {0400, 0600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("source {:o}", c.source));
    fs::path user = dir / fmt::format("user-{:o}", c.source), ours = dir / fmt::format("zelko-{:o}/cargo", c.source);
    write(user / ".cargo/config.toml",
          "[registry]\ntoken = \"t1\"\n[registries.x]\ntoken = \"t2\"\n[http]\nproxy = \"http://u:PW@127.0.0.1:9\"\n");
    write(user / ".cargo/credentials.toml", "[registry]\ntoken = \"t1\"\n");
    for (const char* name : {"config.toml", "credentials.toml"})
      fs::permissions(user / ".cargo" / name, static_cast<fs::perms>(c.source));

    auto imported = setup::import_cargo_home(ours, {user, std::nullopt, std::nullopt});
    ASSERT_TRUE(imported && *imported) << (imported ? "" : imported.error().message);
    ASSERT_EQ((*imported)->imported, (std::vector<std::string>{"credentials", "[http]", "[registries]", "[registry]"}));
    EXPECT_EQ(octal(bits_of(ours / "config.toml")), octal(c.copy & fresh));
    EXPECT_EQ(octal(bits_of(ours / "credentials.toml")), octal(0600 & fresh));
  }
}

// A build's two programs, as setup finds them beside the running one.
struct Programs {
  TempDir dir;
  fs::path home = dir / "home";
  fs::path bin = home / "bin";
  fs::path program = dir / "build/zelko";
  explicit Programs(std::string_view version = "1") { release(version); }
  void release(std::string_view version) {
    write(program, fmt::format("zelko {}", version));
    write(program.parent_path() / "zelko-rustc-wrapper", fmt::format("wrapper {}", version));
  }
  util::Result<setup::SetupOutcome> setup() const { return setup::run_setup({std::nullopt, false}, home, program, {}); }
};

TEST(RunSetup, FreshHomeThenNewRelease) {
  Programs p;
  auto first = p.setup();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->shims, 12u);
  auto record = util::read_json_file(p.home / "setup.json");
  ASSERT_TRUE(record && record->is_object());
  std::vector<std::string> members;
  for (const auto& member : record->as_object()) members.emplace_back(member.key());
  EXPECT_EQ(members, (std::vector<std::string>{"format", "binaries", "version", "bin", "installed_by", "set_up_at",
                                               "path_edits", "imported_from"}));
  auto inode = [](const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
  };
  for (const char* shim : {"cargo", "rustc", "cargo-miri"}) EXPECT_EQ(inode(p.bin / shim), inode(p.bin / "zelko"));
  EXPECT_EQ(slurp(p.bin / "zelko-rustc-wrapper"), "wrapper 1");

  // A new release replaces the program; the shims that linked the old one
  // are recognised by its digest and linked to the new one.
  p.release("2");
  auto second = p.setup();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(slurp(p.bin / "cargo"), "zelko 2");
  EXPECT_EQ(inode(p.bin / "cargo"), inode(p.bin / "zelko"));
  auto binaries = setup::record_strings(setup::read_setup_record(p.home)->as_object(), "binaries");
  EXPECT_EQ(binaries.size(), 4u);  // both programs of both releases
  EXPECT_EQ(binaries.front(), util::blake3_hex("zelko 1"));
}

TEST(RunSetup, RefusalsAndRepairs) {
  {
    // The wrapper must be beside the program: nothing in bin is touched.
    Programs p;
    fs::remove(p.program.parent_path() / "zelko-rustc-wrapper");
    auto result = p.setup();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "zelko-rustc-wrapper is not next to " + p.program.string() + "; Zelkorin is installed with it");
    EXPECT_TRUE(!fs::exists(p.bin) || fs::is_empty(p.bin));
  }
  {
    // A user's own program under a tool's name is never replaced.
    Programs p;
    write(p.bin / "rustc", "my own rustc");
    auto result = p.setup();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              (p.bin / "rustc").string() + " exists and is not Zelkorin; move it away and run `zelko setup` again");
    EXPECT_EQ(slurp(p.bin / "rustc"), "my own rustc");
    EXPECT_EQ(slurp(p.bin / "cargo"), "zelko 1");
  }
  {
    // A setup.json that is no record is kept aside, with a warning.
    Programs p;
    write(p.home / "setup.json", "[1, 2]");
    auto result = p.setup();
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(result->warnings.size(), 1u);
    EXPECT_NE(result->warnings.front().find("is no setup record (not a JSON object)"), std::string::npos);
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(p.home))
      if (entry.path().filename().string().starts_with("setup.json.damaged.")) kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(slurp(kept.front()), "[1, 2]");
    EXPECT_TRUE(setup::read_setup_record(p.home)->is_object());
  }
}

// Aside copies of processes that are gone go once the record holds their
// digest; a running process's, or an unknown file's, stay.
TEST(RunSetup, AsidesOfGoneProcessesAreDeleted) {
  Programs p;
  ASSERT_TRUE(p.setup());
  const std::uint32_t gone = 999'999'999;  // beyond any pid
  write(p.bin / fmt::format(".zelko.old.{}", gone), "zelko 1");
  write(p.bin / fmt::format(".zelko-rustc-wrapper.old.{}", gone), "wrapper 1");
  write(p.bin / fmt::format(".zelko.old.{}", platform::current_pid()), "zelko 1");
  write(p.bin / ".zelko.old.1", "not a known program");
  ASSERT_TRUE(p.setup());
  EXPECT_FALSE(fs::exists(p.bin / fmt::format(".zelko.old.{}", gone)));
  EXPECT_FALSE(fs::exists(p.bin / fmt::format(".zelko-rustc-wrapper.old.{}", gone)));
  EXPECT_TRUE(fs::exists(p.bin / fmt::format(".zelko.old.{}", platform::current_pid())));
  EXPECT_TRUE(fs::exists(p.bin / ".zelko.old.1"));
}

// The directories setup made for fish's start-up file go with it once they
// are empty; a directory the user had, or has put a file in, stays.
TEST(SelfUninstall, RemovesTheEmptyDirectoriesSetupMadeForFish) {
  struct Case {
    std::string name;
    std::vector<std::string> before;  // files and (ending in "/") directories of the user's
    std::vector<std::string> later;   // the user's, written after setup
    std::vector<std::string> after;   // what is left of ~/.config
  };
  const std::vector<Case> cases = {
      {"nothing there", {}, {}, {}},
      {"fish set up", {".config/fish/config.fish"}, {}, {".config/fish", ".config/fish/config.fish"}},
      {"an empty conf.d of the user's", {".config/fish/conf.d/"}, {}, {".config/fish", ".config/fish/conf.d"}},
      {"a file put in conf.d since",
       {},
       {".config/fish/conf.d/mine.fish"},
       {".config/fish", ".config/fish/conf.d", ".config/fish/conf.d/mine.fish"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Programs p;
    const fs::path user = util::canonical_or_given(p.dir.path()) / "user";
    fs::create_directories(user);
    auto make = [&](const std::string& name) {
      if (name.ends_with('/'))
        fs::create_directories(user / name);
      else
        write(user / name, "# mine\n");
    };
    for (const auto& name : c.before) make(name);
    const setup::UserEnvironment env{user, "/usr/bin/fish", std::nullopt};
    auto set_up = setup::run_setup({std::nullopt, true}, p.home, p.program, env);
    ASSERT_TRUE(set_up) << set_up.error().message;
    ASSERT_TRUE(fs::exists(user / ".config/fish/conf.d/zelko.fish"));
    for (const auto& name : c.later) make(name);

    auto removed = setup::self_uninstall(p.home, p.program, env);
    ASSERT_TRUE(removed) << removed.error().message;
    std::vector<std::string> left;
    if (fs::exists(user / ".config"))
      for (const auto& entry : fs::recursive_directory_iterator(user / ".config"))
        left.push_back(entry.path().lexically_relative(user).string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.after);
  }
}

TEST(SelfUninstall, RefusesDirectoriesThatAreNotZelkorins) {
  TempDir dir;
  fs::path user = util::canonical_or_given(dir.path()) / "user";
  write(user / "notes.txt", "mine");
  write(user / "project/src/main.rs", "fn main() {}");
  setup::UserEnvironment env{user, std::nullopt, std::nullopt};
  auto refused = [&](const fs::path& home) {
    auto result = setup::self_uninstall(home, dir / "zelko", env);
    return result ? std::string() : result.error().message;
  };
  EXPECT_NE(refused("/").find("it is the root directory"), std::string::npos);
  EXPECT_NE(refused(user).find("your home directory or a directory above it"), std::string::npos);
  EXPECT_NE(refused(dir.path()).find("your home directory or a directory above it"), std::string::npos);
  EXPECT_NE(refused(user / "project").find("nothing in it was made by Zelkorin"), std::string::npos);

  // A moved cache that holds none of the cache's entries stays, and so does
  // everything else.
  fs::path home = user / ".zelko";
  write(home / "toolchains/x", "");
  write(home / "cache.json", fmt::format(R"({{"format": 1, "dir": "{}"}})", (user / "project").string()));
  EXPECT_NE(refused(home).find("does not remove Zelkorin's cache, " + (user / "project").string()), std::string::npos);
  EXPECT_TRUE(fs::exists(home / "toolchains/x"));
  EXPECT_EQ(slurp(user / "project/src/main.rs"), "fn main() {}");
}

}  // namespace
