#pragma once
// The signed-release records: a release-key certificate, the roots'
// signatures over its text, the release key's signature over a document, and
// the envelopes that carry them beside a release manifest or a charter. Only
// read here; the release server writes them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace kovlin {

struct Certificate {
  std::string format;
  std::string release_pubkey;
  std::string key_id;
  std::string environment;
  std::uint64_t issued_at = 0;  // unix seconds, inclusive
  std::uint64_t not_after = 0;  // unix seconds, inclusive
  bool operator==(const Certificate&) const = default;
};

struct RootSignature {
  std::string root_key_id;  // informative: every root is tried against every signature
  std::string signature;
  bool operator==(const RootSignature&) const = default;
};

// A certificate's text exactly as signed, with the roots' signatures over it.
struct CertificateEntry {
  std::string certificate;
  std::vector<RootSignature> root_signatures;
  bool operator==(const CertificateEntry&) const = default;
};

struct DocumentSignature {
  std::string key_id;
  std::string signature;
  bool operator==(const DocumentSignature&) const = default;
};

struct ManifestEnvelope {
  std::string format;
  std::vector<CertificateEntry> certificates;
  DocumentSignature manifest_signature;
};

struct CharterEnvelope {
  std::string format;
  std::vector<CertificateEntry> certificates;
  DocumentSignature charter_signature;
};

// Reads a certificate from its text: the reader's description (with its
// position) of the first fault on failure.
tl::expected<Certificate, std::string> read_certificate(std::string_view text);

// Why an envelope could not be read, in the order the reading tests.
struct EnvelopeFault {
  enum class Kind { NotJson, NoFormat, WrongFormat, NotEnvelope };
  Kind kind = Kind::NotJson;
  std::string detail;    // the reader's description (NotJson, NotEnvelope)
  std::string declared;  // the declared format (WrongFormat)
};

tl::expected<ManifestEnvelope, EnvelopeFault> read_manifest_envelope(std::string_view text,
                                                                     std::string_view expected_format);
tl::expected<CharterEnvelope, EnvelopeFault> read_charter_envelope_text(std::string_view text,
                                                                        std::string_view expected_format);

}  // namespace kovlin
