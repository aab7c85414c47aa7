#include "kovlin/trust_roots.hpp"

namespace kovlin {

tl::expected<TrustRoots, KeyError> new_trust_roots(const std::vector<std::string>& root_key_texts,
                                                   std::string environment, std::string certificate_format,
                                                   std::string envelope_format) {
  TrustRoots roots;
  for (const auto& text : root_key_texts) {
    auto key = parse_public_key(text);
    if (!key) return tl::unexpected(std::move(key.error()));
    roots.keys.push_back(std::move(*key));
  }
  for (std::size_t i = 1; i < roots.keys.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const auto& key = roots.keys[i];
      const auto& earlier = roots.keys[j];
      if (key.key_id == earlier.key_id || key.key_bytes == earlier.key_bytes) {
        return tl::unexpected(KeyError{KeyError::Kind::MalformedPublicKey, "root " + std::to_string(i + 1) +
                                                                               " repeats key " + earlier.key_id +
                                                                               ": each root must be a different key"});
      }
    }
  }
  if (roots.keys.size() < MIN_TRUSTED_ROOTS) {
    return tl::unexpected(KeyError{KeyError::Kind::MalformedPublicKey,
                                   std::to_string(roots.keys.size()) + " root key(s) given; a certificate needs " +
                                       std::to_string(MIN_TRUSTED_ROOTS) + " distinct roots"});
  }
  roots.environment = std::move(environment);
  roots.certificate_format = std::move(certificate_format);
  roots.envelope_format = std::move(envelope_format);
  return roots;
}

}  // namespace kovlin
