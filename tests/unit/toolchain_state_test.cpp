// The channel state: the reader's checks, the written form, and the six
// changes made through the transaction.

#include <sys/resource.h>

#include <csignal>

#include <gtest/gtest.h>

#include "platform/file_io.hpp"
#include "support.hpp"
#include "toolchain/record.hpp"
#include "toolchain/state.hpp"
#include "util/atomic_file.hpp"

namespace {

using namespace testing_support;
using namespace toolchain;

// Returns "(unreadable)" when the read fails, so comparisons against file contents fail visibly.
std::string read(const fs::path& path) { return platform::read_file(path).value_or("(unreadable)"); }

// The full refusal text for a bad state file, with the specific reason in parentheses.
std::string refusal(const fs::path& path, const std::string& reason) {
  return path.string() + " is not Zelkorin's toolchain state (" + reason +
         "); `zelko toolchain list` shows what is installed, and removing the file resets the channels";
}

TEST(ChannelState, MissingFileIsTheDefaultAndTheFirstChangeCreatesIt) {
  TempDir home;
  fs::path dir = toolchains_dir(home.path());
  // A missing file loads as the default state (default "stable", no channels, no links), and
  // loading creates nothing on disk.
  auto state = load_channel_state(dir);
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(state->default_name, "stable");
  EXPECT_TRUE(state->channels.empty());
  EXPECT_TRUE(state->linked.empty());
  EXPECT_FALSE(fs::exists(dir));

  // The first change creates the toolchains directory, the lock file under .locks and the state
  // file, even when the key is not present in the state.
  ASSERT_TRUE(state_mark_checked(dir, "stable-x"));
  EXPECT_TRUE(fs::is_regular_file(dir / ".locks/state.lock"));
  // The written form is format 1, then default, channels and linked in that order, with two-space
  // indents and a trailing newline.
  EXPECT_EQ(read(dir / "channels.json"),
            "{\n  \"format\": 1,\n  \"default\": \"stable\",\n  \"channels\": {},\n  \"linked\": {}\n}\n");
}

// format must be the integer 1, so the string "1" and 1.0 are refused. The top level must be an
// object, and each channel must be an object with a toolchain. Trailing text, a raw 0xff byte and
// truncation fail in the JSON reader itself.
TEST(ChannelState, MalformedFilesFailEveryReaderAndWriterAndStayAsTheyWere) {
  struct Case {
    std::string content;
    std::string reason;  // empty: the JSON reader's own text
  } cases[] = {
      {R"({"format": 2, "default": "stable", "channels": {}, "linked": {}})", "unknown format"},
      {R"({"format": "1", "default": "stable", "channels": {}, "linked": {}})", "unknown format"},
      {R"({"format": 1.0, "default": "stable", "channels": {}, "linked": {}})", "unknown format"},
      {R"([1])", "unknown format"},
      {R"({"format": 1, "channels": {}, "linked": {}})", "no default"},
      {R"({"format": 1, "default": "stable", "channels": [], "linked": {}})", "no channels"},
      {R"({"format": 1, "default": "stable", "channels": {"k": {"manifest_sha256": ""}}, "linked": {}})",
       "a channel without a toolchain"},
      {R"({"format": 1, "default": "stable", "channels": {"k": "tc"}, "linked": {}})", "a channel without a toolchain"},
      {R"({"format": 1, "default": "stable", "channels": {}})", "no linked"},
      {R"({"format": 1, "default": "stable", "channels": {}, "linked": {"a": 3}})",
       "a linked toolchain without a directory"},
      {"{\"format\": 1, \"default\": \"stable\", \"channels\": {}, \"linked\": {}} x", ""},
      {"{\"format\": 1, \"default\": \"st\xff\", \"channels\": {}, \"linked\": {}}", ""},
      {"{\"format\": 1,", ""},
  };
  for (const auto& c : cases) {
    TempDir home;
    fs::path dir = toolchains_dir(home.path());
    fs::path file = dir / "channels.json";
    util::write_bytes(file, c.content);
    // All six changes are tried against the bad file before it is loaded, and each must fail.
    std::vector<util::Result<void>> attempts = {
        state_link(dir, "x", "/opt/x"),
        state_unlink(dir, "x"),
        state_set_default(dir, *parse_toolchain_spec("beta"), "beta"),
        state_mark_checked(dir, "stable-x"),
        state_record_channel(dir, "stable-x", "1.0.0-x", "abc"),
        state_drop_toolchain(dir, "1.0.0-x"),
    };
    auto loaded = load_channel_state(dir);
    ASSERT_FALSE(loaded) << c.content;
    if (c.reason.empty()) {
      std::string head = file.string() + " is not Zelkorin's toolchain state (";
      // For JSON reader errors only the fixed head is compared. The message must also be longer
      // than the refusal with an empty reason, which shows the reader's own text is included.
      EXPECT_EQ(loaded.error().message.rfind(head, 0), 0u) << loaded.error().message;
      EXPECT_GT(loaded.error().message.size(), refusal(file, "").size()) << "the reader's reason is missing";
    } else {
      EXPECT_EQ(loaded.error().message, refusal(file, c.reason)) << c.content;
    }
    for (const auto& attempt : attempts) {
      ASSERT_FALSE(attempt) << c.content;
      // Every change reports exactly the reader's message, so each one loads the file through the
      // same checks.
      EXPECT_EQ(attempt.error().message, loaded.error().message);
    }
    // The bad file's bytes are unchanged after all six failed attempts.
    EXPECT_EQ(read(file), c.content);
  }
}

TEST(ChannelState, SavedFormIsSortedPrettyAndDropsUnknownMembers) {
  TempDir home;
  fs::path dir = toolchains_dir(home.path());
  // Unknown members at the top level and inside channel entries are accepted, then dropped on
  // save. Missing manifest_sha256 and checked_ns read as "" and 0.
  util::write_bytes(dir / "channels.json", R"({"extra": true, "linked": {"zeta": "/z", "alpha": "/a"}, "format": 1,
    "default": "beta", "channels": {"stable-x86_64-pc-windows-msvc": {"toolchain": "1.80.0-x", "note": 1},
    "beta-x86_64-pc-windows-msvc": {"toolchain": "beta-2024-01-01-x", "manifest_sha256": "ab", "checked_ns": 5}}})");
  auto state = load_channel_state(dir);
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(state->channels["stable-x86_64-pc-windows-msvc"], (ChannelEntry{"1.80.0-x", "", 0}));
  EXPECT_EQ(state->channels["beta-x86_64-pc-windows-msvc"], (ChannelEntry{"beta-2024-01-01-x", "ab", 5}));

  // Marking a key that is not present still rewrites the file, which is how the saved form is
  // observed here.
  ASSERT_TRUE(state_mark_checked(dir, "no-such-key"));
  // Channel and linked keys come out sorted, and every channel entry carries all three members.
  EXPECT_EQ(read(dir / "channels.json"), R"({
  "format": 1,
  "default": "beta",
  "channels": {
    "beta-x86_64-pc-windows-msvc": {
      "toolchain": "beta-2024-01-01-x",
      "manifest_sha256": "ab",
      "checked_ns": 5
    },
    "stable-x86_64-pc-windows-msvc": {
      "toolchain": "1.80.0-x",
      "manifest_sha256": "",
      "checked_ns": 0
    }
  },
  "linked": {
    "alpha": "/a",
    "zeta": "/z"
  }
}
)");
}

TEST(ChannelState, Changes) {
  TempDir home;
  fs::path dir = toolchains_dir(home.path());

  // Two keys may name the same toolchain id; the drop below relies on this.
  ASSERT_TRUE(state_record_channel(dir, "stable-h", "1.80.0-h", "d1"));
  ASSERT_TRUE(state_record_channel(dir, "1.80-h", "1.80.0-h", "d2"));
  ASSERT_TRUE(state_record_channel(dir, "beta-h", "beta-2024-01-01-h", "d3"));
  auto state = load_channel_state(dir);
  ASSERT_TRUE(state);
  // Recording a channel also sets checked_ns to a nonzero stamp.
  EXPECT_GT(state->channels["stable-h"].checked_ns, 0u);
  EXPECT_EQ(state->channels["1.80-h"].manifest_sha256, "d2");

  std::uint64_t before = state->channels["beta-h"].checked_ns;
  ASSERT_TRUE(state_mark_checked(dir, "beta-h"));
  // GE rather than GT, because the new stamp may equal the old one.
  EXPECT_GE(load_channel_state(dir)->channels["beta-h"].checked_ns, before);

  // A release or channel default is stored as typed, installed or not.
  ASSERT_TRUE(state_set_default(dir, *parse_toolchain_spec("stable"), "stable"));
  ASSERT_TRUE(state_set_default(dir, *parse_toolchain_spec("1.98"), "1.98"));
  EXPECT_EQ(load_channel_state(dir)->default_name, "1.98");

  // A linked name must be linked first.
  std::string bytes = read(dir / "channels.json");
  // state_set_default takes both the parsed spec and the text it stores. An unlinked name is
  // refused, and the file bytes stay the same.
  auto unknown = state_set_default(dir, *parse_toolchain_spec("mine"), "mine");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "no toolchain is named `mine` (`zelko toolchain link mine <dir>` names one)");
  EXPECT_EQ(read(dir / "channels.json"), bytes);

  ASSERT_TRUE(state_link(dir, "mine", "/opt/one"));
  // Linking a name that already exists replaces its directory.
  ASSERT_TRUE(state_link(dir, "mine", "/opt/two"));
  ASSERT_TRUE(state_set_default(dir, *parse_toolchain_spec("mine"), "mine"));
  EXPECT_EQ(load_channel_state(dir)->linked["mine"], fs::path("/opt/two"));

  // Dropping a toolchain removes every channel that names it, and only those.
  ASSERT_TRUE(state_set_default(dir, *parse_toolchain_spec("stable"), "stable"));
  // stable-h and 1.80-h both named 1.80.0-h, so only beta-h remains. The default "stable" is a
  // channel word, not that id, and is kept.
  ASSERT_TRUE(state_drop_toolchain(dir, "1.80.0-h"));
  state = load_channel_state(dir);
  EXPECT_EQ(state->channels.size(), 1u);
  EXPECT_TRUE(state->channels.contains("beta-h"));
  EXPECT_EQ(state->default_name, "stable");

  // Unlinking the default's name keeps the default.
  ASSERT_TRUE(state_set_default(dir, *parse_toolchain_spec("mine"), "mine"));
  ASSERT_TRUE(state_unlink(dir, "mine"));
  state = load_channel_state(dir);
  EXPECT_TRUE(state->linked.empty());
  EXPECT_EQ(state->default_name, "mine");
  // A second unlink of the same name is refused.
  auto again = state_unlink(dir, "mine");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "no toolchain is linked as `mine`");
}

TEST(ChannelState, LockCannotBeTaken) {
  TempDir home;
  fs::path dir = toolchains_dir(home.path());
  // `.locks` as a plain file: the lock file cannot be created under it.
  util::write_bytes(dir / ".locks", "");
  auto linked = state_link(dir, "x", "/opt/x");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message.rfind("cannot lock the toolchain state: ", 0), 0u) << linked.error().message;
  // A failed lock leaves no state file behind.
  EXPECT_FALSE(fs::exists(dir / "channels.json"));
}

TEST(ChannelState, SaveFailureLeavesTheOldFile) {
  TempDir home;
  fs::path dir = toolchains_dir(home.path());
  ASSERT_TRUE(state_link(dir, "a", "/a"));
  std::string bytes = read(dir / "channels.json");
  // A file size limit below the new state's size makes the write fail (a
  // name taken at the temporary file's place no longer does: another is used).
  struct rlimit old_limit {};
  // The current limits are saved so they can be restored right after the call.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small_limit = old_limit;
  small_limit.rlim_cur = 8;
  // Exceeding RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. Ignoring it
  // makes the oversized write fail with an error instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small_limit), 0);
  auto linked = state_link(dir, "b", "/b");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message.rfind("cannot save the toolchain state: ", 0), 0u) << linked.error().message;
  // The failed save leaves the previous bytes of the state file in place.
  EXPECT_EQ(read(dir / "channels.json"), bytes);
}

}  // namespace
