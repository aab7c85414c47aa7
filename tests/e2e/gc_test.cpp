// `zelko gc` on caches filled by real builds: what a dry run reports and
// leaves alone, what a collection removes and keeps, its lock, and its
// removals interrupted or raced by other builds.

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "background_collection.hpp"
#include "cache_fixture.hpp"
#include "linked_home.hpp"
#include "platform/fs.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/lock.hpp"
#include "util/time.hpp"

namespace {

using namespace testing_support;

// One day in nanoseconds: 86,400 seconds times 1,000,000,000. The tests age things by multiples of
// it; 2 * kDayNs is 172,800,000,000,000 ns, and 60 * kDayNs makes a directory old enough for every
// rule.
constexpr std::uint64_t kDayNs = 86'400'000'000'000;

// Uses a defaulted == over size and time, so two snapshots match only when every path has the same
// size and the same modification time. A changed timestamp alone counts as a change.
struct FileState {
  std::uintmax_t size = 0;
  fs::file_time_type mtime;
  bool operator==(const FileState&) const = default;
};

// Every file and directory under the cache with its size and time; the
// collection's own lock file left out.
std::map<std::string, FileState> cache_state(const fs::path& cache) {
  std::map<std::string, FileState> state;
  // recursive_directory_iterator does not follow directory symlinks by default, so a link inside
  // the cache is recorded as one entry and is not walked into.
  for (auto it = fs::recursive_directory_iterator(cache); it != fs::recursive_directory_iterator(); ++it) {
    // Skipping the lock file means that creating or touching it never makes two snapshots differ.
    if (it->path().filename() == "gc.lock") continue;
    std::error_code ec;
    // symlink_status describes the entry itself, so a link to a regular file gets size 0 rather
    // than its target's size.
    auto status = it->symlink_status();
    FileState file;
    // The error_code overloads never throw. A failed call gives uintmax_t(-1) for the size or
    // file_time_type::min() for the time, and the path still gets an entry.
    file.size = fs::is_regular_file(status) ? fs::file_size(it->path(), ec) : 0;
    file.mtime = fs::last_write_time(it->path(), ec);
    // Keys are full path strings, so comparing two maps also catches entries that were added or
    // removed, not only ones that changed.
    state[it->path().string()] = file;
  }
  return state;
}

// Moves every build directory's and artifact entry's last use `age_ns` back,
// as time passing would.
void age_cache(const fs::path& cache, std::uint64_t age_ns) {
  // The target last-use time in Unix nanoseconds. With age_ns = 2 * kDayNs it is now minus
  // 172,800,000,000,000.
  const std::uint64_t then = util::now_unix_ns() - age_ns;
  std::error_code ec;
  // With the error_code overload, a missing builds directory gives an empty loop instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(cache / "builds", ec)) {
    // Only the .json markers beside the build directories carry last_used_ns. The build
    // directories themselves are passed over.
    if (entry.path().extension() != ".json") continue;
    auto marker = util::read_json_file(entry.path());
    // A marker that is unreadable or is not a JSON object is left as it is, and the helper does
    // not fail.
    if (!marker || !marker->is_object()) continue;
    marker->as_object()["last_used_ns"] = then;
    // The ofstream opens in truncating mode, so the compact form replaces the whole marker.
    std::ofstream(entry.path()) << util::json_compact(*marker);
  }
  // Artifact entries are aged through the filesystem clock instead of a JSON field. Each
  // entry.json gets a modification time age_ns before now, on file_time_type's clock.
  const auto file_time = fs::file_time_type::clock::now() - std::chrono::nanoseconds(age_ns);
  // A directory without entry.json only sets ec, and the loop goes on to the next entry.
  for (const auto& entry : fs::directory_iterator(cache / "artifacts" / "e", ec))
    fs::last_write_time(entry.path() / "entry.json", file_time, ec);
}

// Reads one JSON value per line. Lines that do not parse are dropped, and a missing log gives an
// empty vector because the stream never opens.
std::vector<boost::json::value> log_lines(const fs::path& cache) {
  std::ifstream file(cache / "gc-log.jsonl");
  std::vector<boost::json::value> lines;
  for (std::string line; std::getline(file, line);)
    if (auto value = util::parse_json(line)) lines.push_back(std::move(*value));
  return lines;
}

// The newest line of the collection log.
std::optional<boost::json::value> last_log_line(const fs::path& cache) {
  auto lines = log_lines(cache);
  if (lines.empty()) return std::nullopt;
  return lines.back();
}

// Joins the workspace's directory name, "-" and store::workspace_id. For a workspace at .../idle
// this gives cache/builds/idle-<id>, the name that collections print and log.
fs::path build_dir_of(const Home& h, const fs::path& ws) {
  return h.home / "cache/builds" / (ws.filename().string() + "-" + store::workspace_id(ws));
}

// A library crate with nothing else: a build of a few hundred milliseconds.
void write_tiny_workspace(const fs::path& root, const std::string& name) {
  write_files(root, {{"Cargo.toml", lib_manifest(name)}, {"src/lib.rs", "pub fn " + name + "() -> u32 { 7 }\n"}});
}

// Runs `sleep 600` as a child whose pid `path --hold-for` is given, so a build directory stays
// held while the object lives. The destructor kills and reaps the child, so it does not outlive
// the test.
class SleepingProcess {
 public:
  SleepingProcess() {
    platform::Command command("sleep", {"600"});
    // All three streams are null, so the child never reads from or writes to the test's terminal.
    command.in.kind = command.out.kind = command.err.kind = platform::Stdio::Null;
    child_ = *platform::spawn(command);
  }
  ~SleepingProcess() {
    platform::kill(child_);
    (void)platform::wait(child_);
  }
  std::string pid() const { return std::to_string(child_.pid); }

 private:
  platform::Child child_;
};

// Each bad command line must exit with 2 and print nothing on stdout.
TEST(GcCommand, RefusesABadCommandLineBeforeTakingAnyLock) {
  Home h;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // An empty err means the message is not checked. The yaml case asserts only the exit code and
  // the empty stdout.
  const Case cases[] = {
      {{"gc", "--to", "1x"}, "FAIL --to \"1x\" is not a size (examples: 20GiB, 500MB)\n"},
      {{"gc", "--dry-run", "now"}, "FAIL unexpected argument \"now\"; see `zelko help`\n"},
      {{"gc", "--format", "yaml"}, ""},
  };
  for (const auto& c : cases) {
    auto result = h.zelko(c.args, h.work.path());
    // Streaming args.back() labels the failing case in the test output.
    EXPECT_EQ(result.code, 2) << c.args.back();
    if (!c.err.empty()) {
      EXPECT_EQ(result.err, c.err);
    }
    EXPECT_EQ(result.out, "");
  }
  // No lock file afterwards shows that argument errors are reported before the lock is ever taken.
  EXPECT_FALSE(fs::exists(h.home / "cache/gc.lock"));
}

TEST(GcCommand, DryRunChangesNothingAndACollectionKeepsWhatIsHeld) {
  auto h = linked_sys_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  const fs::path idle = h->work.path() / "idle";
  const fs::path held = h->work.path() / "held";
  write_cache_workspace(idle, h->home.path());
  write_cache_workspace(held, h->home.path());
  // Building both workspaces first gives each of them a build directory and a marker.
  for (const auto& ws : {idle, held}) ASSERT_EQ(h->zelko({"build"}, ws).code, 0);
  const fs::path cache = h->home / "cache";
  ASSERT_TRUE(counted_usage(cache)) << "the second command's collection did not count the cache";
  // Two days of age match the "nothing had used it for 2 days" text that the dry run is expected
  // to print.
  age_cache(cache, 2 * kDayNs);
  SleepingProcess sleeper;
  // Only `held` is held, by the sleeper's pid. A --to 0 goal therefore cannot be met, and `held`
  // must appear under "left" and not under "removed".
  ASSERT_EQ(h->zelko({"path", "--hold-for", sleeper.pid()}, held).code, 0);

  // This snapshot is compared after both dry runs to prove that they changed no size or time.
  const auto before = cache_state(cache);
  auto dry = h->zelko({"gc", "--dry-run", "--to", "0"});
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_NE(dry.out.find("     would remove "), std::string::npos) << dry.out;
  EXPECT_NE(
      dry.out.find(build_dir_of(*h, idle).string() + " (the bounds needed room, and nothing had used it for 2 days)"),
      std::string::npos)
      << dry.out;
  EXPECT_NE(dry.err.find("Would free "), std::string::npos) << dry.err;
  // The JSON form is checked as well: idle under removed, held absent from removed but present in
  // left, and unmet true.
  auto json = h->zelko({"gc", "--dry-run", "--to", "0", "--format", "json"});
  ASSERT_EQ(json.code, 0) << json.err;
  auto parsed = util::parse_json(json.out);
  ASSERT_TRUE(parsed) << json.out;
  const auto& doc = *parsed;
  EXPECT_TRUE(doc.at("dry_run").as_bool());
  std::string removed = util::json_compact(doc.at("removed"));
  EXPECT_NE(removed.find(build_dir_of(*h, idle).string()), std::string::npos) << removed;
  EXPECT_EQ(removed.find(build_dir_of(*h, held).string()), std::string::npos) << removed;
  EXPECT_TRUE(doc.at("unmet").as_bool());
  EXPECT_NE(util::json_compact(doc.at("left")).find(build_dir_of(*h, held).string()), std::string::npos);
  // Nothing written or removed: no usage record, no log line, no Cargo mark.
  EXPECT_EQ(cache_state(cache), before);
  EXPECT_FALSE(fs::exists(cache / "gc-log.jsonl"));
  EXPECT_FALSE(fs::exists(h->home / "cargo-runs/.cleaning"));

  // The real collection removes idle and keeps held, reporting "kept" on stdout and "short of its
  // goal" on stderr.
  auto gc = h->zelko({"gc", "--to", "0"});
  ASSERT_EQ(gc.code, 0) << gc.err;
  EXPECT_FALSE(fs::exists(build_dir_of(*h, idle)));
  ASSERT_TRUE(fs::exists(build_dir_of(*h, held)));
  EXPECT_NE(gc.out.find("     kept    "), std::string::npos) << gc.out;
  EXPECT_NE(gc.err.find("short of its goal"), std::string::npos) << gc.err;
  EXPECT_TRUE(fs::exists(cache / "usage.json"));
  auto log = last_log_line(cache);
  ASSERT_TRUE(log);
  EXPECT_NE(util::json_compact(log->at("named")).find(build_dir_of(*h, idle).string()), std::string::npos);

  // Rebuilding the removed workspace succeeds and explains on stderr why its build directory is
  // gone.
  auto rebuilt = h->zelko({"build"}, idle);
  ASSERT_EQ(rebuilt.code, 0) << rebuilt.err;
  EXPECT_NE(rebuilt.err.find("Zelkorin's cache removed this workspace's build directory"), std::string::npos)
      << rebuilt.err;
  // A build with no "Compiling" line shows that the held build directory survived whole.
  auto kept = h->zelko({"build"}, held);
  ASSERT_EQ(kept.code, 0) << kept.err;
  EXPECT_EQ(kept.err.find("Compiling"), std::string::npos) << kept.err;
}

// Checks a busy lock two ways: the background form leaves silently, and the plain command blocks
// until the lock is free.
TEST(GcCommand, ABusyLockSendsTheBackgroundFormAwayAndMakesTheCommandWait) {
  Home h;
  const fs::path cache = h.home / "cache";
  fs::create_directories(cache);
  // flock(1) holds the lock while `cat` runs, which ends when its input closes.
  platform::Command holder("flock", {(cache / "gc.lock").string(), "cat"});
  // Stdin is a pipe so that the test decides when `cat` ends, and with it flock's hold on the
  // lock.
  holder.in.kind = platform::Stdio::Pipe;
  holder.out.kind = holder.err.kind = platform::Stdio::Null;
  auto child = platform::spawn(holder);
  ASSERT_TRUE(child);
  // Polls until try_lock reports Busy, which means flock really holds the lock. Without this, the
  // background run could find the lock free. When the test wins the lock, it releases it at once
  // and waits 10 ms so flock can take it.
  for (;;) {
    auto tried = util::try_lock_exclusive(cache / "gc.lock");
    ASSERT_TRUE(tried);
    if (std::holds_alternative<util::Busy>(*tried)) break;
    std::get<util::LockFile>(*tried).release();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // With the lock busy, the background form must exit 0 and print nothing.
  auto background = h.zelko({"__zelko", "gc", "--background"}, h.work.path());
  EXPECT_EQ(background.code, 0);
  EXPECT_EQ(background.out + background.err, "");

  // `done` is atomic because the worker thread writes it and the main thread reads it.
  std::atomic<bool> done = false;
  RunResult waited;
  std::thread gc([&] {
    waited = h.zelko({"gc"}, h.work.path());
    done = true;
  });
  // After 500 ms the foreground command must still be waiting on the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(done) << "the collection ran while another held its lock";
  // Closing the pipe ends `cat`, flock exits and releases the lock, and the waiting command can go
  // on.
  child->stdin_fd.reset();
  (void)platform::wait(*child);
  // `waited` is read only after join, which orders the worker's writes before these reads.
  gc.join();
  EXPECT_EQ(waited.code, 0) << waited.err;
  EXPECT_NE(waited.err.find("Freed "), std::string::npos) << waited.err;
}

// A collection killed mid-removal must leave the build directory either whole under its own name
// or gone from it.
TEST(GcCommand, AKilledCollectionLeavesRemainsOnlyUnderTmp) {
  auto h = linked_sys_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  write_tiny_workspace(h->ws, "victim");
  ASSERT_EQ(h->zelko({"build"}).code, 0);
  const fs::path dir = build_dir_of(*h, h->ws);
  ASSERT_TRUE(fs::is_directory(dir));
  // Enough files that the removal takes a while.
  fs::path bulk = dir / "debug/bulk";
  // 40 directories of 1,000 files each add 40,000 files, so removing them takes long enough to be
  // interrupted.
  for (int d = 0; d < 40; ++d) {
    fs::create_directories(bulk / std::to_string(d));
    for (int f = 0; f < 1000; ++f) std::ofstream(bulk / std::to_string(d) / std::to_string(f)) << f;
  }
  // The count includes the bulk files. It is compared if the directory is still there after the
  // kill.
  std::size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) ++files;
  age_cache(h->home / "cache", 2 * kDayNs);

  // The collection is spawned directly instead of through zelko() so that the test can kill it
  // while it runs.
  platform::Command command = h->command(zelko_exe(), {"gc", "--to", "0"}, h->ws);
  command.in.kind = command.out.kind = command.err.kind = platform::Stdio::Null;
  auto child = platform::spawn(command);
  ASSERT_TRUE(child);
  const fs::path tmp = h->home / "cache/tmp";
  // Polls every millisecond, up to 2,000 times, until the directory leaves its name, and then
  // kills the collection. If the name never goes, the kill comes after the loop.
  for (int i = 0; i < 2000 && fs::exists(dir); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  platform::kill(*child);
  (void)platform::wait(*child);

  // The directory is whole under its own name, or gone from it.
  if (fs::exists(dir)) {
    std::size_t left = 0;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) ++left;
    EXPECT_EQ(left, files);
  } else {
    std::error_code ec;
    // rfind(prefix, 0) == 0 is a starts-with test: each entry in tmp must begin with the build
    // directory's name and ".". A missing tmp gives an empty loop.
    for (const auto& entry : fs::directory_iterator(tmp, ec))
      EXPECT_EQ(entry.path().filename().string().rfind(dir.filename().string() + ".", 0), 0u) << entry.path();
  }
  // The next build starts afresh and succeeds.
  auto again = h->zelko({"build"});
  EXPECT_EQ(again.code, 0) << again.err;
}

// Builds each workspace, four at a time, while `gc --to 0` runs again and
// again; true when every build succeeded.
void build_all_while_collecting(const Home& h, const std::vector<fs::path>& workspaces) {
  // The collector keeps running `gc --to 0` for as long as this flag is true.
  std::atomic<bool> building = true;
  std::thread collector([&] {
    while (building) {
      auto gc = h.zelko({"gc", "--to", "0"}, h.work.path());
      EXPECT_EQ(gc.code, 0) << gc.err;
    }
  });
  // Each builder claims the next index with an atomic post-increment, so each workspace is built
  // once. With 16 workspaces, indices 0 to 15 are handed out, and any thread that draws 16 or more
  // stops.
  std::atomic<std::size_t> next = 0;
  std::vector<std::thread> builders;
  for (int t = 0; t < 4; ++t)
    builders.emplace_back([&] {
      for (std::size_t i; (i = next++) < workspaces.size();) {
        auto build = h.zelko({"build"}, workspaces[i]);
        EXPECT_EQ(build.code, 0) << workspaces[i] << "\n" << build.err;
      }
    });
  for (auto& builder : builders) builder.join();
  // The flag is cleared only after every builder has joined, so collections overlap the whole
  // build period.
  building = false;
  collector.join();
}

// Someone else's directory, old enough for every rule of the collection,
// its names those each place of the cache gives its entries; the files it
// holds, each with its text.
std::map<fs::path, std::string> write_aged_directory(const fs::path& dir, std::uint64_t then_ns) {
  // The names mirror entries from across the cache's layout, and the texts "1" to "10" are
  // distinct, so a check can tell if any file was overwritten or swapped.
  const std::map<fs::path, std::string> files = {{"old-file", "1"},   {"build-1/file", "2"},
                                                 {"ws-1.json", "3"},  {".copy.part", "4"},
                                                 {"group/file", "5"}, {"tool.lock", "6"},
                                                 {"tmp/file", "7"},   {"e/abc/file", "8"},
                                                 {"m/file", "9"},     {"could-not-build/file", "10"}};
  for (const auto& [name, text] : files) {
    // Creates parent directories for nested names such as e/abc/file.
    fs::create_directories((dir / name).parent_path());
    std::ofstream(dir / name) << text;
  }
  // The recursive walk does not yield `dir` itself, so its time is set separately after the walk.
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    (void)platform::set_modified_ns(entry.path(), then_ns);
  (void)platform::set_modified_ns(dir, then_ns);
  return files;
}

// For each place in the layout, puts a link to an aged outside directory there and runs three
// forms of collection over it.
TEST(GcCommand, NothingBehindALinkInTheCacheIsEnteredOrRemoved) {
  // A link where a work directory belongs goes as a link; anywhere else in
  // the cache's layout it stays, and what it names is never entered.
  const struct {
    const char* place;
    bool link_goes;
  } cases[] = {{"tmp", true},
               {"artifacts/tmp", true},
               {"builds", false},
               {"drivers", false},
               {"drivers/could-not-build", false},
               {"artifacts", false},
               {"artifacts/e", false},
               {"artifacts/h", false},
               {"artifacts/m", false},
               {"artifacts/l", false},
               {"memo", false},
               {"memo/rustc", false},
               {"src", false},
               {"collected", false},
               {"downloads", false}};
  const std::vector<std::vector<std::string>> collections = {
      {"gc"}, {"gc", "--to", "0"}, {"__zelko", "gc", "--background"}};
  // Sixty days old, past any age rule a collection applies.
  const std::uint64_t then = util::now_unix_ns() - 60 * kDayNs;
  for (const auto& c : cases) {
    // A fresh Home for each case keeps one place's link from affecting the next.
    Home h;
    const fs::path cache = h.home / "cache";
    const fs::path elsewhere = h.work.path() / "elsewhere";
    const fs::path link = cache / c.place;
    const auto files = write_aged_directory(elsewhere, then);
    for (const auto& args : collections) {
      // A failure label such as "tmp / 0" or "memo / --background".
      const std::string shown = std::string(c.place) + " / " + args.back();
      // Put back where the collection before took it away.
      if (!fs::is_symlink(link)) {
        fs::remove_all(link);
        fs::create_directories(link.parent_path());
        fs::create_directory_symlink(elsewhere, link);
        ASSERT_TRUE(platform::set_modified_ns(link, then));
      }
      auto gc = h.zelko(args, h.work.path());
      EXPECT_EQ(gc.code, 0) << shown << "\n" << gc.out << gc.err;
      EXPECT_EQ(fs::is_symlink(link), !c.link_goes) << shown << "\n" << gc.out;
      // Only the foreground forms are checked for the reason text. The background form printed
      // nothing in the lock test.
      if (c.link_goes && args.front() == "gc") {
        EXPECT_NE(gc.out.find("(a link where the cache's own directory belongs)"), std::string::npos) << gc.out;
      }
      // After every form, each file behind the link must still hold its own text.
      for (const auto& [name, text] : files) {
        std::ifstream file(elsewhere / name);
        std::string found((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(found, text) << shown << ": " << name;
      }
    }
  }
}

// A removal whose record path goes through a link: the directory still goes, but the command
// fails.
TEST(GcCommand, ARemovedBuildDirectorysRecordNeverGoesThroughALink) {
  auto h = linked_sys_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  write_tiny_workspace(h->ws, "tiny");
  ASSERT_EQ(h->zelko({"build"}).code, 0);
  const fs::path cache = h->home / "cache";
  const fs::path elsewhere = h->work.path() / "elsewhere";
  // `collected` is made a link to an empty outside directory.
  const fs::path link = cache / "collected";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, link);
  age_cache(cache, 2 * kDayNs);

  // The removal goes on; only the workspace's record is refused.
  auto gc = h->zelko({"gc", "--to", "0"});
  EXPECT_NE(gc.code, 0);
  EXPECT_FALSE(fs::exists(h->managed_dir())) << gc.out << gc.err;
  // The outside directory stays empty, so nothing was written through the link.
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_NE(gc.err.find("that its build directory " + h->managed_dir().string() + " was removed (" + link.string() +
                        "): " + link.string() + " is a link, not the cache's own directory"),
            std::string::npos)
      << gc.err;
}

TEST(GcCommand, SixteenBuildsSucceedWhileCollectionsLoop) {
  auto h = linked_sys_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  const fs::path vendor = vendor_crates(h->home.path());
  std::vector<fs::path> workspaces;
  for (int i = 0; i < 16; ++i) {
    const std::string name = "w" + std::to_string(i);
    workspaces.push_back(h->work.path() / name);
    write_files(workspaces.back(),
                {{"Cargo.toml", lib_manifest(name, "paste = \"1\"\n")},
                 {".cargo/config.toml",
                  "[source.crates-io]\nreplace-with = \"vendored\"\n[source.vendored]\n"
                  "directory = \"" +
                      vendor.string() + "\"\n"},
                 {"src/lib.rs", "paste::paste! { pub fn [<" + name + " _value>]() -> u32 { 7 } }\n"}});
  }
  // First while everything is new, so nothing goes; then a day older, so
  // that every build directory and stored unit idle at that moment goes
  // while other builds restore from them.
  build_all_while_collecting(*h, workspaces);
  age_cache(h->home / "cache", 2 * kDayNs);
  build_all_while_collecting(*h, workspaces);
  // At least one logged collection must have removed something, and every log line must have a
  // null "failed".
  bool removed = false;
  for (const auto& line : log_lines(h->home / "cache")) {
    removed = removed || !line.at("removed").as_array().empty();
    EXPECT_TRUE(line.at("failed").is_null()) << util::json_compact(line);
  }
  EXPECT_TRUE(removed) << "no collection removed anything";
}

// Sets members of the usage record, as time passing would.
void edit_usage(const fs::path& cache, const std::function<void(boost::json::object&)>& edit) {
  // ASSERT_ in a void helper returns only from the helper, so the edit is skipped while the
  // failure is still recorded.
  auto usage = util::read_json_file(cache / "usage.json");
  ASSERT_TRUE(usage && usage->is_object());
  edit(usage->as_object());
  std::ofstream(cache / "usage.json") << util::json_compact(*usage);
}

// The bytes of the files under the directory, a file with several links once.
std::uint64_t tree_bytes(const fs::path& dir) {
  // Hard-linked files are counted once by their (volume, index) pair. A 10 KB file linked from two
  // places adds 10 KB, not 20.
  std::uint64_t bytes = 0;
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    auto stat = platform::stat_path(it->path(), false);
    if (stat && stat->regular && seen.insert({stat->volume, stat->index}).second) bytes += stat->size;
  }
  return bytes;
}

TEST(BackgroundGc, ADueCollectionRunsAfterABuildAndBacksOffWhenUnmet) {
  auto h = linked_sys_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  const fs::path cache = h->home / "cache";
  const fs::path old = h->work.path() / "old";
  write_cache_workspace(old, h->home.path());
  ASSERT_EQ(h->zelko({"build"}, old).code, 0);
  age_cache(cache, 2 * kDayNs);
  // Half of what the cache holds now: a collection is due after the next
  // command, and the old workspace's build goes.
  const std::uint64_t max = tree_bytes(cache) / 2;
  std::ofstream(h->home / "config.toml") << "[cache]\nmax-size = \"" << max << "B\"\n";
  // A record two days old makes a collection due; `counted` false tells its
  // successor apart.
  edit_usage(cache, [](boost::json::object& usage) {
    usage["scanned_ns"] = util::now_unix_ns() - 2 * kDayNs;
    usage["counted"] = false;
  });
  // gc.log is removed so that its reappearance after the next build shows that a background
  // collection ran.
  fs::remove(cache / "gc.log");

  write_tiny_workspace(h->ws, "fresh");
  ASSERT_EQ(h->zelko({"build"}).code, 0);
  auto usage = counted_usage(cache);
  ASSERT_TRUE(usage) << "no background collection recorded its count";
  EXPECT_TRUE(fs::exists(cache / "gc.log"));
  EXPECT_FALSE(fs::exists(build_dir_of(*h, old))) << util::json_compact(*usage);
  const bool unmet = usage->at("unmet").as_bool();
  auto log = last_log_line(cache);
  ASSERT_TRUE(log);
  if (unmet)
    EXPECT_FALSE(log->at("left").as_array().empty()) << util::json_compact(*log);
  else
    EXPECT_LE(util::json_u64_field(*usage, "total_bytes").value_or(UINT64_MAX), max / 10 * 9);

  // An unmet collection is not tried again within a quarter of an hour; a
  // met one leaves nothing due. Either way the next command starts none.
  std::ofstream(cache / "gc.log") << "sentinel";
  // Marking the record unmet in either case makes the next build meet the rule that an unmet
  // collection is not retried so soon.
  if (!unmet) edit_usage(cache, [](boost::json::object& u) { u["unmet"] = true; });
  ASSERT_EQ(h->zelko({"build"}).code, 0);
  std::ifstream log_file(cache / "gc.log");
  std::string text((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "sentinel");
}

TEST(BackgroundGc, OffStartsNone) {
  auto h = linked_sys_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  const fs::path cache = h->home / "cache";
  write_tiny_workspace(h->ws, "quiet");
  // max-size of 1B alone would make a collection due. gc = "off" has to suppress it.
  std::ofstream(h->home / "config.toml") << "[cache]\ngc = \"off\"\nmax-size = \"1B\"\n";
  ASSERT_EQ(h->zelko({"build"}).code, 0);
  // A scan two days old makes a collection due by time as well.
  edit_usage(cache, [](boost::json::object& usage) { usage["scanned_ns"] = util::now_unix_ns() - 2 * kDayNs; });
  ASSERT_EQ(h->zelko({"build"}).code, 0);
  EXPECT_FALSE(fs::exists(cache / "gc.log"));
}

TEST(ForegroundGc, ANearlyFullDiskCollectsBeforeTheBuildAndKeepsItsBuildDirectory) {
  auto h = linked_sys_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  const fs::path cache = h->home / "cache";
  const fs::path idle = h->work.path() / "idle";
  write_tiny_workspace(idle, "idle");
  write_tiny_workspace(h->ws, "busy");
  ASSERT_EQ(h->zelko({"build"}, idle).code, 0);
  ASSERT_EQ(h->zelko({"build"}).code, 0);
  ASSERT_TRUE(counted_usage(cache)) << "the second command's collection did not count the cache";
  age_cache(cache, 2 * kDayNs);
  // More than four times what the volume has free: the disk counts as nearly
  // full, whatever the collection can free.
  const std::uintmax_t free = fs::space(cache).available;
  // Five times the free space: with 10 GiB available the floor is 50 GiB. No collection can reach
  // it, so the log must record unmet.
  h->env.emplace_back("ZELKO_CACHE_MIN_FREE", std::to_string(free * 5) + "B");

  auto build = h->zelko({"build"});
  ASSERT_EQ(build.code, 0) << build.err;
  // No "Compiling" line means the collection spared the build directory of the workspace being
  // built.
  EXPECT_EQ(build.err.find("Compiling"), std::string::npos) << build.err;
  EXPECT_TRUE(fs::exists(build_dir_of(*h, h->ws)));
  EXPECT_FALSE(fs::exists(build_dir_of(*h, idle)));
  auto log = last_log_line(cache);
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->at("unmet").as_bool());
}

TEST(ForegroundGc, TheCollectionBeforeABuildLeavesWhatLinksInTheCacheName) {
  auto h = linked_sys_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  const fs::path cache = h->home / "cache";
  const fs::path elsewhere = h->work.path() / "elsewhere";
  const std::uint64_t then = util::now_unix_ns() - 60 * kDayNs;
  const auto files = write_aged_directory(elsewhere, then);
  // Links at places where links are removed (tmp, artifacts/tmp) and where they stay (downloads,
  // collected), as in the table of the link test.
  for (const char* place : {"tmp", "artifacts/tmp", "downloads", "collected"}) {
    fs::create_directories((cache / place).parent_path());
    fs::create_directory_symlink(elsewhere, cache / place);
    ASSERT_TRUE(platform::set_modified_ns(cache / place, then));
  }
  write_tiny_workspace(h->ws, "linked");
  // The same unreachable free-space floor forces a collection before the build.
  h->env.emplace_back("ZELKO_CACHE_MIN_FREE", std::to_string(fs::space(h->work.path()).available * 5) + "B");

  auto build = h->zelko({"build"});
  ASSERT_EQ(build.code, 0) << build.err;
  auto log = last_log_line(cache);
  ASSERT_TRUE(log) << "no collection ran before the build";
  for (const auto& [name, text] : files) EXPECT_TRUE(fs::exists(elsewhere / name)) << name;
  // The tmp link is gone and the downloads link stays, while every file behind both is untouched.
  EXPECT_FALSE(fs::is_symlink(cache / "tmp"));
  EXPECT_TRUE(fs::is_symlink(cache / "downloads"));
}

}  // namespace
