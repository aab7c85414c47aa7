#pragma once
// Cargo's own downloads under `<home>/cargo`, which Cargo itself collects.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace space {

struct DownloadsCargo {
  std::filesystem::path cargo_home;  // <home>/cargo
  std::filesystem::path cargo;       // the newest installed toolchain's cargo
  std::filesystem::path runs_dir;    // <home>/cargo-runs
};

std::optional<DownloadsCargo> cargo_for_download_gc(const std::filesystem::path& home);

// The bytes of `<cargo_home>/<name>` ("registry" or "git"), each linked file
// in full.
std::uint64_t measure_cargo_dir(const std::filesystem::path& cargo_home, std::string_view name);

// What the collection knows when it asks Cargo to collect.
struct DownloadsGoal {
  std::uint64_t downloads_before = 0;
  std::uint64_t target_total = 0;
  std::uint64_t target_free = 0;
  std::uint64_t total = 0;
  std::uint64_t free_counted = 0;
  std::uint64_t now_ns = 0;
};

struct DownloadsStep {
  std::optional<std::string> cargo_left;
  std::optional<std::string> failed;
  std::string summary;  // Cargo's text about what it removed
  std::uint64_t freed = 0;
  bool same_volume = false;
};

// The downloads step of a collection: the register's lock, the repair of an
// interrupted clean, the live runs, `.cleaning`, and Cargo's passes.
DownloadsStep collect_downloads(const std::filesystem::path& cache_dir, const DownloadsCargo& cargo,
                                const DownloadsGoal& goal, bool dry_run);

}  // namespace space
