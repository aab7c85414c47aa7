// The cache's entries as the collection sees them: what each is, why nothing
// can use it, how its bytes count; and the removal of one entry of each kind.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "artifact_cache/identity.hpp"
#include "builddir/builddir.hpp"
#include "platform/fs.hpp"
#include "space/entry.hpp"
#include "space/removal.hpp"
#include "support.hpp"
#include "util/build_identity.hpp"
#include "util/time.hpp"

namespace {

using namespace testing_support;
using space::StorageKind;

// Times in these tests are Unix nanoseconds, the unit util::now_unix_ns returns, so a minute is 60
// × 10^9, an hour 3.6 × 10^12 and a day 8.64 × 10^13.
constexpr std::uint64_t kMinute = 60'000'000'000ULL;
constexpr std::uint64_t kHour = 60 * kMinute;
constexpr std::uint64_t kDay = 24 * kHour;

void write(const fs::path& path, const std::string& text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The entry's own last write, links not followed.
void set_mtime(const fs::path& path, std::uint64_t ns) {
  // Access and modification times get the same value, split into whole seconds and the nanosecond
  // remainder; for example 3'500'000'000 ns becomes {3, 500'000'000}. AT_SYMLINK_NOFOLLOW sets a
  // link's own times, never its target's.
  timespec times[2] = {{static_cast<time_t>(ns / 1'000'000'000ULL), static_cast<long>(ns % 1'000'000'000ULL)},
                       {static_cast<time_t>(ns / 1'000'000'000ULL), static_cast<long>(ns % 1'000'000'000ULL)}};
  // An ASSERT in a void helper returns only from the helper, so the test goes on after a failure,
  // but the failure is recorded with the path.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Writes the record builddir::marker_path names for a build directory, with its workspace root and
// a last use that classification reads back as last_used_ns. The root is pasted in unescaped, so
// it must not contain quotes or backslashes.
void write_marker(const fs::path& build_dir, const fs::path& root, std::uint64_t last_used_ns) {
  write(builddir::marker_path(build_dir), "{\"format\":\"zelko-build-dir-1\",\"workspace_root\":\"" + root.string() +
                                              "\",\"created_ns\":1,\"last_used_ns\":" + std::to_string(last_used_ns) +
                                              "}");
}

// One row of the expected classification; reason is nullopt when the entry is still of use and so
// must not be offered for removal.
struct Expected {
  std::string path;  // relative to the cache
  StorageKind kind;
  std::optional<std::string> reason;
};

// Builds a cache with at least one entry for each place and rule, then compares the whole
// classified list in the order written below. The order classify_entries returns is therefore
// checked too: builds, artifacts, drivers, src, collected, downloads, memo, tmp, artifacts/tmp,
// with names sorted inside each place.
TEST(Classify, EveryPlaceOfTheCacheAndEachReason) {
  TempDir tmp;
  const fs::path cache = tmp / "cache";
  const fs::path ws = tmp / "ws";
  const fs::path gone_ws = tmp / "gone-ws";
  write(ws / "Cargo.toml", "[workspace]\n");
  // Taken once and passed to classify_entries, so every age limit is measured from the same
  // instant the times were set from; the exact seven-day download below depends on this.
  const std::uint64_t now = util::now_unix_ns();
  const std::string me = std::to_string(::getpid());
  const std::string dead = "4294967295";  // above any pid the system gives

  // builds/: a live directory, one whose workspace is gone, one without a
  // record; holds of a live, a dead and no process; orphaned marker and lock.
  fs::create_directories(cache / "builds/live-1/debug");
  write_marker(cache / "builds/live-1", ws, now - kHour);
  write(cache / "builds/live-1.lock", "");
  // The hold named by this process's own pid does not appear in the expected list, while the holds
  // of pid 0 and of the dead pid are leftovers.
  write(cache / ("builds/live-1.hold-" + me), "");
  write(cache / "builds/live-1.hold-0", "");
  write(cache / ("builds/live-1.hold-" + dead), "");
  // The marker of gone-2 names a workspace that is never created.
  fs::create_directories(cache / "builds/gone-2");
  write_marker(cache / "builds/gone-2", gone_ws, now - 2 * kHour);
  fs::create_directories(cache / "builds/bare-3");
  // bare-3 has no marker, so its last use comes from the directory's own time; nothing is written
  // into it afterwards, so that time stays as set.
  set_mtime(cache / "builds/bare-3", now - 3 * kHour);
  // No directory orphan-4 or orphan-5 exists, so their marker and lock are leftovers; notes.txt
  // matches neither form and is not an entry at all.
  write(cache / "builds/orphan-4.json");
  write(cache / "builds/orphan-5.lock");
  write(cache / "builds/notes.txt");

  write(cache / "artifacts/e/abc/entry.json", "{}");
  set_mtime(cache / "artifacts/e/abc/entry.json", now - 4 * kHour);
  // Under h and q the limit is 14 days: 15 days is over it and 13 is not. Under m it is 30 days:
  // 31 goes and 29 stays. The reasons give the limit, not the age.
  write(cache / "artifacts/h/old");
  set_mtime(cache / "artifacts/h/old", now - 15 * kDay);
  write(cache / "artifacts/h/young");
  set_mtime(cache / "artifacts/h/young", now - 13 * kDay);
  write(cache / "artifacts/q/old");
  set_mtime(cache / "artifacts/q/old", now - 15 * kDay);
  write(cache / "artifacts/m/month");
  set_mtime(cache / "artifacts/m/month", now - 29 * kDay);
  write(cache / "artifacts/m/old");
  set_mtime(cache / "artifacts/m/old", now - 31 * kDay);
  // Link records: one still describing its library, one whose library
  // changed since, one whose library is gone.
  const fs::path rlib = tmp / "libdemo.rlib";
  write(rlib, "rlib");
  auto rlib_stat = platform::stat_path(rlib, true);
  ASSERT_TRUE(rlib_stat);
  // link_record_path derives the record's name from the library's stat and path, so this record
  // matches the library as it is now.
  fs::path current = artifact_cache::link_record_path(cache / "artifacts", *rlib_stat, rlib);
  write(current, "{\"rlib\":\"" + rlib.string() + "\"}");
  const fs::path rebuilt = tmp / "librebuilt.rlib";
  write(rebuilt, "rlib");
  auto rebuilt_stat = platform::stat_path(rebuilt, true);
  ASSERT_TRUE(rebuilt_stat);
  fs::path changed = artifact_cache::link_record_path(cache / "artifacts", *rebuilt_stat, rebuilt);
  write(changed, "{\"rlib\":\"" + rebuilt.string() + "\"}");
  write(rebuilt, "rlib, rebuilt");
  // This record names a library that never existed.
  write(cache / "artifacts/l/gone", "{\"rlib\":\"" + (tmp / "nothing.rlib").string() + "\"}");

  // A record made by this program's own version stays; one made by another version, and one that
  // is not valid JSON, can be removed.
  write(cache / "drivers/could-not-build/mine", "{\"zelkorin\":\"" + std::string(util::program_version()) + "\"}");
  write(cache / "drivers/could-not-build/older", "{\"zelkorin\":\"0.0.1\"}");
  write(cache / "drivers/could-not-build/damaged", "{");
  // build-young at 10 hours is kept and build-old at 2 days is an unfinished build, so the limit
  // for an unfinished build lies between those ages. started and unbuilt repeat the two ages
  // without the build- prefix and get their own reason.
  fs::create_directories(cache / "drivers/build-young");
  set_mtime(cache / "drivers/build-young", now - 10 * kHour);
  fs::create_directories(cache / "drivers/build-old");
  set_mtime(cache / "drivers/build-old", now - 2 * kDay);
  // A driver stays while the sysroot its compiler.json names exists; uninstalled names a path that
  // does not.
  write(cache / "drivers/here/compiler.json", "{\"sysroot\":\"" + ws.string() + "\"}");
  write(cache / "drivers/uninstalled/compiler.json", "{\"sysroot\":\"" + gone_ws.string() + "\"}");
  fs::create_directories(cache / "drivers/started");
  set_mtime(cache / "drivers/started", now - 10 * kHour);
  fs::create_directories(cache / "drivers/unbuilt");
  set_mtime(cache / "drivers/unbuilt", now - 2 * kDay);

  // The time is set on the .part directory after its file is written, so the directory's own time
  // is the one that counts: 30 minutes stays, 2 hours is an unfinished copy.
  write(cache / "src/.rg.part/Cargo.toml");
  set_mtime(cache / "src/.rg.part", now - 30 * kMinute);
  write(cache / "src/.fd.part/Cargo.toml");
  set_mtime(cache / "src/.fd.part", now - 2 * kHour);
  // A finished source takes its last use from .zelko-complete. Its lock becomes an extra path of
  // rg-14, while fd-9.lock has no source and is a leftover.
  write(cache / "src/rg-14/.zelko-complete", "");
  set_mtime(cache / "src/rg-14/.zelko-complete", now - 5 * kHour);
  write(cache / "src/rg-14.lock", "");
  write(cache / "src/fd-9.lock", "");
  write(cache / "src/readme");

  ASSERT_TRUE(builddir::write_collected_record(cache, cache / "builds/a", ws, 1, "why", now));
  ASSERT_TRUE(builddir::write_collected_record(cache, cache / "builds/b", ws, 1, "why", now));
  set_mtime(cache / "collected/b.json", now - 31 * kDay);
  // The record for c names the missing workspace.
  ASSERT_TRUE(builddir::write_collected_record(cache, cache / "builds/c", gone_ws, 1, "why", now));
  // Not JSON, so it is classified with its own reason rather than skipped.
  write(cache / "collected/d.json", "not json");

  // exact is precisely seven days old and stays; older is one nanosecond more and goes, so the
  // download limit is strictly greater than a week.
  write(cache / "downloads/exact");
  set_mtime(cache / "downloads/exact", now - 7 * kDay);
  write(cache / "downloads/older");
  set_mtime(cache / "downloads/older", now - 7 * kDay - 1);

  // A file directly in memo/ is not an entry; under memo/roots the 30-day limit applies.
  write(cache / "memo/top-file");
  write(cache / "memo/roots/old");
  set_mtime(cache / "memo/roots/old", now - 31 * kDay);
  write(cache / "memo/roots/young");

  // tmp/: remains old and young, and the work of a running process.
  fs::create_directories(cache / "tmp/ws-1.01JABC/debug");
  // A removal's staging name, 2 hours old, counts as a stopped removal, while the fresh tmp/young
  // stays.
  set_mtime(cache / "tmp/ws-1.01JABC", now - 2 * kHour);
  fs::create_directories(cache / "tmp/young");
  // This process is alive, so its install directory stays even at 2 hours; the self-update and
  // artifacts/tmp directories of the dead pid go.
  fs::create_directories(cache / ("tmp/install-" + me));
  set_mtime(cache / ("tmp/install-" + me), now - 2 * kHour);
  fs::create_directories(cache / ("tmp/self-update-" + dead + "/zelko"));
  set_mtime(cache / ("tmp/self-update-" + dead), now - 2 * kHour);
  fs::create_directories(cache / ("artifacts/tmp/abc-" + dead));
  set_mtime(cache / ("artifacts/tmp/abc-" + dead), now - 2 * kHour);

  // None of these appear in the expected list, so they are never entries.
  write(cache / "prebuilt/x");
  write(cache / "usage.json", "{}");
  write(cache / "gc.lock", "");

  const std::string workspace_gone = "its workspace " + gone_ws.string() + " is gone";
  // The same workspace_gone text is expected for a build directory and for a collected record.
  const std::vector<Expected> expected = {
      {"builds/bare-3", StorageKind::BuildDirectories, "it has no record of its workspace"},
      {"builds/gone-2", StorageKind::BuildDirectories, workspace_gone},
      {"builds/live-1", StorageKind::BuildDirectories, std::nullopt},
      {"builds/live-1.hold-0", StorageKind::Leftovers, "the process that held the build directory (0) is gone"},
      {"builds/live-1.hold-" + dead, StorageKind::Leftovers,
       "the process that held the build directory (" + dead + ") is gone"},
      {"builds/orphan-4.json", StorageKind::Leftovers, "the build directory it belonged to is gone"},
      {"builds/orphan-5.lock", StorageKind::Leftovers, "the build directory it belonged to is gone"},
      {"artifacts/e/abc", StorageKind::ArtifactCache, std::nullopt},
      {"artifacts/h/old", StorageKind::RememberedAnswers, "unused for 14 days"},
      {"artifacts/h/young", StorageKind::RememberedAnswers, std::nullopt},
      {"artifacts/q/old", StorageKind::RememberedAnswers, "unused for 14 days"},
      {"artifacts/m/month", StorageKind::RememberedAnswers, std::nullopt},
      {"artifacts/m/old", StorageKind::RememberedAnswers, "unused for 30 days"},
      // Records are named by digests: in name order.
      {std::min(current, changed).lexically_relative(cache).string(), StorageKind::RememberedAnswers,
       current < changed ? std::nullopt : std::optional<std::string>("the library it describes is gone")},
      {std::max(current, changed).lexically_relative(cache).string(), StorageKind::RememberedAnswers,
       current < changed ? std::optional<std::string>("the library it describes is gone") : std::nullopt},
      {"artifacts/l/gone", StorageKind::RememberedAnswers, "the library it describes is gone"},
      {"drivers/build-old", StorageKind::CompilerDrivers, "an unfinished driver build"},
      {"drivers/build-young", StorageKind::CompilerDrivers, std::nullopt},
      {"drivers/could-not-build/damaged", StorageKind::CompilerDrivers, "it is not a record Zelkorin reads"},
      {"drivers/could-not-build/mine", StorageKind::CompilerDrivers, std::nullopt},
      {"drivers/could-not-build/older", StorageKind::CompilerDrivers, "Zelkorin 0.0.1 recorded it"},
      {"drivers/here", StorageKind::CompilerDrivers, std::nullopt},
      {"drivers/started", StorageKind::CompilerDrivers, std::nullopt},
      {"drivers/unbuilt", StorageKind::CompilerDrivers, "no driver was built in it"},
      {"drivers/uninstalled", StorageKind::CompilerDrivers, "its toolchain " + gone_ws.string() + " is gone"},
      {"src/.fd.part", StorageKind::Leftovers, "a copy that never finished"},
      {"src/.rg.part", StorageKind::Leftovers, std::nullopt},
      {"src/fd-9.lock", StorageKind::Leftovers, "the source it belonged to is gone"},
      {"src/rg-14", StorageKind::ProgramSources, std::nullopt},
      {"collected/a.json", StorageKind::RememberedAnswers, std::nullopt},
      {"collected/b.json", StorageKind::RememberedAnswers, "unread for 30 days"},
      {"collected/c.json", StorageKind::RememberedAnswers, workspace_gone},
      {"collected/d.json", StorageKind::RememberedAnswers, "it is not a notice Zelkorin can read"},
      {"downloads/exact", StorageKind::Downloads, std::nullopt},
      {"downloads/older", StorageKind::Downloads, "an unfinished download, a week old"},
      {"memo/roots/old", StorageKind::RememberedAnswers, "unused for 30 days"},
      {"memo/roots/young", StorageKind::RememberedAnswers, std::nullopt},
      {"tmp/install-" + me, StorageKind::Leftovers, std::nullopt},
      {"tmp/self-update-" + dead, StorageKind::Leftovers, "left by a self-update that stopped"},
      {"tmp/ws-1.01JABC", StorageKind::Leftovers, "left by a removal that stopped"},
      {"tmp/young", StorageKind::Leftovers, std::nullopt},
      {"artifacts/tmp/abc-" + dead, StorageKind::Leftovers, "left by a removal that stopped"},
  };

  // Each entry is rendered as "path | kind number | reason or -", so one vector comparison shows
  // every mismatch in a single diff.
  auto classified = space::classify_entries(cache, now);
  std::vector<std::string> got, want;
  for (const auto& e : classified.entries)
    got.push_back(fs::relative(e.path, cache).string() + " | " + std::to_string(static_cast<int>(e.kind)) + " | " +
                  e.reason.value_or("-"));
  for (const auto& e : expected)
    want.push_back(e.path + " | " + std::to_string(static_cast<int>(e.kind)) + " | " + e.reason.value_or("-"));
  EXPECT_EQ(got, want);

  // A linear search by full path. On a miss it records a failure and returns a static default
  // entry, so the returned reference stays valid.
  auto find = [&](const std::string& rel) -> const space::CacheEntry& {
    for (const auto& e : classified.entries)
      if (e.path == cache / rel) return e;
    static space::CacheEntry none;
    ADD_FAILURE() << "no entry " << rel;
    return none;
  };
  // Last uses: the marker's, the directory's own time without a marker, the
  // record's time for an artifact entry, the completion marker's for a source.
  EXPECT_EQ(find("builds/live-1").last_used_ns, now - kHour);
  EXPECT_EQ(find("builds/gone-2").last_used_ns, now - 2 * kHour);
  EXPECT_EQ(find("builds/bare-3").last_used_ns, now - 3 * kHour);
  EXPECT_EQ(find("artifacts/e/abc").last_used_ns, now - 4 * kHour);
  EXPECT_EQ(find("src/rg-14").last_used_ns, now - 5 * kHour);
  // gone-2 has no workspace although its marker names one, while live-1 has its existing
  // workspace.
  EXPECT_EQ(find("builds/live-1").workspace, ws);
  EXPECT_FALSE(find("builds/gone-2").workspace);
  // The marker comes first, then the lock; no hold file is among the extra paths.
  EXPECT_EQ(find("builds/live-1").extra_paths,
            (std::vector<fs::path>{cache / "builds/live-1.json", cache / "builds/live-1.lock"}));
  EXPECT_EQ(find("src/rg-14").extra_paths, (std::vector<fs::path>{cache / "src/rg-14.lock"}));
  // The marker and lock count with their directory.
  EXPECT_EQ(find("builds/live-1").bytes, fs::file_size(cache / "builds/live-1.json") +
                                             platform::stat_path(cache / "builds/live-1", false)->size +
                                             platform::stat_path(cache / "builds/live-1/debug", false)->size);
}

TEST(Classify, AMissingCacheHasNoEntries) {
  TempDir tmp;
  // A missing cache root gives an empty result from both calls rather than an error.
  EXPECT_TRUE(space::classify_entries(tmp / "none", util::now_unix_ns()).entries.empty());
  EXPECT_TRUE(space::list_dir_sorted(tmp / "none").empty());
}

// One 10000-byte file has four links: two in the build directory, one in the artifact entry and
// one outside the cache. Each entry notes the shared file and how many links it holds, while the
// file's bytes are kept once in classified.linked instead of inside either entry's bytes.
TEST(Classify, FilesWithSeveralLinksCountOnce) {
  TempDir tmp;
  const fs::path cache = tmp / "cache";
  write(cache / "builds/ws-1/debug/libbig.rlib", std::string(10000, 'b'));
  write(cache / "artifacts/e/abc/entry.json", "{}");
  fs::create_hard_link(cache / "builds/ws-1/debug/libbig.rlib", cache / "artifacts/e/abc/libbig.rlib");
  fs::create_hard_link(cache / "builds/ws-1/debug/libbig.rlib", cache / "builds/ws-1/debug/deps-libbig.rlib");
  // A link outside the cache, and a symbolic link counted by its own size.
  fs::create_hard_link(cache / "builds/ws-1/debug/libbig.rlib", tmp / "outside.rlib");
  write(tmp / "huge", std::string(100000, 'h'));
  fs::create_symlink(tmp / "huge", cache / "builds/ws-1/link");
  // This link points at the temporary root that contains the cache itself; the byte check at the
  // end shows nothing behind it, including the outside link and the large file, was counted.
  fs::create_directory_symlink(tmp.path(), cache / "builds/ws-1/up");

  auto classified = space::classify_entries(cache, util::now_unix_ns());
  ASSERT_EQ(classified.entries.size(), 2u);
  const auto& build = classified.entries[0];
  const auto& artifact = classified.entries[1];
  ASSERT_EQ(build.shared_files.size(), 1u);
  ASSERT_EQ(artifact.shared_files.size(), 1u);
  EXPECT_EQ(build.shared_files[0].key, artifact.shared_files[0].key);
  EXPECT_EQ(build.shared_files[0].links_here, 2u);
  EXPECT_EQ(artifact.shared_files[0].links_here, 1u);
  // total_bytes adds the shared file's 10000 bytes to the build entry's own.
  EXPECT_EQ(build.total_bytes(), build.bytes + 10000);

  ASSERT_EQ(classified.linked.size(), 1u);
  const auto& file = classified.linked.begin()->second;
  EXPECT_EQ(file.bytes, 10000u);
  // Three links are in the cache but four exist, so all_links_in_cache is false: removing every
  // entry here would still leave the file on disk.
  EXPECT_EQ(file.links_in_cache, 3u);
  EXPECT_EQ(file.links_left, 3u);
  EXPECT_EQ(file.link_count, 4u);
  EXPECT_FALSE(file.all_links_in_cache());
  EXPECT_FALSE(file.in_snapshot);

  // The sum counts each entry's own bytes and each linked file once, not once per entry that
  // shares it.
  EXPECT_EQ(space::classified_bytes(classified), build.bytes + artifact.bytes + 10000);
  EXPECT_LT(build.bytes, 10000u);  // symbolic links count their own size, never what they name
}

bool is_removed(const space::RemovalOutcome& outcome) { return std::holds_alternative<space::Removed>(outcome); }
// Folds an outcome into one string: the in-use text, "failed: " plus the failure's text, or
// "removed", so a single comparison shows which outcome came back.
std::string in_use_text(const space::RemovalOutcome& outcome) {
  if (auto* in_use = std::get_if<space::InUse>(&outcome)) return in_use->text;
  if (auto* failed = std::get_if<space::RemovalFailed>(&outcome)) return "failed: " + failed->text;
  return "removed";
}

space::CacheEntry entry_at(const fs::path& cache, const std::string& rel) {
  // Classifies afresh on every call, so the entry reflects the disk at that moment. On a miss it
  // records a failure and returns a default entry.
  auto classified = space::classify_entries(cache, util::now_unix_ns());
  for (auto& e : classified.entries)
    if (e.path == cache / rel) return e;
  ADD_FAILURE() << "no entry " << rel;
  return {};
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  // Only file names, in the order list_dir_sorted gives.
  for (const auto& path : space::list_dir_sorted(dir)) names.push_back(path.filename().string());
  return names;
}

TEST(RemoveEntry, EachKindItsOwnWay) {
  TempDir tmp;
  const fs::path cache = tmp / "cache";
  write(cache / "downloads/file");
  write(cache / "drivers/old/compiler.json", "{}");
  write(cache / "tmp/remains/a/b");
  write(cache / "artifacts/tmp/abc-4294967295/f");

  // A file goes with a plain removal, never through tmp/.
  EXPECT_TRUE(is_removed(space::remove_entry(cache, entry_at(cache, "downloads/file"))));
  EXPECT_FALSE(fs::exists(cache / "downloads/file"));
  // Nothing named file appears under tmp/, so the download was not moved there before deletion.
  EXPECT_FALSE(fs::exists(cache / "tmp/file"));
  // A directory directly in a tmp/ goes where it is.
  EXPECT_TRUE(is_removed(space::remove_entry(cache, entry_at(cache, "tmp/remains"))));
  EXPECT_TRUE(is_removed(space::remove_entry(cache, entry_at(cache, "artifacts/tmp/abc-4294967295"))));
  EXPECT_TRUE(names_in(cache / "tmp").empty());
  EXPECT_TRUE(names_in(cache / "artifacts/tmp").empty());
  // Any other directory leaves its place by one rename, and is deleted.
  auto driver = entry_at(cache, "drivers/old");
  EXPECT_TRUE(is_removed(space::remove_entry(cache, driver)));
  EXPECT_FALSE(fs::exists(cache / "drivers/old"));
  // drivers/old leaves its place and tmp/ is empty afterwards, so the deletion after the move
  // finished.
  EXPECT_TRUE(names_in(cache / "tmp").empty());
  // An entry already gone counts as removed, whatever its kind.
  for (auto kind : {StorageKind::BuildDirectories, StorageKind::ArtifactCache, StorageKind::CompilerDrivers,
                    StorageKind::ProgramSources}) {
    // The same entry is reused after its removal with each kind in turn; its path no longer
    // exists, and every kind reports Removed.
    driver.kind = kind;
    EXPECT_TRUE(is_removed(space::remove_entry(cache, driver))) << space::kind_name(kind);
  }
}

// A file that no deletion can remove until `allow` is called: immutable
// for a superuser, in a read-only directory for anyone else.
class Undeletable {
 public:
  // A superuser is not stopped by directory permissions, so that case sets the immutable flag with
  // chattr instead. ok_ records whether the chosen method worked, and tests skip when it did not.
  explicit Undeletable(const fs::path& file) : file_(file) {
    write(file);
    root_ = ::geteuid() == 0;
    if (root_) {
      ok_ = run(platform::Command("chattr", {"+i", file.string()})).code == 0;
    } else {
      ok_ = ::chmod(file.parent_path().c_str(), 0500) == 0;
    }
  }
  bool ok() const { return ok_; }
  // The file, wherever its directory has gone since.
  void allow(const fs::path& moved) {
    if (root_)
      (void)run(platform::Command("chattr", {"-i", moved.string()}));
    else
      ::chmod(moved.parent_path().c_str(), 0700);
  }

 private:
  fs::path file_;
  bool root_ = false;
  bool ok_ = false;
};

// Each case makes a file deep inside the entry undeletable, so the move into tmp/ succeeds but the
// deletion stops. A driver reports RemovalFailed, while a build directory does not report the
// stopped deletion as a failure.
TEST(RemoveEntry, AStoppedRemovalLeavesItsRemainsUnderTmpWithANewId) {
  TempDir tmp;
  const fs::path cache = tmp / "cache";
  fs::create_directories(cache / "builds/ws-1");
  write(cache / "builds/ws-1.json", "{}");
  write(cache / "builds/ws-1.lock", "");
  struct Case {
    std::string entry;  // relative to the cache
    bool reported;      // whether the stopped deletion is a failure
  };
  for (const Case& c : {Case{"drivers/old", true}, Case{"builds/ws-1", false}}) {
    SCOPED_TRACE(c.entry);
    // drivers/old is not created beforehand; writing the stuck file creates it.
    Undeletable stuck(cache / c.entry / "sub/f");
    // GTEST_SKIP skips the rest of the test, including any remaining case.
    if (!stuck.ok()) GTEST_SKIP() << "cannot make a file undeletable here";
    auto outcome = space::remove_entry(cache, entry_at(cache, c.entry));
    EXPECT_EQ(std::holds_alternative<space::RemovalFailed>(outcome), c.reported);
    EXPECT_FALSE(fs::exists(cache / c.entry));
    auto staged = names_in(cache / "tmp");
    ASSERT_EQ(staged.size(), 1u);
    std::string name = fs::path(c.entry).filename().string() + ".";
    EXPECT_TRUE(staged[0].starts_with(name)) << staged[0];
    EXPECT_EQ(staged[0].size(), name.size() + 26u) << staged[0];
    stuck.allow(cache / "tmp" / staged[0] / "sub/f");
    // The staged remains are cleared on each pass, so the next case finds exactly one name under
    // tmp/.
    fs::remove_all(cache / "tmp" / staged[0]);
  }
  // The marker and the lock went with the build directory.
  EXPECT_TRUE(names_in(cache / "builds").empty());
}

TEST(RemoveEntry, NeverMovesAnEntryThroughALinkedWorkDirectory) {
  TempDir tmp;
  const fs::path cache = tmp / "cache";
  const fs::path elsewhere = tmp / "elsewhere";
  write(elsewhere / "keep");
  write(cache / "drivers/old/compiler.json", "{}");
  write(cache / "artifacts/e/abc/entry.json", "{}");
  fs::create_directory_symlink(elsewhere, cache / "tmp");
  fs::create_directory_symlink(elsewhere, cache / "artifacts/tmp");
  // The links come first, as leftovers of their own.
  auto classified = space::classify_entries(cache, util::now_unix_ns());
  ASSERT_GE(classified.entries.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(classified.entries[i].path, cache / (i == 0 ? "tmp" : "artifacts/tmp"));
    EXPECT_EQ(classified.entries[i].kind, StorageKind::Leftovers);
    EXPECT_EQ(classified.entries[i].reason, "a link where the cache's own directory belongs");
  }

  for (const char* entry : {"drivers/old", "artifacts/e/abc"}) {
    SCOPED_TRACE(entry);
    // Artifact entries go through artifacts/tmp, while every other entry goes through tmp; the
    // expected message names whichever link stands in the way.
    const std::string work = std::string(entry).starts_with("artifacts") ? "artifacts/tmp" : "tmp";
    EXPECT_EQ(in_use_text(space::remove_entry(cache, entry_at(cache, entry))),
              "failed: cannot remove " + (cache / entry).string() + ": " + (cache / work).string() +
                  " is a link, not the cache's own directory");
    EXPECT_TRUE(fs::is_directory(cache / entry));
  }
  // Neither failed removal put anything in the linked directory.
  EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{"keep"});
  // The link itself goes as a file, and the removal then makes its own.
  EXPECT_TRUE(is_removed(space::remove_entry(cache, entry_at(cache, "tmp"))));
  EXPECT_TRUE(is_removed(space::remove_entry(cache, entry_at(cache, "drivers/old"))));
  EXPECT_FALSE(fs::is_symlink(cache / "tmp"));
  EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{"keep"});
}

// For each place, the cache is rebuilt with only that place made a link to a directory whose
// contents are old and shaped like entries of many places. No entry is listed for any of them.
TEST(Classify, NothingBehindALinkInTheLayoutIsAnEntry) {
  TempDir tmp;
  const fs::path cache = tmp / "cache";
  const fs::path elsewhere = tmp / "elsewhere";
  const std::uint64_t old = util::now_unix_ns() - 60 * kDay;
  for (const char* name : {"old", "build-1/f", "ws-1.json", "grp/f", ".x.part"}) write(elsewhere / name);
  for (const char* name : {"old", "build-1/f", "build-1", "ws-1.json", "grp/f", "grp", ".x.part"})
    set_mtime(elsewhere / name, old);
  for (const char* place :
       {"builds", "artifacts/e", "artifacts/h", "artifacts/q", "artifacts/m", "artifacts/l", "drivers",
        "drivers/could-not-build", "src", "collected", "downloads", "memo", "memo/rustc", "artifacts"}) {
    SCOPED_TRACE(place);
    fs::remove_all(cache);
    // Creates the parent, such as artifacts for artifacts/e, so that the link itself is the only
    // odd thing in the layout.
    fs::create_directories((cache / place).parent_path());
    fs::create_directory_symlink(elsewhere, cache / place);
    EXPECT_TRUE(space::classify_entries(cache, util::now_unix_ns()).entries.empty());
  }
  // The cache itself may be a link.
  fs::remove_all(cache);
  write(elsewhere / "tmp/left");
  set_mtime(elsewhere / "tmp/left", old);
  // When the whole cache is a link, its contents are still classified, and the path keeps the
  // link's name rather than its target's.
  fs::create_directory_symlink(elsewhere, cache);
  auto classified = space::classify_entries(cache, util::now_unix_ns());
  ASSERT_EQ(classified.entries.size(), 1u);
  EXPECT_EQ(classified.entries[0].path, cache / "tmp/left");
}

TEST(RemoveEntry, WhatARunningProcessUsesStays) {
  TempDir tmp;
  const fs::path cache = tmp / "cache";
  const std::string me = std::to_string(::getpid());
  write(cache / ("tmp/install-" + me + "/f"));
  write(cache / "artifacts/e/abc/entry.json", "{}");
  write(cache / "artifacts/e/abc/libx.rlib");
  write(cache / "src/rg-14/.zelko-complete", "");

  // This process's own install directory is refused without any lock being involved.
  EXPECT_EQ(in_use_text(space::remove_entry(cache, entry_at(cache, "tmp/install-" + me))),
            "process " + me + " is working in it");
  EXPECT_TRUE(fs::exists(cache / ("tmp/install-" + me + "/f")));
  {
    // While another process holds a lock on the record, removal reports a restore and leaves the
    // files. Once that scope ends, the same removal succeeds.
    ReadyProcess restoring(flock_holding(cache / "artifacts/e/abc/entry.json", true));
    EXPECT_EQ(in_use_text(space::remove_entry(cache, entry_at(cache, "artifacts/e/abc"))), "a build is restoring it");
    EXPECT_TRUE(fs::exists(cache / "artifacts/e/abc/libx.rlib"));
  }
  EXPECT_TRUE(is_removed(space::remove_entry(cache, entry_at(cache, "artifacts/e/abc"))));
  EXPECT_FALSE(fs::exists(cache / "artifacts/e/abc"));
  {
    // A lock held on the source's own lock file reports an install instead.
    ReadyProcess installing(flock_holding(cache / "src/rg-14.lock", false));
    EXPECT_EQ(in_use_text(space::remove_entry(cache, entry_at(cache, "src/rg-14"))), "an install is using it");
    EXPECT_TRUE(fs::exists(cache / "src/rg-14/.zelko-complete"));
  }
  // A free program source goes with its lock, without a look at processes.
  EXPECT_TRUE(is_removed(space::remove_entry(cache, entry_at(cache, "src/rg-14"))));
  EXPECT_TRUE(names_in(cache / "src").empty());
  // Removing the source also took its lock, and left nothing new under tmp/.
  EXPECT_TRUE(names_in(cache / "tmp") == std::vector<std::string>{"install-" + me});
}

TEST(CargoLocks, NamesAndDepth) {
  struct Case {
    const char* name;
    bool lock;
  };
  // Only the exact names .cargo-lock and .cargo-build-lock count; a missing dot, another suffix or
  // an empty suffix does not.
  for (auto c : {Case{".cargo-lock", true}, Case{".cargo-build-lock", true}, Case{".cargo-ok", false},
                 Case{"cargo-lock", false}, Case{".cargo-", false}, Case{".cargo-k", false}})
    EXPECT_EQ(space::is_cargo_lock_name(fs::path("/x") / c.name), c.lock) << c.name;

  TempDir tmp;
  struct Held {
    const char* path;
    bool found;
  };
  // A lock is found directly in the directory or one or two levels below it, but not three levels
  // below; a held file with another name is not found.
  for (auto c : {Held{".cargo-lock", true}, Held{"debug/.cargo-lock", true},
                 Held{"x86_64-unknown-linux-gnu/debug/.cargo-lock", true}, Held{"a/b/c/.cargo-lock", false},
                 Held{"debug/.cargo-ok", false}}) {
    fs::path dir = tmp / "b";
    fs::remove_all(dir);
    write(dir / c.path, "");
    // An unheld lock file is never reported; only one that another process holds.
    EXPECT_FALSE(space::cargo_lock_held_under(dir)) << c.path;
    ReadyProcess cargo(flock_holding(dir / c.path, false));
    EXPECT_EQ(space::cargo_lock_held_under(dir), c.found) << c.path;
  }
}

TEST(RunningProcesses, ExcludeTheCaller) {
  auto processes = space::list_running_processes();
  ASSERT_TRUE(processes);
  EXPECT_FALSE(processes->empty());
  // The caller's own pid is absent while its parent's is present.
  for (const auto& p : *processes) EXPECT_NE(p.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(
      std::ranges::any_of(*processes, [](const auto& p) { return p.pid == static_cast<std::uint32_t>(::getppid()); }));
}

TEST(TmpEntryOwner, Names) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> pid;
  };
  // The owner is the number after the last dash, or the one right after discard-. A staging name
  // has none. Zero, an empty number and a number above the 32-bit range all give nullopt.
  for (auto c : {Case{"install-42", 42}, Case{"self-update-7", 7}, Case{"0123abc-99", 99}, Case{"discard-5-ws-1", 5},
                 Case{"ws-1.01JABCDEFGHJKMNPQRSTVWXYZ", std::nullopt}, Case{"install-0", std::nullopt},
                 Case{"install-", std::nullopt}, Case{"install-99999999999", std::nullopt}})
    EXPECT_EQ(space::tmp_entry_owner(c.name), c.pid) << c.name;
}

}  // namespace
