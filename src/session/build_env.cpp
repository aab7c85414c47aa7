/*
 * Decides which environment variables affect a build and turns an environment into name/value
 * pairs or replay lines. A name counts when it matches one of the exact names or starts with one
 * of the prefixes. build_env_vars keeps only those names, in the environment's order, and
 * sort_env_pairs then gives them a stable order for comparison. replay_env_lines uses a different
 * filter, prebuilt::keeps_env_var, so the two lists can hold different variables.
 */
#include "session/build_env.hpp"

#include <algorithm>
#include <array>

#include "prebuilt/prebuilt.hpp"
#include "util/unicode.hpp"

namespace session {
namespace {

// The size must equal the number of names listed: a shorter list would leave empty entries, and an
// empty name would then match. Matching is exact, so "RUSTFLAGS" counts but "rustflags" does not.
constexpr std::array<std::string_view, 30> kBuildEnvNames = {"RUSTFLAGS",
                                                             "CARGO_ENCODED_RUSTFLAGS",
                                                             "RUSTDOCFLAGS",
                                                             "CARGO_ENCODED_RUSTDOCFLAGS",
                                                             "CARGO_INCREMENTAL",
                                                             "CARGO_BUILD_TARGET",
                                                             "CARGO_TARGET_DIR",
                                                             "CARGO_BUILD_TARGET_DIR",
                                                             "CARGO_BUILD_BUILD_DIR",
                                                             "CARGO_BUILD_JOBS",
                                                             "CARGO_BUILD_RUSTFLAGS",
                                                             "RUSTC",
                                                             "RUSTC_WRAPPER",
                                                             "RUSTC_WORKSPACE_WRAPPER",
                                                             "CARGO_BUILD_RUSTC_WRAPPER",
                                                             "RUSTUP_TOOLCHAIN",
                                                             "RUSTC_BOOTSTRAP",
                                                             "CC",
                                                             "CXX",
                                                             "AR",
                                                             "CFLAGS",
                                                             "CXXFLAGS",
                                                             "LDFLAGS",
                                                             "MACOSX_DEPLOYMENT_TARGET",
                                                             "SDKROOT",
                                                             "PKG_CONFIG_PATH",
                                                             "CI",
                                                             "CARGO_NET_OFFLINE",
                                                             "CARGO_HOME",
                                                             "MAKEFLAGS"};

// Each prefix covers a whole family of names, e.g. CARGO_PROFILE_RELEASE_LTO or SCCACHE_DIR. A
// name equal to a prefix also matches, because starts_with is true for it.
constexpr std::array<std::string_view, 4> kBuildEnvPrefixes = {"CARGO_PROFILE_", "CARGO_TARGET_", "CARGO_UNSTABLE_",
                                                               "SCCACHE_"};

}  // namespace

// Exact names are checked first, then the prefixes; both are linear scans over small fixed tables.
bool is_build_env_var(std::string_view name) {
  if (std::find(kBuildEnvNames.begin(), kBuildEnvNames.end(), name) != kBuildEnvNames.end()) return true;
  return std::any_of(kBuildEnvPrefixes.begin(), kBuildEnvPrefixes.end(),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// Reads the live process environment and applies the same filter as the overload below.
EnvPairs build_env_vars() { return build_env_vars(util::process_environment()); }

EnvPairs build_env_vars(const util::Environment& env) {
  EnvPairs pairs;
  // Entries come out in the order env.entries() yields them; no sorting happens here.
  for (const auto& [name, value] : env.entries()) {
    // A name that is not valid text is not one of the build's variables.
    if (util::to_valid_utf8(name) != name || !is_build_env_var(name)) continue;
    // Only the name must already be valid UTF-8. The value goes through to_valid_utf8, so a
    // variable whose value is not valid text is still kept, in converted form.
    pairs.emplace_back(name, util::to_valid_utf8(value));
  }
  return pairs;
}

// Pairs compare by name first, and by value only when two names are equal.
void sort_env_pairs(EnvPairs& pairs) {
  // std::string compares bytes as unsigned, a prefix first.
  std::sort(pairs.begin(), pairs.end());
}

// Uses the live process environment.
std::vector<std::string> replay_env_lines() { return replay_env_lines(util::process_environment()); }

// Unlike build_env_vars, a name that is not valid UTF-8 is not skipped here. It is converted like
// the value.
std::vector<std::string> replay_env_lines(const util::Environment& env) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : env.entries()) {
    if (!prebuilt::keeps_env_var(name)) continue;
    // For example, a kept variable FOO with the value bar gives the line "env=FOO=bar".
    lines.push_back("env=" + util::to_valid_utf8(name) + "=" + util::to_valid_utf8(value));
  }
  return lines;
}

}  // namespace session
