// `zelko install` and `uninstall` with real crates, offline: a directory
// registry of small crates of our own beside links to Debian's crates, put in
// place of the public registry by the home's Cargo configuration, git
// repositories made here at file:// URLs, and the machine's stable toolchain.

#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "cargo_fixture.hpp"
#include "install/package.hpp"
#include "install/source.hpp"
#include "linked_home.hpp"
#include "platform/file_io.hpp"
#include "proc.hpp"
#include "servers/servers.hpp"
#include "util/atomic_file.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/lock.hpp"

namespace {

using namespace testing_support;

const std::string kCratesIo = "registry+https://github.com/rust-lang/crates.io-index";

void add_crate(const fs::path& registry, const std::string& name, const std::string& version,
               const std::string& manifest_rest, Files files) {
  fs::path dir = registry / (name + "-" + version);
  files["Cargo.toml"] =
      "[package]\nname = \"" + name + "\"\nversion = \"" + version + "\"\nedition = \"2021\"\n" + manifest_rest;
  files[".cargo-checksum.json"] = "{\"files\":{},\"package\":null}";
  write_files(dir, files);
}

// The crates of the registry: zk-hello (a bin using itoa, published with its
// lock file), zk-two (bins a and b, b only with the default feature), zk-lib
// (no bin), zk-fallback (1.1.0 needs a Rust that does not exist yet),
// zk-shim (a bin named cargo) and zk-broken (does not compile).
void write_registry(const fs::path& registry) {
  fs::create_directories(registry);
  for (const auto& entry : fs::directory_iterator("/usr/share/cargo/registry"))
    fs::create_directory_symlink(entry.path(), registry / entry.path().filename());
  const std::string main_rs = "src/main.rs";
  add_crate(
      registry, "zk-hello", "0.1.0", "\n[dependencies]\nitoa = \"1\"\n",
      {{main_rs, "fn main() { println!(\"hello {}\", itoa::Buffer::new().format(42)); }\n"},
       {"Cargo.lock", "version = 3\n\n[[package]]\nname = \"itoa\"\nversion = \"1.0.1\"\nsource = \"" + kCratesIo +
                          "\"\n\n[[package]]\nname = \"zk-hello\"\nversion = \"0.1.0\"\ndependencies = [\"itoa\"]\n"}});
  add_crate(registry, "zk-two", "0.1.0",
            "\n[features]\ndefault = [\"extra\"]\nextra = []\n\n[[bin]]\nname = \"a\"\npath = \"src/a.rs\"\n\n"
            "[[bin]]\nname = \"b\"\npath = \"src/b.rs\"\nrequired-features = [\"extra\"]\n",
            {{"src/a.rs", "fn main() { println!(\"a\"); }\n"}, {"src/b.rs", "fn main() { println!(\"b\"); }\n"}});
  add_crate(registry, "zk-lib", "0.1.0", "", {{"src/lib.rs", "pub fn f() {}\n"}});
  add_crate(registry, "zk-fallback", "1.0.0", "", {{main_rs, "fn main() { println!(\"1.0.0\"); }\n"}});
  add_crate(registry, "zk-fallback", "1.1.0", "rust-version = \"1.999\"\n",
            {{main_rs, "fn main() { println!(\"1.1.0\"); }\n"}});
  add_crate(registry, "zk-shim", "0.1.0", "\n[[bin]]\nname = \"cargo\"\npath = \"src/main.rs\"\n",
            {{main_rs, "fn main() {}\n"}});
  add_crate(registry, "zk-broken", "0.1.0", "", {{main_rs, "fn main() { let x: u8 = \"no\"; }\n"}});
}

// A home whose Cargo takes every crate of the public registry from the
// registry above; git may clone submodules from file:// URLs.
std::unique_ptr<Home> install_home() {
  auto h = linked_sys_home();
  if (!h) return nullptr;
  fs::path registry = h->work.path() / "registry";
  write_registry(registry);
  write_files(h->home.path(), {{"cargo/config.toml",
                                "[source.crates-io]\nreplace-with = \"zk\"\n\n[source.zk]\n"
                                "directory = \"" +
                                    registry.string() + "\"\n"},
                               // The lines compared are the install's own; the
                               // compiler driver's are another test's.
                               {"config.toml", "[fast]\nearly-cutoff = \"off\"\n"}});
  h->env.emplace_back("GIT_CONFIG_COUNT", "1");
  h->env.emplace_back("GIT_CONFIG_KEY_0", "protocol.file.allow");
  h->env.emplace_back("GIT_CONFIG_VALUE_0", "always");
  h->env.emplace_back("CARGO_INSTALL_ROOT", std::nullopt);
  return h;
}

// The status lines of a run, each without the elapsed time that may end it.
std::vector<std::string> status_lines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (!(line.starts_with("OK ") || line.starts_with("FAIL ") || line.starts_with("WARN ") ||
          line.starts_with("NOTE ")))
      continue;
    if (line.ends_with("]")) {
      auto open = line.rfind(" [");
      if (open != std::string::npos && (line.ends_with("ms]") || line.ends_with("s]"))) line.erase(open);
    }
    lines.push_back(line);
  }
  return lines;
}

using Lines = std::vector<std::string>;

boost::json::value record_of(const Home& h) {
  return util::read_json_file(h.home / "installs.json").value_or(boost::json::value());
}

const boost::json::value* entry_of(const boost::json::value& record, const fs::path& root, const std::string& name) {
  const auto* roots = util::json_member(record, "roots");
  const auto* in_root = roots ? util::json_member(*roots, root.string()) : nullptr;
  return in_root ? util::json_member(*in_root, name) : nullptr;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in a directory, sorted.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t session_count(const Home& h) {
  std::size_t count = 0;
  for (const auto& store : listing(h.home / "workspaces"))
    count += listing(h.home / "workspaces" / store / "sessions").size();
  return count;
}

RunResult run_program(const Home& h, const fs::path& program) { return run(h.command(program, {}, h.ws)); }

TEST(Install, RegistryPackageIsBuiltRecordedAndReinstalledOnlyWhenSomethingChanged) {
  auto h = install_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  const fs::path bin = h->home / "bin";
  auto first = h->zelko({"install", "zk-hello"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(status_lines(first.err), Lines{"OK   Installed zk-hello 0.1.0: zk-hello -> " + bin.string()});
  EXPECT_EQ(run_program(*h, bin / "zk-hello").out, "hello 42\n");
  EXPECT_EQ(session_count(*h), 1u);  // built as a recorded session

  auto record = record_of(*h);
  EXPECT_EQ(util::json_member(record, "format")->as_int64(), 1);
  const auto* entry = entry_of(record, h->home.path(), "zk-hello");
  ASSERT_TRUE(entry && entry->is_object()) << util::json_compact(record);
  std::vector<std::string> members;
  for (const auto& [key, value] : entry->as_object()) members.emplace_back(key);
  EXPECT_EQ(members,
            (Lines{"version", "source", "features", "profile", "target", "bins", "toolchain", "installed_at"}));
  EXPECT_EQ(util::json_compact(*entry).substr(0, util::json_compact(*entry).find(",\"installed_at\"")),
            R"({"version":"0.1.0","source":{"kind":"registry","id":")" + kCratesIo +
                R"(","display":"crates.io"},"features":{"features":[],"all":false,"no_default":false},)"
                R"("profile":"release","target":null,"bins":["zk-hello"],"toolchain":"sys")");
  Lines sources = listing(h->home / "cache/src");
  ASSERT_EQ(sources.size(), 2u);  // the copy and its lock file
  fs::path copy = h->home / "cache/src" / sources[0];
  EXPECT_TRUE(sources[0].starts_with("zk-hello-0.1.0-")) << sources[0];
  EXPECT_EQ(sources[1], sources[0] + ".lock");
  EXPECT_TRUE(fs::exists(copy / ".zelko-complete"));
  EXPECT_TRUE(file_text(copy / ".zelko-published.lock").starts_with("version = 3\n"));

  auto again = h->zelko({"install", "zk-hello"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(status_lines(again.err), Lines{"OK   zk-hello 0.1.0 is installed already (--force installs it again)"});
  EXPECT_EQ(session_count(*h), 1u);

  fs::remove(bin / "zk-hello");
  auto rebuilt = h->zelko({"install", "zk-hello"});
  EXPECT_EQ(rebuilt.code, 0) << rebuilt.err;
  EXPECT_EQ(session_count(*h), 2u);
  EXPECT_EQ(run_program(*h, bin / "zk-hello").out, "hello 42\n");

  // Another profile is another build, copied from its own directory.
  auto dev = h->zelko({"install", "zk-hello", "--profile", "dev"});
  ASSERT_EQ(dev.code, 0) << dev.err;
  EXPECT_EQ(status_lines(dev.err), Lines{"OK   Installed zk-hello 0.1.0: zk-hello -> " + bin.string()});
  EXPECT_EQ(util::json_str_field(*entry_of(record_of(*h), h->home.path(), "zk-hello"), "profile"), "dev");
  Lines builds;
  for (const auto& name : listing(h->home / "cache/builds"))
    if (fs::exists(h->home / "cache/builds" / name / "debug/zk-hello")) builds.push_back(name);
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(file_text(bin / "zk-hello"), file_text(h->home / "cache/builds" / builds[0] / "debug/zk-hello"));
  EXPECT_NE(file_text(bin / "zk-hello"), file_text(h->home / "cache/builds" / builds[0] / "release/zk-hello"));

  auto list = h->zelko({"install", "--list"});
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(list.out, "zk-hello v0.1.0 (crates.io):\n    zk-hello\n");
  auto other_root = h->zelko({"install", "--list", "--root", "elsewhere"});
  EXPECT_EQ(other_root.code, 0);
  EXPECT_EQ(other_root.out, "");
}

TEST(Install, RefusalsChangeNothing) {
  auto h = install_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  const fs::path bin = h->home / "bin";
  ASSERT_EQ(h->zelko({"install", "zk-hello"}).code, 0);
  write_files(h->ws / "imposter", {{"Cargo.toml", lib_manifest("imposter") + "\n[[bin]]\nname = \"zk-hello\"\npath = "
                                                                             "\"main.rs\"\n"},
                                   {"main.rs", "fn main() {}\n"}});
  util::write_bytes(bin / "zk-fallback", "someone else's");
  const std::string probe_line =
      "required by package `zelko-install-probe v0.0.0 (" + (h->home / "cache/tmp/install-").string();
  struct Case {
    std::vector<std::string> args;
    Lines lines;
    std::optional<std::pair<std::string, std::string>> env = std::nullopt;
  };
  const Case cases[] = {
      {{"install", "zk-shim"}, {"FAIL zk-shim would replace Zelkorin's own `cargo` in " + bin.string()}},
      {{"install", "zk-shim", "--force"}, {"FAIL zk-shim would replace Zelkorin's own `cargo` in " + bin.string()}},
      {{"install", "zk-fallback"},
       {"FAIL " + (bin / "zk-fallback").string() + " exists and was not installed by Zelkorin; --force replaces it"}},
      {{"install", "--path", "imposter"},
       {"FAIL " + (bin / "zk-hello").string() + " is zk-hello's; --force replaces it"}},
      {{"install", "zk-lib"}, {"FAIL there is nothing to install in `zk-lib`: it has no binaries"}},
      {{"install", "zk-hello"},
       {"FAIL CARGO_INSTALL_ROOT is set; Zelkorin installs into its own bin (~/.zelko/bin) unless --root says "
        "otherwise"},
       std::pair<std::string, std::string>{"CARGO_INSTALL_ROOT", (h->work.path() / "cargo-root").string()}},
      {{"install", "zk-hello", "--git", "u", "--path", "p"}, {"FAIL --git and --path exclude each other"}},
      {{"uninstall", "zk-lib"}, {"FAIL zk-lib is not installed in " + h->home.path().string()}},
  };
  const std::string record_before = file_text(h->home / "installs.json");
  const Lines bin_before = listing(bin);
  for (const auto& c : cases) {
    auto command = h->command(zelko_exe(), c.args, h->ws);
    if (c.env) command.set_env(c.env->first, c.env->second);
    auto r = run(command);
    EXPECT_EQ(r.code, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(status_lines(r.err), c.lines) << r.err;
    EXPECT_EQ(file_text(h->home / "installs.json"), record_before) << ::testing::PrintToString(c.args);
    EXPECT_EQ(listing(bin), bin_before) << ::testing::PrintToString(c.args);
  }

  // An unknown version: Cargo's own lines, whole.
  auto unknown = h->zelko({"install", "zk-hello@9.9.9"});
  EXPECT_EQ(unknown.code, 2);
  auto at = unknown.err.find("FAIL ");
  ASSERT_NE(at, std::string::npos) << unknown.err;
  std::string failure = unknown.err.substr(at);
  EXPECT_TRUE(failure.starts_with(
      "FAIL error: failed to select a version for the requirement `zk-hello = \"=9.9.9\"`\n"
      "candidate versions found which didn't match: 0.1.0\n"
      "location searched: directory source `" +
      (h->work.path() / "registry").string() + "` (which is replacing registry `crates-io`)\n" + probe_line))
      << failure;
  EXPECT_EQ(listing(h->home / "cache/tmp"), Lines{});  // the probe is gone

  // The newest release needs a newer Rust: the one before it is installed.
  fs::remove(bin / "zk-fallback");
  auto fallback = h->zelko({"install", "zk-fallback"});
  EXPECT_EQ(status_lines(fallback.err), Lines{"OK   Installed zk-fallback 1.0.0: zk-fallback -> " + bin.string()});
  EXPECT_EQ(run_program(*h, bin / "zk-fallback").out, "1.0.0\n");

  // --root stands when CARGO_INSTALL_ROOT is set.
  auto command = h->command(zelko_exe(), {"install", "zk-hello", "--root", "mine"}, h->ws);
  command.set_env("CARGO_INSTALL_ROOT", (h->work.path() / "cargo-root").string());
  auto rooted = run(command);
  EXPECT_EQ(status_lines(rooted.err),
            Lines{"OK   Installed zk-hello 0.1.0: zk-hello -> " + (h->ws / "mine/bin").string()});
  EXPECT_EQ(run_program(*h, h->ws / "mine/bin/zk-hello").out, "hello 42\n");
}

TEST(Install, SeveralPackagesAndUninstall) {
  auto h = install_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  const fs::path bin = h->home / "bin";
  const std::string home = h->home.path().string();
  auto both = h->zelko({"install", "zk-hello", "zk-broken"});
  EXPECT_EQ(both.code, 101) << both.err;
  EXPECT_EQ(status_lines(both.err),
            (Lines{"OK   Installed zk-hello 0.1.0: zk-hello -> " + bin.string(),
                   "FAIL zk-broken: zk-broken 0.1.0 did not build", "FAIL Installed 1 of 2, failed: zk-broken"}));
  EXPECT_TRUE(entry_of(record_of(*h), h->home.path(), "zk-hello"));

  auto two = h->zelko({"install", "zk-two"});
  EXPECT_EQ(status_lines(two.err), Lines{"OK   Installed zk-two 0.1.0: a, b -> " + bin.string()});
  auto remove_a = h->zelko({"uninstall", "zk-two", "--bin", "a"});
  EXPECT_EQ(remove_a.code, 0);
  EXPECT_EQ(status_lines(remove_a.err), Lines{"OK   Removed a of zk-two 0.1.0 from " + bin.string() + "; b stays"});
  EXPECT_FALSE(fs::exists(bin / "a"));
  EXPECT_EQ(run_program(*h, bin / "b").out, "b\n");
  EXPECT_EQ(util::json_compact(*util::json_member(*entry_of(record_of(*h), h->home.path(), "zk-two"), "bins")),
            R"(["b"])");
  auto again = h->zelko({"uninstall", "zk-two", "--bin", "a"});
  EXPECT_EQ(again.code, 2);
  EXPECT_EQ(status_lines(again.err), Lines{"FAIL zk-two has no binary `a`"});

  // Files deleted by hand: the entry goes all the same, whatever version is named.
  fs::remove(bin / "b");
  auto all = h->zelko({"uninstall", "zk-two@9"});
  EXPECT_EQ(status_lines(all.err), Lines{"OK   Uninstalled zk-two 0.1.0: b removed from " + bin.string()});
  EXPECT_FALSE(entry_of(record_of(*h), h->home.path(), "zk-two"));
  EXPECT_TRUE(entry_of(record_of(*h), h->home.path(), "zk-hello"));

  auto locked = h->zelko({"install", "zk-two", "--locked", "--no-default-features"});
  EXPECT_EQ(locked.code, 0) << locked.err;
  EXPECT_EQ(status_lines(locked.err),
            (Lines{"NOTE zk-two 0.1.0 was published without a lockfile; --locked has nothing to hold it to",
                   "OK   Installed zk-two 0.1.0: a -> " + bin.string()}));
  auto gated = h->zelko({"install", "zk-two", "--bin", "b", "--no-default-features", "--force"});
  EXPECT_EQ(status_lines(gated.err), Lines{"FAIL bin `b` needs features [\"extra\"]"});
}

// git in `dir`, committing as a fixed author.
void git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", "user.name=t", "-c", "user.email=t@t", "-c", "init.defaultBranch=main", "-c",
                             "protocol.file.allow=always"});
  platform::Command command("git", std::move(args));
  command.cwd = dir;
  auto r = run(command);
  ASSERT_EQ(r.code, 0) << r.err;
}

std::string git_out(const fs::path& dir, std::vector<std::string> args) {
  platform::Command command("git", std::move(args));
  command.cwd = dir;
  auto r = run(command);
  return std::string(util::trim(r.out));
}

void commit_program(const fs::path& repo, const std::string& name, const std::string& says) {
  write_files(repo,
              {{"Cargo.toml", lib_manifest(name)}, {"src/main.rs", "fn main() { println!(\"" + says + "\"); }\n"}});
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", says});
}

// The source the record keeps of a git install of commit `head` from `url`.
std::string git_source(const std::string& url, const std::string& head) {
  return R"({"kind":"git","url":")" + url + R"(","rev":")" + head + R"(","display":")" + url + "#" + head.substr(0, 8) +
         "\"}";
}

// The source `zelko install` recorded of the home's program `gtool`.
std::string gtool_source(const Home& h) {
  return util::json_compact(*util::json_member(*entry_of(record_of(h), h.home.path(), "gtool"), "source"));
}

TEST(Install, GitRepositoriesByBranchTagRevisionAndName) {
  auto h = install_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  if (!util::find_on_path("git")) GTEST_SKIP() << "no git";
  const fs::path bin = h->home / "bin";
  fs::path repo = h->work.path() / "tool";
  fs::create_directories(repo);
  git(repo, {"init", "-q"});
  commit_program(repo, "gtool", "first");
  std::string first = git_out(repo, {"rev-parse", "HEAD"});
  commit_program(repo, "gtool", "tagged");
  git(repo, {"tag", "v1"});
  commit_program(repo, "gtool", "main");
  std::string head = git_out(repo, {"rev-parse", "HEAD"});
  git(repo, {"checkout", "-q", "-b", "feature"});
  commit_program(repo, "gtool", "feature");
  git(repo, {"checkout", "-q", "main"});
  const std::string url = "file://" + repo.string();

  auto plain = h->zelko({"install", "--git", url});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(status_lines(plain.err), Lines{"OK   Installed gtool 0.1.0: gtool -> " + bin.string()});
  EXPECT_EQ(run_program(*h, bin / "gtool").out, "main\n");
  EXPECT_EQ(gtool_source(*h), git_source(url, head));
  const std::pair<std::vector<std::string>, std::string> refs[] = {
      {{"--branch", "feature"}, "feature\n"}, {{"--tag", "v1"}, "tagged\n"}, {{"--rev", first}, "first\n"}};
  for (const auto& [ref, says] : refs) {
    std::vector<std::string> args = {"install", "--git", url};
    args.insert(args.end(), ref.begin(), ref.end());
    auto r = h->zelko(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(run_program(*h, bin / "gtool").out, says);
  }
  auto dash = h->zelko({"install", "--git", url, "--rev", "--output=x"});
  EXPECT_EQ(status_lines(dash.err), Lines{"FAIL `--output=x` is not a revision"});
  auto no_rev = h->zelko({"install", "--git", url, "--rev", "0123456789abcdef"});
  EXPECT_EQ(no_rev.code, 2);
  ASSERT_EQ(status_lines(no_rev.err).size(), 1u);
  EXPECT_TRUE(status_lines(no_rev.err)[0].starts_with("FAIL git has no revision 0123456789abcdef in " + url + ": "))
      << no_rev.err;

  // A repository of several crates: two of one name, a manifest that is not
  // TOML, crates hidden under `target` and a dot directory, one in a submodule.
  fs::path sub = h->work.path() / "subrepo";
  fs::create_directories(sub);
  git(sub, {"init", "-q"});
  commit_program(sub, "subtool", "from the submodule");
  fs::path multi = h->work.path() / "multi";
  write_files(multi, {{"one/Cargo.toml", lib_manifest("dup")},
                      {"one/src/lib.rs", ""},
                      {"two/Cargo.toml", lib_manifest("dup")},
                      {"two/src/lib.rs", ""},
                      {"bad/Cargo.toml", "[package\n"},
                      {"target/Cargo.toml", lib_manifest("hidden")},
                      {".hidden/Cargo.toml", lib_manifest("hidden")}});
  git(multi, {"init", "-q"});
  git(multi, {"add", "-A", "-f"});
  git(multi, {"submodule", "--quiet", "add", "file://" + sub.string(), "sub"});
  git(multi, {"commit", "-q", "-m", "crates"});
  const std::string multi_url = "file://" + multi.string();
  fs::path clone = install::git_clone_dir(h->home / "cache", multi_url, std::nullopt);

  auto unnamed = h->zelko({"install", "--git", multi_url});
  EXPECT_EQ(status_lines(unnamed.err),
            Lines{"FAIL " + multi_url + " has no Cargo.toml at its root: name the package to install"});
  auto dup = h->zelko({"install", "--git", multi_url, "dup"});
  const std::string one = (clone / "one").string(), two = (clone / "two").string();
  const std::string note = "NOTE skipping " + (clone / "bad/Cargo.toml").string() + ", which is not a manifest: ";
  Lines dup_lines = status_lines(dup.err);
  ASSERT_EQ(dup_lines.size(), 2u) << dup.err;
  EXPECT_TRUE(dup_lines[0].starts_with(note)) << dup_lines[0];
  EXPECT_TRUE(dup_lines[1] == "FAIL " + multi_url + " has 2 packages named `dup`: " + one + ", " + two ||
              dup_lines[1] == "FAIL " + multi_url + " has 2 packages named `dup`: " + two + ", " + one)
      << dup_lines[1];
  auto hidden = h->zelko({"install", "--git", multi_url, "hidden"});
  EXPECT_EQ(status_lines(hidden.err).back(), "FAIL " + multi_url + " has no package `hidden`");
  auto from_sub = h->zelko({"install", "--git", multi_url, "subtool"});
  EXPECT_EQ(from_sub.code, 0) << from_sub.err;
  EXPECT_EQ(status_lines(from_sub.err).back(), "OK   Installed subtool 0.1.0: subtool -> " + bin.string());
  EXPECT_EQ(run_program(*h, bin / "subtool").out, "from the submodule\n");
  EXPECT_TRUE(fs::exists(clone / ".zelko-complete"));

  // A directory with two packages with binaries names neither.
  write_files(h->ws / "pair", {{"Cargo.toml", "[workspace]\nmembers = [\"p1\", \"p2\"]\nresolver = \"2\"\n"},
                               {"p1/Cargo.toml", lib_manifest("p1")},
                               {"p1/src/main.rs", "fn main() {}\n"},
                               {"p2/Cargo.toml", lib_manifest("p2")},
                               {"p2/src/main.rs", "fn main() {}\n"}});
  auto pair = h->zelko({"install", "--path", "pair"});
  EXPECT_EQ(status_lines(pair.err),
            Lines{"FAIL " + (h->ws / "pair").string() + " has several packages with binaries; name one: p1, p2"});
}

// Every file of the home that holds `text`, links not followed. Zelkorin's
// own tools in its bin directory are copies of the program, large and there
// before any install.
Lines files_holding(const Home& h, const std::string& text) {
  Lines found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(h.home.path(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.parent_path() == h.home / "bin" && install::is_own_tool_name(path.filename().string())) continue;
    if (it->is_regular_file() && platform::read_file(path).value_or("").find(text) != std::string::npos)
      found.push_back(path.string());
  }
  return found;
}

TEST(Install, APasswordInTheGitUrlIsShownNowhereAndKeptNowhere) {
  auto h = install_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  if (!util::find_on_path("git")) GTEST_SKIP() << "no git";
  const std::string password = "pw-7f3a9c-marker";
  const fs::path bin = h->home / "bin";

  // git refused: the FAIL line shows the URL and git's own words redacted.
  // The stand-in git repeats in its error the URL it was given: git's own
  // words are not trusted to leave the password out.
  const fs::path standin = h->work / "standin";
  fs::create_directories(standin);
  util::write_bytes(standin / "git",
                    "#!/bin/sh\nfor a; do case $a in *://*) echo \"fatal: cannot reach $a\" >&2;; "
                    "esac; done\nexit 128\n");
  fs::permissions(standin / "git", fs::perms::owner_all);
  const std::string closed = fmt::format("127.0.0.1:{}/x.git", test_servers::free_port());
  struct Refusal {
    std::optional<fs::path> git_dir;
    std::string line;
  };
  const Refusal refusals[] = {
      {std::nullopt, "FAIL git could not clone http://<redacted>@" + closed + ": "},
      {standin,
       "FAIL git could not clone http://<redacted>@" + closed + ": fatal: cannot reach http://<redacted>@" + closed},
  };
  for (const auto& refusal : refusals) {
    auto command = h->command(zelko_exe(), {"install", "--git", "http://u:" + password + "@" + closed}, h->ws);
    if (refusal.git_dir)
      command.set_env("PATH", refusal.git_dir->string() + ":" + util::process_environment().var("PATH").value_or(""));
    auto r = run(command);
    EXPECT_EQ(r.code, 2) << r.err;
    Lines lines = status_lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_TRUE(lines[0].starts_with(refusal.line)) << lines[0];
    EXPECT_EQ((r.out + r.err).find(password), std::string::npos) << r.err;
  }

  // A repository served over plain HTTP that asks for no password, with a
  // submodule beside it at a relative URL: git gets the URL whole, the home
  // keeps it redacted.
  test_servers::FaultServer server;
  auto serve = [&](const fs::path& repo, const std::string& name) {
    git(h->work.path(), {"clone", "-q", "--bare", repo.string(), (server.root() / name).string()});
    git(server.root() / name, {"update-server-info"});
  };
  fs::path sub = h->work / "part";
  fs::create_directories(sub);
  git(sub, {"init", "-q"});
  commit_program(sub, "part", "part");
  serve(sub, "part.git");
  fs::path repo = h->work / "tool";
  fs::create_directories(repo);
  git(repo, {"init", "-q"});
  git(repo, {"submodule", "--quiet", "add", "file://" + sub.string(), "part"});
  git(repo, {"config", "-f", ".gitmodules", "submodule.part.url", "../part.git"});
  commit_program(repo, "gtool", "served");
  const std::string head = git_out(repo, {"rev-parse", "HEAD"});
  serve(repo, "tool.git");
  const std::string url = fmt::format("http://u:{}@127.0.0.1:{}/tool.git", password, server.port());
  const std::string shown = fmt::format("http://<redacted>@127.0.0.1:{}/tool.git", server.port());

  auto installed = h->zelko({"install", "--git", url});
  ASSERT_EQ(installed.code, 0) << installed.err;
  EXPECT_EQ(status_lines(installed.err), Lines{"OK   Installed gtool 0.1.0: gtool -> " + bin.string()});
  EXPECT_EQ(run_program(*h, bin / "gtool").out, "served\n");
  EXPECT_EQ(gtool_source(*h), git_source(shown, head));
  const std::string listed = "gtool v0.1.0 (" + shown + "#" + head.substr(0, 8) + "):\n    gtool\n";
  EXPECT_EQ(h->zelko({"install", "--list"}).out, listed);
  const std::string already = "OK   gtool 0.1.0 is installed already (--force installs it again)";
  auto again = h->zelko({"install", "--git", url});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(status_lines(again.err), Lines{already});
  for (const auto& r : {installed, again}) EXPECT_EQ((r.out + r.err).find(password), std::string::npos) << r.err;
  EXPECT_EQ(files_holding(*h, password), Lines{});

  // An entry written with the password still names the same source.
  std::string record = file_text(h->home / "installs.json");
  for (auto at = record.find("<redacted>"); at != std::string::npos; at = record.find("<redacted>", at))
    record.replace(at, std::string("<redacted>").size(), "u:" + password);
  util::write_bytes(h->home / "installs.json", record);
  EXPECT_EQ(h->zelko({"install", "--list"}).out, listed);
  EXPECT_EQ(status_lines(h->zelko({"install", "--git", url}).err), Lines{already});
}

// A crate whose build script writes `started` beside it, then waits while
// `hold` exists (a minute at most).
Files held_program(const std::string& name) {
  return {{"Cargo.toml", lib_manifest(name)},
          {"src/main.rs", "fn main() {}\n"},
          {"build.rs",
           "fn main() {\n    let dir = std::path::Path::new(env!(\"CARGO_MANIFEST_DIR\"));\n"
           "    std::fs::write(dir.join(\"started\"), \"\").unwrap();\n"
           "    for _ in 0..600 { if !dir.join(\"hold\").exists() { break; } "
           "std::thread::sleep(std::time::Duration::from_millis(100)); }\n}\n"}};
}

TEST(Install, CommandsTakeTurnsAndAKilledInstallLeavesNothingPartial) {
  auto h = install_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  // Held by another install: a listing waits for it.
  {
    auto lock = util::lock_exclusive(h->home / "installs.lock");
    ASSERT_TRUE(lock);
    auto command = h->command(zelko_exe(), {"install", "--list"}, h->ws);
    command.out.kind = platform::Stdio::Null;
    command.err.kind = platform::Stdio::Null;
    auto child = platform::spawn(without_outside_zelko_env(command));
    ASSERT_TRUE(child);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(proc::is_process_alive(static_cast<std::uint32_t>(child->pid)));
    lock->release();
    auto status = platform::wait(*child);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
  }

  write_files(h->ws / "slow", held_program("slow"));
  // Stopped by a signal while its build runs: the command ends as the signal
  // asked and installs nothing; killed outright, it leaves nothing partial.
  for (int sig : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(sig);
    util::write_bytes(h->ws / "slow/hold", "");
    fs::remove(h->ws / "slow/started");
    auto command = h->command(zelko_exe(), {"install", "--path", "slow"}, h->ws);
    command.out.kind = platform::Stdio::Null;
    command.err.kind = platform::Stdio::Null;
    auto child = platform::spawn(without_outside_zelko_env(command));
    ASSERT_TRUE(child);
    for (int i = 0; i < 1200 && !fs::exists(h->ws / "slow/started"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(h->ws / "slow/started"));
    ::kill(child->pid, sig);
    auto ended = platform::wait(*child);
    fs::remove(h->ws / "slow/hold");  // lets a Cargo left behind finish
    ASSERT_TRUE(ended);
    if (sig == SIGINT) {
      EXPECT_EQ(ended->code, 128 + SIGINT);
    }
    EXPECT_FALSE(fs::exists(h->home / "bin/slow"));
    EXPECT_FALSE(fs::exists(h->home / "installs.json"));
  }

  auto again = h->zelko({"install", "--path", "slow"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(status_lines(again.err).back(), "OK   Installed slow 0.1.0: slow -> " + (h->home / "bin").string());
  for (const auto& name : listing(h->home / "bin")) EXPECT_FALSE(name.starts_with(".")) << name;
}

}  // namespace
