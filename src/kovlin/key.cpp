#include "kovlin/key.hpp"

#include <algorithm>
#include <span>

#include "kovlin/base64.hpp"
#include "kovlin/ed25519.hpp"

namespace kovlin {

namespace {

constexpr std::size_t KEY_TEXT_BYTES = 42;
constexpr std::size_t SIGNATURE_BYTES = 64;

// The UTF-8 encodings of the Unicode White_Space code points above ASCII.
constexpr std::string_view WIDE_SPACES[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                            "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                                            "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

KeyError key_error(KeyError::Kind kind, std::string detail) { return KeyError{kind, std::move(detail)}; }

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    if (ascii_space(text.front())) {
      text.remove_prefix(1);
      trimmed = true;
      continue;
    }
    for (auto space : WIDE_SPACES) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        trimmed = true;
        break;
      }
    }
  }
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    if (ascii_space(text.back())) {
      text.remove_suffix(1);
      trimmed = true;
      continue;
    }
    for (auto space : WIDE_SPACES) {
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

tl::expected<ParsedPublicKey, KeyError> parse_public_key(std::string_view text) {
  const auto trimmed = trim_white_space(text);
  auto bytes = base64_decode(trimmed);
  if (!bytes) return tl::unexpected(key_error(KeyError::Kind::MalformedPublicKey, "not valid base64"));
  if (bytes->size() != KEY_TEXT_BYTES) {
    return tl::unexpected(
        key_error(KeyError::Kind::MalformedPublicKey, "expected 42 bytes, got " + std::to_string(bytes->size())));
  }
  if (bytes->compare(0, 2, "Ed") != 0) {
    return tl::unexpected(key_error(KeyError::Kind::MalformedPublicKey, "not an ed25519 ('Ed') key"));
  }
  ParsedPublicKey key;
  key.text = std::string(trimmed);
  static constexpr char HEX[] = "0123456789abcdef";
  for (std::size_t i = 2; i < 10; ++i) {
    const auto byte = static_cast<unsigned char>((*bytes)[i]);
    key.key_id.push_back(HEX[byte >> 4]);
    key.key_id.push_back(HEX[byte & 0xf]);
  }
  std::copy(bytes->begin() + 10, bytes->end(), key.key_bytes.begin());
  return key;
}

tl::expected<void, KeyError> verify_signature(const ParsedPublicKey& key, std::string_view signature_text,
                                              std::string_view message) {
  // The key point is decoded first in the order of the checks, yet its
  // decoding is only asked for when something failed: OpenSSL's equation
  // decodes the point too, with the same two leniencies, and fails when it
  // cannot, so a verified signature had a decodable key.
  auto refuse = [&](KeyError::Kind kind, std::string detail) {
    if (!ed25519_point_decodes(key.key_bytes)) {
      return tl::unexpected(
          key_error(KeyError::Kind::MalformedPublicKey, "signature error: Cannot decompress Edwards point"));
    }
    return tl::unexpected(key_error(kind, std::move(detail)));
  };
  auto bytes = base64_decode(trim_white_space(signature_text));
  if (!bytes) return refuse(KeyError::Kind::MalformedSignature, "not valid base64");
  if (bytes->size() != SIGNATURE_BYTES) {
    return refuse(KeyError::Kind::MalformedSignature, "expected 64 bytes, got " + std::to_string(bytes->size()));
  }
  std::array<std::uint8_t, SIGNATURE_BYTES> signature;
  std::copy(bytes->begin(), bytes->end(), signature.begin());
  if (!ed25519_scalar_is_canonical(std::span<const std::uint8_t, 32>(signature.data() + 32, 32))) {
    return refuse(KeyError::Kind::NotVerified, "signature error: Cannot use scalar with high-bit set");
  }
  if (!ed25519_equation_holds(key.key_bytes, signature, message)) {
    return refuse(KeyError::Kind::NotVerified, "signature error: Verification equation was not satisfied");
  }
  return {};
}

std::string describe_key_error(const KeyError& error) {
  switch (error.kind) {
    case KeyError::Kind::MalformedPublicKey:
      return "malformed public key: " + error.detail;
    case KeyError::Kind::MalformedSignature:
      return "malformed signature: " + error.detail;
    case KeyError::Kind::NotVerified:
      break;
  }
  return "the signature does not verify: " + error.detail;
}

}  // namespace kovlin
