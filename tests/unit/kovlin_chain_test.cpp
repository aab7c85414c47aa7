// Trust roots and certificate chains over real signatures: every ChainError
// with its whole text, in the order of the checks.
#include <string>

#include <gtest/gtest.h>

#include "kovlin/chain.hpp"
#include "kovlin_world.hpp"

namespace {

using namespace kovlin_fixture;

// Builds roots for environment "prod" and reduces the outcome to one comparable string: the number
// of keys kept, or the described key error.
std::string roots_result(const std::vector<std::string>& texts) {
  auto roots = kovlin::new_trust_roots(texts, "prod", CERT_FORMAT, MANIFEST_FORMAT);
  return roots ? std::to_string(roots->keys.size()) + " roots" : kovlin::describe_key_error(roots.error());
}

// key_text pairs a key number with key bytes. a_again reuses a's number with other bytes;
// a_renumbered reuses a's bytes under another number. Both are refused as repeats of key
// 0a0a0a0a0a0a0a0a, so sameness is judged on the number and on the key material. The error gives
// the later duplicate's 1-based position, e.g. root 2 in {a, a_renumbered, b}. Fewer than two
// roots, or undecodable base64, is also refused.
TEST(KovlinChain, TrustRootsAreDistinctKeysAndEnough) {
  const std::string a = key_text(from_hex("0a0a0a0a0a0a0a0a"), std::string(32, '\x0a'));
  const std::string b = key_text(from_hex("0b0b0b0b0b0b0b0b"), std::string(32, '\x0b'));
  const std::string a_again = key_text(from_hex("0a0a0a0a0a0a0a0a"), std::string(32, '\x0c'));
  const std::string a_renumbered = key_text(from_hex("0d0d0d0d0d0d0d0d"), std::string(32, '\x0a'));
  struct Case {
    std::vector<std::string> texts;
    std::string expected;
  };
  const Case cases[] = {
      {{a, b}, "2 roots"},
      {{a, b, a_again}, "malformed public key: root 3 repeats key 0a0a0a0a0a0a0a0a: each root must be a different key"},
      // One private key under two numbers would count as two roots.
      {{a, a_renumbered, b},
       "malformed public key: root 2 repeats key 0a0a0a0a0a0a0a0a: each root must be a different key"},
      {{a}, "malformed public key: 1 root key(s) given; a certificate needs 2 distinct roots"},
      {{}, "malformed public key: 0 root key(s) given; a certificate needs 2 distinct roots"},
      {{a, "not base64!"}, "malformed public key: not valid base64"},
      {{a, a}, "malformed public key: root 2 repeats key 0a0a0a0a0a0a0a0a: each root must be a different key"},
  };
  for (const auto& c : cases) EXPECT_EQ(roots_result(c.texts), c.expected);
}

// Each case builds an envelope from certificate entries, the signer's key id and its signature
// over the document, then verifies it at time `now`. Success is rendered as a count plus the
// authorized key ids; failure is rendered as the described chain error. Every message is therefore
// compared whole.
TEST(KovlinChain, RefusesEachChainFaultInOrder) {
  World w;
  const auto roots = w.roots();
  const std::string doc = "{\"schema\":\"5\"}\n";
  const std::string id1 = World::id(w.release1), id2 = World::id(w.release2);
  const std::string cert1 = World::certificate(w.release1);
  // release1's certificate countersigned by root1 and root2, the two distinct trusted roots a
  // certificate needs.
  const std::string entry1 = World::entry(cert1, {&w.root1, &w.root2});
  const std::string sig1 = w.release1.sign(doc);
  // Re-issues release1's certificate with only the given fields overridden and signs it with the
  // usual two roots, so the changed field is the only possible cause of a refusal.
  auto with = [&](CertificateFields f) {
    return World::entry(World::certificate(w.release1, f), {&w.root1, &w.root2});
  };
  struct Case {
    std::string name;
    std::string envelope;
    std::string document;
    std::uint64_t now;
    std::string expected;
  };
  // The fixture window is 1000 to 2000 and is inclusive at both ends: 1000 and 2000 pass, while
  // 999 and 2001 fail. The ids beside root signatures play no part, as made-up "zz" ids still
  // pass. One lapsed certificate fails the whole envelope even when the signer's own certificate
  // is valid. A reversed window (3000 to 2000 at 2500) is reported as expiry.
  const Case cases[] = {
      {"good", w.envelope({entry1}, id1, sig1), doc, 1500, "1 keys: " + id1},
      {"window opens", w.envelope({entry1}, id1, sig1), doc, 1000, "1 keys: " + id1},
      {"window closes", w.envelope({entry1}, id1, sig1), doc, 2000, "1 keys: " + id1},
      {"three roots signed", w.envelope({World::entry(cert1, {&w.root3, &w.root2, &w.root1})}, id1, sig1), doc, 1500,
       "1 keys: " + id1},
      {"made-up root ids", w.envelope({World::entry(cert1, {&w.root1, &w.root2}, {"zz", "zz"})}, id1, sig1), doc, 1500,
       "1 keys: " + id1},
      {"signed by the second of two",
       w.envelope({entry1, World::entry(World::certificate(w.release2), {&w.root2, &w.root3})}, id2,
                  w.release2.sign(doc)),
       doc, 1500, "2 keys: " + id1 + " " + id2},
      {"no certificates", w.envelope({}, id1, sig1), doc, 1500, "the signature envelope carries no certificates"},
      {"certificate not JSON", w.envelope({World::entry("cert", {&w.root1, &w.root2})}, id1, sig1), doc, 1500,
       "a release-key certificate is malformed: invalid JSON at line 1 column 1"},
      {"certificate format", w.envelope({with({.format = "orvalane-release-key-cert/2"})}, id1, sig1), doc, 1500,
       "a release-key certificate declares format 'orvalane-release-key-cert/2' (expected "
       "'orvalane-release-key-cert/1')"},
      {"release key not a key",
       w.envelope({World::entry(
                      R"({"format":")" + CERT_FORMAT +
                          R"(","release_pubkey":"abc","key_id":"x","environment":"prod","issued_at":1,"not_after":2})",
                      {&w.root1, &w.root2})},
                  id1, sig1),
       doc, 1500, "a release-key certificate is malformed: its release_pubkey: malformed public key: not valid base64"},
      {"key id in upper case", w.envelope({with({.key_id = "0A02030405060708"})}, id1, sig1), doc, 1500,
       "a certificate states key_id '0A02030405060708', and its release key's number is '0102030405060708'"},
      {"one root signed", w.envelope({World::entry(cert1, {&w.root1})}, id1, sig1), doc, 1500,
       "the certificate for key 0102030405060708 is signed by 1 trusted root(s); 2 are required"},
      {"one root signed twice", w.envelope({World::entry(cert1, {&w.root1, &w.root1})}, id1, sig1), doc, 1500,
       "the certificate for key 0102030405060708 is signed by 1 trusted root(s); 2 are required"},
      {"a stranger signed", w.envelope({World::entry(cert1, {&w.root1, &w.release2})}, id1, sig1), doc, 1500,
       "the certificate for key 0102030405060708 is signed by 1 trusted root(s); 2 are required"},
      {"other environment", w.envelope({with({.environment = "beta"})}, id1, sig1), doc, 1500,
       "the certificate for key 0102030405060708 is for 'beta', and this client trusts 'prod'"},
      {"expired", w.envelope({entry1}, id1, sig1), doc, 2001,
       "the certificate for key 0102030405060708 expired at unix 2000 (now 2001)"},
      {"not yet valid", w.envelope({entry1}, id1, sig1), doc, 999,
       "the certificate for key 0102030405060708 is not valid until unix 1000 (now 999)"},
      {"reversed window", w.envelope({with({.issued_at = 3000, .not_after = 2000})}, id1, sig1), doc, 2500,
       "the certificate for key 0102030405060708 expired at unix 2000 (now 2500)"},
      {"a lapsed second certificate",
       w.envelope({entry1, World::entry(World::certificate(w.release2, {.not_after = 1200}), {&w.root1, &w.root2})},
                  id1, sig1),
       doc, 1500, "the certificate for key 1112131415161718 expired at unix 1200 (now 1500)"},
      {"unknown signer", w.envelope({entry1}, id2, w.release2.sign(doc)), doc, 1500,
       "no valid certificate in the envelope authorizes key 1112131415161718, which signed the document"},
      {"document changed", w.envelope({entry1}, id1, sig1), doc + " ", 1500,
       "the signature does not verify over the document's bytes: the signature does not verify: signature error: "
       "Verification equation was not satisfied"},
      {"document signature cut", w.envelope({entry1}, id1, sig1.substr(4)), doc, 1500,
       "the signature does not verify over the document's bytes: malformed signature: expected 64 bytes, got 61"},
  };
  for (const auto& c : cases) {
    // On success there is one key per certificate, in envelope order, as "signed by the second of
    // two" shows with "2 keys: id1 id2".
    auto keys = kovlin::verify_manifest_envelope(c.envelope, c.document, roots, c.now);
    std::string result;
    if (keys) {
      result = std::to_string(keys->size()) + " keys:";
      for (const auto& key : *keys) result += " " + key.key_id;
    } else {
      result = kovlin::describe_chain_error(keys.error());
    }
    EXPECT_EQ(result, c.expected) << c.name;
  }
}

// Only distinct trusted roots whose signature verifies over the certificate text are counted.
// root1 signing twice counts once, and a release key's signature counts for nothing. The
// undecodable signature appended to every entry is skipped rather than failing the count. All
// signature ids are empty, so the count cannot depend on them.
TEST(KovlinChain, CountsEachTrustedRootOnce) {
  World w;
  const auto roots = w.roots();
  const std::string cert = World::certificate(w.release1);
  auto count = [&](const std::vector<const OpensslKey*>& signers) {
    kovlin::CertificateEntry entry{cert, {}};
    for (const auto* signer : signers) entry.root_signatures.push_back({"", signer->sign(cert)});
    entry.root_signatures.push_back({"", "not base64"});
    return kovlin::count_trusted_signers(roots.keys, entry);
  };
  EXPECT_EQ(count({}), 0u);
  EXPECT_EQ(count({&w.root1, &w.root1}), 1u);
  EXPECT_EQ(count({&w.release1, &w.root2}), 1u);
  EXPECT_EQ(count({&w.root3, &w.root1, &w.root2}), 3u);
}

// Root signatures cover the certificate bytes exactly as written, not a normalized form. A spaced
// object with a trailing newline, the compact form and a positional array all pass when each is
// signed as it stands.
TEST(KovlinChain, SignedBytesAreTheCertificateTextAsWritten) {
  World w;
  const auto roots = w.roots();
  const std::string spaced = "{ \"key_id\": \"" + World::id(w.release1) + "\", \"format\": \"" + CERT_FORMAT +
                             "\", \"release_pubkey\": \"" + w.release1.text() +
                             "\", \"environment\": \"prod\", \"issued_at\": 1000, \"not_after\": 2000 }\n";
  const std::string compact = World::certificate(w.release1);
  const std::string array =
      "[\"" + CERT_FORMAT + "\",\"" + w.release1.text() + "\",\"" + World::id(w.release1) + "\",\"prod\",1000,2000]";
  for (const auto& text : {spaced, compact, array}) {
    const auto entry = kovlin::CertificateEntry{text, {{"", w.root1.sign(text)}, {"", w.root2.sign(text)}}};
    auto key = kovlin::check_certificate(entry, roots, 1500);
    ASSERT_TRUE(key) << kovlin::describe_chain_error(key.error());
    EXPECT_EQ(key->text, w.release1.text());
  }
  // Signatures over one text do not carry over to another of the same certificate.
  const auto swapped = kovlin::CertificateEntry{spaced, {{"", w.root1.sign(compact)}, {"", w.root2.sign(compact)}}};
  // Signatures made over the compact text do not verify over the spaced text, even though both
  // describe the same certificate. The refusal is the error whose index() is 6.
  auto refused = kovlin::check_certificate(swapped, roots, 1500);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().index(), 6u);
}

}  // namespace
