// Every byte that a signed release depends on is covered: the low bit
// flipped at each byte of the envelope, the document and the signing roots'
// key texts is refused with the variant the order of the checks gives there,
// and only bytes that no check reads pass. Then random damage to every
// reader's input, which must come back as a refusal, never a crash (the
// sanitizer build runs this too).
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "kovlin/base64.hpp"
#include "kovlin/charter_patterns.hpp"
#include "kovlin/kovlin.hpp"
#include "kovlin_charters.hpp"
#include "kovlin_world.hpp"

namespace {

using namespace kovlin_fixture;

constexpr int PASSES = -1;         // no check reads the byte
constexpr int ROOTS_REFUSED = -2;  // the trust roots cannot be built

// Per byte of a JSON text: which string it is in (by order of appearance,
// -1 outside strings), its offset in the string's raw text, and whether it
// is an escape's backslash or the character escaped.
struct ByteRole {
  int string = -1;
  std::size_t offset = 0;
  bool escape = false;
};

std::vector<ByteRole> roles(const std::string& text) {
  std::vector<ByteRole> out(text.size());
  int strings = -1;
  bool inside = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!inside) {
      if (text[i] == '"') {
        inside = true;
        start = i + 1;
        ++strings;
      }
      continue;
    }
    if (text[i] == '"') {
      inside = false;
      continue;
    }
    out[i] = {strings, i - start, false};
    if (text[i] == '\\') {
      out[i].escape = out[i + 1].escape = true;
      out[i + 1].string = strings;
      ++i;
    }
  }
  return out;
}

// The bytes of a base64 text's decoding that change when character k
// becomes c, or nothing when c is not in the alphabet.
std::optional<std::vector<std::size_t>> changed_bytes(std::size_t k, char old_char, char new_char) {
  static const std::string ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto old_value = ALPHABET.find(old_char), new_value = ALPHABET.find(new_char);
  if (new_value == std::string::npos) return std::nullopt;
  std::vector<std::size_t> bytes;
  for (int bit = 0; bit < 6; ++bit) {
    if (((old_value ^ new_value) >> bit) & 1) bytes.push_back((6 * k + (5 - bit)) / 8);
  }
  return bytes;
}

// What a flipped character of a key text does: refused as base64 or as a
// key, or which of the key number and the key bytes it changed.
enum class KeyFlip { NotAKey, NumberOnly, KeyBytesOnly, NumberAndKeyBytes };

KeyFlip key_flip(const std::string& key_text, std::size_t k) {
  const char flipped = static_cast<char>(key_text[k] ^ 1);
  auto bytes = changed_bytes(k, key_text[k], flipped);
  if (!bytes) return KeyFlip::NotAKey;
  bool number = false, key = false;
  for (auto byte : *bytes) {
    if (byte < 2) return KeyFlip::NotAKey;
    (byte < 10 ? number : key) = true;
  }
  return number && key ? KeyFlip::NumberAndKeyBytes : number ? KeyFlip::NumberOnly : KeyFlip::KeyBytesOnly;
}

// The variant a flip inside the certificate's text gives (its quotes are
// escapes of the envelope and never reach here).
int certificate_flip(const std::string& certificate, std::size_t j) {
  const auto role = roles(certificate)[j];
  const char c = certificate[j];
  if (role.string < 0) {
    if (c >= '0' && c <= '9') {
      const bool leading = j > 0 && certificate[j - 1] == ':' && certificate[j + 1] >= '0' && certificate[j + 1] <= '9';
      return leading && (c ^ 1) == '0' ? 3 : 6;  // a leading zero is no JSON number
    }
    return 3;  // structure: the certificate is no longer JSON
  }
  switch (role.string) {
    case 1:
      return 4;  // format
    case 3: {    // release_pubkey
      const std::size_t start = j - role.offset;
      const auto flip = key_flip(certificate.substr(start, certificate.find('"', start) - start), role.offset);
      // The key number is compared before any signature is checked.
      return flip == KeyFlip::NotAKey ? 3 : flip == KeyFlip::KeyBytesOnly ? 6 : 5;
    }
    case 5:
      return 5;  // key_id
    case 7:
      return 6;  // environment: the roots' signatures fail first
    default:
      return 3;  // a member name
  }
}

int envelope_flip(const std::string& envelope, const std::string& certificate, std::size_t i) {
  const auto role = roles(envelope)[i];
  if (role.string < 0 || role.escape) return 0;  // structure, or an escape of the certificate's text
  switch (role.string) {
    case 1:
      return 1;  // format value
    case 4: {    // the certificate's text, escaped
      const std::size_t start = i - role.offset;
      std::size_t j = 0;
      for (std::size_t at = start; at < i; ++at) j += envelope[at] == '\\' ? 0 : 1;
      return certificate_flip(certificate, j);
    }
    case 7:
    case 11:
      return PASSES;  // root_key_id
    case 9:
    case 13:
      return 6;  // a root's signature
    case 16:
      return 10;  // the document signature's key id
    case 18:
      return 11;  // the document signature
    default:
      return 0;  // a member name ("format" too: no format then)
  }
}

int outcome(const std::string& envelope, const std::string& document, const std::vector<std::string>& root_texts) {
  auto roots = kovlin::new_trust_roots(root_texts, "prod", CERT_FORMAT, MANIFEST_FORMAT);
  if (!roots) return ROOTS_REFUSED;
  auto keys = kovlin::verify_manifest_envelope(envelope, document, *roots, 1500);
  return keys ? PASSES : static_cast<int>(keys.error().index());
}

TEST(KovlinMutation, EveryFlippedBitIsRefusedByTheCheckThatReadsIt) {
  World w;
  const std::string document = "{\"schema\":\"5\",\"version\":\"1.2.3\"}\n";
  const std::string certificate = World::certificate(w.release1);
  const std::string envelope =
      w.envelope({World::entry(certificate, {&w.root1, &w.root2})}, World::id(w.release1), w.release1.sign(document)) +
      "\n";
  const std::vector<std::string> roots{w.root1.text(), w.root2.text(), w.root3.text()};
  ASSERT_EQ(outcome(envelope, document, roots), PASSES);

  auto flipped = [](std::string text, std::size_t i) {
    text[i] = static_cast<char>(text[i] ^ 1);
    return text;
  };
  std::size_t passing = 0;
  for (std::size_t i = 0; i < envelope.size(); ++i) {
    const int expected = envelope_flip(envelope, certificate, i);
    passing += expected == PASSES;
    EXPECT_EQ(outcome(flipped(envelope, i), document, roots), expected)
        << "envelope byte " << i << " '" << envelope[i] << "' in ..." << envelope.substr(i > 20 ? i - 20 : 0, 40);
  }
  // The two root_key_id values, 16 hex digits each.
  EXPECT_EQ(passing, 32u);
  for (std::size_t i = 0; i < document.size(); ++i) {
    EXPECT_EQ(outcome(envelope, flipped(document, i), roots), 11) << "document byte " << i;
  }
  for (std::size_t r = 0; r < 2; ++r) {
    for (std::size_t k = 0; k < roots[r].size(); ++k) {
      auto changed = roots;
      changed[r] = flipped(roots[r], k);
      const auto flip = key_flip(roots[r], k);
      // A root's number is never read; its key bytes are.
      const int expected = flip == KeyFlip::NotAKey ? ROOTS_REFUSED : flip == KeyFlip::NumberOnly ? PASSES : 6;
      EXPECT_EQ(outcome(envelope, document, changed), expected) << "root " << r + 1 << " character " << k;
    }
  }
}

// Random damage: bytes changed, cut, doubled or dropped, a thousand times
// per input, through every reader.
std::string damaged(std::string text, std::mt19937& random) {
  const int edits = 1 + static_cast<int>(random() % 4);
  for (int e = 0; e < edits && !text.empty(); ++e) {
    const std::size_t at = random() % text.size();
    switch (random() % 5) {
      case 0:
        text[at] = static_cast<char>(random());
        break;
      case 1:
        text[at] = static_cast<char>(text[at] ^ (1 << (random() % 8)));
        break;
      case 2:
        text.resize(at);
        break;
      case 3:
        text.insert(at, text.substr(at, random() % 16));
        break;
      default:
        text.erase(at, 1 + random() % 8);
        break;
    }
  }
  return text;
}

TEST(KovlinMutation, DamagedInputsAreRefusedNeverCrash) {
  World w;
  World charters(CHARTER_FORMAT);
  const auto manifest_roots = w.roots();
  const auto charter_roots = charters.roots();
  const std::string document = "{\"schema\":\"5\"}\n";
  const std::string envelope = w.signed_envelope(w.release1, document);
  const std::string certificate = World::certificate(w.release1);
  const std::string charter = kovlin_fixture::document(releases_members());
  const std::string charter_sig = charters.signed_envelope(charters.release1, charter);
  const auto schema = release_schema();
  const kovlin::CharterExpectation expectation{"releases", std::nullopt, std::nullopt};
  const auto key = *kovlin::parse_public_key(w.release1.text());
  const std::string signature = w.release1.sign(document);

  std::mt19937 random(20240611);
  for (int round = 0; round < 1000; ++round) {
    EXPECT_NO_THROW({
      (void)kovlin::verify_manifest_envelope(damaged(envelope, random), document, manifest_roots, 1500);
      (void)kovlin::read_certificate(damaged(certificate, random));
      (void)kovlin::parse_charter(damaged(charter, random), schema);
      (void)kovlin::verify_charter(damaged(charter, random), charter_sig, charter_roots, schema, expectation, 1500);
      (void)kovlin::verify_charter(charter, damaged(charter_sig, random), charter_roots, schema, expectation, 1500);
      (void)kovlin::parse_public_key(damaged(w.release1.text(), random));
      (void)kovlin::verify_signature(key, damaged(signature, random), document);
      (void)kovlin::base64_decode(damaged("QUJDRA==", random));
      (void)kovlin::parse_template(damaged("https://x/{a}/{b}", random));
      (void)kovlin::check_https_url("anchor", damaged("http://[::1]:80/x", random));
    });
  }
  // Deeper than any record nests, and long.
  EXPECT_FALSE(kovlin::read_certificate(std::string(100000, '[') + std::string(100000, ']')));
  EXPECT_FALSE(kovlin::parse_charter(std::string(100000, '{'), schema));
  EXPECT_FALSE(kovlin::verify_manifest_envelope("[" + std::string(1 << 20, ' ') + "1]", document, manifest_roots, 0));
}

}  // namespace
