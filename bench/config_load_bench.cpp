// Times loading the effective settings the way every `cargo` call does: a
// small user config.toml, a repository .zelko/config.toml three directories
// up, and a few ZELKO_ variables. Prints the mean per load and its share of
// the one-millisecond budget.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/config.hpp"
#include "platform/env.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  int loads = argc > 1 ? std::atoi(argv[1]) : 20000;
  std::string templ = (fs::temp_directory_path() / "zelko-bench-XXXXXX").string();
  fs::path root = ::mkdtemp(templ.data());
  fs::create_directories(root / "home");
  fs::create_directories(root / "repo/.zelko");
  fs::create_directories(root / "repo/crates/app/src");
  std::ofstream(root / "home/config.toml")
      << "mode = \"fast\"\n[cache]\nmax-size = \"40GiB\"\nworking-window = \"8h\"\n"
         "[measurement]\nkeep-runs = 100\nenabled = true\n";
  std::ofstream(root / "repo/.zelko/config.toml") << "[fast]\nfrontend-threads = 4\n[ci]\nbaseline = \"main\"\n";
  for (const auto& name : platform::env_names_with_prefix("ZELKO_")) ::unsetenv(name.c_str());
  ::setenv("ZELKO_HOME", (root / "home").c_str(), 1);
  ::setenv("ZELKO_SESSION_ID", "0ABCDEFGHJKMNPQRSTVWXYZ012", 1);
  ::setenv("ZELKO_MODE", "compat", 1);

  fs::path start = root / "repo/crates/app/src";
  auto first = config::load_effective_settings(start, root / "home/config.toml");
  if (!first) {
    std::fprintf(stderr, "%s\n", first.error().message.c_str());
    return 1;
  }
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < loads; ++i) {
    if (!config::load_effective_settings(start, root / "home/config.toml")) return 1;
  }
  double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count() / loads;
  std::printf("settings load: %.1f us per load, %.3f of the 1 ms budget (lower is better)\n", us, us / 1000.0);
  fs::remove_all(root);
}
