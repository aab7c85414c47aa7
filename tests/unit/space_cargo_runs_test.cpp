#include "space/cargo_runs.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/file_io.hpp"
#include "space/downloads.hpp"
#include "support.hpp"
#include "util/lock.hpp"
#include "util/time.hpp"

namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kSecondNs = 1'000'000'000;
constexpr std::uint64_t kDayNs = 86'400 * kSecondNs;

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void set_mtime_ns(const fs::path& path, std::uint64_t ns) {
  std::chrono::sys_time<std::chrono::nanoseconds> when{std::chrono::nanoseconds(ns)};
  fs::last_write_time(path, std::chrono::file_clock::from_sys(when));
}

std::string clean_record(std::uint64_t began_ns, const fs::path& cargo_home) {
  return fmt::format(R"({{"format": 1, "began_ns": {}, "cargo_home": "{}"}})", began_ns, cargo_home.string());
}

TEST(CargoCleanRecord, EachDamagedRecordGivesItsMessageAndStays) {
  TempDir home;
  const fs::path record = home / "cargo-runs/.cleaning";
  const std::string shown = record.string();
  const std::string not_record = shown + " is not a record of Cargo's clean of its downloads: ";
  const std::string not_format = shown + " is not a record of Cargo's clean of its downloads of format 1: ";
  const std::string own_home = (home / "cargo").string();
  struct Case {
    std::string text;
    std::string message;  // the whole message, or its start when it ends with ": "
  } cases[] = {
      {"{", not_record},
      {"", not_record},
      {R"({"format": 2, "began_ns": 5, "cargo_home": ")" + own_home + "\"}",
       not_format + R"({"format": 2, "began_ns": 5, "cargo_home": ")" + own_home + "\"}"},
      {"  {\"format\": 1, \"began_ns\": -5, \"cargo_home\": \"" + own_home + "\"}\n",
       not_format + "{\"format\": 1, \"began_ns\": -5, \"cargo_home\": \"" + own_home + "\"}"},
      {R"({"format": 1, "began_ns": "5", "cargo_home": "x"})",
       not_format + R"({"format": 1, "began_ns": "5", "cargo_home": "x"})"},
      {R"({"format": 1, "began_ns": 5, "cargo_home": 7})",
       not_format + R"({"format": 1, "began_ns": 5, "cargo_home": 7})"},
      {R"({"format": 1, "began_ns": 5})", not_format + R"({"format": 1, "began_ns": 5})"},
      {"[1, \"\xff\"]", not_format + "[1, \"\xEF\xBF\xBD\"]"},
      {clean_record(5, "/"), not_record + "it names /, not " + own_home},
      {clean_record(5, home / "other/cargo"),
       not_record + "it names " + (home / "other/cargo").string() + ", not " + own_home},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(record, c.text);
    auto message = space::read_cargo_clean_record(record);
    ASSERT_TRUE(message);
    if (c.message.ends_with(": ") && c.message != *message)
      EXPECT_TRUE(message->starts_with(c.message)) << *message;
    else
      EXPECT_EQ(*message, c.message);
    EXPECT_EQ(*platform::read_file(record), c.text);
  }
}

TEST(CargoCleanRecord, NothingToRepairWithoutARecordOrWithoutTheCargoHome) {
  TempDir home;
  const fs::path record = home / "cargo-runs/.cleaning";
  EXPECT_EQ(space::read_cargo_clean_record(record), std::nullopt);
  write_text(record, clean_record(util::now_unix_ns(), home / "cargo"));
  EXPECT_EQ(space::read_cargo_clean_record(record), std::nullopt);
  EXPECT_FALSE(fs::exists(record));
}

// Cargo's clean removes whole download directories; those it may have begun
// on (one of their directories changed since it began, 2 s of slack) go, the
// rest stay.
TEST(CargoCleanRecord, RepairRemovesWhatChangedSinceTheCleanBegan) {
  TempDir home;
  const fs::path cargo = home / "cargo";
  const std::uint64_t began = util::now_unix_ns() - 60 * kSecondNs;
  const std::uint64_t old = began - kDayNs;
  struct Case {
    fs::path candidate;
    std::string changed_dir;  // below the candidate, changed at `changed_ns`
    std::uint64_t changed_ns;
    bool removed;
  } cases[] = {
      {cargo / "registry/src/index-a/crate-1.0.0", "src/inner", began - 3 * kSecondNs / 2, true},
      {cargo / "registry/src/index-a/crate-2.0.0", "src/inner", began - 3 * kSecondNs, false},
      {cargo / "registry/src/index-b/other-0.1.0", "", began + kSecondNs, true},
      {cargo / "git/checkouts/dep-1234/abcdef", "src", began - 3 * kSecondNs / 2, true},
      {cargo / "git/checkouts/dep-1234/fedcba", "src", old, false},
      {cargo / "registry/index/index-a", ".cache/cr", began, true},
      {cargo / "registry/index/index-b", ".cache", old, false},
      {cargo / "git/db/dep-1234", "objects/pack", began - kSecondNs, true},
      {cargo / "git/db/dep-5678", "objects", old, false},
  };
  for (const auto& c : cases) {
    fs::path changed = c.changed_dir.empty() ? c.candidate : c.candidate / c.changed_dir;
    write_text(changed / "file.rs", "fn main() {}");
    for (fs::path dir = changed; dir != c.candidate; dir = dir.parent_path()) set_mtime_ns(dir, c.changed_ns);
    set_mtime_ns(c.candidate, c.changed_dir.empty() ? c.changed_ns : old);
  }
  // A link to a directory that changed is not followed into.
  fs::create_directories(cargo / "fresh");
  fs::create_directory_symlink(cargo / "fresh", cargo / "registry/src/index-a/crate-2.0.0/src/link");
  set_mtime_ns(cargo / "registry/src/index-a/crate-2.0.0/src", old);
  // Nor is a group that is a link: what lies behind it is not the Cargo home's.
  write_text(home / "elsewhere/crate-9.0.0/file.rs", "fn main() {}");
  fs::create_directory_symlink(home / "elsewhere", cargo / "registry/src/index-link");
  const fs::path record = home / "cargo-runs/.cleaning";
  write_text(record, clean_record(began, cargo));

  EXPECT_EQ(space::read_cargo_clean_record(record), std::nullopt);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.candidate), !c.removed) << c.candidate;
  EXPECT_TRUE(fs::exists(cargo / "fresh"));
  EXPECT_TRUE(fs::exists(home / "elsewhere/crate-9.0.0/file.rs"));
  EXPECT_FALSE(fs::exists(record));
}

// A link in the Cargo home's own layout is neither entered by the repair nor
// measured: what lies behind it, however fresh, is not the Cargo home's.
TEST(CargoCleanRecord, RepairAndMeasureStopAtALinkInTheCargoHome) {
  for (const char* place : {"registry", "registry/src", "registry/index", "git", "git/db", "git/checkouts"}) {
    SCOPED_TRACE(place);
    TempDir home;
    const fs::path cargo = home / "cargo";
    const fs::path elsewhere = home / "elsewhere";
    for (const char* file : {"group/crate-1.0.0/f.rs", "index-a/f", "src/index-a/crate-1.0.0/f.rs", "index/index-a/f",
                             "db/dep-1/f", "checkouts/dep-1/abc/f"})
      write_text(elsewhere / file, "fresh");
    fs::create_directories((cargo / place).parent_path());
    fs::create_directory_symlink(elsewhere, cargo / place);
    const fs::path record = home / "cargo-runs/.cleaning";
    write_text(record, clean_record(util::now_unix_ns() - 60 * kSecondNs, cargo));

    EXPECT_EQ(space::read_cargo_clean_record(record), std::nullopt);
    EXPECT_TRUE(fs::exists(elsewhere / "group/crate-1.0.0/f.rs"));
    EXPECT_TRUE(fs::exists(elsewhere / "index-a/f"));
    EXPECT_TRUE(fs::exists(elsewhere / "src/index-a/crate-1.0.0/f.rs"));
    EXPECT_TRUE(fs::exists(elsewhere / "checkouts/dep-1/abc/f"));
    EXPECT_TRUE(fs::exists(elsewhere / "db/dep-1/f"));
    EXPECT_EQ(space::downloads_bytes(cargo), 0u);
  }
}

TEST(CargoRuns, PruneDeletesTheFilesOfEndedProcessesOnly) {
  TempDir dir;
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  const std::string self = std::to_string(::getpid());
  const std::string names[] = {std::to_string(ended), "0",   "+" + self,   self, ".lock",
                               ".cleaning",           "abc", "4294967296", "12a"};
  for (const auto& name : names) write_text(dir / name, "");

  EXPECT_EQ(space::live_cargo_runs(dir.path()),
            (std::vector<std::uint32_t>{std::uint32_t(::getpid()), std::uint32_t(::getpid())}));
  EXPECT_TRUE(fs::exists(dir / std::to_string(ended)));
  auto alive = space::prune_cargo_runs(dir.path());
  EXPECT_EQ(alive, (std::vector<std::uint32_t>{std::uint32_t(::getpid()), std::uint32_t(::getpid())}));
  for (const auto& name : names)
    EXPECT_EQ(fs::exists(dir / name), name != std::to_string(ended) && name != "0") << name;
}

// Registration is once per process, so each case runs in a child of its own.
// The child reports through its exit code: 0 when every check held.
int in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    space::unregister_cargo_run();  // forget a registration this process inherited
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(CargoRuns, RegistersOnceAndFailsWhileTheRecordIsDamaged) {
  TempDir home;
  const fs::path runs = home / "cargo-runs";
  write_text(runs / ".cleaning", R"({"format": 2})");
  write_text(runs / "1073741824", "");  // no such process
  int code = in_child([&]() -> int {
    const std::string expected = (runs / ".cleaning").string() +
                                 " is not a record of Cargo's clean of its downloads of format 1: {\"format\": 2}";
    auto refused = space::register_cargo_run(home.path(), {});
    if (refused || refused.error().message != expected) return 1;
    if (fs::exists(runs / std::to_string(::getpid()))) return 2;
    fs::remove(runs / ".cleaning");
    if (!space::register_cargo_run(home.path(), {})) return 3;
    if (!fs::exists(runs / std::to_string(::getpid())) || fs::exists(runs / "1073741824")) return 4;
    fs::remove_all(runs);
    if (!space::register_cargo_run(home.path(), {}) || fs::exists(runs)) return 5;
    space::unregister_cargo_run();
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(CargoRuns, RegistrationWaitsWithOneNoteWhileTheLockIsHeld) {
  TempDir home;
  const fs::path runs = home / "cargo-runs";
  auto held = util::lock_exclusive(runs / ".lock");
  ASSERT_TRUE(held);
  int notes[2];
  ASSERT_EQ(::pipe(notes), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(notes[0]);
    held->release();  // the parent's lock, not this child's
    space::unregister_cargo_run();
    auto registered = space::register_cargo_run(home.path(), [&](std::string_view note) {
      if (note == "waiting for Zelkorin to finish collecting Cargo's downloads") [[maybe_unused]]
        auto n = ::write(notes[1], "n", 1);
    });
    if (!registered) ::_exit(1);
    space::unregister_cargo_run();
    ::_exit(fs::exists(runs / std::to_string(::getpid())) ? 2 : 0);
  }
  ::close(notes[1]);
  char note = 0;
  ASSERT_EQ(::read(notes[0], &note, 1), 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(runs / std::to_string(pid)));  // still waiting
  held->release();
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(::read(notes[0], &note, 1), 0);  // one note only
  ::close(notes[0]);
}

TEST(CargoDownloads, PassesRunOnlyWhileSomethingIsOldEnoughAndRoomIsNeeded) {
  const std::uint64_t now = 1000 * kDayNs;
  const std::uint64_t gib = 1ull << 30;
  auto met = space::DownloadsGoal{0, 100 * gib, 10 * gib, 50 * gib, 20 * gib, now};
  auto total_over = space::DownloadsGoal{0, 100 * gib, 0, 105 * gib, 20 * gib, now};
  auto free_short = space::DownloadsGoal{0, 100 * gib, 10 * gib, 50 * gib, 5 * gib, now};
  struct Case {
    const char* name;
    std::uint64_t oldest_age;
    space::DownloadsGoal goal;
    bool same_volume;
    std::vector<std::size_t> passes;
  } cases[] = {
      {"old download, bounds met", 40 * kDayNs, met, true, {0}},
      {"recent downloads, bounds met", 20 * kDayNs, met, true, {}},
      {"10 days, total over", 10 * kDayNs, total_over, true, {2, 3, 4, 5}},
      {"40 days, total over", 40 * kDayNs, total_over, false, {0, 1, 2, 3, 4, 5}},
      {"free short, other volume", 40 * kDayNs, free_short, false, {0}},
      {"free short, same volume", 2 * kDayNs, free_short, true, {3, 4, 5}},
      {"10 minutes old, total over", 600 * kSecondNs, total_over, true, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> passes;
    for (auto pass = space::next_download_pass(0, now - c.oldest_age, c.goal, 0, c.same_volume); pass;
         pass = space::next_download_pass(*pass + 1, now - c.oldest_age, c.goal, 0, c.same_volume))
      passes.push_back(*pass);
    EXPECT_EQ(passes, c.passes) << c.name;
  }
  // What Cargo freed counts: enough of it ends the passes.
  EXPECT_EQ(space::next_download_pass(3, now - 10 * kDayNs, total_over, 6 * gib, true), std::nullopt);
  EXPECT_EQ(space::next_download_pass(3, now - 10 * kDayNs, total_over, 4 * gib, true), 3u);
  EXPECT_EQ(space::next_download_pass(1, now - 40 * kDayNs, free_short, 6 * gib, true), std::nullopt);
}

TEST(CargoDownloads, PassArgumentsAndWhatCargoSaid) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(space::download_pass_args(0, false), (Args{"-Zgc", "clean", "gc"}));
  EXPECT_EQ(space::download_pass_args(0, true), (Args{"-Zgc", "clean", "gc", "--dry-run"}));
  EXPECT_EQ(space::download_pass_args(2, true),
            (Args{"-Zgc", "clean", "gc", "--dry-run", "--max-download-age=7 days"}));
  EXPECT_EQ(space::download_pass_args(5, false), (Args{"-Zgc", "clean", "gc", "--max-download-age=15 minutes"}));

  struct Case {
    std::string err;
    std::optional<std::string> summary;
    std::uint64_t bytes;
  } cases[] = {
      {"    Removing x\n     Removed 12 files, 1.5MiB total\n", "Removed 12 files, 1.5MiB total", 1572864},
      {"     Summary 3 files, 512B total\n", "Summary 3 files, 512B total", 512},
      {"Removed 3 files\n", "Removed 3 files", 0},
      {"Removed 3 files, lots total\n", "Removed 3 files, lots total", 0},
      {"Removedx\nnothing\n", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(space::cargo_summary_line(c.err), c.summary) << c.err;
    if (c.summary) {
      EXPECT_EQ(space::cargo_summary_bytes(*c.summary), c.bytes) << c.err;
    }
  }
  EXPECT_EQ(space::cargo_failure_text("warning: a\nerror: the -Zgc flag\nmore error\n"),
            "Cargo could not collect its downloads: error: the -Zgc flag");
  EXPECT_EQ(space::cargo_failure_text("\n  Killed  \n"), "Cargo could not collect its downloads: Killed");
}

TEST(CargoDownloads, OldestDownloadAndMeasure) {
  TempDir dir;
  const fs::path cargo = dir / "cargo";
  EXPECT_EQ(space::oldest_download_ns(cargo), std::nullopt);
  write_text(cargo / "registry/index/idx/config.json", "{}");
  EXPECT_EQ(space::oldest_download_ns(cargo), std::nullopt);
  write_text(cargo / "registry/cache/idx/a-1.0.0.crate", std::string(1000, 'a'));
  write_text(cargo / "git/db/dep-1/HEAD", "ref");
  set_mtime_ns(cargo / "registry/cache/idx/a-1.0.0.crate", 5 * kDayNs);
  set_mtime_ns(cargo / "git/db/dep-1", 3 * kDayNs);
  EXPECT_EQ(space::oldest_download_ns(cargo), 3 * kDayNs);
  fs::create_hard_link(cargo / "registry/cache/idx/a-1.0.0.crate", cargo / "registry/cache/idx/b.crate");
  fs::create_symlink(cargo / "registry/cache/idx/a-1.0.0.crate", cargo / "registry/link");
  EXPECT_EQ(space::measure_cargo_dir(cargo, "registry"), 2002u);
  EXPECT_EQ(space::measure_cargo_dir(cargo, "git"), 3u);
}

}  // namespace
