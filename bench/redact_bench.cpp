// Redacts one stored output line the way the session keeps Cargo's output,
// or copies the same bytes, a number of times; bench/redact.sh times the two
// against each other.
//
//   bench_redact redact|copy FILE [TIMES]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/file_io.hpp"
#include "util/redact.hpp"

int main(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[1], "redact") != 0 && std::strcmp(argv[1], "copy") != 0)) {
    std::fprintf(stderr, "usage: bench_redact redact|copy FILE [TIMES]\n");
    return 2;
  }
  auto line = platform::read_file(argv[2]);
  if (!line) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }
  const bool redact = std::strcmp(argv[1], "redact") == 0;
  const int times = argc > 3 ? std::atoi(argv[3]) : 1;
  std::size_t kept = 0;
  for (int i = 0; i < times; ++i) {
    // What the session keeps of the line: its redacted form, or the line itself.
    std::string stored = redact ? util::redact_output_line(*line).value_or(*line) : std::string(*line);
    kept += stored.size();
  }
  // The sizes kept, so that no copy is left out.
  std::printf("%zu\n", kept);
}
