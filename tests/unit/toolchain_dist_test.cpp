// Channel manifests: decoding the published format's subset with its exact
// messages, the checks on texts that later name files, locations, digests
// and the day before a nightly's date.

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "toolchain/dist.hpp"

namespace {

using namespace toolchain;

// Sixty-four hexadecimal digits, the length of a hex SHA-256, so it passes the digest check as a
// well-formed value.
constexpr std::string_view kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// This is the smallest manifest that passes every check. `extra` is appended after rustc's target
// table, so cases can add tables without editing the base text.
std::string minimal_manifest(std::string_view extra = "") {
  return std::string(R"toml(manifest-version = "2"
date = "2025-03-01"
[pkg.rustc]
version = "1.86.0 (05f9846f8 2025-03-31)"
[pkg.rustc.target.x86_64-unknown-linux-gnu]
available = true
xz_url = "https://static.rust-lang.org/dist/2025-03-01/rustc-1.86.0-x86_64-unknown-linux-gnu.tar.xz"
xz_hash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
)toml") + std::string(extra);
}

// TOML syntax errors come back as the parser's bare description, kept apart from the shape errors
// that `decode_channel_manifest` reports for parsed tables.
util::Result<Raw> decode(std::string_view text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& error) {
    return util::fail(std::string(error.description()));
  }
  return decode_channel_manifest(table);
}

// Unknown keys and tables (extra, components, git_commit_hash, artifacts) are ignored. A package
// without a target table gets an empty target map.
TEST(ChannelManifest, DecodesTheReadSubsetAndSkipsTheRest) {
  auto raw = decode(minimal_manifest(R"(
[pkg.rustc.target.x86_64-unknown-linux-gnu.extra]
anything = [1, "two", {three = 3}]
[pkg.rustc.target.aarch64-apple-darwin]
available = false
url = "https://example/x.tar.gz"
hash = "abc"
components = []
[pkg.rust-src]
version = "1.86.0"
git_commit_hash = "05f9846f8"
[renames.clippy]
to = "clippy-preview"
[profiles]
minimal = ["rustc", "cargo", "rust-std"]
[artifacts.installer-msi]
x = 1
)"));
  ASSERT_TRUE(raw) << raw.error().message;
  EXPECT_EQ(raw->manifest_version, "2");
  EXPECT_EQ(raw->date, "2025-03-01");
  const RawTarget& linux = raw->pkg.at("rustc").target.at("x86_64-unknown-linux-gnu");
  EXPECT_TRUE(linux.available);
  EXPECT_EQ(linux.xz_hash, std::string(kHash));
  const RawTarget& mac = raw->pkg.at("rustc").target.at("aarch64-apple-darwin");
  EXPECT_FALSE(mac.available);
  // `url` and `hash` do not fill the xz fields: an entry without `xz_url` or `xz_hash` leaves both
  // unset, whether or not it is available.
  EXPECT_FALSE(mac.xz_url);
  EXPECT_FALSE(mac.xz_hash);
  EXPECT_TRUE(raw->pkg.at("rust-src").target.empty());
  EXPECT_EQ(raw->renames.at("clippy").to, "clippy-preview");
  EXPECT_EQ(raw->profiles.at("minimal"), (std::vector<std::string>{"rustc", "cargo", "rust-std"}));
}

TEST(ChannelManifest, ShapeErrorsNameTheFieldAndTheValue) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Each shape error names the expected type. Scalars are also shown with their value, while maps
  // and sequences are named only by kind. A TOML date value reads as a map, and key names are
  // case-sensitive, so "Available" leaves `available` missing.
  const std::vector<Case> cases = {
      {"date = \"2025-01-01\"\n[pkg]\n", "missing field `manifest-version`"},
      {"manifest-version = \"2\"\n[pkg]\n", "missing field `date`"},
      {"manifest-version = \"2\"\ndate = \"x\"\n", "missing field `pkg`"},
      {"manifest-version = 2\ndate = \"x\"\n[pkg]\n", "invalid type: integer `2`, expected a string"},
      {"manifest-version = \"2\"\ndate = 2025-01-01\n[pkg]\n", "invalid type: map, expected a string"},
      {"manifest-version = \"2\"\ndate = \"x\"\n[pkg.rustc]\n", "missing field `version`"},
      {"manifest-version = \"2\"\ndate = \"x\"\n[pkg]\nrustc = \"a\\\"b\"\n",
       "invalid type: string \"a\\\"b\", expected struct RawPkg"},
      {"manifest-version = \"2\"\ndate = \"x\"\n[pkg.rustc]\nversion = \"1\"\n[pkg.rustc.target.t]\navailable = "
       "\"true\"\n",
       "invalid type: string \"true\", expected a boolean"},
      {"manifest-version = \"2\"\ndate = \"x\"\n[pkg.rustc]\nversion = \"1\"\n[pkg.rustc.target.t]\nAvailable = true\n",
       "missing field `available`"},
      {"manifest-version = \"2\"\ndate = \"x\"\n[pkg]\n[profiles]\nminimal = [\"rustc\", 3]\n",
       "invalid type: integer `3`, expected a string"},
      {"manifest-version = \"2\"\ndate = \"x\"\n[pkg]\n[profiles]\nminimal = 1.5\n",
       "invalid type: floating point `1.5`, expected a sequence"},
      {"manifest-version = \"2\"\ndate = \"x\"\npkg = [1]\n", "invalid type: sequence, expected a map"},
      {"manifest-version = \"2\"\ndate = \"x\"\n[pkg]\n[renames.a]\nto = true\n",
       "invalid type: boolean `true`, expected a string"},
      {"manifest-version = \"2\"\ndate = \"x\"\n[pkg.rustc]\nversion = \"1\"\ntarget = {t = [true]}\n",
       "invalid length 1, expected struct RawTarget with 3 elements"},
  };
  // Every case must be refused, and the message is compared exactly, since the wording is part of
  // what is tested.
  for (const auto& c : cases) {
    auto raw = decode(c.text);
    ASSERT_FALSE(raw) << c.text;
    EXPECT_EQ(raw.error().message, c.message) << c.text;
  }
}

// A record may be written as an array whose elements fill the fields by position. Here ["1.2.3"]
// sets only `version`, leaving `target` empty.
TEST(ChannelManifest, RecordsGivenAsArrays) {
  auto raw = decode("manifest-version = \"2\"\ndate = \"x\"\n[pkg]\nrustc = [\"1.2.3\"]\n");
  ASSERT_TRUE(raw) << raw.error().message;
  EXPECT_EQ(raw->pkg.at("rustc").version, "1.2.3");
  EXPECT_TRUE(raw->pkg.at("rustc").target.empty());
}

// `parse_channel_manifest` adds checks on the text after decoding, so a manifest whose date,
// version or hash could later form a file name is refused first.
TEST(ChannelManifest, ChecksRefuseManifestsBeforeAnyTextNamesAFile) {
  struct Case {
    std::string text;
    std::string message;
  };
  std::string base = minimal_manifest();
  // The first occurrence of `from` is replaced. `from` must occur in `base`, because
  // `std::string::replace` throws `out_of_range` when `find` returns npos.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string text = base;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::vector<Case> cases = {
      {"\xff", "the release manifest is not UTF-8"},
      {replace("manifest-version = \"2\"", "manifest-version = \"3\""),
       "release manifest version 3 (Zelkorin reads version 2)"},
      {"manifest-version = \"2\"\ndate = \"2025-03-01\"\n[pkg.cargo]\nversion = \"1\"\n",
       "the release manifest has no rustc"},
      {replace("date = \"2025-03-01\"", "date = \"../../x\""),
       "the release manifest's `date` is not a date: \"../../x\""},
      {replace("1.86.0 (", "1.86.0/../x ("),
       "the release manifest's rustc `version` is not a plain version: \"1.86.0/../x\""},
      {replace(std::string("xz_hash = \"") + std::string(kHash), "xz_hash = \"../../etc/passwd"),
       "the release manifest's `xz_hash` of rustc for x86_64-unknown-linux-gnu is not a SHA-256: \"../../etc/passwd\""},
      {"[pkg\n", ""},
  };
  // An empty expected message marks a TOML syntax error. Only the "not a release manifest: "
  // prefix is checked, since the rest is the parser's own wording.
  for (const auto& c : cases) {
    auto manifest = parse_channel_manifest(c.text);
    ASSERT_FALSE(manifest) << c.text;
    if (c.message.empty())
      EXPECT_TRUE(manifest.error().message.starts_with("not a release manifest: ")) << manifest.error().message;
    else
      EXPECT_EQ(manifest.error().message, c.message);
  }
  // Forty thousand dotted keys push the parser past its nesting limit. The resulting error is
  // wrapped with the same prefix as any other syntax error.
  std::string deep = "[a";
  for (int i = 0; i < 40000; ++i) deep += ".a";
  auto nested = parse_channel_manifest(deep + "]\n");
  ASSERT_FALSE(nested);
  EXPECT_TRUE(nested.error().message.starts_with("not a release manifest: invalid TOML in the manifest: nested more"))
      << nested.error().message;

  // `release_version` keeps the version up to the space, so "1.86.0 (…)" gives "1.86.0". The
  // unmodified text is kept alongside the decoded form.
  auto good = parse_channel_manifest(base);
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(release_version(good->raw), "1.86.0");
  EXPECT_EQ(good->text, base);
}

TEST(ChannelManifest, LocationsDigestsAndServers) {
  // Trailing slashes on the server are collapsed to one. A dated manifest gets the date as an
  // extra path segment before the file name.
  EXPECT_EQ(channel_manifest_url("https://s.example//", "stable"), "https://s.example/dist/channel-rust-stable.toml");
  EXPECT_EQ(channel_manifest_url("https://s.example", "nightly", "2025-01-02"),
            "https://s.example/dist/2025-01-02/channel-rust-nightly.toml");
  // The digest is the first field of the line, lowercased. Empty input gives an empty digest.
  EXPECT_EQ(published_digest("ABCdef  channel-rust-stable.toml\n"), "abcdef");
  EXPECT_EQ(published_digest(""), "");

  const std::string url = "https://static.rust-lang.org/dist/2025-01-01/rustc-1.tar.xz";
  // A url under the default dist server keeps its path from "/dist/" and gets the chosen server's
  // origin instead. A url on any other host is returned unchanged.
  EXPECT_EQ(archive_url_for_server(url, "https://static.rust-lang.org/"), url);
  EXPECT_EQ(archive_url_for_server(url, "http://127.0.0.1:8080/"),
            "http://127.0.0.1:8080/dist/2025-01-01/rustc-1.tar.xz");
  EXPECT_EQ(archive_url_for_server("https://other.example/x.tar.xz", "http://127.0.0.1:1"),
            "https://other.example/x.tar.xz");

  EXPECT_TRUE(check_dist_server("https://mirror.example"));
  EXPECT_TRUE(check_dist_server("http://127.0.0.1:4000/"));
  EXPECT_TRUE(check_dist_server("http://localhost"));
  EXPECT_FALSE(check_dist_server("http://mirror.example"));
  EXPECT_FALSE(check_dist_server("http://127.0.0.1.evil.example"));
  // The host comes after the user information, which no message shows.
  EXPECT_TRUE(check_dist_server("http://u:pw@127.0.0.1:9/"));
  EXPECT_TRUE(check_dist_server("http://u@localhost"));
  // In both refused servers, the user information is replaced by "<redacted>". In the second, the
  // text before '@' looks like a loopback host, yet the real host is mirror.example.
  for (const char* server : {"http://u:pw@mirror.example", "http://127.0.0.1:pw@mirror.example/x"}) {
    auto refused = check_dist_server(server);
    ASSERT_FALSE(refused) << server;
    EXPECT_EQ(refused.error().message.find("pw"), std::string::npos) << refused.error().message;
    EXPECT_NE(refused.error().message.find("http://<redacted>@mirror.example"), std::string::npos)
        << refused.error().message;
  }
}

// Leap days and year rollovers are handled, and an unpadded month and day are accepted while the
// output is padded. Non-dates, partial dates and 1970-01-01 give no result.
TEST(ChannelManifest, DayBefore) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"2025-03-01", "2025-02-28"}, {"2024-03-01", "2024-02-29"}, {"2024-01-01", "2023-12-31"},
      {"2024-1-5", "2024-01-04"},   {"latest", std::nullopt},     {"2024-01", std::nullopt},
      {"1970-01-01", std::nullopt},
  };
  for (const auto& [date, expected] : cases) EXPECT_EQ(day_before(date), expected) << date;
}

}  // namespace
