#pragma once
// Toolchain names: the one grammar through which every name a user or a file
// gives (`+toolchain`, RUSTUP_TOOLCHAIN, toolchain files, the stored default,
// the `zelko toolchain` operands) becomes a ToolchainSpec, and its display.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/error.hpp"

namespace toolchain {

namespace fs = std::filesystem;

// The channel of a distribution toolchain; a release carries its text.
struct DistChannel {
  enum class Kind { Stable, Beta, Nightly, Release };
  Kind kind = Kind::Stable;
  std::string release;  // with Kind::Release: "1.98" or "1.98.1"

  bool operator==(const DistChannel&) const = default;
};

struct LinkedSpec {
  std::string name;
  bool operator==(const LinkedSpec&) const = default;
};

struct PathSpec {
  fs::path dir;
  bool operator==(const PathSpec&) const = default;
};

struct DistSpec {
  DistChannel channel;
  std::optional<std::string> date;  // YYYY-MM-DD
  std::optional<std::string> host;  // a target triple
  bool operator==(const DistSpec&) const = default;
};

using ToolchainSpec = std::variant<LinkedSpec, PathSpec, DistSpec>;

// Whether a text names an absolute directory. The native rule is the one of
// the platform the program runs on; the Windows rule is kept as its own
// function so it can be checked anywhere.
using AbsolutePathRule = bool (*)(std::string_view);
bool is_native_absolute_path(std::string_view text);
// A drive letter followed by a separator, or a UNC, verbatim or device prefix.
bool is_windows_absolute_path(std::string_view text);

util::Result<ToolchainSpec> parse_toolchain_spec(std::string_view text,
                                                 AbsolutePathRule is_absolute = is_native_absolute_path);
std::string format_toolchain_spec(const ToolchainSpec& spec);

// The channel word or release text of a channel.
std::string channel_text(const DistChannel& channel);

bool is_valid_link_name(std::string_view text);
// Whether the first 10 bytes are YYYY-MM-DD (digits not range-checked).
bool is_date(std::string_view text);
bool is_target_triple(std::string_view text);
std::string_view strip_glibc_suffix(std::string_view target);

// The host a distribution toolchain without a host is pinned to: the host
// of this build.
std::string default_host();

// The key under which a channel is tracked ("stable-<host>", "1.98-<host>"),
// for undated channel words and minor releases only.
std::optional<std::string> channel_key(const ToolchainSpec& spec, std::string_view default_host);
std::optional<std::string> channel_key(const ToolchainSpec& spec);

bool is_tracked_channel(const DistChannel& channel, bool dated);

}  // namespace toolchain
