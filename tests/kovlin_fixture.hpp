#pragma once
// Keys and signatures for the kovlin tests, made at test time by the real
// tools: OpenSSL for Ed25519 keys with a chosen key number, minisign for
// keys and legacy or prehashed signatures in its own format. Nothing secret
// is kept beyond the test's temporary directory.

#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support.hpp"

namespace kovlin_fixture {

namespace fs = std::filesystem;

inline std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline std::string unbase64(std::string_view text) {
  std::string out(3 * text.size() / 4 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  EXPECT_GE(n, 0) << text;
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  // EVP_DecodeBlock keeps the zero bytes that padding stands for.
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) out.pop_back();
  return out;
}

inline std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Runs a tool and fails the test when it does not succeed.
inline std::string tool(const std::string& program, std::vector<std::string> args) {
  auto result = testing_support::run(platform::Command(program, std::move(args)));
  EXPECT_EQ(result.code, 0) << program << ": " << result.err;
  return result.out;
}

// The key text of a key number and 32 key bytes.
inline std::string key_text(std::string_view key_number, std::string_view key_bytes) {
  return base64("Ed" + std::string(key_number) + std::string(key_bytes));
}

// An Ed25519 key pair made by `openssl genpkey` (or read from `existing_pem`),
// named by a chosen key number; `dir` holds its scratch files.
class OpensslKey {
 public:
  OpensslKey(const fs::path& dir, std::string name, std::string key_number,
             const std::optional<fs::path>& existing_pem = std::nullopt)
      : dir_(dir), pem_(existing_pem.value_or(dir / (name + ".pem"))), key_number_(std::move(key_number)) {
    if (!existing_pem) tool("openssl", {"genpkey", "-algorithm", "ed25519", "-out", pem_.string()});
    const fs::path der = dir / (name + ".pub.der");
    tool("openssl", {"pkey", "-in", pem_.string(), "-pubout", "-outform", "DER", "-out", der.string()});
    key_bytes_ = read_file(der).substr(12);  // after the SubjectPublicKeyInfo header
  }

  std::string text() const { return key_text(key_number_, key_bytes_); }
  const std::string& key_bytes() const { return key_bytes_; }
  const std::string& key_number() const { return key_number_; }
  std::string key_number_hex() const {
    std::string hex;
    for (unsigned char c : key_number_) hex += fmt::format("{:02x}", c);
    return hex;
  }

  // A bare base64 signature over the bytes, by `openssl pkeyutl -sign -rawin`.
  std::string sign(std::string_view message) const {
    const fs::path in = dir_ / (key_number_hex() + ".message"), out = dir_ / (key_number_hex() + ".signature");
    write_file(in, message);
    tool("openssl", {"pkeyutl", "-sign", "-inkey", pem_.string(), "-rawin", "-in", in.string(), "-out", out.string()});
    return base64(read_file(out));
  }

 private:
  fs::path dir_, pem_;
  std::string key_number_, key_bytes_;
};

// A minisign key pair made by `minisign -G -W`.
class MinisignKey {
 public:
  explicit MinisignKey(const fs::path& dir) : dir_(dir), pub_(dir / "minisign.pub"), sec_(dir / "minisign.key") {
    tool("minisign", {"-G", "-W", "-f", "-p", pub_.string(), "-s", sec_.string()});
  }

  // Line 2 of the .pub file: a key text as it stands.
  std::string text() const { return line(read_file(pub_), 1); }
  // The key id minisign prints on line 1 ("... public key <ID>").
  std::string printed_id() const {
    const auto first = line(read_file(pub_), 0);
    return first.substr(first.rfind(' ') + 1);
  }

  // A signature file by `minisign -S` (legacy: over the bytes; otherwise
  // over their BLAKE2b hash).
  fs::path sign_file(std::string_view message, bool legacy) const {
    const fs::path in = dir_ / "message", sig = dir_ / "message.minisig";
    write_file(in, message);
    std::vector<std::string> args{"-S", "-s", sec_.string(), "-m", in.string(), "-x", sig.string()};
    if (legacy) args.insert(args.begin() + 1, "-l");
    tool("minisign", args);
    return sig;
  }

  // The bare signature inside a signature file: bytes 10 to 73 of its
  // decoded second line.
  std::string sign(std::string_view message, bool legacy = true) const {
    return base64(unbase64(line(read_file(sign_file(message, legacy)), 1)).substr(10, 64));
  }

  // Whether `minisign -V` accepts the file's signature over the message.
  bool minisign_verifies(std::string_view message, const fs::path& sig) const {
    const fs::path in = dir_ / "message";
    write_file(in, message);
    return testing_support::run(
               platform::Command("minisign", {"-V", "-q", "-p", pub_.string(), "-m", in.string(), "-x", sig.string()}))
               .code == 0;
  }

 private:
  static std::string line(const std::string& text, int number) {
    std::istringstream in(text);
    std::string line;
    for (int i = 0; i <= number; ++i) std::getline(in, line);
    return line;
  }

  fs::path dir_, pub_, sec_;
};

}  // namespace kovlin_fixture
