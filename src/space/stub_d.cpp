// Placeholder bodies until the Cargo-run register and the downloads step land.
#include "space/cargo_runs.hpp"
#include "space/downloads.hpp"

namespace space {

// No Cargo is ever found for the downloads step, and measuring gives zero bytes.
std::optional<DownloadsCargo> cargo_for_download_gc(const std::filesystem::path&) { return std::nullopt; }
std::uint64_t measure_cargo_dir(const std::filesystem::path&, std::string_view) { return 0; }
DownloadsStep collect_downloads(const std::filesystem::path&, const DownloadsCargo&, const DownloadsGoal&, bool) {
  return {};
}
// The register lives in `cargo-runs` under the given home.
std::filesystem::path cargo_runs_dir(const std::filesystem::path& home) { return home / "cargo-runs"; }
// Registering succeeds without writing, and unregistering does nothing.
util::Result<void> register_cargo_run(const std::filesystem::path&, const RunsWaitNote&) { return {}; }
void unregister_cargo_run() {}
// Nothing is pruned and no clean record is found.
std::vector<std::uint32_t> prune_cargo_runs(const std::filesystem::path&) { return {}; }
std::optional<std::string> read_cargo_clean_record(const std::filesystem::path&) { return std::nullopt; }

}  // namespace space
