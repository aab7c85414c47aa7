/*
 * Tests the home-directory lookup, atomic and durable file writes, forgiving JSON reads and
 * printing, path identity and regular-file probes, the PATH search and CI detection. Each test
 * builds its files inside its own TempDir and sets environment variables through ScopedEnv, which
 * puts them back when the scope ends. Several tests change process-wide state (the working
 * directory, PATH, a forked writer), so the order of their steps matters.
 */
#include "platform/file_io.hpp"
#include "util/atomic_file.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/paths.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "support.hpp"
#include "util/json.hpp"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
namespace fs = std::filesystem;

// Reads a whole file back as text; every call is on a file the test has just written, where the
// read is expected to succeed.
std::string slurp(const fs::path& path) { return *platform::read_file(path); }

TEST(Home, FollowsZelkoHomeThenHomeThenTemp) {
  // Each variable is either unset (nullopt) or set, possibly to the empty text. The cases show the
  // order: a relative ZELKO_HOME is used as given; an empty one is skipped in favour of
  // HOME/.zelko; with HOME unset USERPROFILE is used; an empty HOME falls to the temp directory
  // even though USERPROFILE is set.
  struct Case {
    std::optional<std::string> zelko_home, home, userprofile;
    fs::path expected;
  } cases[] = {
      {"rel/dir", "/home/ann", std::nullopt, "rel/dir"},
      {"", "/home/ann", std::nullopt, "/home/ann/.zelko"},
      {std::nullopt, std::nullopt, "/users/ana", "/users/ana/.zelko"},
      {std::nullopt, "", "/users/ana", platform::temp_dir() / "zelko"},
      {std::nullopt, std::nullopt, std::nullopt, platform::temp_dir() / "zelko"},
  };
  for (const auto& c : cases) {
    // The three ScopedEnv objects die at the end of each iteration, so every case starts from the
    // variables as they were before the loop.
    ScopedEnv z("ZELKO_HOME", c.zelko_home), h("HOME", c.home), u("USERPROFILE", c.userprofile);
    EXPECT_EQ(util::home_dir(), c.expected);
  }
}

TEST(Home, DisplayRelativeToTheUsersHome) {
  ScopedEnv h("HOME", "/home/ann");
  EXPECT_EQ(util::display_home_relative("/home/ann/src/app"), "~/src/app");
  // The home itself shows as "~/", not "~". "/home/anna/x" stays because the prefix must end at a
  // path separator, not inside a name.
  EXPECT_EQ(util::display_home_relative("/home/ann"), "~/");
  EXPECT_EQ(util::display_home_relative("/home/anna/x"), "/home/anna/x");
  EXPECT_EQ(util::display_home_relative("/home"), "/home");
  {
    // A trailing slash on HOME gives the same results as without one.
    ScopedEnv slash("HOME", "/home/ann/");
    EXPECT_EQ(util::display_home_relative("/home/ann"), "~/");
    EXPECT_EQ(util::display_home_relative("/home/ann/src"), "~/src");
  }
  // With both HOME and USERPROFILE unset there is no home to abbreviate, so paths come back
  // unchanged.
  ScopedEnv none("HOME", std::nullopt);
  ScopedEnv up("USERPROFILE", std::nullopt);
  EXPECT_EQ(util::display_home_relative("/home/ann/src"), "/home/ann/src");
}

TEST(AtomicWrite, CreatesParentsAndLeavesNoTemporary) {
  TempDir dir;
  auto target = dir / "x/y/z.json";
  // Parent directories x/y are created. The expected text shows two-space indentation, keys in
  // insertion order ("b" before "a") and a final newline.
  ASSERT_TRUE(util::write_json_durable(target, boost::json::object{{"b", 1}, {"a", "two"}}));
  EXPECT_EQ(slurp(target), "{\n  \"b\": 1,\n  \"a\": \"two\"\n}\n");
  ASSERT_TRUE(util::write_json(target, boost::json::object{}));
  EXPECT_EQ(slurp(target), "{}\n");
  // After two writes the directory holds only z.json, so no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "x/y"), fs::directory_iterator()), 1);
}

TEST(AtomicWrite, RelativeTargetUsesTheCurrentDirectory) {
  TempDir dir;
  auto old = fs::current_path();
  fs::current_path(dir.path());
  // The temporary name is a hidden file named after the target, the process id and ".tmp", placed
  // in the target's directory; a bare name gets "." as that directory.
  EXPECT_EQ(util::temp_path_for("a.json"), fs::path(".") / (".a.json." + std::to_string(::getpid()) + ".tmp"));
  EXPECT_TRUE(util::write_bytes("a.json", "x"));
  // The working directory is process-wide, so it is restored before TempDir removes the directory
  // it points at.
  fs::current_path(old);
  EXPECT_EQ(slurp(dir / "a.json"), "x");
}

TEST(AtomicWrite, FailedRenameKeepsTargetAndRemovesTemporary) {
  TempDir dir;
  // A non-empty directory at the target's name makes the final rename fail.
  fs::create_directories(dir / "target.json" / "inside");
  auto written = util::write_bytes(dir / "target.json", "data");
  ASSERT_FALSE(written);
  EXPECT_TRUE(fs::is_directory(dir / "target.json"));
  // temp_path_for gives the name the writer would have used, so its absence shows the temporary
  // was removed after the failure.
  EXPECT_FALSE(fs::exists(util::temp_path_for(dir / "target.json")));
}

// Eight threads each write 1000 copies of their own letter 50 times to one target.
TEST(AtomicWrite, ThreadsWritingOneTargetDoNotCollide) {
  TempDir dir;
  auto target = dir / "shared.json";
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        if (!util::write_bytes(target, std::string(1000, static_cast<char>('a' + t)))) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  auto text = slurp(target);
  ASSERT_EQ(text.size(), 1000u);
  // The surviving file must be exactly one thread's 1000 bytes, never a mix of two writers.
  EXPECT_EQ(text, std::string(1000, text[0]));
}

// Each round forks a child that rewrites the record forever, kills it after 2 ms plus 0.5 ms per
// round, and then checks that the file still parses.
TEST(AtomicWrite, KilledWriterNeverLeavesATornRecord) {
  TempDir dir;
  auto target = dir / "record.json";
  ASSERT_TRUE(util::write_json(target, boost::json::object{{"n", 0}}));
  for (int round = 0; round < 20; ++round) {
    pid_t pid = ::fork();
    // The child never leaves this branch; it ends only by SIGKILL.
    if (pid == 0) {
      // A large record so the writer is often caught mid-write.
      boost::json::array pad;
      for (int i = 0; i < 20000; ++i) pad.emplace_back(i);
      for (int n = 1;; ++n) (void)util::write_json(target, boost::json::object{{"n", n}, {"pad", pad}});
    }
    ::usleep(static_cast<useconds_t>(2000 + round * 500));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    auto record = util::read_json_file(target);
    ASSERT_TRUE(record.has_value()) << "torn record after round " << round;
    // The record read back is either the initial one or a complete later one, so its "n" field is
    // always present.
    EXPECT_TRUE(util::json_u64_field(*record, "n").has_value());
  }
}

// Trailing whitespace is allowed but trailing words are not. Empty text, a leading byte-order mark
// and truncated JSON are rejected, while a top-level array is accepted.
TEST(JsonRecords, ForgivingReads) {
  TempDir dir;
  struct Case {
    const char* content;
    bool readable;
  } cases[] = {
      {"{\"a\": 1} word", false}, {"{\"a\": 1}\n\n \t\r\n", true}, {"", false},
      {"\xEF\xBB\xBF{\"a\": 1}", false}, {"{\"a\": ", false}, {"[1, 2]", true},
  };
  for (const auto& c : cases) {
    auto file = dir / "r.json";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(util::read_json_file(file).has_value(), c.readable) << c.content;
  }
  // A file that does not exist reads as no value rather than an error.
  EXPECT_FALSE(util::read_json_file(dir / "missing.json"));
}

TEST(JsonRecords, FieldAccessors) {
  // 18446744073709551615 is the largest unsigned 64-bit value, kept exactly rather than turned
  // into a double.
  auto v = *util::parse_json(R"({"s": "x", "n": 18446744073709551615, "neg": -1, "f": 1.5, "o": {"p": {"q": 3}}})");
  EXPECT_EQ(util::json_str_field(v, "s"), "x");
  // json_str_field returns the empty text for a non-string field and for a value that is not an
  // object.
  EXPECT_EQ(util::json_str_field(v, "n"), "");
  EXPECT_EQ(util::json_str_field(boost::json::value(3), "s"), "");
  EXPECT_EQ(util::json_u64_field(v, "n"), 18446744073709551615ull);
  // A negative integer or a double is not a u64, so the accessor returns nullopt rather than
  // converting.
  EXPECT_EQ(util::json_u64_field(v, "neg"), std::nullopt);
  EXPECT_EQ(util::json_u64_field(v, "f"), std::nullopt);
  ASSERT_NE(util::json_path(v, "o.p.q"), nullptr);
  EXPECT_EQ(util::json_path(v, "o.p.q")->as_int64(), 3);
  // An empty segment between dots, or a missing key, gives nullptr.
  EXPECT_EQ(util::json_path(v, "o..q"), nullptr);
  EXPECT_EQ(util::json_path(v, "o.x"), nullptr);
  // Unsigned 64-bit values survive a write and a read.
  EXPECT_EQ(util::json_pretty(v).find("18446744073709551615") != std::string::npos, true);
}

TEST(JsonPrinter, NestedLayoutAndEscapes) {
  boost::json::value v = {{"list", boost::json::array{1, "two", nullptr}},
                          {"empty", boost::json::array{}},
                          {"obj", boost::json::object{{"k", true}}},
                          {"esc", "a\"b\\c\n\x01"}};
  EXPECT_EQ(util::json_pretty(v),
            "{\n  \"list\": [\n    1,\n    \"two\",\n    null\n  ],\n  \"empty\": [],\n"
            "  \"obj\": {\n    \"k\": true\n  },\n  \"esc\": \"a\\\"b\\\\c\\n\\u0001\"\n}");
  EXPECT_EQ(util::json_compact(boost::json::object{{"a", 1}}), "{\"a\":1}");
}

TEST(Paths, CanonicalIdentityAndProbes) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  // The symlink and the hard link both refer to "file", so both must report its identity.
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_hard_link(dir / "file", dir / "hard");
  EXPECT_FALSE(util::canonicalize_simple(dir / "missing"));
  EXPECT_EQ(*util::canonicalize_simple(dir / "link"), fs::canonical(dir / "file"));
  EXPECT_EQ(util::canonical_or_given(dir / "missing"), dir / "missing");
  EXPECT_EQ(util::try_file_identity(dir / "link"), util::try_file_identity(dir / "hard"));
  EXPECT_NE(util::try_file_identity(dir / "file"), util::try_file_identity(dir.path()));
  // The hard link gives "file" a second name, so it has other links.
  EXPECT_EQ(util::has_other_links(dir / "file"), true);
  EXPECT_FALSE(util::file_identity(dir / "missing"));
  auto probe = util::probe_regular_file(dir / "file");
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->is_regular && probe->no_reparse_point);
  auto link_probe = util::probe_regular_file(dir / "link");
  ASSERT_TRUE(link_probe);
  // A symlink to a regular file is followed, so the probe reports it as regular.
  EXPECT_TRUE(link_probe->is_regular);
  fs::create_directory_symlink(dir.path(), dir / "dirlink");
  // A symlink to a directory probes as not regular; a dangling link and a missing path give no
  // probe at all.
  EXPECT_FALSE(util::probe_regular_file(dir / "dirlink")->is_regular);
  fs::create_symlink(dir / "gone", dir / "dangling");
  EXPECT_FALSE(util::probe_regular_file(dir / "dangling"));
  EXPECT_FALSE(util::probe_regular_file(dir / "missing"));
  // A byte that is not valid UTF-8 is replaced by the Unicode replacement character rather than
  // dropped.
  EXPECT_EQ(util::os_to_string_lossy(fs::path("a\xff" "b")), "a\xEF\xBF\xBD" "b");
}

TEST(Paths, FindOnPathTakesTheFirstProgramItMayRun) {
  TempDir dir;
  auto program = [&](const std::string& name, fs::perms perms) {
    fs::create_directories((dir / name).parent_path());
    std::ofstream(dir / name) << "#!/bin/sh\necho " << name << "\n";
    fs::permissions(dir / name, perms);
  };
  // Directories a to d each hold a "tool" that must be passed over for a different reason, noted
  // on its line.
  fs::create_directories(dir / "a/tool");                         // a directory
  program("b/tool", fs::perms::owner_read | fs::perms::owner_write);  // no execute bit
  fs::create_directories(dir / "c");
  fs::create_symlink(dir / "gone", dir / "c/tool");               // a link to nothing
  fs::create_directories(dir / "d");
  fs::create_symlink("/dev/null", dir / "d/tool");                // not a regular file
  program("e/real", fs::perms::owner_all);
  fs::create_directories(dir / "f");
  fs::create_symlink(dir / "e/real", dir / "f/tool");             // a link to a program
  program("g/tool", fs::perms::owner_all);
  // PATH begins with two empty entries, which the search must pass over without finding "tool".
  std::string path = "::";
  for (const char* entry : {"a", "b", "c", "d", "f", "g"}) path += (dir / entry).string() + ":";
  ScopedEnv env("PATH", path);
  // The result is the first usable entry, f/tool, as named on PATH and not its link target; g/tool
  // comes later and is ignored.
  EXPECT_EQ(util::find_on_path("tool"), dir / "f/tool");
  EXPECT_EQ(util::find_on_path("nothing-here"), std::nullopt);

  // A child started by name runs what the search finds, PATH being the child's.
  platform::Command by_name("tool");
  // env_clear gives the child only the PATH set here, so the lookup depends on the child's
  // variables and not on this process's.
  by_name.env_clear = true;
  by_name.set_env("PATH", path);
  // The link in f leads to e/real, whose script prints its own name.
  EXPECT_EQ(testing_support::run(by_name).out, "e/real\n");

  ScopedEnv unset("PATH", std::nullopt);
  // With PATH unset nothing is found.
  EXPECT_EQ(util::find_on_path("tool"), std::nullopt);
}

TEST(Ci, FirstQualifyingVariableDecides) {
  const char* names[] = {"CI", "GITHUB_ACTIONS", "GITLAB_CI", "BUILDKITE", "JENKINS_URL", "TF_BUILD", "TEAMCITY_VERSION"};
  // All seven variables are cleared first so that a CI host running the tests does not decide the
  // first check.
  std::vector<std::unique_ptr<ScopedEnv>> cleared;
  for (auto* n : names) cleared.push_back(std::make_unique<ScopedEnv>(n, std::nullopt));
  EXPECT_FALSE(util::is_ci());
  {
    // CI set to "false" does not count, but GITHUB_ACTIONS set to "true" still does.
    ScopedEnv ci("CI", "false"), gh("GITHUB_ACTIONS", "true");
    EXPECT_TRUE(util::is_ci());
  }
  {
    ScopedEnv ci("CI", "0");
    EXPECT_FALSE(util::is_ci());
  }
  {
    // TF_BUILD counts even when set to "False".
    ScopedEnv tf("TF_BUILD", "False");
    EXPECT_TRUE(util::is_ci());
  }
}

}  // namespace
