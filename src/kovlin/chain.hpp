#pragma once
// Whether a signed document was signed by a release key that enough trusted
// roots certified for this client's environment at this moment. The caller
// passes the time: nothing here reads a clock.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "kovlin/envelope.hpp"
#include "kovlin/key.hpp"
#include "kovlin/trust_roots.hpp"

namespace kovlin {

// The refusals of envelopes and certificates, in the order of their checks.
struct ChainError {
  struct EnvelopeMalformed {
    std::string detail;
  };
  struct EnvelopeFormat {
    std::string declared, expected;
  };
  struct NoCertificates {};
  struct CertificateMalformed {
    std::string detail;
  };
  struct CertificateFormat {
    std::string declared, expected;
  };
  struct KeyIdMismatch {
    std::string stated, actual;
  };
  struct TooFewRoots {
    std::string key_id;
    std::uint64_t signed_by = 0, required = 0;
  };
  struct WrongEnvironment {
    std::string key_id, environment, trusted;
  };
  struct CertificateExpired {
    std::string key_id;
    std::uint64_t not_after = 0, now = 0;
  };
  struct CertificateNotYetValid {
    std::string key_id;
    std::uint64_t issued_at = 0, now = 0;
  };
  struct NoAuthorizingCertificate {
    std::string key_id;
  };
  struct DocumentNotVerified {
    KeyError error;
  };

  std::variant<EnvelopeMalformed, EnvelopeFormat, NoCertificates, CertificateMalformed, CertificateFormat,
               KeyIdMismatch, TooFewRoots, WrongEnvironment, CertificateExpired, CertificateNotYetValid,
               NoAuthorizingCertificate, DocumentNotVerified>
      value;

  // The variant's number, 0 to 11 in the order above.
  std::size_t index() const { return value.index(); }
};

std::string describe_chain_error(const ChainError& error);

// Verifies a release manifest's signature file over the manifest's bytes:
// the certified release keys, one per certificate entry, on success.
tl::expected<std::vector<ParsedPublicKey>, ChainError> verify_manifest_envelope(std::string_view envelope_text,
                                                                                std::string_view manifest,
                                                                                const TrustRoots& roots,
                                                                                std::uint64_t now);

// Reads `charter.json.sig` and tests its format; checks no signature.
tl::expected<CharterEnvelope, ChainError> read_charter_envelope(std::string_view envelope_text,
                                                                std::string_view expected_format);

// Every certificate must pass; the first whose key id the document signature
// names must verify it over the document's bytes.
tl::expected<std::vector<ParsedPublicKey>, ChainError> verify_document_signature(
    const std::vector<CertificateEntry>& certificates, const DocumentSignature& signature, std::string_view document,
    const TrustRoots& roots, std::uint64_t now);

// The certified release key, or the certificate's first failing check.
tl::expected<ParsedPublicKey, ChainError> check_certificate(const CertificateEntry& entry, const TrustRoots& roots,
                                                            std::uint64_t now);

// How many of the roots signed the entry's certificate text: each root
// counts once, whichever of the signatures is its own.
std::uint64_t count_trusted_signers(const std::vector<ParsedPublicKey>& root_keys, const CertificateEntry& entry);

}  // namespace kovlin
