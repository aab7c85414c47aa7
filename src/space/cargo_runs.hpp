#pragma once
// `<home>/cargo-runs`: the processes that may run Cargo, and the record of
// Cargo's clean of its downloads.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace space {

using RunsWaitNote = std::function<void(std::string_view note)>;

std::filesystem::path cargo_runs_dir(const std::filesystem::path& home);
// Once per process; the engine calls it before any Cargo runs.
util::Result<void> register_cargo_run(const std::filesystem::path& home, const RunsWaitNote& on_wait);
void unregister_cargo_run();
// Deletes the files of ended processes; the ids still running.
std::vector<std::uint32_t> prune_cargo_runs(const std::filesystem::path& runs_dir);
// The same ids, leaving every file alone (for a collection that changes nothing).
std::vector<std::uint32_t> live_cargo_runs(const std::filesystem::path& runs_dir);
// Nothing when there is nothing (more) to repair; run with `.lock` held.
std::optional<std::string> read_cargo_clean_record(const std::filesystem::path& record);

}  // namespace space
