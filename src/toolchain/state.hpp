#pragma once
// The channel state `channels.json`: the default toolchain, what each tracked
// channel stands for, and the linked toolchains. Readers load it without a
// lock; every change is one transaction under `.locks/state.lock`, so that
// processes changing it at once never lose each other's changes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "toolchain/spec.hpp"
#include "util/error.hpp"

namespace toolchain {

namespace fs = std::filesystem;

struct ChannelEntry {
  std::string toolchain;         // installed toolchain's directory name
  std::string manifest_sha256;   // empty when unknown
  std::uint64_t checked_ns = 0;  // 0: never checked
  bool operator==(const ChannelEntry&) const = default;
};

struct ChannelState {
  std::string default_name = "stable";           // as given to `zelko toolchain default`
  std::map<std::string, ChannelEntry> channels;  // by channel key, byte order
  std::map<std::string, fs::path> linked;        // by name, byte order
};

util::Result<ChannelState> load_channel_state(const fs::path& toolchains_dir);
boost::json::value channel_state_json(const ChannelState& state);

using StateChange = std::function<util::Result<void>(ChannelState&)>;
util::Result<void> state_transaction(const fs::path& toolchains_dir, const StateChange& change);

util::Result<void> state_mark_checked(const fs::path& toolchains_dir, const std::string& key);
util::Result<void> state_record_channel(const fs::path& toolchains_dir, const std::string& key,
                                        const std::string& toolchain, const std::string& manifest_sha256);
util::Result<void> state_drop_toolchain(const fs::path& toolchains_dir, const std::string& toolchain);
util::Result<void> state_set_default(const fs::path& toolchains_dir, const ToolchainSpec& spec,
                                     const std::string& typed);
util::Result<void> state_link(const fs::path& toolchains_dir, const std::string& name, const fs::path& dir);
util::Result<void> state_unlink(const fs::path& toolchains_dir, const std::string& name);

}  // namespace toolchain
