// Keys, signatures and strict base64: every failure with its whole text,
// boundary keys and scalars built by hand, RFC 8032's vectors, and keys and
// signatures made by OpenSSL and minisign at test time.
#include <array>
#include <string>

#include <gtest/gtest.h>

#include "kovlin/base64.hpp"
#include "kovlin/ed25519.hpp"
#include "kovlin/key.hpp"
#include "kovlin_fixture.hpp"

namespace {

using namespace kovlin_fixture;
using testing_support::TempDir;

// Makes a void result comparable as text: "verified" or the described key error.
std::string key_error_text(const tl::expected<void, kovlin::KeyError>& result) {
  return result ? "verified" : kovlin::describe_key_error(result.error());
}

// Wraps raw key bytes in a key text whose key number is eight 0x11 bytes, so any 32 bytes can be
// tried as a key.
kovlin::ParsedPublicKey key_of(std::string_view key_bytes) {
  auto key = kovlin::parse_public_key(key_text(std::string(8, '\x11'), key_bytes));
  EXPECT_TRUE(key);
  return *key;
}

// The 32-byte little-endian encoding of p + k (k < 19), or of a small y,
// with the sign bit as given.
std::string y_bytes(unsigned k, bool at_least_p, bool sign = false) {
  // By default the result is y = k: byte 0 holds k and all other bytes are zero.
  std::string bytes(32, '\0');
  if (at_least_p) {
    // p = 2^255 - 19 in little-endian form is ed, thirty ff bytes, then 7f; adding k to the low
    // byte gives p + k without a carry for k up to 18, and k = 18 makes every byte ff under 7f,
    // which is 2^255 - 1.
    bytes.assign(32, '\xff');
    bytes[0] = static_cast<char>(0xed + k);
    bytes[31] = '\x7f';
  } else {
    bytes[0] = static_cast<char>(k);
  }
  // Bit 255, the top bit of byte 31, is the x sign bit in the encoding.
  if (sign) bytes[31] = static_cast<char>(bytes[31] | 0x80);
  return bytes;
}

// L, little-endian: the lowest byte comes first and byte 31 is the highest.
constexpr std::string_view GROUP_ORDER_HEX = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

TEST(KovlinBase64, DecodesOnlyCanonicalPaddedText) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // Only the first four texts decode; the others cover missing padding, wrong length, non-zero
  // left-over bits, misplaced padding, the URL-safe alphabet, and embedded or trailing whitespace.
  const Case cases[] = {
      {"QUJD", "ABC"},          {"QUI=", "AB"},         {"QQ==", "A"},
      {"+/+/", "\xfb\xff\xbf"}, {"", std::nullopt},     {"QQ", std::nullopt},  // unpadded
      {"QUJDR", std::nullopt},                                                 // not a multiple of 4
      {"QR==", std::nullopt},                                                  // left-over bits not zero
      {"QUJ=", std::nullopt},   {"Q===", std::nullopt},                        // a pad before the last two places
      {"=QQ=", std::nullopt},   {"QQ=A", std::nullopt},                        // data after a pad
      {"QU-D", std::nullopt},                                                  // the URL-safe alphabet
      {"QU_D", std::nullopt},   {"QU D", std::nullopt}, {"QUJD\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kovlin::base64_decode(c.text), c.bytes) << c.text;
}

TEST(KovlinKey, ReadsKeyTextsAndRefusesEachFault) {
  // Eight bytes, which the key id below prints back as 16 hex digits.
  const std::string number = from_hex("0100000000000000");
  // The decoded key is "Ed", the 8-byte number and 32 key bytes: 2 + 8 + 32 = 42 bytes, which is
  // the length the errors below expect.
  const std::string good = key_text(number, std::string(32, '\x42'));
  struct Case {
    std::string text;
    std::string expected;  // the key id, or the whole error text
  };
  // Leading and trailing whitespace is trimmed, including Unicode spaces, but a line break inside
  // the base64 text makes it invalid.
  const Case cases[] = {
      {good, "0100000000000000"},
      {good + "\n", "0100000000000000"},
      {"  \t" + good + " \r\n", "0100000000000000"},
      {"\u00a0\u3000" + good + "\u2029", "0100000000000000"},
      {good.substr(0, 20) + "\n" + good.substr(20), "malformed public key: not valid base64"},
      {"", "malformed public key: not valid base64"},
      {good.substr(1), "malformed public key: not valid base64"},
      {base64("ED" + std::string(40, '\0')), "malformed public key: not an ed25519 ('Ed') key"},
      {base64("Ed" + std::string(41, '\0')), "malformed public key: expected 42 bytes, got 43"},
      {base64("Ed"), "malformed public key: expected 42 bytes, got 2"},
  };
  for (const auto& c : cases) {
    auto key = kovlin::parse_public_key(c.text);
    EXPECT_EQ(key ? key->key_id : kovlin::describe_key_error(key.error()), c.expected) << c.text;
  }
  // The stored text is the trimmed key text, not the input as given.
  auto key = kovlin::parse_public_key(" " + good + "\n");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->text, good);
  std::array<std::uint8_t, 32> stored;
  stored.fill(0x42);
  EXPECT_EQ(key->key_bytes, stored);
}

// The two leniencies are accepting y encodings of p or more, reduced mod p, and accepting a set
// sign bit when x is 0.
TEST(KovlinKey, DecodesPointsWithTheTwoLeniencies) {
  struct Case {
    std::string name;
    std::string bytes;
    bool decodes;
  };
  const Case cases[] = {
      {"y = 1, the neutral point", y_bytes(1, false), true},
      {"y = 2", y_bytes(2, false), false},
      {"y = 3", y_bytes(3, false), true},
      {"y = 7", y_bytes(7, false), false},
      {"y = 0", y_bytes(0, false), true},
      {"y = p, taken as 0", y_bytes(0, true), true},
      {"y = p + 1, taken as 1", y_bytes(1, true), true},
      {"y = p + 2, taken as 2", y_bytes(2, true), false},
      {"y = 2^255 - 1, taken as 18", y_bytes(18, true), true},
      {"x = 0 with the sign bit set", y_bytes(1, false, true), true},
      {"y = 2 with the sign bit set", y_bytes(2, false, true), false},
      {"the base point", from_hex("5866666666666666666666666666666666666666666666666666666666666666"), true},
  };
  // Every case string is 32 bytes long, so the copy fills the array exactly.
  for (const auto& c : cases) {
    std::array<std::uint8_t, 32> bytes;
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin());
    EXPECT_EQ(kovlin::ed25519_point_decodes(bytes), c.decodes) << c.name;
  }
}

TEST(KovlinKey, VerifiesRfc8032Vectors) {
  struct Vector {
    std::string_view key, message, signature;
  };
  const Vector vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "eb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28"
       "dc027beceea1ec40a"},
  };
  for (const auto& v : vectors) {
    // The raw 32-byte key is put inside a key text, because verify_signature takes a parsed key.
    const auto key = key_of(from_hex(v.key));
    const auto message = from_hex(v.message);
    const auto signature = from_hex(v.signature);
    EXPECT_EQ(key_error_text(kovlin::verify_signature(key, base64(signature), message)), "verified") << v.key;
    // Appending one byte must turn success into the equation failure, so each vector checks both
    // results.
    auto altered = message + "x";
    EXPECT_EQ(key_error_text(kovlin::verify_signature(key, base64(signature), altered)),
              "the signature does not verify: signature error: Verification equation was not satisfied");
  }
}

TEST(KovlinKey, RefusesEachSignatureFaultWithItsDetail) {
  TempDir dir;
  // The key is generated by OpenSSL in the temporary directory, with a key number of eight 0x01
  // bytes.
  const OpensslKey signer(dir.path(), "signer", std::string(8, '\x01'));
  const auto key = *kovlin::parse_public_key(signer.text());
  const std::string message = "release 1.2.3\n";
  // Raw 64 bytes: R is bytes 0 to 31 and S is bytes 32 to 63.
  const std::string signature = unbase64(signer.sign(message));
  auto with_byte = [](std::string bytes, std::size_t at, unsigned char xor_mask) {
    bytes[at] = static_cast<char>(bytes[at] ^ xor_mask);
    return bytes;
  };
  // R is kept and S is replaced with L itself, the first value that is not canonical.
  std::string s_is_l = signature.substr(0, 32) + from_hex(GROUP_ORDER_HEX);
  std::string s_below_l = signature.substr(0, 32) + from_hex(GROUP_ORDER_HEX);
  // Byte 32 is the lowest byte of S, so decrementing it turns L into L - 1, which is canonical and
  // so reaches the equation check.
  s_below_l[32] = static_cast<char>(s_below_l[32] - 1);
  // Flipping 0x80 in byte 63 sets the top bit of S.
  std::string high_bit = with_byte(signature, 63, 0x80);
  // Bits left over under the padding: the text of the same 64 bytes whose
  // last data character is one higher.
  std::string loose = base64(signature);
  // 64 bytes encode to 88 characters ending in "==", and the third-last character carries 2 data
  // bits and 4 padding bits; in canonical text it is A, Q, g or w, and adding one gives B, R, h or
  // x, which sets the lowest padding bit.
  loose[loose.size() - 3] = static_cast<char>(loose[loose.size() - 3] + 1);

  const std::string equation =
      "the signature does not verify: signature error: Verification equation was not satisfied";
  const std::string scalar = "the signature does not verify: signature error: Cannot use scalar with high-bit set";
  struct Case {
    std::string name;
    kovlin::ParsedPublicKey key;
    std::string signature_text;
    std::string message;
    std::string expected;
  };
  const Case cases[] = {
      {"good", key, base64(signature), message, "verified"},
      {"surrounding blanks", key, "\n " + base64(signature) + " \n", message, "verified"},
      {"key not a point", key_of(y_bytes(2, false)), base64(signature), message,
       "malformed public key: signature error: Cannot decompress Edwards point"},
      {"not base64", key, "%" + base64(signature).substr(1), message, "malformed signature: not valid base64"},
      {"left-over bits", key, loose, message, "malformed signature: not valid base64"},
      {"63 bytes", key, base64(signature.substr(0, 63)), message, "malformed signature: expected 64 bytes, got 63"},
      {"65 bytes", key, base64(signature + "x"), message, "malformed signature: expected 64 bytes, got 65"},
      {"S = L", key, base64(s_is_l), message, scalar},
      {"S with its top bit set", key, base64(high_bit), message, scalar},
      {"S = L - 1", key, base64(s_below_l), message, equation},
      {"a bit of the message", key, base64(signature), with_byte(message, 3, 1), equation},
      {"a bit of R", key, base64(with_byte(signature, 5, 4)), message, equation},
      {"a bit of the key, still a point", key_of(y_bytes(3, false)), base64(signature), message, equation},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_error_text(kovlin::verify_signature(c.key, c.signature_text, c.message)), c.expected) << c.name;
  }
}

// The neutral point as key: [S]B - [k]A is [S]B, so R = encode(neutral) with
// S = 0 verifies over any message. This settles what OpenSSL's equation
// accepts: key encodings past p and a set sign bit on x = 0 (as the point
// decoding here does), small-order keys, and R compared as bytes.
TEST(KovlinKey, OpensslEquationAgreesOnBoundaryKeys) {
  // y = 1 with x = 0 encodes the neutral point.
  const std::string neutral_r = y_bytes(1, false);
  const std::string zero_s(32, '\0');
  struct Case {
    std::string name;
    std::string key_bytes;
    std::string r;
    bool verifies;
  };
  const Case cases[] = {
      {"canonical neutral key", y_bytes(1, false), neutral_r, true},
      {"neutral key written as p + 1", y_bytes(1, true), neutral_r, true},
      {"neutral key with the sign bit set", y_bytes(1, false, true), neutral_r, true},
      {"R written as p + 1 is not the encoding", y_bytes(1, false), y_bytes(1, true), false},
  };
  for (const auto& c : cases) {
    // Every case is tried over two messages, which shows that the result does not depend on the
    // message.
    for (std::string message : {"", "any message"}) {
      // The signature is R followed by an all-zero S, 64 bytes in total.
      EXPECT_EQ(key_error_text(kovlin::verify_signature(key_of(c.key_bytes), base64(c.r + zero_s), message)),
                c.verifies ? "verified"
                           : "the signature does not verify: signature error: Verification equation was not satisfied")
          << c.name;
    }
  }
}

TEST(KovlinKey, AgreesWithMinisignOnItsKeysAndSignatures) {
  TempDir dir;
  // The minisign key is generated at test time in the temporary directory.
  const MinisignKey signer(dir.path());
  auto key = kovlin::parse_public_key(signer.text());
  ASSERT_TRUE(key);
  // minisign prints the key number as a little-endian number.
  std::string reversed;
  // Reverses the hex digit pairs of the key id, so "0102" becomes "0201"; the loop stops once i
  // reaches 0.
  for (std::size_t i = key->key_id.size(); i >= 2; i -= 2) reversed += key->key_id.substr(i - 2, 2);
  // minisign prints the number without leading zeros: compare numbers.
  EXPECT_EQ(std::stoull(reversed, nullptr, 16), std::stoull(signer.printed_id(), nullptr, 16))
      << reversed << " " << signer.printed_id();

  for (std::string message : {std::string(), std::string("hello\n"), std::string(3000, 'z')}) {
    const auto sig_file = signer.sign_file(message, true);
    // The second line of the signature file is base64; after decoding, 64 bytes starting at byte
    // 10 are taken and encoded again as a bare signature.
    const std::string bare = base64(unbase64([&] {
                                      std::istringstream in(read_file(sig_file));
                                      std::string line;
                                      std::getline(in, line);
                                      std::getline(in, line);
                                      return line;
                                    }())
                                        .substr(10, 64));
    EXPECT_TRUE(signer.minisign_verifies(message, sig_file));
    EXPECT_EQ(key_error_text(kovlin::verify_signature(*key, bare, message)), "verified");
    const std::string other = message + ".";
    // minisign and verify_signature must both refuse the changed message.
    EXPECT_FALSE(signer.minisign_verifies(other, sig_file));
    EXPECT_NE(key_error_text(kovlin::verify_signature(*key, bare, other)), "verified");
  }
  // A prehashed signature signs a hash of the bytes, not the bytes.
  EXPECT_EQ(key_error_text(kovlin::verify_signature(*key, signer.sign("hello\n", false), "hello\n")),
            "the signature does not verify: signature error: Verification equation was not satisfied");
}

TEST(KovlinKey, ScalarBoundaryIsTheGroupOrder) {
  auto canonical = [](std::string bytes) {
    std::array<std::uint8_t, 32> s;
    std::copy(bytes.begin(), bytes.end(), s.begin());
    return kovlin::ed25519_scalar_is_canonical(s);
  };
  // The scalar must be strictly below L: L and every larger value are refused.
  std::string l = from_hex(GROUP_ORDER_HEX);
  std::string below = l;
  // Decrementing the lowest byte gives L - 1.
  below[0] = static_cast<char>(below[0] - 1);
  std::string above = l;
  // Byte 16 is zero in L, so setting it to 1 adds 2^128 and yields a value above L.
  above[16] = '\x01';
  EXPECT_FALSE(canonical(l));
  EXPECT_TRUE(canonical(below));
  EXPECT_FALSE(canonical(above));
  EXPECT_TRUE(canonical(std::string(32, '\0')));
  // The top bit of byte 31 alone is 2^255, far above L, so it is refused.
  EXPECT_FALSE(canonical(std::string(31, '\0') + "\x80"));
}

}  // namespace
