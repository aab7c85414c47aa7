// The release manifest reader and the release line, by tables of documents.

#include <gtest/gtest.h>

#include "release/manifest.hpp"
#include "release/release_line.hpp"
#include "util/semver.hpp"

namespace {

using release::read_manifest;

// Sixty-four hex digits with the second group of sixteen in upper case; the reader hands the
// digest back all lower case, and the refusal cases derive bad digests from it, one character
// short (63) or with the first digit replaced by g.
const std::string kDigest = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";

// A manifest with one channel "release" whose latest version 1.2.0 is
// published for one platform; each piece can be replaced by raw JSON.
struct Doc {
  // Each piece holds raw JSON, so a string value carries its own quotes; the error messages show
  // the schema without them.
  std::string schema = R"("5")";
  std::string app = R"("zelkorin")";
  std::string latest = R"("1.2.0")";
  std::string platform = "linux-x86_64";
  // One targz installer, so the default document reads as a .tar.gz archive of size 1234 with zip
  // false.
  std::string installers =
      R"([{"type":"targz","name":"zelko-1.2.0.tar.gz","path":"https://r.example/z.tar.gz","sha256":")" + kDigest +
      R"(","size":1234}])";
  // Only "1.2.0" is ever listed, so changing latest alone gives a latest version the versions map
  // lacks.
  std::string versions() const {
    return R"({"1.2.0":{"platforms":{")" + platform + R"(":{"installers":)" + installers + "}}}}";
  }
  std::string text() const {
    return R"({"schemaVersion":)" + schema + R"(,"appId":)" + app + R"(,"channels":{"release":{"latestVersion":)" +
           latest + R"(,"versions":)" + versions() + "}}}";
  }
};

// Type and sha go inside quotes, but name is raw JSON the caller quotes, so a test can pass an
// escaped backslash; path and size are fixed at "p" and 1.
std::string installer(const std::string& type, const std::string& name, const std::string& sha = kDigest) {
  return R"({"type":")" + type + R"(","name":)" + name + R"(,"path":"p","sha256":")" + sha + R"(","size":1})";
}

TEST(ReleaseManifest, PicksTheLatestArchiveOfThePlatform) {
  // The outer value fails when the document is refused; the inner optional is empty when the
  // channel publishes nothing.
  auto read = read_manifest(Doc{}.text(), "release", "linux-x86_64");
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_TRUE(*read);
  EXPECT_EQ((*read)->version, "1.2.0");
  EXPECT_EQ((*read)->archive_name, "zelko-1.2.0.tar.gz");
  EXPECT_EQ((*read)->archive_url, "https://r.example/z.tar.gz");
  EXPECT_EQ((*read)->sha256, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  EXPECT_EQ((*read)->size, 1234u);
  // zip is false because the chosen installer's type is targz.
  EXPECT_FALSE((*read)->zip);

  // Schemas 5, 5.0 and 5.3 are read; unknown members are ignored.
  for (const char* schema : {R"("5.0")", R"("5.3")"}) {
    Doc doc;
    doc.schema = schema;
    EXPECT_TRUE(read_manifest(doc.text(), "release", "linux-x86_64")) << schema;
  }
  std::string extra = Doc{}.text();
  // Offset 1 puts the unknown member right after the opening brace, ahead of schemaVersion.
  extra.insert(1, R"("comment":[1,2],)");
  EXPECT_TRUE(read_manifest(extra, "release", "linux-x86_64"));
}

TEST(ReleaseManifest, NothingPublishedOnTheChannel) {
  // A JSON null and an empty string as latestVersion both mean nothing published: the read
  // succeeds with an empty inner optional.
  for (const char* latest : {"null", R"("")"}) {
    Doc doc;
    doc.latest = latest;
    auto read = read_manifest(doc.text(), "release", "linux-x86_64");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_FALSE(*read) << latest;
  }
  // A channel with no members is also nothing published, and the unpublished platform "x" does not
  // make the read fail, since no release is picked.
  auto read = read_manifest(R"({"schemaVersion":"5","appId":"zelkorin","channels":{"release":{}}})", "release", "x");
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
}

TEST(ReleaseManifest, RefusesWhatItCannotUse) {
  struct Case {
    std::string name;
    std::function<void(Doc&)> change;
    std::string message;
    // Defaults to the platform the Doc publishes; cases that need another set it as the fourth
    // member.
    std::string platform = "linux-x86_64";
  };
  const std::vector<Case> cases = {
      {"schema 50", [](Doc& d) { d.schema = R"("50")"; },
       "the release manifest is of schema 50; this Zelkorin reads schema 5"},
      {"schema 05", [](Doc& d) { d.schema = R"("05")"; },
       "the release manifest is of schema 05; this Zelkorin reads schema 5"},
      {"schema 5x", [](Doc& d) { d.schema = R"("5x.1")"; },
       "the release manifest is of schema 5x.1; this Zelkorin reads schema 5"},
      {"empty schema", [](Doc& d) { d.schema = R"("")"; },
       "the release manifest is of schema ; this Zelkorin reads schema 5"},
      {"app in other case", [](Doc& d) { d.app = R"("Zelkorin")"; },
       "the release manifest is Zelkorin's, not zelkorin's"},
      {"latest not listed", [](Doc& d) { d.latest = R"("1.3.0")"; },
       "the release manifest names 1.3.0 as the latest release version and does not list it"},
      {"other platform only", [](Doc&) {},
       "Zelkorin 1.2.0 is not published for windows-x86_64 (it is for linux-x86_64)", "windows-x86_64"},
      {"no zip for windows",
       [](Doc& d) {
         // Published for windows, but the only type is "Zip" with a capital, and the expected
         // message says there is no .zip archive, so types match case-sensitively.
         d.platform = "windows-x86_64";
         d.installers = "[" + installer("Zip", R"("z.zip")") + "]";
       },
       "Zelkorin 1.2.0 for windows-x86_64 is published without a .zip archive", "windows-x86_64"},
      {"no targz", [](Doc& d) { d.installers = "[" + installer("zip", R"("z.zip")") + "]"; },
       "Zelkorin 1.2.0 for linux-x86_64 is published without a .tar.gz archive"},
      {"first installer of the kind counts",
       [](Doc& d) {
         // The first targz record has a separator in its name and the second a good one; the
         // refusal shows only the first record of a kind is considered.
         d.installers = "[" + installer("targz", R"("a/b.tar.gz")") + "," + installer("targz", R"("b.tar.gz")") + "]";
       },
       R"(Zelkorin 1.2.0 for linux-x86_64 names its archive "a/b.tar.gz", which is not a .tar.gz file name)"},
      {"empty stem", [](Doc& d) { d.installers = "[" + installer("targz", R"(".tar.gz")") + "]"; },
       R"(Zelkorin 1.2.0 for linux-x86_64 names its archive ".tar.gz", which is not a .tar.gz file name)"},
      {"backslash", [](Doc& d) { d.installers = "[" + installer("targz", R"("a\\z.tar.gz")") + "]"; },
       R"(Zelkorin 1.2.0 for linux-x86_64 names its archive "a\\z.tar.gz", which is not a .tar.gz file name)"},
      {"suffix case", [](Doc& d) { d.installers = "[" + installer("targz", R"("z.TAR.GZ")") + "]"; },
       R"(Zelkorin 1.2.0 for linux-x86_64 names its archive "z.TAR.GZ", which is not a .tar.gz file name)"},
      {"short digest",
       [](Doc& d) { d.installers = "[" + installer("targz", R"("z.tar.gz")", kDigest.substr(1)) + "]"; },
       "Zelkorin 1.2.0 for linux-x86_64 carries \"" + kDigest.substr(1) + "\" as its SHA-256"},
      {"digest with g",
       [](Doc& d) { d.installers = "[" + installer("targz", R"("z.tar.gz")", "g" + kDigest.substr(1)) + "]"; },
       "Zelkorin 1.2.0 for linux-x86_64 carries \"g" + kDigest.substr(1) + "\" as its SHA-256"},
      {"negative size",
       [](Doc& d) { d.installers = R"([{"type":"targz","name":"z.tar.gz","path":"p","sha256":"x","size":-1}])"; },
       "the release manifest cannot be read: invalid value: integer `-1`, expected u64"},
      {"fractional size",
       [](Doc& d) { d.installers = R"([{"type":"targz","name":"z.tar.gz","path":"p","sha256":"x","size":1.5}])"; },
       "the release manifest cannot be read: invalid type: floating point `1.5`, expected u64"},
      {"record of the wrong type", [](Doc& d) { d.installers = "[5]"; },
       "the release manifest cannot be read: invalid type: integer `5`, expected struct Installer"},
      {"member twice", [](Doc& d) { d.installers = R"([{"type":"targz","type":"targz"}])"; },
       "the release manifest cannot be read: duplicate field `type`"},
      {"missing member", [](Doc& d) { d.installers = R"([{"type":"targz"}])"; },
       "the release manifest cannot be read: missing field `name`"},
  };
  // Each case starts from a fresh default Doc, so only its own change differs; messages match by
  // prefix, so text after the expected start does not fail a case.
  for (const auto& c : cases) {
    Doc doc;
    c.change(doc);
    auto read = read_manifest(doc.text(), "release", c.platform);
    ASSERT_FALSE(read) << c.name;
    EXPECT_TRUE(read.error().message.starts_with(c.message)) << c.name << ": " << read.error().message;
  }
  // A channel missing from the document is an error, unlike a channel present with nothing
  // published.
  auto no_channel = read_manifest(Doc{}.text(), "beta", "linux-x86_64");
  ASSERT_FALSE(no_channel);
  EXPECT_EQ(no_channel.error().message, "the release manifest has no beta channel");
  // Text after the closing brace makes the whole document unreadable rather than being ignored.
  auto trailing = read_manifest(Doc{}.text() + " x", "release", "linux-x86_64");
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().message.starts_with("the release manifest cannot be read: "))
      << trailing.error().message;
  // A name with blanks is a file name like any other.
  Doc blank;
  blank.installers = "[" + installer("targz", R"("zelko 2.0.tar.gz")") + "]";
  EXPECT_TRUE(read_manifest(blank.text(), "release", "linux-x86_64"));
}

TEST(ReleaseManifest, AMapKeepsTheLastValueOfAKeyGivenTwice) {
  std::string text = Doc{}.text();
  // A first "1.2.0" entry that would fail, replaced by the good one.
  text.replace(text.find(R"("versions":{)") + 12, 0, R"("1.2.0":{"platforms":{}},)");
  EXPECT_TRUE(read_manifest(text, "release", "linux-x86_64"));
}

TEST(ReleaseLine, FiveParts) {
  // Parts are split on spaces and key lists on commas; the doubled comma in a,b,,c keeps an empty
  // key, giving four signing keys.
  auto line = release::parse_release_line("https://r.example release prod a,b,,c d,e");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->server, "https://r.example");
  EXPECT_EQ(line->channel, "release");
  EXPECT_EQ(line->environment, "prod");
  EXPECT_EQ(line->signing_root_keys, (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(line->charter_root_keys, (std::vector<std::string>{"d", "e"}));
  // Four parts are refused, and the message counts them and repeats the whole line.
  auto four = release::parse_release_line("https://r.example release prod a,b");
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().message,
            "this Zelkorin's baked release line has 4 parts, not 5: https://r.example release prod a,b");
  // This build is made from source.
  auto builtin = release::builtin_release_line();
  ASSERT_TRUE(builtin);
  EXPECT_FALSE(*builtin);
}

TEST(SemVer, OrdersAsTheStandardDoes) {
  // Each adjacent pair must rise: 1.0.0-beta.2 before 1.0.0-beta.11 because numeric identifiers
  // compare as numbers (2 < 11), 1.0.0-alpha.1 before 1.0.0-alpha.beta because numeric identifiers
  // sort before alphanumeric ones, and every pre-release before 1.0.0.
  const std::vector<std::string> ascending = {"0.9.9",      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                              "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                                              "1.0.0",      "1.0.1",        "1.10.0",        "10.0.0"};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto a = util::parse_semver(ascending[i]), b = util::parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i];
    EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
  }
  // Build metadata after + takes no part in comparison, so 1.0.0+build.5 equals 1.0.0.
  EXPECT_EQ(*util::parse_semver("1.0.0+build.5"), *util::parse_semver("1.0.0"));
  // Refused: missing or extra components, a leading zero in a number or numeric pre-release, an
  // empty pre-release or identifier, a v prefix and a non-numeric component.
  for (const char* bad : {"", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-a..b", "1.0.0-01", "v1.0.0", "1.0.x"}) {
    auto parsed = util::parse_semver(bad);
    EXPECT_FALSE(parsed) << bad;
    // The message is read only when parsing failed, so a wrongly accepted input is reported by the
    // line above instead of touching an absent error.
    if (!parsed) {
      EXPECT_FALSE(parsed.error().message.empty());
    }
  }
}

}  // namespace
