#pragma once
// Keeping the installed toolchains current and few: channel updates, removal,
// pruning what no channel names after a day without use, and the last-use
// marker that pruning reads.

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolchain/install.hpp"
#include "toolchain/installed.hpp"
#include "util/env.hpp"
#include "util/error.hpp"

namespace toolchain {

struct ChannelUpdate {
  std::string channel;
  std::string from;
  std::string to;
  bool operator==(const ChannelUpdate&) const = default;
};

util::Result<std::vector<ChannelUpdate>> update_channels(const InstallPaths& paths, std::string_view server,
                                                         const std::optional<std::string>& channel_filter,
                                                         InstallReporter& reporter);
// The same with the proxy and certificates `env` names for the downloads.
util::Result<std::vector<ChannelUpdate>> update_channels(const InstallPaths& paths, std::string_view server,
                                                         const std::optional<std::string>& channel_filter,
                                                         InstallReporter& reporter, const util::Environment& env);

util::Result<void> remove_toolchain(const fs::path& home, const std::string& id, InstallReporter& reporter);
util::Result<std::vector<std::string>> prune_unused_toolchains(const fs::path& home, InstallReporter& reporter);
void mark_used(const ResolvedToolchain& toolchain);

enum class UpdateStart { NotStarted, Started };
// Starts the daily background update of a channel when it is due.
util::Result<UpdateStart> start_background_update(const fs::path& home, const std::string& key, const fs::path& program,
                                                  std::string_view auto_update);
// The same with the CI variables of `env`.
util::Result<UpdateStart> start_background_update(const fs::path& home, const std::string& key, const fs::path& program,
                                                  std::string_view auto_update, const util::Environment& env);
std::optional<ResolvedToolchain> newest_installed_toolchain(const std::vector<ResolvedToolchain>& toolchains);

// Semantic-version order (build metadata ignored); nothing when either text
// is not a version.
std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b);

inline constexpr std::string_view kUsedMarker = ".zelko-used";

}  // namespace toolchain
