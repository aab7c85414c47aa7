#pragma once
// Cargo's own downloads under `<home>/cargo`, which Cargo itself collects.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/env.hpp"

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
// Both of them together: what the collection counts as Cargo's downloads.
std::uint64_t downloads_bytes(const std::filesystem::path& cargo_home);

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
// The same with Cargo run under the PATH of `env`.
DownloadsStep collect_downloads(const std::filesystem::path& cache_dir, const DownloadsCargo& cargo,
                                const DownloadsGoal& goal, bool dry_run, const util::Environment& env);

// Cargo is asked step by step, its own default age limit first and then ever
// shorter limits, only as far as the bounds still need room.
struct DownloadPass {
  std::string_view age_text;  // given to Cargo; empty: Cargo's own default
  std::uint64_t age_ns = 0;   // what must be older for the pass to remove anything
};
inline constexpr std::uint64_t kMinuteNs = 60'000'000'000;
inline constexpr std::array<DownloadPass, 6> kDownloadPasses{{
    {"", 30 * 24 * 60 * kMinuteNs},
    {"30 days", 30 * 24 * 60 * kMinuteNs},
    {"7 days", 7 * 24 * 60 * kMinuteNs},
    {"1 day", 24 * 60 * kMinuteNs},
    {"1 hour", 60 * kMinuteNs},
    {"15 minutes", 15 * kMinuteNs},
}};

// The time of the oldest download under the Cargo home; nothing when there
// is no download at all.
std::optional<std::uint64_t> oldest_download_ns(const std::filesystem::path& cargo_home);
// Whether the goal still needs room once Cargo has freed `freed` bytes; the
// free space counts only when the Cargo home shares the cache's volume.
bool downloads_room_needed(const DownloadsGoal& goal, std::uint64_t freed, bool same_volume);
// The first pass from `first` on that is to run, or nothing when the passes are over.
std::optional<std::size_t> next_download_pass(std::size_t first, std::uint64_t oldest_ns, const DownloadsGoal& goal,
                                              std::uint64_t freed, bool same_volume);
// Cargo's arguments for one pass.
std::vector<std::string> download_pass_args(std::size_t pass, bool dry_run);
// What a pass of Cargo said on its standard error: its summary line (trimmed),
// the bytes that line gives, and the text of a failure.
std::optional<std::string> cargo_summary_line(std::string_view err);
std::uint64_t cargo_summary_bytes(std::string_view summary);
std::string cargo_failure_text(std::string_view err);

}  // namespace space
