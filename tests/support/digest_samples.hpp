#pragma once
// Sample files for the digest tests, and the digests the peer programs give.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support.hpp"

namespace testing_support {

// Files of random bytes (a fixed seed) whose sizes straddle the read buffers
// and BLAKE3's chunk boundaries, each with its bytes.
inline std::vector<std::pair<fs::path, std::string>> digest_sample_files(const TempDir& dir) {
  std::mt19937_64 rng(42);
  std::vector<std::pair<fs::path, std::string>> files;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1024}, std::size_t{65536},
                           std::size_t{262144 + 7}, std::size_t{3 * 1024 * 1024 + 5}}) {
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    auto file = dir / ("f" + std::to_string(size));
    std::ofstream(file, std::ios::binary) << bytes;
    files.emplace_back(file, std::move(bytes));
  }
  return files;
}

// The hex digest a peer program (sha256sum, b3sum) prints for a file.
inline std::string peer_digest(const std::string& tool, const fs::path& file) {
  return run(platform::Command(tool, {file.string()})).out.substr(0, 64);
}

}  // namespace testing_support
