/*
 * Tests for the util atomic-write functions. Each test writes through write_bytes or write_json,
 * in plain or durable form, and then checks the file on disk and the directory around it. The
 * cases cover creating parent directories and the exact JSON text, relative targets resolved
 * against the current directory, a failed rename, names already present at the temporary path,
 * eight threads writing one target, and a writer process killed mid-write. temp_path_for gives the
 * temporary name that the tests look for.
 */
#include "util/atomic_file.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/file_io.hpp"
#include "support.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"

namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

// Reads a whole file as text; read_file's result is dereferenced unchecked, so it is only called
// on paths the test expects to exist.
std::string slurp(const fs::path& path) { return *platform::read_file(path); }

TEST(AtomicWrite, CreatesParentsAndLeavesNoTemporary) {
  TempDir dir;
  auto target = dir / "x/y/z.json";
  ASSERT_TRUE(util::write_json_durable(target, boost::json::object{{"b", 1}, {"a", "two"}}));
  // Pretty-printed output keeps insertion order ("b" before "a") and ends with a newline.
  EXPECT_EQ(slurp(target), "{\n  \"b\": 1,\n  \"a\": \"two\"\n}\n");
  ASSERT_TRUE(util::write_json(target, boost::json::object{}));
  EXPECT_EQ(slurp(target), "{}\n");
  // After two writes to one target, z.json is the only entry in x/y, so neither write left a
  // temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "x/y"), fs::directory_iterator()), 1);
}

TEST(AtomicWrite, RelativeTargetUsesTheCurrentDirectory) {
  TempDir dir;
  auto old = fs::current_path();
  fs::current_path(dir.path());
  // A bare file name gets its temporary in "." as a hidden ".<name>.<pid>.tmp"; with pid 1234 that
  // is ./.a.json.1234.tmp.
  EXPECT_EQ(util::temp_path_for("a.json"), fs::path(".") / (".a.json." + std::to_string(::getpid()) + ".tmp"));
  EXPECT_TRUE(util::write_bytes("a.json", "x"));
  fs::current_path(old);
  EXPECT_EQ(slurp(dir / "a.json"), "x");
}

TEST(AtomicWrite, FailedRenameKeepsTargetAndRemovesTemporary) {
  TempDir dir;
  // A non-empty directory at the target name makes the final rename fail.
  fs::create_directories(dir / "target.json" / "inside");
  auto written = util::write_bytes(dir / "target.json", "data");
  ASSERT_FALSE(written);
  EXPECT_TRUE(fs::is_directory(dir / "target.json"));
  // The temporary made for the failed write must also be gone.
  EXPECT_FALSE(fs::exists(util::temp_path_for(dir / "target.json")));
}

// Whatever is at the temporary file's name (a link planted by another user
// of a shared directory, or another writer's file) is neither followed nor
// touched: the write goes through a name of its own.
TEST(AtomicWrite, NameTakenAtTheTemporaryPlaceIsLeftAlone) {
  enum class Planted { LinkToVictim, RegularFile };
  for (Planted planted : {Planted::LinkToVictim, Planted::RegularFile}) {
    SCOPED_TRACE(planted == Planted::LinkToVictim ? "link" : "file");
    TempDir dir;
    auto target = dir / "state.json";
    // The planted entry sits at exactly the name temp_path_for returns for this target.
    auto temp = util::temp_path_for(target);
    std::ofstream(dir / "victim") << "victim";
    if (planted == Planted::LinkToVictim)
      fs::create_symlink(dir / "victim", temp);
    else
      std::ofstream(temp) << "another writer's";

    ASSERT_TRUE(util::write_bytes_durable(target, "new"));
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(slurp(dir / "victim"), "victim");
    if (planted == Planted::LinkToVictim) {
      EXPECT_TRUE(fs::is_symlink(temp));
      EXPECT_EQ(fs::read_symlink(temp), dir / "victim");
    } else {
      EXPECT_EQ(slurp(temp), "another writer's");
    }
    // target, victim and the planted name: no temporary file is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
  }
}

TEST(AtomicWrite, ThreadsWritingOneTargetDoNotCollide) {
  TempDir dir;
  auto target = dir / "shared.json";
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Eight threads each write a 1000-byte block of their own letter 50 times: 'a' for thread 0 up
  // to 'h' for thread 7.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        if (!util::write_bytes(target, std::string(1000, static_cast<char>('a' + t)))) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  auto text = slurp(target);
  // The result must be one whole block from a single thread, with no mixing of letters or lengths.
  ASSERT_EQ(text.size(), 1000u);
  EXPECT_EQ(text, std::string(1000, text[0]));
}

TEST(AtomicWrite, KilledWriterNeverLeavesATornRecord) {
  TempDir dir;
  auto target = dir / "record.json";
  ASSERT_TRUE(util::write_json(target, boost::json::object{{"n", 0}}));
  for (int round = 0; round < 20; ++round) {
    // Each round forks a child that rewrites the record forever, then kills it after 2000 +
    // round*500 microseconds: 2 ms in round 0, 11.5 ms in round 19.
    pid_t pid = ::fork();
    if (pid == 0) {
      // A large record so the writer is often caught mid-write.
      boost::json::array pad;
      for (int i = 0; i < 20000; ++i) pad.emplace_back(i);
      for (int n = 1;; ++n) (void)util::write_json(target, boost::json::object{{"n", n}, {"pad", pad}});
    }
    ::usleep(static_cast<useconds_t>(2000 + round * 500));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // After the kill, the target must still parse and carry "n", meaning it holds some complete
    // earlier record and never a partial one.
    auto record = util::read_json_file(target);
    ASSERT_TRUE(record.has_value()) << "torn record after round " << round;
    EXPECT_TRUE(util::json_u64_field(*record, "n").has_value());
  }
}

}  // namespace
