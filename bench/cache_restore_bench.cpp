// Restores one large library from the artifact cache the way a hit does
// (verified while copied); bench/cache.sh times each restore as a whole
// process against cp of the stored file, in pairs.
//   bench_cache_restore store DIR SIZE_MIB   writes DIR/out/libbig-1.rlib, stores it, removes it
//   bench_cache_restore restore DIR          restores it into DIR/out (status 1 without a hit)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "artifact_cache/artifact_cache.hpp"

namespace fs = std::filesystem;

namespace {

// The same unit for both commands, so the restore finds what the store wrote.
artifact_cache::CacheKey big_unit(const fs::path& dir) {
  artifact_cache::CacheKey key;
  key.artifacts_dir = dir / "artifacts";
  key.key = std::string(32, 'b');
  key.out_dir = dir / "out";
  key.stem = "big-1";
  key.cwd = dir;
  return key;
}

int store(const fs::path& dir, std::size_t mib, const artifact_cache::UnitEnv& env) {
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
  auto key = big_unit(dir);
  auto dep_info = artifact_cache::read_dep_info(artifact_cache::dep_info_file(key));
  auto stored =
      dep_info ? artifact_cache::store(key, *dep_info, "", 0, env) : util::Result<void>(util::fail(dep_info.error()));
  if (!stored) {
    std::fprintf(stderr, "store failed: %s\n", stored.error().message.c_str());
    return 1;
  }
  fs::remove(rlib);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool storing = argc == 4 && std::strcmp(argv[1], "store") == 0;
  if (!storing && !(argc == 3 && std::strcmp(argv[1], "restore") == 0)) {
    std::fprintf(stderr, "usage: bench_cache_restore store DIR SIZE_MIB | restore DIR\n");
    return 2;
  }
  fs::path dir = argv[2];
  artifact_cache::UnitEnv env;
  env.cwd = dir;
  if (storing) return store(dir, std::strtoull(argv[3], nullptr, 10), env);
  if (!artifact_cache::lookup(big_unit(dir), env)) {
    std::fprintf(stderr, "no hit\n");
    return 1;
  }
  return 0;
}
