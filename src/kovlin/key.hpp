#pragma once
// Ed25519 public keys in their 42-byte text form ("Ed", an 8-byte key
// number, the 32 key bytes; base64) and bare base64 signatures, and the one
// function through which every signature is checked.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace kovlin {

struct ParsedPublicKey {
  std::string text;                          // the key text after trimming
  std::string key_id;                        // the key number as 16 lower-case hex digits, in stored order
  std::array<std::uint8_t, 32> key_bytes{};  // as stored; decoded only when used
  bool operator==(const ParsedPublicKey&) const = default;
};

struct KeyError {
  enum class Kind { MalformedPublicKey, MalformedSignature, NotVerified };
  Kind kind = Kind::MalformedPublicKey;
  std::string detail;
  bool operator==(const KeyError&) const = default;
};

tl::expected<ParsedPublicKey, KeyError> parse_public_key(std::string_view text);

// Verifies a base64 signature over the message bytes (pure Ed25519, no
// prehash): the key point, the signature's form, S, then the equation, each
// failure with its own detail.
tl::expected<void, KeyError> verify_signature(const ParsedPublicKey& key, std::string_view signature_text,
                                              std::string_view message);

std::string describe_key_error(const KeyError& error);

// The text without the Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace kovlin
