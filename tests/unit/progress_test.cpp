// Progress lines: cutting, the bar, the redraw limit, and the install
// reporter's closing lines. Drawing on a real terminal is checked end to end.

#include <gtest/gtest.h>

#include "support.hpp"
#include "ui/ui.hpp"

namespace {

using namespace testing_support;
using Clock = std::chrono::steady_clock;

std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

// g++ 12 misreads the copies of this table's texts as out-of-bounds
// accesses, at -O2 only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
TEST(Progress, CutToWidth) {
  std::string thirty(30, 'x');
  struct Case {
    std::string text;
    unsigned width;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::string(99, 'a'), 100, std::string(99, 'a')},
      {std::string(100, 'a'), 100, std::string(96, 'a') + "..."},
      {thirty, 0, std::string(17, 'x') + "..."},
      {thirty, 1, std::string(17, 'x') + "..."},
      {thirty, 21, std::string(17, 'x') + "..."},
      {std::string(20, 'x'), 0, std::string(20, 'x')},
      {thirty, 40, thirty},
      // Characters, not bytes: 25 two-byte letters cut to 17 of them.
      {[] {
         std::string s;
         for (int i = 0; i < 25; ++i) s += "\xc3\xa9";
         return s;
       }(),
       10,
       [] {
         std::string s;
         for (int i = 0; i < 17; ++i) s += "\xc3\xa9";
         return s + "...";
       }()},
      // A byte that is not UTF-8 is one character, so the line still fits.
      {std::string(30, '\x80'), 0, std::string(17, '\x80') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(ui::cut_to_width(c.text, c.width), c.expected) << c.text << " @" << c.width;
}
#pragma GCC diagnostic pop

TEST(Progress, Bar) {
  EXPECT_EQ(ui::progress_bar(0, 19), "[>                   ]");
  EXPECT_EQ(ui::progress_bar(9, 19), "[=========>          ]");
  EXPECT_EQ(ui::progress_bar(19, 19), "[====================]");
  EXPECT_EQ(ui::progress_bar(30, 19), "[====================]");
  EXPECT_EQ(ui::progress_bar(5, 0), "[>                   ]");
  for (std::uint64_t done = 0; done <= 7; ++done) EXPECT_EQ(ui::progress_bar(done, 7).size(), 22u);
}

ui::Progress terminal_progress() {
  ui::Progress progress;
  progress.start = Clock::now();
  progress.width = 100;
  progress.terminal = true;
  return progress;
}

TEST(Progress, RedrawsAtMostEvery80MsUnlessForced) {
  ui::Progress progress = terminal_progress();
  testing::internal::CaptureStderr();
  ui::progress_update(progress, "first", false);
  // The last draw is moved into the future, so "less than 80 ms ago" holds
  // whatever the machine's speed.
  progress.last_draw = Clock::now() + std::chrono::hours(1);
  ui::progress_update(progress, "skipped", false);
  ui::progress_update(progress, "forced", true);
  progress.last_draw = Clock::now() - std::chrono::seconds(1);
  ui::progress_update(progress, "later", false);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "\r\x1b[2K     first\r\x1b[2K     forced\r\x1b[2K     later");
  EXPECT_TRUE(progress.drawn);

  testing::internal::CaptureStderr();
  ui::progress_note_line(progress, "kept");
  ui::progress_clear(progress);  // nothing drawn now: nothing to erase
  ui::progress_update(progress, "again", true);
  ui::progress_finish(progress, false, "");
  err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("\r\x1b[2KNOTE kept\n\r\x1b[2K     again\r\x1b[2KFAIL  [")) << err;
  EXPECT_TRUE(err.ends_with("]\n")) << err;
  EXPECT_FALSE(progress.drawn);
}

TEST(Progress, DimmedAndCutWhenColourIsOn) {
  ui::Progress progress = terminal_progress();
  progress.colour = true;
  progress.width = 10;
  testing::internal::CaptureStderr();
  ui::progress_update(progress, std::string(40, 'y'), true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\r\x1b[2K\x1b[2m     " + std::string(12, 'y') + "...\x1b[0m");
}

TEST(Progress, NothingTransientWithoutATerminal) {
  ui::Progress progress = terminal_progress();
  progress.terminal = false;
  testing::internal::CaptureStderr();
  ui::progress_update(progress, "hidden", true);
  ui::progress_clear(progress);
  ui::progress_ok_line(progress, "step");
  ui::progress_finish(progress, true, "Done");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(err, "\x1b[2K"), 0u) << err;
  EXPECT_TRUE(err.starts_with("OK   step\nOK   Done [")) << err;
}

// The install reporter never draws under the test runner (standard error is
// not a terminal), but its closing lines show what it was told.
std::string finish_with(const std::function<void(ui::InstallProgress&)>& report,
                        const std::function<void(ui::InstallProgress)>& end) {
  ui::InstallProgress progress = ui::install_progress_new("stable");
  report(progress);
  testing::internal::CaptureStderr();
  end(std::move(progress));
  std::string err = testing::internal::GetCapturedStderr();
  auto bracket = err.rfind(" [");
  return bracket == std::string::npos ? err : err.substr(0, bracket);
}

TEST(InstallProgress, ClosingLines) {
  auto nothing = [](ui::InstallProgress&) {};
  auto downloads = [](ui::InstallProgress& p) {
    p.progress(0, 2, 0, "");
    p.progress(1, 2, 2048, "rustc");
    p.progress(2, 2, 4096, "cargo");
  };
  auto adding = [](ui::InstallProgress& p) {
    p.adding_components("1.80.0", {"clippy", "target wasm32-unknown-unknown"});
    p.progress(0, 1, 0, "");
  };
  auto done = [](std::string name, std::string version) {
    return [=](ui::InstallProgress p) { ui::install_progress_done(std::move(p), name, version); };
  };
  auto failed = [](ui::InstallProgress p) { ui::install_progress_failed(std::move(p), "the server answered 404"); };

  // No work reported: nothing at all is printed.
  EXPECT_EQ(finish_with(nothing, done("1.80.0-h", "1.80.0")), "");
  EXPECT_EQ(finish_with(nothing, failed), "");

  EXPECT_EQ(finish_with(downloads, done("1.80.0-h", "1.80.0")), "OK   Rust 1.80.0 ready (1.80.0-h)");
  EXPECT_EQ(finish_with(downloads, failed), "FAIL Rust stable could not be installed: the server answered 404");
  EXPECT_EQ(finish_with(adding, done("1.80.0-h", "1.80.0")),
            "OK   clippy, target wasm32-unknown-unknown added to Rust 1.80.0");
  EXPECT_EQ(finish_with(adding, failed),
            "FAIL clippy, target wasm32-unknown-unknown could not be added to Rust 1.80.0: the server answered 404");

  // Waiting for another installer counts as work.
  EXPECT_EQ(finish_with([](ui::InstallProgress& p) { p.waiting("stable"); }, done("sys", "sys")),
            "OK   Rust sys ready (sys)");
}

}  // namespace
