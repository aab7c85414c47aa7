#pragma once
// The toolchain a directory uses: the `+toolchain` argument, else
// RUSTUP_TOOLCHAIN, else the nearest toolchain file, else the default of the
// channel state. Choosing never installs or downloads anything.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolchain/file.hpp"
#include "toolchain/spec.hpp"
#include "util/env.hpp"
#include "util/error.hpp"

namespace toolchain {

namespace fs = std::filesystem;

struct ChannelState;

struct ChoiceSource {
  enum class Kind { Argument, Environment, File, Default };
  Kind kind = Kind::Default;
  fs::path file;  // with Kind::File: the toolchain file that decided

  bool operator==(const ChoiceSource&) const = default;
};

// What a toolchain file asks to be installed with its toolchain.
struct FileRequest {
  std::vector<std::string> components;
  std::vector<std::string> targets;
  std::optional<ToolchainProfile> profile;
};

struct ToolchainChoice {
  ToolchainSpec spec;
  ChoiceSource source;
  std::optional<FileRequest> file_request;  // present exactly for a choice by a file
};

util::Result<ToolchainChoice> choose_toolchain(const fs::path& home, const fs::path& dir,
                                               std::optional<std::string_view> override_name);
// The same with the RUSTUP_TOOLCHAIN of `env`.
util::Result<ToolchainChoice> choose_toolchain(const fs::path& home, const fs::path& dir,
                                               std::optional<std::string_view> override_name,
                                               const util::Environment& env);
// The same with the channel state already read, for a caller that needs it
// again to find the chosen toolchain.
util::Result<ToolchainChoice> choose_toolchain(const ChannelState& state, const fs::path& dir,
                                               std::optional<std::string_view> override_name,
                                               const util::Environment& env);
std::string format_choice_source(const ChoiceSource& source);

}  // namespace toolchain
