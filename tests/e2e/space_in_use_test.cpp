// What a real build leaves in the cache classifies as live, and a build
// directory that a real process uses is never removed: each user is a real
// program (flock, Cargo, shells, a program built there, a hold).

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "builddir/builddir.hpp"
#include "cache_fixture.hpp"
#include "git_fixture.hpp"
#include "linked_home.hpp"
#include "platform/fs.hpp"
#include "space/entry.hpp"
#include "space/removal.hpp"
#include "util/time.hpp"

namespace {

using namespace testing_support;

// One minute in nanoseconds, the unit of util::now_unix_ns() and of the marker's last_used_ns; 20
// * kMinute dates a marker twenty minutes back.
constexpr std::uint64_t kMinute = 60'000'000'000ULL;

// The process prints ready, then blocks reading its standard input, so it stays alive with cwd as
// its working directory; program must accept `-c` as a shell does, which is why the copied shell
// below can serve as the tool.
platform::Command waiting(const std::string& program, const fs::path& cwd) {
  platform::Command command(program, {"-c", "echo ready; read line"});
  command.cwd = cwd;
  return command;
}

// Folds an outcome into one comparable string: InUse's text as it is, RemovalFailed's text
// prefixed with "failed: ", and any other alternative as "removed".
std::string outcome_text(const space::RemovalOutcome& outcome) {
  if (auto* in_use = std::get_if<space::InUse>(&outcome)) return in_use->text;
  if (auto* failed = std::get_if<space::RemovalFailed>(&outcome)) return "failed: " + failed->text;
  return "removed";
}

// Classifies the cache afresh at the current time on every call, so the entry reflects a marker
// written just before; when no entry has this path it records a failure and returns a
// default-constructed entry.
space::CacheEntry entry_for(const fs::path& cache, const fs::path& path) {
  for (auto& entry : space::classify_entries(cache, util::now_unix_ns()).entries)
    if (entry.path == path) return entry;
  ADD_FAILURE() << "no entry " << path;
  return {};
}

// The marker is written by hand with created_ns fixed at 1, so a test chooses how long ago the
// directory was last used.
void write_marker(const fs::path& build_dir, const fs::path& root, std::uint64_t last_used_ns) {
  std::ofstream(builddir::marker_path(build_dir))
      << "{\"format\":\"zelko-build-dir-1\",\"workspace_root\":\"" + root.string() +
             "\",\"created_ns\":1,\"last_used_ns\":" + std::to_string(last_used_ns) + "}";
}

// A real `zelko build` must leave only entries that classify without a reason, with the managed
// build directory among them as this workspace's BuildDirectories entry; removing it right
// afterwards is refused because of its age.
TEST(SpaceInUse, ARealBuildLeavesOnlyLiveEntries) {
  auto h = linked_sys_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  write_cache_workspace(h->ws, h->home.path());
  auto built = h->zelko({"build"});
  ASSERT_EQ(built.code, 0) << built.err;

  const fs::path cache = h->home / "cache";
  auto classified = space::classify_entries(cache, util::now_unix_ns());
  std::size_t artifact_entries = 0;
  bool build_dir_seen = false;
  for (const auto& entry : classified.entries) {
    // The streamed *entry.reason is evaluated only when the expectation fails, that is, only when
    // reason holds a value.
    EXPECT_FALSE(entry.reason) << entry.path << ": " << *entry.reason;
    if (entry.kind == space::StorageKind::ArtifactCache) ++artifact_entries;
    if (entry.path == h->managed_dir()) {
      build_dir_seen = true;
      EXPECT_EQ(entry.kind, space::StorageKind::BuildDirectories);
      EXPECT_EQ(entry.workspace, h->ws);
      EXPECT_GT(entry.total_bytes(), 0u);
    }
  }
  EXPECT_TRUE(build_dir_seen);
  EXPECT_GT(artifact_entries, 0u);
  // The wrapper stores outputs by linking them: each counts once.
  EXPECT_FALSE(classified.linked.empty());
  std::uint64_t sum = 0;
  for (const auto& entry : classified.entries) sum += entry.total_bytes();
  // The summed entry sizes count a linked output once for each entry that holds it, while
  // classified_bytes counts it once, so the classified total must come out strictly smaller.
  EXPECT_LT(space::classified_bytes(classified), sum);

  // Just built: the collection keeps it for a while whoever uses it.
  auto outcome = space::remove_entry(cache, entry_for(cache, h->managed_dir()));
  // "just now" on an idle machine; a loaded one may take seconds past the build.
  const std::string kept = outcome_text(outcome);
  EXPECT_TRUE(kept.starts_with("it was used ") && kept.ends_with(", since the collection began")) << kept;
  // The refusal left the build output in place.
  EXPECT_TRUE(fs::exists(h->managed_dir() / "debug"));
}

// A package whose build script waits until told to stop, so that the Cargo
// building it keeps its lock meanwhile.
void write_sleepy_workspace(const fs::path& ws) {
  write_files(ws, {{"Cargo.toml", lib_manifest("sleepy")},
                   {"src/lib.rs", "pub fn f() {}\n"},
                   {"build.rs",
                    "fn main() {\n"
                    "    let dir = std::path::PathBuf::from(std::env::var(\"CARGO_MANIFEST_DIR\").unwrap());\n"
                    "    std::fs::write(dir.join(\"started\"), \"\").unwrap();\n"
                    "    for _ in 0..2400 {\n"
                    "        if dir.join(\"stop\").exists() { break; }\n"
                    "        std::thread::sleep(std::time::Duration::from_millis(50));\n"
                    "    }\n"
                    "}\n"}});
}

// Each block dates the marker twenty minutes back before trying, so only the user in that block
// can keep the directory; then a five-minute-old marker keeps it by age alone, and finally nothing
// keeps it.
TEST(SpaceInUse, EveryUserOfABuildDirectoryKeepsIt) {
  auto h = linked_sys_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  write_sleepy_workspace(h->ws);
  fs::create_directories(h->ws / "src/inner");
  commit_all(h->ws);
  const fs::path cache = h->home / "cache";
  const fs::path dir = h->managed_dir();
  const std::string shown = dir.string();
  fs::create_directories(dir / "debug");
  // An executable that lives inside the build directory, for the case where a process runs a
  // program built there.
  fs::copy_file(fs::canonical("/bin/sh"), dir / "debug/tool");
  // The lock file must exist before the flock holder below can lock it.
  std::ofstream(builddir::lock_path(dir)) << "";
  auto idle = [&] { write_marker(dir, h->ws, util::now_unix_ns() - 20 * kMinute); };
  auto remove = [&] { return outcome_text(space::remove_entry(cache, entry_for(cache, dir))); };

  {
    idle();
    ReadyProcess command(flock_holding(builddir::lock_path(dir), true));
    // Holding the lock is what marks the directory as used by a Zelkorin command; each user's
    // object lives only until the end of its block.
    EXPECT_EQ(remove(), "a Zelkorin command is using it");
  }
  {
    idle();
    auto cargo = cargo_in(h->ws, {"build", "--target", std::string(platform::host_triple())});
    cargo.set_env("CARGO_TARGET_DIR", shown);
    cargo.out.kind = platform::Stdio::Null;
    cargo.err.kind = platform::Stdio::Null;
    auto child = platform::spawn(cargo);
    ASSERT_TRUE(child);
    // Polls up to 6000 times at 20 ms, about two minutes, for the build script's started file, so
    // removal is tried while Cargo is running the build script; the script itself gives up after
    // 2400 × 50 ms, also two minutes.
    for (int i = 0; i < 6000 && !fs::exists(h->ws / "started"); ++i) ::usleep(20'000);
    EXPECT_EQ(remove(), "a Cargo is building in it");
    // The stop file ends the build script's loop, so the build finishes and must then succeed.
    std::ofstream(h->ws / "stop") << "";
    auto status = platform::wait(*child);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
  }
  {
    idle();
    ReadyProcess shell(waiting("sh", dir / "debug"));
    EXPECT_EQ(remove(), "process " + shell.pid() + " (sh) works in it (" + shown + "/debug)");
  }
  {
    idle();
    // The shell works in the workspace's checkout, not in the build directory, yet that still
    // keeps the directory; the message names both paths.
    ReadyProcess shell(waiting("sh", h->ws / "src/inner"));
    EXPECT_EQ(remove(), "process " + shell.pid() + " (sh) works in " + (h->ws / "src/inner").string() +
                            ", in its workspace's checkout " + h->ws.string());
  }
  {
    idle();
    // The working directory lies outside the build directory: running the executable from
    // debug/tool is what keeps it.
    ReadyProcess tool(waiting((dir / "debug/tool").string(), h->work.path()));
    EXPECT_EQ(remove(), "process " + tool.pid() + " (tool) runs " + shown + "/debug/tool from it");
  }
  {
    ReadyProcess shell(waiting("sh", h->work.path()));
    ASSERT_EQ(h->zelko({"path", "--hold-for", shell.pid()}).code, 0);
    // The marker is dated back only after the hold is registered, so the hold alone keeps the
    // directory.
    idle();
    EXPECT_EQ(remove(), "process " + shell.pid() + " (sh) holds it (`zelko path --hold-for`)");
  }
  // No user remains, but five minutes is still recent enough to keep the directory.
  write_marker(dir, h->ws, util::now_unix_ns() - 5 * kMinute);
  EXPECT_EQ(remove(), "it was used 5 minutes ago, since the collection began");
  EXPECT_TRUE(fs::exists(dir / "debug/tool"));

  // Nothing uses it any more: it leaves by one rename into tmp/ and goes,
  // with its marker and its lock.
  idle();
  // Twenty minutes old with no user: the directory goes, along with its marker and lock, and
  // cache/tmp is left empty.
  EXPECT_EQ(remove(), "removed");
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(builddir::marker_path(dir)));
  EXPECT_FALSE(fs::exists(builddir::lock_path(dir)));
  EXPECT_TRUE(space::list_dir_sorted(cache / "tmp").empty());
}

}  // namespace
