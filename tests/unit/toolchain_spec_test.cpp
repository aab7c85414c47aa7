// Toolchain names: the grammar, its messages, display, channel keys and the
// triple, date and glibc rules.

#include <gtest/gtest.h>

#include "toolchain/spec.hpp"

namespace {

using namespace toolchain;
using Kind = DistChannel::Kind;

// A fixed Windows host is passed to channel_key, so the expected keys do not depend on the machine
// running the test.
constexpr const char* kWindowsHost = "x86_64-pc-windows-msvc";
// The general refusal, for text that fits none of the accepted forms.
const std::string kExpected =
    "expected stable, beta, nightly, a release such as 1.98 or 1.98.1, a linked toolchain's name, or an absolute path";
// The refusal for text that holds a path separator but is not absolute under the rule in force.
const std::string kSeparator = "a toolchain directory is named by its absolute path";

// Every parse error has the shape "`<text>` is not a toolchain: <reason>", so the tables only need
// to supply the reason.
std::string refusal(const std::string& text, const std::string& reason) {
  return "`" + text + "` is not a toolchain: " + reason;
}

// The refusal when the part after a channel is neither a date nor a triple; it quotes only that
// part, which may be empty.
std::string neither(const std::string& text, const std::string& host) {
  return refusal(text, "`" + host + "` is neither a date (YYYY-MM-DD) nor a target triple");
}

// Builds a DistSpec: release is filled only for Kind::Release, and date and host stay empty unless
// given.
ToolchainSpec dist(Kind kind, std::string release = {}, std::optional<std::string> date = {},
                   std::optional<std::string> host = {}) {
  return DistSpec{DistChannel{kind, std::move(release)}, std::move(date), std::move(host)};
}

struct Case {
  std::string text;
  std::variant<ToolchainSpec, std::string> expected;  // the parsed name, or the whole error text
};

// rule decides what counts as an absolute path, so the same grammar runs under the native rule and
// the Windows rule.
void check(const std::vector<Case>& cases, AbsolutePathRule rule) {
  for (const auto& c : cases) {
    auto parsed = parse_toolchain_spec(c.text, rule);
    // A string in expected means parsing must fail with exactly that message.
    if (const auto* error = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().message, *error) << c.text;
    } else {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
      EXPECT_EQ(*parsed, std::get<ToolchainSpec>(c.expected)) << c.text;
    }
  }
}

TEST(ToolchainSpec, GrammarCaseTable) {
  // name64 and name65 sit on either side of the length limit for linked names.
  std::string name64(64, 'a');
  std::string name65(65, 'a');
  check(
      {
          // Channels, releases, dates and hosts.
          {"stable", dist(Kind::Stable)},
          {"beta", dist(Kind::Beta)},
          {"nightly", dist(Kind::Nightly)},
          {"1.98", dist(Kind::Release, "1.98")},
          {"1.98.1", dist(Kind::Release, "1.98.1")},
          {"01.0", dist(Kind::Release, "01.0")},
          {"nightly-2024-01-01", dist(Kind::Nightly, {}, "2024-01-01")},
          {"nightly-2024-01-01-x86_64-pc-windows-gnu", dist(Kind::Nightly, {}, "2024-01-01", "x86_64-pc-windows-gnu")},
          {"beta-2024-13-45", dist(Kind::Beta, {}, "2024-13-45")},
          {"stable-wasm32-unknown-unknown", dist(Kind::Stable, {}, {}, "wasm32-unknown-unknown")},
          {"stable-x86_64-unknown-linux-gnu", dist(Kind::Stable, {}, {}, "x86_64-unknown-linux-gnu")},
          {"1.98-x86_64-pc-windows-gnu", dist(Kind::Release, "1.98", {}, "x86_64-pc-windows-gnu")},
          // Linked names.
          {"Stable", LinkedSpec{"Stable"}},
          {"my-toolchain", LinkedSpec{"my-toolchain"}},
          {"1.2.x", LinkedSpec{"1.2.x"}},
          {"sys", LinkedSpec{"sys"}},
          {name64, LinkedSpec{name64}},
          // Directories.
          {"/opt/rust", PathSpec{"/opt/rust"}},
          // Failures.
          {"", refusal("", "the name is empty")},
          {"stable/x", refusal("stable/x", kSeparator)},
          {"..\\tc", refusal("..\\tc", kSeparator)},
          {"C:tc\\x", refusal("C:tc\\x", kSeparator)},
          {"rel/path", refusal("rel/path", kSeparator)},
          {"12345", refusal("12345", kExpected)},
          {"1.2.3.4", refusal("1.2.3.4", kExpected)},
          {"1..2", refusal("1..2", kExpected)},
          {"-x", refusal("-x", kExpected)},
          {"a b", refusal("a b", kExpected)},
          {name65, refusal(name65, kExpected)},
          {"1.2.3.4-foo", refusal("1.2.3.4-foo", kExpected)},
          {"1.98.1.0", refusal("1.98.1.0", kExpected)},
          {"12345.1", refusal("12345.1", kExpected)},
          {"1.98-2024-01-01", refusal("1.98-2024-01-01", "a release is not dated")},
          {"1.98-2024-01-01-x86_64-pc-windows-msvc",
           refusal("1.98-2024-01-01-x86_64-pc-windows-msvc", "a release is not dated")},
          {"stable-X", neither("stable-X", "X")},
          {"stable-", neither("stable-", "")},
          {"nightly-2024-01-01-", neither("nightly-2024-01-01-", "")},
          {"beta-2024-1-1", neither("beta-2024-1-1", "2024-1-1")},
          {"nightly-2024-01-01x", neither("nightly-2024-01-01x", "2024-01-01x")},
          {"stable-x86_64", neither("stable-x86_64", "x86_64")},
          {"stable-X86_64-pc-windows-msvc", neither("stable-X86_64-pc-windows-msvc", "X86_64-pc-windows-msvc")},
      },
      is_native_absolute_path);
}

TEST(ToolchainSpec, WindowsPathRule) {
  // Under the Windows rule these are absolute: drive-rooted paths with either slash, UNC paths and
  // device paths. A root-relative path, a drive-relative path with a separator, and a POSIX path
  // are not. "C:toolchains" has no separator and falls to the general refusal.
  check(
      {
          {"C:\\toolchains\\mine", PathSpec{"C:\\toolchains\\mine"}},
          {"c:/toolchains", PathSpec{"c:/toolchains"}},
          {"\\\\server\\share\\tc", PathSpec{"\\\\server\\share\\tc"}},
          {"\\\\?\\C:\\tc", PathSpec{"\\\\?\\C:\\tc"}},
          {"\\\\.\\device", PathSpec{"\\\\.\\device"}},
          {"\\toolchains\\mine", refusal("\\toolchains\\mine", kSeparator)},
          {"C:toolchains", refusal("C:toolchains", kExpected)},
          {"C:tc\\x", refusal("C:tc\\x", kSeparator)},
          {"/opt/rust", refusal("/opt/rust", kSeparator)},
          {"stable", dist(Kind::Stable)},
      },
      is_windows_absolute_path);
}

TEST(ToolchainSpec, DisplayParsesBackToTheSameSpec) {
  for (std::string text : {"beta-2025-02-01", "1.98-x86_64-pc-windows-gnu", "nightly-2024-01-01-aarch64-apple-darwin",
                           "stable", "1.98.1", "my-toolchain", "/opt/rust"}) {
    auto parsed = parse_toolchain_spec(text);
    ASSERT_TRUE(parsed) << text;
    // Formatting returns the exact input text for each form, and parsing the formatted text again
    // gives an equal spec.
    EXPECT_EQ(format_toolchain_spec(*parsed), text);
    EXPECT_EQ(parse_toolchain_spec(format_toolchain_spec(*parsed)), parsed) << text;
  }
}

TEST(ToolchainSpec, LinkNameTripleAndDateTests) {
  EXPECT_TRUE(is_valid_link_name("a"));
  EXPECT_TRUE(is_valid_link_name("9lives_1.0-x"));
  EXPECT_TRUE(is_valid_link_name("12345"));  // the stand-alone test has no rule on the head
  EXPECT_TRUE(is_valid_link_name(std::string(64, 'z')));
  EXPECT_FALSE(is_valid_link_name(std::string(65, 'z')));
  EXPECT_FALSE(is_valid_link_name(""));
  // A leading underscore is refused, while "9lives" shows that a leading digit is allowed.
  EXPECT_FALSE(is_valid_link_name("_x"));
  EXPECT_FALSE(is_valid_link_name("a/b"));
  // Bytes outside ASCII are refused.
  EXPECT_FALSE(is_valid_link_name("caf\xc3\xa9"));

  // A triple needs at least two non-empty dash-separated parts, all lowercase; "1x-y" shows that a
  // leading digit is refused.
  for (const char* triple : {"x86_64-pc-windows-msvc", "wasm32-unknown-unknown", "msvc-x", "thumbv7em-none-eabihf"})
    EXPECT_TRUE(is_target_triple(triple)) << triple;
  for (const char* text : {"", "x86_64", "X86_64-pc-windows-msvc", "a--b", "1x-y", "a-b-", "x86_64-pc-Windows"})
    EXPECT_FALSE(is_target_triple(text)) << text;

  EXPECT_TRUE(is_date("2024-01-01"));
  // is_date checks only the leading YYYY-MM-DD shape: digits, not value ranges, and trailing text
  // is allowed.
  EXPECT_TRUE(is_date("2024-13-45-and-more"));
  EXPECT_FALSE(is_date("2024-1-01"));
  EXPECT_FALSE(is_date("2024/01/01"));
  EXPECT_FALSE(is_date("2024-01-0"));
}

TEST(ToolchainSpec, GlibcSuffix) {
  // A trailing .<digits>.<digits> is stripped from the gnu triples here. A single number, a
  // non-digit part, or a windows-msvc triple leaves the text unchanged.
  EXPECT_EQ(strip_glibc_suffix("x86_64-unknown-linux-gnu.2.17"), "x86_64-unknown-linux-gnu");
  EXPECT_EQ(strip_glibc_suffix("aarch64-unknown-linux-gnueabihf.2.28"), "aarch64-unknown-linux-gnueabihf");
  EXPECT_EQ(strip_glibc_suffix("x86_64-unknown-linux-gnu.2"), "x86_64-unknown-linux-gnu.2");
  EXPECT_EQ(strip_glibc_suffix("x86_64-pc-windows-msvc.1.2"), "x86_64-pc-windows-msvc.1.2");
  EXPECT_EQ(strip_glibc_suffix("x86_64-unknown-linux-gnu.2.x"), "x86_64-unknown-linux-gnu.2.x");
  EXPECT_EQ(strip_glibc_suffix("i686-pc-windows-msvc"), "i686-pc-windows-msvc");
}

TEST(ToolchainSpec, ChannelKeysAndTrackedChannels) {
  // key parses the text and builds the channel key against the Windows host.
  auto key = [](const char* text) { return channel_key(*parse_toolchain_spec(text), kWindowsHost); };
  // A tracked channel or a two-part release without a host gets "-<host>" appended; one with a
  // host keeps its own.
  EXPECT_EQ(key("stable"), "stable-x86_64-pc-windows-msvc");
  EXPECT_EQ(key("beta"), "beta-x86_64-pc-windows-msvc");
  EXPECT_EQ(key("1.98"), "1.98-x86_64-pc-windows-msvc");
  EXPECT_EQ(key("nightly-aarch64-pc-windows-msvc"), "nightly-aarch64-pc-windows-msvc");
  // Dated names, three-part releases, linked names and paths have no channel key.
  EXPECT_EQ(key("stable-2025-01-01"), std::nullopt);
  EXPECT_EQ(key("1.98.1"), std::nullopt);
  EXPECT_EQ(key("my-toolchain"), std::nullopt);
  EXPECT_EQ(key("/opt/rust"), std::nullopt);
  // Without an injected host the key names the host of this build.
  EXPECT_EQ(channel_key(*parse_toolchain_spec("stable")), "stable-" + default_host());

  // With the second argument true, only stable stays tracked. With it false, stable, nightly and
  // two-part releases are tracked, and a three-part release is not.
  EXPECT_TRUE(is_tracked_channel({Kind::Stable, {}}, false));
  EXPECT_TRUE(is_tracked_channel({Kind::Stable, {}}, true));
  EXPECT_TRUE(is_tracked_channel({Kind::Nightly, {}}, false));
  EXPECT_FALSE(is_tracked_channel({Kind::Nightly, {}}, true));
  EXPECT_FALSE(is_tracked_channel({Kind::Beta, {}}, true));
  EXPECT_TRUE(is_tracked_channel({Kind::Release, "1.98"}, false));
  EXPECT_FALSE(is_tracked_channel({Kind::Release, "1.98.1"}, false));
}

}  // namespace
