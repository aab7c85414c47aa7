#pragma once
// Toolchain files: `rust-toolchain.toml` and `rust-toolchain`, found from a
// directory upwards and read strictly, so that a file the program does not
// fully understand stops the command instead of being half-used.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolchain/spec.hpp"
#include "util/error.hpp"

namespace toml {
inline namespace v3 {
class node;
}
}  // namespace toml

namespace toolchain {

namespace fs = std::filesystem;

enum class ToolchainProfile { Minimal = 0, Default = 1, Complete = 2 };

util::Result<ToolchainProfile> parse_profile_name(std::string_view text);
std::string_view profile_name(ToolchainProfile profile);

struct ToolchainFile {
  fs::path path;
  ToolchainSpec spec;
  std::vector<std::string> components;
  std::vector<std::string> targets;
  std::optional<ToolchainProfile> profile;
};

// The nearest toolchain file from `start` up to the root; nothing when none.
util::Result<std::optional<ToolchainFile>> find_toolchain_file(const fs::path& start);
util::Result<ToolchainFile> read_toolchain_file(const fs::path& path);

// A TOML value as a list of texts, or the message for the key `key`.
util::Result<std::vector<std::string>> file_string_list(std::string_view key, const toml::node& value);

}  // namespace toolchain
