// Unpacks one tar archive with archive::unpack_tar, for bench/archive.sh.
// Usage: bench_archive ARCHIVE TOP_DIR DESTINATION [gzip]

#include <cstdio>
#include <string>

#include "archive/archive.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_archive ARCHIVE TOP_DIR DESTINATION [gzip]\n");
    return 2;
  }
  // Gzip is used only when the fourth argument is exactly "gzip"; anything else, or no fourth
  // argument, means xz.
  auto compression = argc > 4 && std::string(argv[4]) == "gzip" ? archive::Compression::Gzip : archive::Compression::Xz;
  // The last argument is 64 << 30, that is 68,719,476,736.
  auto unpacked = archive::unpack_tar(argv[1], compression, argv[2], argv[3], std::uint64_t{64} << 30);
  if (!unpacked) {
    std::fprintf(stderr, "%s\n", unpacked.error().message.c_str());
    return 1;
  }
  std::printf("%llu files, %llu bytes\n", static_cast<unsigned long long>(unpacked->files),
              static_cast<unsigned long long>(unpacked->bytes));
  return 0;
}
