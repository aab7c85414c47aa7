#pragma once
// Three trusted roots and two release keys made by OpenSSL, and the texts
// the release server would publish with them: certificates, their entries
// with root signatures, and signature envelopes.

#include <string>
#include <vector>

#include "kovlin/json_reader.hpp"
#include "kovlin/trust_roots.hpp"
#include "kovlin_fixture.hpp"

namespace kovlin_fixture {

inline const std::string CERT_FORMAT = "orvalane-release-key-cert/1";
inline const std::string MANIFEST_FORMAT = "orvalane-manifest-sig/1";
inline const std::string CHARTER_FORMAT = "orvalane-charter-sig/1";

struct CertificateFields {
  std::string format = CERT_FORMAT;
  std::string environment = "prod";
  std::uint64_t issued_at = 1000;
  std::uint64_t not_after = 2000;
  std::optional<std::string> key_id;  // the key's own id when unset
};

class World {
 public:
  explicit World(const std::string& envelope_format = MANIFEST_FORMAT)
      : root1(dir.path(), "root1", from_hex("a1a1a1a1a1a1a1a1")),
        root2(dir.path(), "root2", from_hex("b2b2b2b2b2b2b2b2")),
        root3(dir.path(), "root3", from_hex("c3c3c3c3c3c3c3c3")),
        release1(dir.path(), "release1", from_hex("0102030405060708")),
        release2(dir.path(), "release2", from_hex("1112131415161718")),
        envelope_format_(envelope_format) {}

  kovlin::TrustRoots roots(const std::string& environment = "prod") const {
    auto roots =
        kovlin::new_trust_roots({root1.text(), root2.text(), root3.text()}, environment, CERT_FORMAT, envelope_format_);
    EXPECT_TRUE(roots);
    return *roots;
  }

  static std::string id(const OpensslKey& key) {
    std::string hex;
    for (unsigned char c : key.key_number()) {
      static constexpr char HEX[] = "0123456789abcdef";
      hex += HEX[c >> 4];
      hex += HEX[c & 0xf];
    }
    return hex;
  }

  static std::string certificate(const OpensslKey& key, const CertificateFields& f = {}) {
    return R"({"format":")" + f.format + R"(","release_pubkey":")" + key.text() + R"(","key_id":")" +
           f.key_id.value_or(id(key)) + R"(","environment":")" + f.environment + R"(","issued_at":)" +
           std::to_string(f.issued_at) + R"(,"not_after":)" + std::to_string(f.not_after) + "}";
  }

  // An entry whose root signatures are the signers' over the text, each
  // named by the given root_key_id (the signer's own id when empty).
  static std::string entry(const std::string& certificate_text, const std::vector<const OpensslKey*>& signers,
                           const std::vector<std::string>& named = {}) {
    std::string out = "{\"certificate\":" + kovlin::json_quote(certificate_text) + ",\"root_signatures\":[";
    for (std::size_t i = 0; i < signers.size(); ++i) {
      const std::string name = i < named.size() ? named[i] : id(*signers[i]);
      out += (i ? "," : "") + std::string("{\"root_key_id\":\"") + name + "\",\"signature\":\"" +
             signers[i]->sign(certificate_text) + "\"}";
    }
    return out + "]}";
  }

  std::string envelope(const std::vector<std::string>& entries, const std::string& key_id,
                       const std::string& signature) const {
    const std::string member = envelope_format_ == MANIFEST_FORMAT ? "manifest_signature" : "charter_signature";
    std::string out = "{\"format\":\"" + envelope_format_ + "\",\"certificates\":[";
    for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
    return out + "],\"" + member + "\":{\"key_id\":\"" + key_id + "\",\"signature\":\"" + signature + "\"}}";
  }

  // An envelope with one certificate for the key, signed by roots 1 and 2,
  // and the key's signature over the document.
  std::string signed_envelope(const OpensslKey& key, const std::string& document,
                              const CertificateFields& fields = {}) const {
    return envelope({entry(certificate(key, fields), {&root1, &root2})}, id(key), key.sign(document));
  }

  testing_support::TempDir dir;
  OpensslKey root1, root2, root3, release1, release2;

 private:
  std::string envelope_format_;
};

}  // namespace kovlin_fixture
