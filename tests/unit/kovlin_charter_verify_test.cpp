// Charter verification over real signatures, location expansion, and the
// charter folder on disk.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "kovlin/charter_folder.hpp"
#include "kovlin/kovlin.hpp"
#include "kovlin_charters.hpp"
#include "kovlin_world.hpp"

namespace {

using namespace kovlin_fixture;

class KovlinCharterVerify : public ::testing::Test {
 protected:
  // The member initializers run in declaration order, and roots is declared after world, so world
  // is built first and roots copies its trust roots; declaring roots above world would read a
  // World not yet constructed.
  KovlinCharterVerify() : world(CHARTER_FORMAT), roots(world.roots()) {}

  // The document signed by release key 1, certified by roots 1 and 2.
  std::string sign(const std::string& document) const { return world.signed_envelope(world.release1, document); }

  // Turns the result into "ok" or the full nested error text, so each expected string records
  // every layer of the failure message and not just its variant.
  std::string verify(const std::string& document, const std::string& signature,
                     const kovlin::CharterExpectation& expectation, std::uint64_t now) const {
    auto verified = kovlin::verify_charter(document, signature, roots, release_schema(), expectation, now);
    return verified ? "ok" : kovlin::describe_charter_error(verified.error());
  }

  World world;
  kovlin::TrustRoots roots;
};

// The cases follow the verifier's sequence: envelope format and certificate chain, then the
// signature over the document bytes, then the charter's own content, then anchor, kind and
// environment against the expectation, and last the time.
TEST_F(KovlinCharterVerify, RefusesInTheOrderOfTheChecks) {
  const std::string doc = document(releases_members());
  const std::string sig = sign(doc);
  // This document's not_after is 2000, which is also the end the certificate errors report, so the
  // cases at 999, 2000 and 2001 show that the certificate's window is the one reported.
  const std::string ending = document(with(releases_members(), "not_after", "2000"));
  const std::string ending_sig = sign(ending);
  // This document is correctly signed but uses the reserved slug "dev", so the refusal comes from
  // parsing the charter, after the signature has passed.
  const std::string reserved = document(with(releases_members(), "slug", R"("dev")"));
  // Only the kind is required; with anchor and environment as nullopt those comparisons are
  // skipped, as the "good" case shows next to the fully specified "all expected" case.
  const kovlin::CharterExpectation releases{"releases", std::nullopt, std::nullopt};
  // Shared prefix of every refusal that comes from the certificate chain and not from the charter
  // itself.
  const std::string chain = "the charter's signature does not chain to the charter roots: ";
  struct Case {
    std::string name;
    std::string document, signature;
    kovlin::CharterExpectation expectation;
    std::uint64_t now;
    std::string expected;
  };
  const Case cases[] = {
      {"good", doc, sig, releases, 1500, "ok"},
      {"all expected", doc, sig, {"releases", "https://releases.example.org", "prod"}, 1500, "ok"},
      {"envelope of another format, charter not JSON", "not json", R"({"format":"orvalane-manifest-sig/1"})", releases,
       1500,
       chain + "the signature envelope declares format 'orvalane-manifest-sig/1' (expected 'orvalane-charter-sig/1')"},
      {"bytes changed after signing", document(with(releases_members(), "issued_at", "1001")), sig, releases, 1500,
       "the charter's signature does not verify over its bytes: the signature does not verify: signature error: "
       "Verification equation was not satisfied"},
      {"certificate signed by one root", doc,
       world.envelope({World::entry(World::certificate(world.release1), {&world.root1})}, World::id(world.release1),
                      world.release1.sign(doc)),
       releases, 1500,
       chain + "the certificate for key 0102030405060708 is signed by 1 trusted root(s); 2 are required"},
      {"certificate for staging", doc, world.signed_envelope(world.release1, doc, {.environment = "staging"}), releases,
       1500, chain + "the certificate for key 0102030405060708 is for 'staging', and this client trusts 'prod'"},
      {"signed, but not a charter", reserved, sign(reserved), releases, 1500,
       "the charter is not a charter: slug 'dev' is reserved"},
      {"another anchor",
       doc,
       sig,
       {"releases", "https://other.example.org", std::nullopt},
       1500,
       "the charter is for 'https://releases.example.org', not for 'https://other.example.org'"},
      {"another kind",
       doc,
       sig,
       {"orval", std::nullopt, std::nullopt},
       1500,
       "the charter is for a releases registry, not a orval one"},
      {"another environment",
       doc,
       sig,
       {"releases", std::nullopt, "staging"},
       1500,
       "the charter's registry is signed under 'prod', and this client reads 'staging'"},
      {"issued now", doc, sig, releases, 1000, "ok"},
      // The certificate's window is tested first, so these times lie inside it.
      {"issued a second later", ending, ending_sig, releases, 999,
       chain + "the certificate for key 0102030405060708 is not valid until unix 1000 (now 999)"},
      {"ends now", ending, ending_sig, releases, 2000, "ok"},
      {"ended a second ago", ending, ending_sig, releases, 2001,
       chain + "the certificate for key 0102030405060708 expired at unix 2000 (now 2001)"},
  };
  // Streaming the case name into the assertion identifies which row failed.
  for (const auto& c : cases) EXPECT_EQ(verify(c.document, c.signature, c.expectation, c.now), c.expected) << c.name;
}

// The charter's own window, inside a certificate that lasts.
TEST_F(KovlinCharterVerify, ChartersAreValidFromIssuedAtToNotAfterInclusive) {
  // The certificate runs from 0 to the largest uint64, so any refusal in this test comes from the
  // charter's own issued_at and not_after.
  const CertificateFields lasting{.issued_at = 0, .not_after = ~std::uint64_t{0}};
  const kovlin::CharterExpectation releases{"releases", std::nullopt, std::nullopt};
  // Only issued_at is changed, and the check at the largest uint64 passes, so this charter has no
  // end.
  const std::string endless = document(with(releases_members(), "issued_at", "100"));
  const std::string ending = document(with(with(releases_members(), "issued_at", "100"), "not_after", "200"));
  const std::string endless_sig = world.signed_envelope(world.release1, endless, lasting);
  const std::string ending_sig = world.signed_envelope(world.release1, ending, lasting);
  // Both ends are inclusive: 100 and 200 pass, while 99 and 201 are refused with the charter's own
  // messages, not the chain prefix.
  EXPECT_EQ(verify(endless, endless_sig, releases, 100), "ok");
  EXPECT_EQ(verify(endless, endless_sig, releases, 99), "the charter is not valid until unix 100 (now 99)");
  // The largest possible time passes, so the end check does not overflow when no not_after is set.
  EXPECT_EQ(verify(endless, endless_sig, releases, ~std::uint64_t{0}), "ok");
  EXPECT_EQ(verify(ending, ending_sig, releases, 200), "ok");
  EXPECT_EQ(verify(ending, ending_sig, releases, 201), "the charter expired at unix 200 (now 201)");
}

TEST_F(KovlinCharterVerify, StoresAndLoadsTheFolderByteForByte) {
  const std::string doc = document(releases_members());
  const std::string sig = sign(doc);
  auto verified =
      kovlin::verify_charter(doc, sig, roots, release_schema(), {"releases", std::nullopt, std::nullopt}, 1500);
  ASSERT_TRUE(verified);
  // The folder is named after the charter's slug; load_charter_folder compares the folder name
  // with the slug, as the "Zelkorin" case below shows.
  const auto folder = world.dir.path() / "charters" / "zelkorin";
  // The process id becomes part of the temporary file names used while writing, as the
  // KovlinCharterFolder test shows.
  ASSERT_TRUE(kovlin::store_charter_folder(*verified, folder, ::getpid()));
  EXPECT_EQ(read_file(folder / "charter.json"), doc);
  EXPECT_EQ(read_file(folder / "charter.json.sig"), sig);

  // The helper fixes kind "releases" and time 1500; by default it passes no environment, so the
  // environment is not compared.
  auto load = [&](const fs::path& path, std::optional<std::string> environment = std::nullopt) {
    auto loaded = kovlin::load_charter_folder(path, roots, release_schema(), "releases", environment, 1500);
    return loaded ? "ok" : kovlin::describe_charter_folder_error(loaded.error());
  };
  auto loaded = kovlin::load_charter_folder(folder, roots, release_schema(), "releases", "prod", 1500);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->document, doc);
  EXPECT_EQ(loaded->signature, sig);
  EXPECT_EQ(loaded->charter, verified->charter);
  // A trailing slash still loads, so the folder name is taken from the path even when the path
  // ends in a separator.
  EXPECT_EQ(load(folder.string() + "/"), "ok");
  EXPECT_EQ(load(folder, "staging"), "the charter's registry is signed under 'prod', and this client reads 'staging'");

  // Storing under "Zelkorin" still succeeds; only loading refuses it, because the slug comparison
  // is case-sensitive.
  const auto capital = world.dir.path() / "Zelkorin";
  ASSERT_TRUE(kovlin::store_charter_folder(*verified, capital, ::getpid()));
  EXPECT_EQ(load(capital),
            "the charter for 'https://releases.example.org' names slug 'zelkorin', and it is stored in a folder named "
            "'Zelkorin'");
  // Without the signature file, loading stops at reading it, and the error carries the path and
  // the system's error text.
  fs::remove(capital / "charter.json.sig");
  EXPECT_EQ(load(capital), "cannot read " + (capital / "charter.json.sig").string() + ": No such file or directory");

  // A stored file replaces the old one; nothing is left beside it.
  const std::string other = document(with(releases_members(), "experiment", R"("e1")"));
  // Only the document is changed and the signature is kept; storing still succeeds, which shows
  // that store_charter_folder writes the bytes it is given.
  kovlin::VerifiedCharter replaced = *verified;
  replaced.document = other;
  ASSERT_TRUE(kovlin::store_charter_folder(replaced, folder, ::getpid()));
  EXPECT_EQ(read_file(folder / "charter.json"), other);
  // Exactly two entries remain, charter.json and charter.json.sig, so the temporary used for the
  // replacement was renamed over the old file and not left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

TEST(KovlinCharterFolder, ReplacesThroughATemporaryNamedForTheProcess) {
  testing_support::TempDir dir;
  // The pid text is the suffix expected on each temporary name.
  const std::string pid = std::to_string(::getpid());
  // A directory in the target's place makes the rename fail: the temporary stays.
  for (const auto& [target, temporary] : {std::pair<std::string, std::string>{"charter.json", "charter.partial-"},
                                          {"charter.json.sig", "charter.json.partial-"}}) {
    // The directory has a child, so renaming a file onto it fails and the temporary remains where
    // the test can read it.
    fs::create_directories(dir / target / "inside");
    auto written = kovlin::write_file_replacing(dir / target, "bytes", ::getpid());
    ASSERT_FALSE(written);
    // The temporary name is the target name without its last extension, then ".partial-", then the
    // pid: "charter.json" becomes "charter.partial-<pid>".
    EXPECT_EQ(read_file(dir / (temporary + pid)), "bytes");
  }
  ASSERT_TRUE(kovlin::write_file_replacing(dir / "plain", "new", ::getpid()));
  EXPECT_EQ(read_file(dir / "plain"), "new");
  // A missing parent directory is not created, so the write fails.
  EXPECT_FALSE(kovlin::write_file_replacing(dir / "missing" / "file", "x", ::getpid()));
}

TEST(KovlinCharterLocation, ExpandsPlaceholdersAsGiven) {
  const auto schema = release_schema();
  // The dereference expects parsing to succeed; "locations" is replaced so that "manifest" uses
  // {app_id} twice.
  auto releases = *kovlin::parse_charter(
      document(with(releases_members(), "locations", R"({"manifest":"https://r.org/{app_id}/x/{app_id}.json"})")),
      schema);
  // The second charter switches the kind to "orval" and defines three locations, one of which has
  // no placeholders.
  auto orval = *kovlin::parse_charter(
      document(with(with(releases_members(), "kind", R"("orval")"), "locations",
                    R"({"manifest":"https://o.org/{manifest_version}","latest":"https://o.org/latest",)"
                    R"("definition":"https://o.org/{kind}/{urn_hash}/{version}"})")),
      schema);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const kovlin::Charter* charter;
    std::string location;
    Pairs values;
    std::string expected;
  };
  // A location needs exactly its own placeholders: a missing name or an extra name is refused, an
  // unknown location names the kind and anchor, and a repeated name keeps its first value.
  const Case cases[] = {
      {&releases, "manifest", {{"app_id", "v"}}, "https://r.org/v/x/v.json"},
      {&releases, "manifest", {}, "location 'manifest' needs 'app_id'"},
      {&releases, "manifest", {{"app_id", "v"}, {"channel", "x"}}, "location 'manifest' does not take 'channel'"},
      {&releases, "manifest", {{"app_id", "a b/?"}, {"app_id", "second"}}, "https://r.org/a b/?/x/a b/?.json"},
      {&releases, "nope", {}, "the releases registry at https://releases.example.org has no location 'nope'"},
      {&orval, "latest", {}, "https://o.org/latest"},
      {&orval, "latest", {{"kind", "x"}}, "location 'latest' does not take 'kind'"},
      // A value holding a later placeholder's token is rewritten with it.
      {&orval, "definition", {{"version", "V"}, {"kind", "{version}"}, {"urn_hash", "h"}}, "https://o.org/V/h/V"},
  };
  for (const auto& c : cases) {
    // An empty document and signature are enough here, because only the parsed charter is read.
    const kovlin::VerifiedCharter verified{*c.charter, "", ""};
    auto url = kovlin::expand_charter_location(verified, c.location, c.values);
    EXPECT_EQ(url ? *url : url.error(), c.expected) << c.location;
  }
}

}  // namespace
