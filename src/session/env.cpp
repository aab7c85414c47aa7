/*
 * Decides whether an environment variable changes how Cargo, the Rust compiler or the C toolchain
 * build. A name counts when it matches one of a fixed list exactly, or starts with one of a few
 * prefixes.
 */
#include <algorithm>
#include <array>

#include "session.hpp"

namespace session {
namespace {

// Exact, case-sensitive names. A variable in a different case, such as "cc", does not match.
constexpr std::array<std::string_view, 30> kBuildEnvNames = {
    "RUSTFLAGS",       "CARGO_ENCODED_RUSTFLAGS",  "RUSTDOCFLAGS",           "CARGO_ENCODED_RUSTDOCFLAGS",
    "CARGO_INCREMENTAL", "CARGO_BUILD_TARGET",     "CARGO_TARGET_DIR",       "CARGO_BUILD_TARGET_DIR",
    "CARGO_BUILD_BUILD_DIR", "CARGO_BUILD_JOBS",   "CARGO_BUILD_RUSTFLAGS",  "RUSTC",
    "RUSTC_WRAPPER",   "RUSTC_WORKSPACE_WRAPPER",  "CARGO_BUILD_RUSTC_WRAPPER", "RUSTUP_TOOLCHAIN",
    "RUSTC_BOOTSTRAP", "CC",                       "CXX",                    "AR",
    "CFLAGS",          "CXXFLAGS",                 "LDFLAGS",                "MACOSX_DEPLOYMENT_TARGET",
    "SDKROOT",         "PKG_CONFIG_PATH",          "CI",                     "CARGO_NET_OFFLINE",
    "CARGO_HOME",      "MAKEFLAGS"};

constexpr std::array<std::string_view, 4> kBuildEnvPrefixes = {"CARGO_PROFILE_", "CARGO_TARGET_", "CARGO_UNSTABLE_",
                                                               "SCCACHE_"};

}  // namespace

bool is_build_env_var(std::string_view name) {
  // A linear search is enough over thirty entries.
  if (std::find(kBuildEnvNames.begin(), kBuildEnvNames.end(), name) != kBuildEnvNames.end()) return true;
  // Catches whole families by prefix. For example, "CARGO_PROFILE_RELEASE_LTO" matches
  // "CARGO_PROFILE_".
  return std::any_of(kBuildEnvPrefixes.begin(), kBuildEnvPrefixes.end(),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

}  // namespace session
