/*
 * Checks that notices written to standard error are throttled by empty marker files under the
 * home's notices directory. An hourly notice shows again only once its marker is at least an hour
 * old. A one-time notice stays hidden while its marker exists, however old it is. When markers
 * cannot be created, the notice shows on every call. The fixture captures standard error into a
 * temporary file and ages a marker by moving its write time back.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "renderer_fixture.hpp"
#include "ui/notices.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

class Notices : public ::testing::Test {
 protected:
  // What the call printed on standard error.
  template <typename Show>
  std::string shown(Show show) {
    TempDir out;
    {
      // The redirect ends with the inner scope, before the file is read back.
      Redirect to_file(STDERR_FILENO, out / "stderr");
      show();
    }
    return read_text(out / "stderr");
  }
  void age_marker(const std::string& kind, std::chrono::seconds age) {
    fs::last_write_time(home / "notices" / kind, fs::file_time_type::clock::now() - age);
  }

  TempDir home;
  util::Layout layout = util::layout_at(home.path(), home / "cache");
  // With colour off, the expected text carries no escape sequences.
  ScopedEnv no_colour{"NO_COLOR", "1"};
};

TEST_F(Notices, HourlyNotice) {
  auto show = [&] { ui::show_notice_hourly(layout, "disk-full", "the disk is nearly full"); };
  EXPECT_EQ(shown(show), "NOTE the disk is nearly full\n");
  EXPECT_EQ(fs::file_size(home / "notices" / "disk-full"), 0u);
  EXPECT_EQ(shown(show), "");
  // At 59 minutes the marker is still too young; at 60 the notice shows again and renews the
  // marker, so the next call is silent.
  age_marker("disk-full", 59min);
  EXPECT_EQ(shown(show), "");
  age_marker("disk-full", 60min);
  EXPECT_EQ(shown(show), "NOTE the disk is nearly full\n");
  EXPECT_EQ(shown(show), "");
  fs::remove(home / "notices" / "disk-full");
  EXPECT_EQ(shown(show), "NOTE the disk is nearly full\n");
}

TEST_F(Notices, OneTimeNotice) {
  const std::string tail =
      " restored from Zelkorin's cache include code their build script generated in another target "
      "directory: panic messages and debug information for that code name that directory. Program "
      "behaviour is the same. (Shown once; `mode = \"compat\"` builds everything here.)\n";
  EXPECT_EQ(shown([&] { ui::show_foreign_out_dir_notice(layout, 1); }), "NOTE 1 crate" + tail);
  age_marker("foreign-out-dir", 48h);
  EXPECT_EQ(shown([&] { ui::show_foreign_out_dir_notice(layout, 3); }), "");
  fs::remove(home / "notices" / "foreign-out-dir");
  EXPECT_EQ(shown([&] { ui::show_foreign_out_dir_notice(layout, 3); }), "NOTE 3 crates" + tail);
}

TEST_F(Notices, HomeThatCannotHoldMarkers) {
  // A file where the notices directory should be: the notice still shows, every time.
  std::ofstream(home / "notices") << "";
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(shown([&] { ui::show_notice_hourly(layout, "disk-full", "full"); }), "NOTE full\n");
}

}  // namespace
