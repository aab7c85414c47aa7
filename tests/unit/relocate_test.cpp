/*
 * Exercises moving the cache that lives under a home directory: where cache.json says it is, how
 * open_cache takes cache.lock shared and replays an interrupted move recorded in cache-move.json,
 * how copy_tree reproduces a tree, and what move_cache refuses or does. Each test builds its own
 * home under a TempDir with put, fill_cache and journal_text, then reads the outcome back with
 * slurp, stat_of and read_cache_location. Tests that need two processes fork: the parent holds
 * cache.lock exclusive or shared, the child releases its inherited handle and calls open_cache,
 * and the parent checks the child's exit status after letting go. Tests that need a second volume
 * mount a tmpfs and skip when that is not permitted.
 */
#include "relocate/relocate.hpp"
#include "relocate/journal.hpp"
#include "relocate/location.hpp"
#include "relocate/tree.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>
#include <tuple>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "builddir/builddir.hpp"
#include "platform/file_io.hpp"
#include "platform/fs.hpp"
#include "support.hpp"
#include "ui/ui.hpp"
#include "util/atomic_file.hpp"
#include "util/lock.hpp"

namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

// True only when the non-blocking attempt itself worked and reported Busy; an attempt that failed
// with an error counts as not busy.
bool exclusive_is_busy(const fs::path& lock) {
  auto attempt = util::try_lock_exclusive(lock);
  return attempt && std::holds_alternative<util::Busy>(*attempt);
}

TEST(CacheLocation, DefaultRecordedAndInvalid) {
  TempDir home;
  // With no cache.json the cache is home/cache and from_file is false.
  auto loc = relocate::read_cache_location(home.path());
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->dir, home / "cache");
  EXPECT_FALSE(loc->from_file);

  // A format 1 record with an absolute dir is taken as written.
  std::ofstream(home / "cache.json") << R"({"format": 1, "dir": "/mnt/big/cache"})";
  loc = relocate::read_cache_location(home.path());
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->dir, "/mnt/big/cache");
  EXPECT_TRUE(loc->from_file);

  // Another format, a relative or non-string dir and unparsable text all fail with one message
  // that names the file and the default place rather than the cause.
  for (const char* bad :
       {R"({"format": 2, "dir": "/x"})", R"({"format": 1, "dir": "rel"})", R"({"format": 1, "dir": 3})", "{nope"}) {
    std::ofstream(home / "cache.json", std::ios::trunc) << bad;
    auto result = relocate::read_cache_location(home.path());
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().message, (home / "cache.json").string() +
                                          " does not say where Zelkorin's cache is (`zelko cache move` writes it); "
                                          "without it the cache is " +
                                          (home / "cache").string());
  }
}

TEST(OpenCache, HoldsTheLockSharedAndChecksARecordedDirectory) {
  TempDir home;
  // The empty braces pass no note callback.
  auto cache = relocate::open_cache(home.path(), {});
  ASSERT_TRUE(cache) << cache.error().message;
  EXPECT_EQ(cache->dir, home / "cache");
  EXPECT_FALSE(cache->moved);
  // Opening takes cache.lock shared and keeps it after returning, so an exclusive attempt from
  // here is busy.
  EXPECT_TRUE(exclusive_is_busy(home / "cache.lock")) << "the process holds the cache lock shared";
  // release_cache_lock takes no argument: the lock belongs to the process, not to the value
  // open_cache returned.
  relocate::release_cache_lock();
  EXPECT_FALSE(exclusive_is_busy(home / "cache.lock"));

  std::ofstream(home / "cache.json") << R"({"format": 1, "dir": ")" << (home / "moved").string() << R"("})";
  // A recorded directory that does not exist is an error; no empty cache is started there.
  auto missing = relocate::open_cache(home.path(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "Zelkorin's cache is at " + (home / "moved").string() +
                " (`zelko cache move` put it there), which does not exist: if it is on a disk that "
                "is not mounted, mount it; `zelko cache move DIR` starts an empty one in DIR");
  fs::create_directories(home / "moved");
  cache = relocate::open_cache(home.path(), {});
  ASSERT_TRUE(cache) << cache.error().message;
  EXPECT_EQ(cache->dir, home / "moved");
  // moved is true when the place came from cache.json.
  EXPECT_TRUE(cache->moved);
  relocate::release_cache_lock();
}

TEST(OpenCache, WaitsWithANoteWhileAMoveHoldsTheLock) {
  TempDir home;
  // The parent stands in for a mover by holding cache.lock exclusive before the fork.
  auto mover = util::lock_exclusive(home / "cache.lock");
  ASSERT_TRUE(mover);
  int err[2];
  // The child's standard error is sent into this pipe so the parent can read the note.
  ASSERT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child exits 0 only when open_cache succeeded and it then holds the lock shared, which
  // makes an exclusive attempt busy.
  if (pid == 0) {
    mover->release();  // the fork's copy; the lock stays held by the parent's
    ::dup2(err[1], STDERR_FILENO);
    ::close(err[0]);
    ::close(err[1]);
    // The caller prints the note it is handed, as the mains do.
    auto cache = relocate::open_cache(home.path(), ui::print_note);
    ::_exit(cache && exclusive_is_busy(home / "cache.lock") ? 0 : 1);
  }
  ::close(err[1]);
  // The move ends only once the other process says it waits for it.
  const std::string note = "waiting for Zelkorin's cache to finish moving";
  // Reads until the note appears or the pipe ends; the lock is released only after that, so the
  // note must come while the child is still waiting.
  std::string seen;
  char buffer[256];
  while (seen.find(note) == std::string::npos) {
    ssize_t n = ::read(err[0], buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  // ui::print_note writes NOTE, a space, the text and a newline.
  EXPECT_NE(seen.find("NOTE " + note + "\n"), std::string::npos) << seen;
  mover->release();
  // After the release the rest is read to end of file, which comes once the child exits and its
  // write end closes.
  seen += testing_support::read_all(err[0]);
  ::close(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  // The check above proves at least one occurrence; equal first and last positions prove there is
  // no second.
  EXPECT_EQ(seen.find(note), seen.rfind(note)) << "the note is printed once";
}

std::string slurp(const fs::path& path) {
  // A file that cannot be read yields <missing>, so a comparison with expected text fails showing
  // that value.
  auto text = platform::read_file(path);
  return text ? *text : std::string("<missing>");
}

void put(const fs::path& path, const std::string& text) {
  // Parent directories are made first and the file is truncated, so put both creates and
  // overwrites.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

std::string journal_text(const fs::path& from, const fs::path& to, bool to_existed, bool copy) {
  // Builds a format 1 journal; the paths are spliced in as they are.
  return "{\"format\": 1, \"from\": \"" + from.string() + "\", \"to\": \"" + to.string() +
         "\", \"to_existed\": " + (to_existed ? "true" : "false") + ", \"copy\": " + (copy ? "true" : "false") + "}";
}

// A cache tree as a move finds it: its marker, a file, a link into it.
void fill_cache(const fs::path& dir) {
  // The .zelko-owned marker is what recovery looks for before it treats a non-empty tree as the
  // cache's own.
  put(dir / ".zelko-owned", "");
  put(dir / "builds/ws-1/debug/out.rlib", "rlib");
  // An absolute link into the tree; after a move the tests expect it to lead into the cache's new
  // place.
  fs::create_directory_symlink(dir / "builds/ws-1", dir / "builds/current");
}

struct stat stat_of(const fs::path& path) {
  // lstat describes a link itself, not what it leads to; a failed call is reported and the zeroed
  // stat is returned.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(CacheLocation, WritingTheDefaultPlaceRemovesTheRecord) {
  TempDir home;
  fs::create_directories(home / "cache");
  ASSERT_TRUE(relocate::write_cache_location(home.path(), "/mnt/elsewhere"));
  EXPECT_EQ(relocate::read_cache_location(home.path())->dir, "/mnt/elsewhere");
  // The record is written with two-space indentation and a trailing newline.
  EXPECT_EQ(slurp(home / "cache.json"), "{\n  \"format\": 1,\n  \"dir\": \"/mnt/elsewhere\"\n}\n");
  // The default place as given, with a trailing separator, and canonical
  // (through a link to the home); and again when nothing is recorded.
  fs::create_directory_symlink(home.path(), home / "alias");
  // Each form of the default place is written right after a non-default record, so every pass has
  // a record to remove; a trailing separator and a path reached through the alias link both count
  // as the default.
  for (const fs::path& dir : {home / "cache", home / "cache/", fs::canonical(home / "alias/cache"), home / "cache"}) {
    ASSERT_TRUE(relocate::write_cache_location(home.path(), "/mnt/elsewhere"));
    ASSERT_TRUE(relocate::write_cache_location(home.path(), dir)) << dir;
    EXPECT_FALSE(fs::exists(home / "cache.json")) << dir;
  }
  // Writing the default when nothing is recorded also succeeds.
  EXPECT_TRUE(relocate::write_cache_location(home.path(), home / "cache"));
}

TEST(MoveJournal, ARecordThatIsNotOneIsReportedAndLeftAlone) {
  TempDir home;
  const std::string path = (home / "cache-move.json").string();
  const std::string not_a_record = path + " is not a record of a move of Zelkorin's cache";
  struct Case {
    std::string text;
    std::string message;  // empty: the parser's message follows
  };
  const std::vector<Case> cases = {
      {R"({"format": 2, "from": "/a", "to": "/b", "to_existed": false, "copy": false})", not_a_record},
      {R"({"format": 1, "from": "/a", "to": "/b", "to_existed": false, "copy": "true"})", not_a_record},
      {R"({"format": 1, "from": "/a", "to_existed": false, "copy": false})", not_a_record},
      {R"({"format": 1, "from": 3, "to": "/b", "to_existed": false, "copy": false})", not_a_record},
      {R"([1, 2])", not_a_record},
      {"{\"format\": 1, \"from\"", ""},
  };
  for (const auto& c : cases) {
    put(home / "cache-move.json", c.text);
    auto result = relocate::recover_interrupted_move(home.path(), {});
    ASSERT_FALSE(result) << c.text;
    // Text that does not parse gets the same lead, then a colon and the parser's own message.
    if (c.message.empty())
      EXPECT_EQ(result.error().message.rfind(not_a_record + ": ", 0), 0u) << result.error().message;
    else
      EXPECT_EQ(result.error().message, c.message) << c.text;
    // Whatever the fault, the journal is left exactly as it was.
    EXPECT_EQ(slurp(home / "cache-move.json"), c.text) << "never rewritten";
  }
  // Every process that finds it fails to open the cache, and keeps it.
  auto opened = relocate::open_cache(home.path(), {});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message.rfind(not_a_record, 0), 0u);
  EXPECT_TRUE(fs::exists(home / "cache-move.json"));
  relocate::release_cache_lock();
}

// Each point at which a move can be cut short, built on disk, and what the
// next process that has the cache to itself finds afterwards.
TEST(MoveRecovery, EachInterruptedStateEndsWithTheWholeCacheAtOnePlace) {
  struct Case {
    std::string name;
    bool to_is_home_cache;  // moving back to the default place
    bool copy;
    bool to_existed;
    bool from_present;
    // None: no target directory; Empty: an empty one; Partial: a marker and a half-written file,
    // as in mid-copy; Full: a whole cache.
    enum { None, Empty, Partial, Moved, Full } to_state;  // Moved: some of the cache's entries, renamed there
    bool recorded;                                        // cache.json names `to`
    // After:
    bool cache_at_to;
    bool note;
  };
  // Worked pair: "copied, not recorded" and "copy recorded" differ only in recorded; without
  // cache.json naming the target the cache stays at from and the copy goes, with it the cache
  // stays at the target and the still-whole old tree is removed with one note.
  const std::vector<Case> cases = {
      {"journal written", false, false, true, true, Case::Empty, false, false, false},
      {"empty target removed", false, false, true, true, Case::None, false, false, false},
      {"target never existed", false, false, false, true, Case::None, false, false, false},
      {"rename done", false, false, false, false, Case::Full, false, true, false},
      {"rename done, back home", true, false, false, false, Case::Full, false, true, false},
      {"filling an empty target", false, false, true, true, Case::Moved, false, false, false},
      {"copying", false, true, true, true, Case::Partial, false, false, false},
      {"copied, not recorded", false, true, false, true, Case::Full, false, false, false},
      {"copy recorded", false, true, false, true, Case::Full, true, true, true},
      {"old tree removed", false, true, false, false, Case::Full, true, true, false},
      {"old tree removed, record lost", false, true, false, false, Case::Full, false, true, false},
      {"rename recorded", false, false, false, false, Case::Full, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const fs::path home = root / "home";
    fs::create_directories(home);
    // Moving back home swaps the roles: from is a cache elsewhere and to is home/cache.
    fs::path from = c.to_is_home_cache ? root / "elsewhere/cache" : home / "cache";
    fs::path to = c.to_is_home_cache ? home / "cache" : root / "moved";
    // Back home, cache.json first names the old place, as the move found it.
    if (c.to_is_home_cache) put(home / "cache.json", "{\"format\": 1, \"dir\": \"" + from.string() + "\"}");
    if (c.from_present) fill_cache(from);
    if (c.to_state == Case::Empty) fs::create_directories(to);
    if (c.to_state == Case::Partial) put(to / ".zelko-owned", ""), put(to / "builds/ws-1/debug/half", "");
    // Only builds is renamed over, so from keeps its marker and to holds part of the cache.
    if (c.to_state == Case::Moved) fs::create_directories(to), fs::rename(from / "builds", to / "builds");
    // A target that was there stays that directory: its mode tells.
    const bool to_kept = c.to_existed && c.to_state != Case::None;
    // Mode 0701 marks the existing target, so one removed and made again would show a different
    // mode.
    if (to_kept) fs::permissions(to, fs::perms(0701));
    if (c.to_state == Case::Full) {
      fs::create_directories(to.parent_path());
      // copy_symlinks keeps builds/current leading to from, so recovery has to repoint it.
      if (c.from_present)
        fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      else
        fill_cache(to);
      if (!c.from_present) {
        // The link was made under the old place; the rename took it along.
        fs::remove(to / "builds/current");
        fs::create_directory_symlink(from / "builds/ws-1", to / "builds/current");
      }
    }
    if (c.recorded) {
      ASSERT_TRUE(relocate::write_cache_location(home, to));
    }
    // The journal is written last, after every piece of the state it describes.
    put(home / "cache-move.json", journal_text(from, to, c.to_existed, c.copy));

    std::vector<std::string> notes;
    auto recovered = relocate::recover_interrupted_move(home, [&](std::string_view note) { notes.emplace_back(note); });
    ASSERT_TRUE(recovered) << recovered.error().message;
    // Every case ends with the journal removed.
    EXPECT_FALSE(fs::exists(home / "cache-move.json"));
    auto location = relocate::read_cache_location(home);
    ASSERT_TRUE(location);
    const fs::path at = c.cache_at_to ? to : from;
    EXPECT_EQ(location->dir, at);
    // from_file holds exactly when the place is not home/cache.
    EXPECT_EQ(location->from_file, at != home / "cache");
    EXPECT_EQ(slurp(at / "builds/ws-1/debug/out.rlib"), "rlib");
    EXPECT_EQ(fs::read_symlink(at / "builds/current"), at / "builds/ws-1") << "links lead into the cache's place";
    const fs::path other = c.cache_at_to ? from : to;
    // Only a target that existed before the move and lost out remains, empty; every other losing
    // place is gone.
    const bool other_stays_empty = !c.cache_at_to && c.to_existed;
    EXPECT_EQ(fs::exists(other), other_stays_empty);
    if (other_stays_empty) {
      EXPECT_TRUE(fs::is_empty(other));
    }
    if (other_stays_empty && to_kept) {
      // The mode is still 0701, so the directory was emptied in place, not made again.
      EXPECT_EQ(stat_of(other).st_mode & 07777, 0701u) << "never made again";
    }
    // Only the "copy recorded" case, where the old tree is still whole, prints a note.
    EXPECT_EQ(notes.size(), c.note ? 1u : 0u);
    if (c.note) {
      EXPECT_EQ(notes[0], "removing the old copy of Zelkorin's cache, " + from.string() + ", which a move left");
    }
  }
}

// A tree is deleted only when it is empty or the cache's own; otherwise
// recovery fails, deletes nothing and keeps the journal for a later try.
TEST(MoveRecovery, DeletesOnlyWhatIsTheCachesOwn) {
  TempDir root;
  const fs::path home = root / "home";
  fill_cache(home / "cache");
  struct Case {
    std::string name;
    fs::path to;
    bool recorded;  // the old tree (from) is what would go
    std::string reason;
  };
  put(root / "user/notes.txt", "keep me");
  // No case records anything, so recovery would remove the unfinished copy at to, and each to is
  // refused for its reason.
  const std::vector<Case> cases = {
      {"an unmarked tree", root / "user", false,
       "it is neither empty nor Zelkorin's cache (it has no .zelko-owned file)"},
      {"an ancestor of the home", root.path(), false, "it is or holds Zelkorin's home " + home.string()},
      {"the root", "/", false, "it is the root directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy from home/cache into c.to that was never recorded.
    const std::string text = journal_text(home / "cache", c.to, false, true);
    put(home / "cache-move.json", text);
    auto recovered = relocate::recover_interrupted_move(home, {});
    ASSERT_FALSE(recovered);
    EXPECT_EQ(recovered.error().message,
              "cannot remove the unfinished copy of Zelkorin's cache in " + c.to.string() + ": " + c.reason);
    // A refused removal keeps the journal unchanged for a later try.
    EXPECT_EQ(slurp(home / "cache-move.json"), text);
  }
  EXPECT_EQ(slurp(root / "user/notes.txt"), "keep me");
  EXPECT_EQ(slurp(home / "cache/builds/ws-1/debug/out.rlib"), "rlib");
  // An old copy that holds the new place is not removed either.
  fs::create_directories(home / "cache/inner");
  // Now cache.json names the inner place, so the old tree home/cache is what would go, and it
  // contains that place.
  ASSERT_TRUE(relocate::write_cache_location(home, home / "cache/inner"));
  put(home / "cache-move.json", journal_text(home / "cache", home / "cache/inner", false, true));
  auto recovered = relocate::recover_interrupted_move(home, {});
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().message, "cannot remove the old copy of Zelkorin's cache, " + (home / "cache").string() +
                                           ": it holds " + (home / "cache/inner").string());
}

TEST(CopyTree, KeepsLinkGroupsTimesAndPermissionsAndRepointsLinks) {
  TempDir root;
  const fs::path src = root / "cache";
  put(src / "a/file", "12345");
  // b-twin shares an inode with a/file, so the two form one link group.
  fs::create_hard_link(src / "a/file", src / "b-twin");
  put(root / "outside", "x");
  // This hard link's other name lies outside the tree.
  fs::create_hard_link(root / "outside", src / "linked-outside");
  fs::create_symlink(src / "a/file", src / "by-recorded");
  // by-alias leads through root/alias, which is given below as an old root, so it is rewritten
  // like a link through the cache's own path.
  fs::create_directory_symlink(root / "alias" / "a", src / "by-alias");
  fs::create_directory_symlink(root / "alias", root / "alias-root");
  // A relative link and one to a path outside every old root are copied verbatim.
  fs::create_symlink("a/file", src / "relative");
  fs::create_symlink("/etc/hostname", src / "outside-link");
  put(src / ".zelko-owned", "");
  ASSERT_TRUE(platform::set_modified_ns(src / "a/file", 1'600'000'000'123'456'789ull));
  ASSERT_TRUE(platform::set_modified_ns(src / "a", 1'500'000'000'000'000'001ull));
  // src/a has no write permission, yet the copy must still reproduce its mode and its time.
  fs::permissions(src / "a", fs::perms::owner_read | fs::perms::owner_exec);

  relocate::CopyState state;
  // A link that leads under any old root is rewritten to the same place under new_root.
  state.old_roots = {src, root / "alias"};
  state.new_root = root / "new";
  std::vector<std::uint64_t> reported;
  // Called once per copied file with its size; the second argument is not used here.
  state.on_copied = [&](std::uint64_t bytes, std::uint64_t) { reported.push_back(bytes); };
  auto copied = relocate::copy_tree(src, root / "new", state);
  // Write permission goes back onto src/a before the checks, so the tree can be removed even when
  // an assertion stops the test.
  fs::permissions(src / "a", fs::perms::owner_all);
  ASSERT_TRUE(copied) << copied.error().message;

  const fs::path dst = root / "new";
  EXPECT_EQ(stat_of(dst / "a/file").st_ino, stat_of(dst / "b-twin").st_ino);
  EXPECT_NE(stat_of(dst / "a/file").st_ino, stat_of(src / "a/file").st_ino);
  // The outside twin is copied as a standalone file with a single link.
  EXPECT_EQ(stat_of(dst / "linked-outside").st_nlink, 1u) << "a link outside the tree is not followed out";
  // a/file with b-twin, linked-outside and .zelko-owned make three copies.
  EXPECT_EQ(state.files, 3u) << "one copy per file, twins counted once";
  // 5 bytes of 12345, 1 of x and 0 of the marker.
  EXPECT_EQ(state.bytes, 5u + 1u + 0u);
  EXPECT_EQ(reported.size(), 3u);
  EXPECT_EQ(fs::read_symlink(dst / "by-recorded"), dst / "a/file");
  EXPECT_EQ(fs::read_symlink(dst / "by-alias"), dst / "a");
  EXPECT_EQ(fs::read_symlink(dst / "relative"), "a/file");
  EXPECT_EQ(fs::read_symlink(dst / "outside-link"), "/etc/hostname");
  auto file = stat_of(dst / "a/file");
  EXPECT_EQ(file.st_mtim.tv_sec, 1'600'000'000);
  EXPECT_EQ(file.st_mtim.tv_nsec, 123'456'789);
  auto dir = stat_of(dst / "a");
  EXPECT_EQ(dir.st_mtim.tv_sec, 1'500'000'000);
  EXPECT_EQ(dir.st_mtim.tv_nsec, 1);
  // 0500 carried over; write permission is restored on the next line.
  EXPECT_EQ(dir.st_mode & 07777, 0500u);
  fs::permissions(dst / "a", fs::perms::owner_all);
}

// A copy that stops names the file that failed: the copy's when making it
// failed (a name taken in the target, or a read-only or full volume), the
// source's only when the source is what could not be read.
TEST(CopyTree, AFailureNamesTheFileThatFailed) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& src, const fs::path& dst)> make;
    fs::path failed;  // under the test's directory
    std::errc error;
  };
  const std::vector<Case> cases = {
      {"a file's name taken in the target",
       [](const fs::path& src, const fs::path& dst) {
         // The target already holds the marker, so making the copy's marker fails with
         // file_exists, named at the copy's path.
         put(src / ".zelko-owned", "");
         put(dst / ".zelko-owned", "");
       },
       "new/.zelko-owned", std::errc::file_exists},
      {"a link's name taken in the target",
       [](const fs::path& src, const fs::path& dst) {
         put(src / "x", "");
         fs::create_symlink("x", src / "link");
         // A regular file stands where the link would be made.
         put(dst / "link", "");
       },
       "new/link", std::errc::file_exists},
      {"a twin's name taken in the target",
       [](const fs::path& src, const fs::path& dst) {
         put(src / "a", "1");
         fs::create_hard_link(src / "a", src / "b");
         // dst/a exists, so the twin group fails at the copy's a.
         put(dst / "a", "");
       },
       "new/a", std::errc::file_exists},
      {"a source that is no file",
       [](const fs::path& src, const fs::path&) {
         fs::create_directories(src);
         // A FIFO is not something the copy handles; this failure is named at the source's path,
         // with not_supported.
         ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
       },
       "cache/pipe", std::errc::not_supported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    const fs::path src = root / "cache", dst = root / "new";
    c.make(src, dst);
    relocate::CopyState state;
    state.old_roots = {src};
    state.new_root = dst;
    auto copied = relocate::copy_tree(src, dst, state);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().message,
              (root / c.failed).string() + ": " + util::error_text(std::make_error_code(c.error)));
  }

  // A read-only volume refuses the first file; a full one stops the bytes.
  testing_support::TmpfsMount read_only("1m,ro");
  testing_support::TmpfsMount full("1m");
  if (!read_only.mounted() || !full.mounted())
    GTEST_SKIP() << "cannot mount a tmpfs here (it takes root): " << read_only.error() << full.error();
  TempDir root;
  const fs::path src = root / "cache";
  put(src / ".zelko-owned", "");
  // 2 << 20 is 2,097,152 bytes, twice the 1 MiB volume, so the full volume fails while this file
  // is written.
  put(src / "builds/big", std::string(std::size_t{2} << 20, 'x'));
  // On the read-only volume the very first file, the marker, already fails.
  for (const auto& [target, failed, error] :
       {std::tuple{read_only.path(), read_only / ".zelko-owned", std::errc::read_only_file_system},
        std::tuple{full.path(), full / "builds/big", std::errc::no_space_on_device}}) {
    SCOPED_TRACE(target.string());
    relocate::CopyState state;
    state.old_roots = {src};
    state.new_root = target;
    auto copied = relocate::copy_tree(src, target, state);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().message, failed.string() + ": " + util::error_text(std::make_error_code(error)));
  }
}

// What a move refuses, before it writes a journal or changes anything.
TEST(MoveCache, RefusalsComeBeforeAnyChange) {
  TempDir root;
  const fs::path home = root / "home";
  fill_cache(home / "cache");
  put(root / "a-file", "");
  put(root / "full/x", "");
  fs::create_directories(root / "empty");
  // A link to an empty directory is refused as not a directory rather than followed.
  fs::create_directory_symlink(root / "empty", root / "link-to-empty");
  fs::create_directories(home / "cache/builds/held");
  // A build directory held for this test's own process stands in the move's way.
  ASSERT_TRUE(builddir::hold_for_process(home / "cache/builds/held", static_cast<std::uint32_t>(::getpid())));
  struct Case {
    fs::path target;
    std::string message;
  };
  const std::vector<Case> cases = {
      {home / "cache/sub",
       (home / "cache/sub").string() + " is inside Zelkorin's cache (" + fs::canonical(home / "cache").string() + ")"},
      {root / "a-file", (root / "a-file").string() + " is not a directory"},
      {root / "link-to-empty", (root / "link-to-empty").string() + " is not a directory"},
      {root / "full", (root / "full").string() +
                          " is not empty: Zelkorin's cache moves to a directory that does not exist or is empty"},
      {root / "fresh", "a running program holds the build directory " + (home / "cache/builds/held").string() +
                           " (`zelko path --hold-for`); Zelkorin's cache moves when it has ended"},
  };
  // Each refusal leaves no journal, no cache.json and no fresh directory.
  for (const auto& c : cases) {
    auto moved = relocate::move_cache(home, c.target, {});
    ASSERT_FALSE(moved) << c.target;
    EXPECT_EQ(moved.error().message, c.message);
    EXPECT_FALSE(fs::exists(home / "cache-move.json"));
    EXPECT_FALSE(fs::exists(home / "cache.json"));
    EXPECT_FALSE(fs::exists(root / "fresh"));
  }
  // The same place in another form: nothing to do.
  auto same = relocate::move_cache(home, home / "cache/../cache", {});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->kind, relocate::MoveKind::AlreadyThere);
}

TEST(MoveCache, NoCacheYetRecordsTheTargetAndMovingBackRemovesTheRecord) {
  TempDir root;
  const fs::path home = root / "home";
  // With no cache yet the target is made and recorded, and the kind is Nothing.
  auto moved = relocate::move_cache(home, root / "new/cache", {});
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->kind, relocate::MoveKind::Nothing);
  EXPECT_TRUE(fs::is_directory(root / "new/cache"));
  EXPECT_EQ(relocate::read_cache_location(home)->dir, root / "new/cache");
  put(root / "new/cache/artifacts/x", "1");
  // Moving back to home/cache on the same volume renames, removes cache.json and leaves nothing at
  // the old place.
  auto back = relocate::move_cache(home, home / "cache", {});
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->kind, relocate::MoveKind::Renamed);
  EXPECT_FALSE(fs::exists(home / "cache.json"));
  EXPECT_EQ(slurp(home / "cache/artifacts/x"), "1");
  EXPECT_FALSE(fs::exists(root / "new/cache"));
}

TEST(MoveTarget, ResolvesAgainstTheCurrentDirectory) {
  TempDir root;
  fs::create_directories(root / "d");
  const fs::path canon = fs::canonical(root.path());
  // Relative targets resolve against the given directory and come back canonical; the last
  // component need not exist, as d/new shows.
  EXPECT_EQ(*relocate::resolve_move_target("d", root.path()), canon / "d");
  EXPECT_EQ(*relocate::resolve_move_target("d/new", root.path()), canon / "d/new");
  // An absolute target does not depend on the given directory.
  EXPECT_EQ(*relocate::resolve_move_target((root / "x").string(), "/"), canon / "x");
  // Names whose last component is . or .. name no directory to make.
  for (const char* bad : {"nope/..", "nope/."}) {
    auto result = relocate::resolve_move_target(bad, root.path());
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().message, std::string(bad) + " names no directory to move Zelkorin's cache to");
  }
  // A missing parent is an error that names the parent.
  auto orphan = relocate::resolve_move_target("no/such/dir", root.path());
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message.rfind("cannot move Zelkorin's cache into " + (root / "no/such").string() + ": ", 0),
            0u);
}

// A process that waited for a mover killed right after its rename finds the
// journal once it has the lock, and replays it before anything uses the
// cache: the cache is at the new place, none starts at the old one.
TEST(OpenCache, AWaiterReplaysTheJournalOfAMoverThatDied) {
  TempDir root;
  const fs::path home = root / "home";
  fs::create_directories(home);
  // The cache already sits at root/moved, as after the mover's rename.
  fill_cache(root / "moved");
  auto mover = util::lock_exclusive(home / "cache.lock");
  ASSERT_TRUE(mover);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    mover->release();
    auto cache = relocate::open_cache(home, {});
    ::_exit(cache && cache->dir == root / "moved" ? 0 : 1);
  }
  // The mover's journal, then its death (its lock goes).
  ::usleep(50'000);
  // A rename from home/cache, already gone, to root/moved, which did not exist before; not a copy.
  put(home / "cache-move.json", journal_text(home / "cache", root / "moved", false, false));
  mover->release();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The child found the cache at root/moved, so it replayed the journal before using the cache.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(fs::exists(home / "cache-move.json"));
  EXPECT_FALSE(fs::exists(home / "cache"));
  EXPECT_EQ(relocate::read_cache_location(home)->dir, root / "moved");
}

// While another process holds the cache, a journal is neither replayed nor
// ignored: the process waits without using the cache, then replays it.
TEST(OpenCache, AJournalIsReplayedOnlyWhenNothingElseUsesTheCache) {
  TempDir root;
  const fs::path home = root / "home";
  fill_cache(home / "cache");
  // The journal says home/cache was being renamed to root/moved, which existed empty but is
  // missing now.
  put(home / "cache-move.json", journal_text(home / "cache", root / "moved", true, false));
  // A shared holder stands for another process using the cache.
  auto other = util::lock_shared(home / "cache.lock");
  ASSERT_TRUE(other);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    other->release();
    auto cache = relocate::open_cache(home, {});
    ::_exit(cache && cache->dir == home / "cache" ? 0 : 1);
  }
  ::usleep(100'000);
  int status = 0;
  // WNOHANG gives 0 while the child has not exited, so it is still waiting.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the process waits";
  EXPECT_TRUE(fs::exists(home / "cache-move.json"));
  other->release();
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(fs::exists(home / "cache-move.json"));
  // Nothing was renamed, so recovery keeps the cache at home/cache.
  EXPECT_TRUE(fs::is_directory(root / "moved")) << "the empty target that existed is there again";
}

// A move that finds the cache in use says once whom it waits for, then
// moves when they let go.
TEST(MoveCache, NamesTheSessionsItWaitsFor) {
  struct Case {
    std::vector<boost::json::value> sessions;
    std::string note;
  };
  const std::string waiting = "waiting for the Zelkorin commands using the cache to finish";
  // Worked case: the second session's cwd is the number 7, not a string, so its entry ends after
  // "in " with nothing more, and the note must equal that whole string.
  const std::vector<Case> cases = {
      {{}, waiting},
      {{boost::json::object{{"pid", 41}, {"cwd", "/w/one"}}, boost::json::object{{"pid", 42}, {"cwd", 7}}},
       waiting + ": process 41 in /w/one, process 42 in "},
  };
  for (const auto& c : cases) {
    TempDir root;
    const fs::path home = root / "home";
    fill_cache(home / "cache");
    // The shared holder forces the move to wait.
    auto user = util::lock_shared(home / "cache.lock");
    ASSERT_TRUE(user);
    std::vector<std::string> notes;
    relocate::MoveProgress progress;
    progress.live_sessions = [&] { return c.sessions; };
    // Reporting releases the holder, so the move goes on after its first note; exactly one note is
    // expected.
    progress.note = [&](std::string_view note) {
      notes.emplace_back(note);
      user->release();
    };
    auto moved = relocate::move_cache(home, root / "new", progress);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(moved->kind, relocate::MoveKind::Renamed);
    EXPECT_EQ(notes, std::vector<std::string>{c.note});
  }
}

// A directory that exists empty, a disk mounted there above all, is filled
// where it is and never removed and made again; a move that stops before it
// copies leaves no journal, and one cut short while it copies is undone there.
TEST(MoveCache, FillsAnEmptyDirectoryInPlace) {
  testing_support::TmpfsMount disk("64m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (it takes root): " << disk.error();
  TempDir root;
  const fs::path home = root / "home";
  fill_cache(home / "cache");
  // The device number tells whether the mount at disk is still the same one.
  const auto disk_device = stat_of(disk.path()).st_dev;
  // The disk is on a different device from the cache, so a move onto it copies.
  ASSERT_NE(disk_device, stat_of(root.path()).st_dev);
  auto expect_empty_mount = [&] {
    EXPECT_EQ(stat_of(disk.path()).st_dev, disk_device) << "still the mounted disk";
    EXPECT_TRUE(fs::is_empty(disk.path()));
    EXPECT_FALSE(fs::exists(home / "cache-move.json"));
  };

  // More than the disk holds (a build directory counts its files by their
  // size).
  const fs::path sparse = home / "cache/builds/ws-1/sparse";
  { std::ofstream(sparse) << ""; }
  // 65 << 20 bytes (65 MiB) of apparent size, more than the 64 MiB disk, though the file holds no
  // data; the move is refused before anything is written.
  fs::resize_file(sparse, std::uint64_t{65} << 20);
  auto refused = relocate::move_cache(home, disk.path(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("Zelkorin's cache takes ", 0), 0u) << refused.error().message;
  expect_empty_mount();
  fs::remove(sparse);

  auto moved = relocate::move_cache(home, disk.path(), {});
  ASSERT_TRUE(moved) << moved.error().message;
  // Copied into the mounted disk, which is still the same device afterwards.
  EXPECT_EQ(moved->kind, relocate::MoveKind::Copied);
  EXPECT_EQ(stat_of(disk.path()).st_dev, disk_device);
  EXPECT_EQ(slurp(disk / "builds/ws-1/debug/out.rlib"), "rlib");
  EXPECT_EQ(fs::read_symlink(disk / "builds/current"), disk / "builds/ws-1");
  EXPECT_EQ(relocate::read_cache_location(home)->dir, disk.path());
  EXPECT_FALSE(fs::exists(home / "cache"));
  EXPECT_FALSE(fs::exists(home / "cache-move.json"));

  // Moving on empties the disk and leaves it mounted.
  auto back = relocate::move_cache(home, home / "cache", {});
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(slurp(home / "cache/builds/ws-1/debug/out.rlib"), "rlib");
  expect_empty_mount();

  // On the cache's own volume the entries move in by rename.
  const fs::path empty = root / "empty";
  fs::create_directories(empty);
  fs::permissions(empty, fs::perms(0701));
  // The inode and mode 0701 are recorded to prove the entries are renamed into this very
  // directory.
  const auto empty_inode = stat_of(empty).st_ino;
  auto renamed = relocate::move_cache(home, empty, {});
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ(renamed->kind, relocate::MoveKind::Renamed);
  EXPECT_EQ(stat_of(empty).st_ino, empty_inode);
  EXPECT_EQ(stat_of(empty).st_mode & 07777, 0701u);
  EXPECT_EQ(slurp(empty / "builds/ws-1/debug/out.rlib"), "rlib");
  EXPECT_EQ(fs::read_symlink(empty / "builds/current"), empty / "builds/ws-1");
  EXPECT_FALSE(fs::exists(home / "cache"));
  EXPECT_FALSE(fs::exists(home / "cache-move.json"));

  // A copy into the disk cut short: recovery empties it in place.
  put(disk / ".zelko-owned", "");
  put(disk / "builds/ws-1/debug/half", "");
  // A journal of a copy from empty into the disk, which existed, never recorded; recovery empties
  // the disk and keeps the cache at empty.
  put(home / "cache-move.json", journal_text(empty, disk.path(), true, true));
  auto recovered = relocate::recover_interrupted_move(home, {});
  ASSERT_TRUE(recovered) << recovered.error().message;
  expect_empty_mount();
  EXPECT_EQ(relocate::read_cache_location(home)->dir, empty);
}

// A link planted in place of one of the cache's own directories moves as a
// link: the copy does not take in what it leads to, and neither the removal
// of the old tree nor the undo of a copy deletes anything there. Whoever
// holds a build directory it leads to is not in the move's way.
TEST(MoveCache, LinksInPlaceOfTheCachesDirectoriesMoveAsLinks) {
  testing_support::TmpfsMount disk("64m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (it takes root): " << disk.error();
  // Each of the cache's own directories in turn is replaced by a link to outside.
  for (const char* inner : {"tmp", "artifacts/tmp", "builds", "drivers", "artifacts/e", "artifacts/m", "memo", "src"}) {
    SCOPED_TRACE(inner);
    TempDir root;
    const fs::path home = root / "home";
    const fs::path cache = home / "cache";
    fill_cache(cache);
    const fs::path outside = root / "outside";
    put(outside / "aged/file", "keep");
    fs::create_directories(outside / "held");
    // When inner is builds, this held directory is reached as builds/held through the link.
    ASSERT_TRUE(builddir::hold_for_process(outside / "held", static_cast<std::uint32_t>(::getpid())));
    fs::remove_all(cache / inner);
    fs::create_directories((cache / inner).parent_path());
    fs::create_directory_symlink(outside, cache / inner);
    auto expect_outside_whole = [&](const fs::path& at) {
      EXPECT_EQ(slurp(outside / "aged/file"), "keep");
      EXPECT_TRUE(fs::is_directory(outside / "held"));
      EXPECT_TRUE(builddir::is_held(outside / "held"));
      if (!at.empty()) {
        EXPECT_EQ(fs::read_symlink(at / inner), outside);
      }
    };

    const fs::path away = disk / "cache";
    auto moved = relocate::move_cache(home, away, {});
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(moved->kind, relocate::MoveKind::Copied);
    // Only the 4 bytes of rlib are copied, and none when builds itself is the link.
    EXPECT_EQ(moved->bytes, std::string_view(inner) == "builds" ? 0u : 4u) << "the cache's own rlib only";
    expect_outside_whole(away);

    // A copy back cut short: its undo removes the link, not what it leads to.
    relocate::CopyState state;
    state.old_roots = {away};
    state.new_root = root / "again";
    ASSERT_TRUE(relocate::copy_tree(away, root / "again", state));
    EXPECT_EQ(fs::read_symlink(root / "again" / inner), outside);
    put(home / "cache-move.json", journal_text(away, root / "again", false, true));
    ASSERT_TRUE(relocate::recover_interrupted_move(home, {}));
    EXPECT_FALSE(fs::exists(root / "again"));
    expect_outside_whole(away);

    // Moving back to home/cache removes the copy on the disk without touching outside.
    auto back = relocate::move_cache(home, cache, {});
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_FALSE(fs::exists(away));
    expect_outside_whole(cache);
    EXPECT_FALSE(fs::exists(home / "cache-move.json"));
  }
}

// The cache's root may be a link its user made: a move takes what it leads
// to, and the old place goes afterwards, the link with it.
TEST(MoveCache, ARootThatIsTheUsersLinkMovesWhole) {
  testing_support::TmpfsMount disk("64m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (it takes root): " << disk.error();
  TempDir root;
  const fs::path home = root / "home";
  fill_cache(root / "real");
  // Mode 0750 on the real tree, which home/cache links to.
  fs::permissions(root / "real", fs::perms(0750));
  fs::create_directories(home);
  fs::create_directory_symlink(root / "real", home / "cache");
  const fs::path away = disk / "cache";
  auto moved = relocate::move_cache(home, away, {});
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->kind, relocate::MoveKind::Copied);
  EXPECT_EQ(slurp(away / "builds/ws-1/debug/out.rlib"), "rlib");
  EXPECT_EQ(fs::read_symlink(away / "builds/current"), away / "builds/ws-1");
  // The copy takes the directory's mode, not the link's.
  EXPECT_EQ(stat_of(away).st_mode & 07777, 0750u) << "the mode of the directory, not of the link";
  // After the move both the real tree and the link to it are gone.
  EXPECT_FALSE(fs::exists(root / "real"));
  EXPECT_EQ(fs::symlink_status(home / "cache").type(), fs::file_type::not_found);
  EXPECT_FALSE(fs::exists(home / "cache-move.json"));
  EXPECT_EQ(relocate::read_cache_location(home)->dir, away);

  // The same move cut short after the tree went, before the link did.
  fs::create_directory_symlink(root / "real", home / "cache");
  put(home / "cache-move.json", journal_text(home / "cache", away, false, true));
  auto recovered = relocate::recover_interrupted_move(home, {});
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_EQ(fs::symlink_status(home / "cache").type(), fs::file_type::not_found);
  EXPECT_FALSE(fs::exists(home / "cache-move.json"));
  EXPECT_EQ(slurp(away / "builds/ws-1/debug/out.rlib"), "rlib");
}

}  // namespace
