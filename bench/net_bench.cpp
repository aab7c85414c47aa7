// Downloads one URL the way the program does; bench/net.sh times it against curl.
#include <cstdio>

#include "net/download.hpp"
#include "net/net.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_net URL TARGET SHA256\n");
    return 2;
  }
  auto result = net::download_resumable(net::new_agent(), argv[1], argv[2], argv[3], nullptr);
  if (!result) {
    std::fprintf(stderr, "%s\n", net::describe_download_error(result.error()).c_str());
    return 1;
  }
}
