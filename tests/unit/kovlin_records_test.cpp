// The strict typed reader of the signed records: certificates read straight
// from their text (positions included), envelopes read from a parsed value
// (no positions, a repeated member counts with its last value).
#include <string>

#include <gtest/gtest.h>

#include "kovlin/chain.hpp"
#include "kovlin/envelope.hpp"
#include "kovlin_fixture.hpp"

namespace {

using kovlin_fixture::key_text;

std::string certificate_result(std::string_view text) {
  auto certificate = kovlin::read_certificate(text);
  if (!certificate) return certificate.error();
  return certificate->format + "|" + certificate->release_pubkey + "|" + certificate->key_id + "|" +
         certificate->environment + "|" + std::to_string(certificate->issued_at) + "|" +
         std::to_string(certificate->not_after);
}

TEST(KovlinRecords, ReadsCertificateTextsStrictlyWithPositions) {
  const std::string fields = R"("format":"f","release_pubkey":"k","key_id":"i","environment":"e","issued_at":1)";
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"{" + fields + R"(,"not_after":2})", "f|k|i|e|1|2"},
      {R"({"not_after":2,"issued_at":1,"environment":"e","key_id":"i","release_pubkey":"k","format":"f"})",
       "f|k|i|e|1|2"},
      {R"(["f","k","i","e",1,2])", "f|k|i|e|1|2"},
      {"{" + fields + ",\"not_after\":0}\n", "f|k|i|e|1|0"},
      {"{" + fields + "}", "missing field `not_after` at line 1 column 80"},
      {R"({"format":"f","comment":"x"})",
       "unknown field `comment`, expected one of `format`, `release_pubkey`, `key_id`, `environment`, `issued_at`, "
       "`not_after` at line 1 column 23"},
      {R"({"environment":"e","environment":"e"})", "duplicate field `environment` at line 1 column 32"},
      {"{" + fields + ",\"not_after\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 94"},
      {"{" + fields + ",\"not_after\":1.5}", "invalid type: floating point `1.5`, expected u64 at line 1 column 95"},
      {"{" + fields + ",\"not_after\":1e9}", "invalid type: floating point `1e9`, expected u64 at line 1 column 95"},
      {R"({"issued_at":true})", "invalid type: boolean `true`, expected u64 at line 1 column 17"},
      {R"({"issued_at":null})", "invalid type: null, expected u64 at line 1 column 17"},
      {R"({"issued_at":{}})", "invalid type: map, expected u64 at line 1 column 14"},
      {R"({"issued_at":[1]})", "invalid type: sequence, expected u64 at line 1 column 14"},
      {R"({"format":1})", "invalid type: integer `1`, expected a string at line 1 column 11"},
      {"{\n  \"format\": \"f\",\n  \"key_id\": 7\n}",
       "invalid type: integer `7`, expected a string at line 3 column 13"},
      {R"("x")", "invalid type: string \"x\", expected struct Certificate at line 1 column 3"},
      {R"(["f","k","i","e",1])", "invalid length 5, expected struct Certificate with 6 elements at line 1 column 19"},
      {R"(["f","k","i","e",1,2,3])", "trailing characters at line 1 column 22"},
      {"{" + fields + ",\"not_after\":2}\n{}", "trailing characters at line 2 column 1"},
      {R"({"format":})", "invalid JSON at line 1 column 11"},
      {R"({"format")", "unexpected end of the text at line 1 column 9"},
      {"", "unexpected end of the text at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(certificate_result(c.text), c.expected) << c.text;
}

std::string envelope_result(const std::string& text) {
  const std::string key1 = key_text(std::string(8, '\1'), std::string(32, '\1'));
  const std::string key2 = key_text(std::string(8, '\2'), std::string(32, '\2'));
  auto roots = kovlin::new_trust_roots({key1, key2}, "prod", "orvalane-release-key-cert/1", "orvalane-manifest-sig/1");
  EXPECT_TRUE(roots);
  auto verified = kovlin::verify_manifest_envelope(text, "manifest", *roots, 0);
  return verified ? "verified" : kovlin::describe_chain_error(verified.error());
}

TEST(KovlinRecords, ReadsEnvelopesFromTheParsedValue) {
  const std::string format = R"("format":"orvalane-manifest-sig/1")";
  const std::string signature = R"("manifest_signature":{"key_id":"k","signature":"s"})";
  const std::string entry = R"({"certificate":"c","root_signatures":[{"root_key_id":"r","signature":"s"}]})";
  const std::string malformed = "the signature envelope is malformed: ";
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"format":1})", malformed + "it declares no format"},
      {R"(["orvalane-manifest-sig/1",[],{"key_id":"k","signature":"s"}])", malformed + "it declares no format"},
      {R"({"format":"orvalane-manifest-sig/1 "})",
       "the signature envelope declares format 'orvalane-manifest-sig/1 ' (expected 'orvalane-manifest-sig/1')"},
      {"{" + format + ",\"certificates\":[]," + signature + "} x",
       malformed + "trailing characters at line 1 column 108"},
      {"not json", malformed + "invalid JSON at line 1 column 2"},
      // Read through: the checks after reading see no certificate.
      {"{" + format + ",\"certificates\":[]," + signature + "}", "the signature envelope carries no certificates"},
      {R"({"format":"other",)" + format + ",\"certificates\":[]," + signature + "}",
       "the signature envelope carries no certificates"},
      {"{" + format + R"(,"certificates":[],"manifest_signature":["k","s"]})",
       "the signature envelope carries no certificates"},
      {"{" + format + R"(,"certificates":[],"manifest_signature":{"key_id":"k","key_id":"k","signature":"s"}})",
       "the signature envelope carries no certificates"},
      {"{" + format + ",\"certificates\":[]," + signature + R"(,"comment":"hi"})",
       malformed + "unknown field `comment`, expected one of `format`, `certificates`, `manifest_signature`"},
      {"{" + format + ",\"certificates\":[]}", malformed + "missing field `manifest_signature`"},
      {"{" + format + ",\"certificates\":{}," + signature + "}", malformed + "invalid type: map, expected a sequence"},
      {"{" + format + ",\"certificates\":[\"x\"]," + signature + "}",
       malformed + "invalid type: string \"x\", expected struct CertificateEntry"},
      {"{" + format +
           R"(,"certificates":[{"certificate":"c","root_signatures":[{"root_key_id":"r","signature":"s","by":1}]}],)" +
           signature + "}",
       malformed + "unknown field `by`, expected `root_key_id` or `signature`"},
      {"{" + format + ",\"certificates\":[" + entry + "]," + R"("manifest_signature":["k","s","t"]})",
       malformed + "invalid length 3, expected fewer elements in array"},
      {"{" + format + ",\"certificates\":[" + entry + "]," + R"("manifest_signature":["k"]})",
       malformed + "invalid length 1, expected struct DocumentSignature with 2 elements"},
      {"{" + format + ",\"certificates\":[" + entry + "]," + R"("manifest_signature":7})",
       malformed + "invalid type: integer `7`, expected struct DocumentSignature"},
  };
  for (const auto& c : cases) EXPECT_EQ(envelope_result(c.text), c.expected) << c.text;
}

TEST(KovlinRecords, CharterEnvelopeNamesItsOwnMembers) {
  auto envelope = kovlin::read_charter_envelope(
      R"({"format":"orvalane-charter-sig/1","certificates":[],"charter_signature":{"key_id":"k","signature":"s"}})",
      "orvalane-charter-sig/1");
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->charter_signature.key_id, "k");
  auto other = kovlin::read_charter_envelope(
      R"({"format":"orvalane-charter-sig/1","certificates":[],"manifest_signature":{"key_id":"k","signature":"s"}})",
      "orvalane-charter-sig/1");
  ASSERT_FALSE(other);
  EXPECT_EQ(kovlin::describe_chain_error(other.error()),
            "the signature envelope is malformed: unknown field `manifest_signature`, expected one of `format`, "
            "`certificates`, `charter_signature`");
  auto wrong = kovlin::read_charter_envelope(R"({"format":"orvalane-manifest-sig/1"})", "orvalane-charter-sig/1");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().index(), 1u);
}

}  // namespace
