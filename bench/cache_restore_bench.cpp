// Restores one large library from the artifact cache the way a hit does
// (verified while copied) and prints the seconds it took; bench/cache.sh
// times cp of the same file beside it.
//   bench_cache_restore DIR SIZE_MIB
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <chrono>

#include "artifact_cache/artifact_cache.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_cache_restore DIR SIZE_MIB\n");
    return 2;
  }
  fs::path dir = argv[1];
  std::size_t mib = std::strtoull(argv[2], nullptr, 10);
  fs::create_directories(dir / "out");
  fs::path rlib = dir / "out" / "libbig-1.rlib";
  {
    std::ofstream out(rlib, std::ios::binary);
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::size_t i = 0; i < mib; ++i) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  std::ofstream(dir / "out" / "big-1.d") << "out/libbig-1.rlib: /src/lib.rs\n";
  artifact_cache::CacheKey key;
  key.artifacts_dir = dir / "artifacts";
  key.key = std::string(32, 'b');
  key.out_dir = dir / "out";
  key.stem = "big-1";
  key.cwd = dir;
  artifact_cache::UnitEnv env;
  env.cwd = dir;
  auto dep_info = artifact_cache::read_dep_info(artifact_cache::dep_info_file(key));
  auto stored = dep_info ? artifact_cache::store(key, *dep_info, "", 0, env)
                         : util::Result<void>(util::fail(dep_info.error()));
  if (!stored) {
    std::fprintf(stderr, "store failed: %s\n", stored.error().message.c_str());
    return 1;
  }
  fs::remove(rlib);
  auto start = std::chrono::steady_clock::now();
  auto hit = artifact_cache::lookup(key, env);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!hit) {
    std::fprintf(stderr, "no hit\n");
    return 1;
  }
  std::printf("%.6f\n", took.count());
}
