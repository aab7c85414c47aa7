// Hashes one file the way the program does; bench/run.sh times it against peers.
#include <cstdio>
#include <cstring>

#include "util/blake3.hpp"
#include "util/sha256.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_digest sha256|blake3 FILE\n");
    return 2;
  }
  auto digest = std::strcmp(argv[1], "sha256") == 0 ? util::file_sha256_hex(argv[2]) : util::file_blake3_hex(argv[2]);
  if (!digest) return 1;
  std::printf("%s\n", digest->c_str());
}
