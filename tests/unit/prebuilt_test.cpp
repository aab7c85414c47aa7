#include "prebuilt.hpp"

#include <sys/time.h>

#include <fstream>
#include <map>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "session/events.hpp"
#include "support.hpp"

namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

void set_mtime(const fs::path& path, long seconds, long micros) {
  const timeval times[2] = {{seconds, micros}, {seconds, micros}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST(Prebuilt, EntryTimesFromTheListingBeforeEpochIsZero) {
  TempDir dir;
  std::ofstream(dir / "new") << "x";
  std::ofstream(dir / "old") << "x";
  set_mtime(dir / "new", 1'700'000'000, 250'000);
  set_mtime(dir / "old", -86'400, 0);
  std::map<std::string, prebuilt::EntryTime> seen;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    seen[entry.path().filename()] = prebuilt::entry_with_mtime(entry);
  EXPECT_EQ(seen["new"].modified_ns, 1'700'000'000'250'000'000ull);
  EXPECT_EQ(seen["new"].path, dir / "new");
  EXPECT_EQ(seen["old"].modified_ns, 0u);
}

TEST(Prebuilt, KeepsEveryVariableButTheShellsOwn) {
  EXPECT_FALSE(prebuilt::keeps_env_var("_"));
  EXPECT_FALSE(prebuilt::keeps_env_var("OLDPWD"));
  for (const char* name : {"oldpwd", "PWD", "__", "", "PATH"}) EXPECT_TRUE(prebuilt::keeps_env_var(name)) << name;
}

TEST(Prebuilt, OutsideExcludedComparesWholeComponents) {
  const std::vector<fs::path> excluded = {"/w/target", "/w/b/"};
  const std::pair<const char*, bool> cases[] = {
      {"/w/target", false}, {"/w/target/debug/x", false}, {"/w/b", false},   {"/w/b/c", false},
      {"/w/bc", true},      {"/w/targets", true},          {"/w", true},      {"/x/w/target", true},
  };
  for (const auto& [path, outside] : cases) EXPECT_EQ(prebuilt::outside_excluded(path, excluded), outside) << path;
  EXPECT_TRUE(prebuilt::outside_excluded("/w/target", {}));
}

TEST(Session, CacheHitEventsOnlyByTheExactString) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"cache": {"result": "hit"}})", true},
      {R"({"cache": {"result": "HIT"}})", false},
      {R"({"cache": {"result": "miss"}})", false},
      {R"({"cache": {"result": true}})", false},
      {R"({"cache": "hit"})", false},
      {R"({"cache": {}})", false},
      {R"({})", false},
      {R"(["hit"])", false},
  };
  for (const auto& [text, hit] : cases) EXPECT_EQ(session::is_cache_hit_event(boost::json::parse(text)), hit) << text;
}

}  // namespace
