#pragma once
// Making a chosen toolchain available: installing a distribution toolchain
// on first use, adding what a request lacks from the manifest the toolchain
// was installed from, and checking linked and directory toolchains, which
// the program never changes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/net.hpp"
#include "toolchain/choice.hpp"
#include "toolchain/install.hpp"
#include "toolchain/installed.hpp"
#include "toolchain/reporter.hpp"
#include "util/env.hpp"
#include "util/error.hpp"

namespace toolchain {

namespace fs = std::filesystem;

// What a caller wants beyond the toolchain's profile.
struct ToolchainRequest {
  std::vector<std::string> components;
  std::vector<std::string> targets;
  std::optional<ToolchainProfile> profile;
};

// A toolchain made ready, and whether that installed or added anything: a
// toolchain another process installed while this one waited for it counts as
// already there.
struct EnsuredToolchain {
  ResolvedToolchain toolchain;
  bool installed_anything = false;
};

util::Result<EnsuredToolchain> ensure_installed(const InstallPaths& paths, const ToolchainChoice& choice,
                                                const ToolchainRequest& request, std::string_view server,
                                                InstallReporter& reporter);
// The same with the proxy and certificates `env` names for the downloads.
util::Result<EnsuredToolchain> ensure_installed(const InstallPaths& paths, const ToolchainChoice& choice,
                                                const ToolchainRequest& request, std::string_view server,
                                                InstallReporter& reporter, const util::Environment& env);
// The same with the channel state the caller has read already, which then
// is not read again.
util::Result<EnsuredToolchain> ensure_installed(const InstallPaths& paths, const ToolchainChoice& choice,
                                                const ToolchainRequest& request, std::string_view server,
                                                InstallReporter& reporter, const util::Environment& env,
                                                const ChannelState& state);

// The chosen toolchain when it is there with everything asked for, found
// without a lock, a download or a write: nothing when ensure_installed has
// something to install or add, or an error to tell.
std::optional<ResolvedToolchain> installed_as_requested(const fs::path& home, const ToolchainChoice& choice,
                                                        const ToolchainRequest& request, const ChannelState& state);

// The id an installation from this manifest gets.
util::Result<std::string> toolchain_id_from_manifest(const DistChannel& channel, const Raw& raw, std::string_view host);

util::Result<EnsuredToolchain> add_missing_components(const InstallPaths& paths, const std::string& id,
                                                      const std::string& host,
                                                      const std::vector<std::string>& components,
                                                      const std::vector<std::string>& targets, std::string_view server,
                                                      const net::HttpClient& client, InstallReporter& reporter);

util::Result<ResolvedToolchain> check_external_toolchain(const std::string& name, const fs::path& dir,
                                                         const std::vector<std::string>& components,
                                                         const std::vector<std::string>& targets);

// The installed toolchain whose compiler is at `compiler`.
std::optional<ResolvedToolchain> installed_toolchain_of_compiler(const fs::path& home, const fs::path& compiler);

// Whether the toolchain's component list names `component` (with or without
// "-preview" and a target triple): all a toolchain the program did not
// install says of what it has.
bool components_file_names(const fs::path& toolchain_dir, std::string_view component);

// Components for the toolchain's host, as the compiler driver asks for them.
util::Result<void> add_components(const InstallPaths& paths, const ResolvedToolchain& toolchain,
                                  const std::vector<std::string>& components, std::string_view server,
                                  InstallReporter& reporter);
util::Result<void> add_components(const InstallPaths& paths, const ResolvedToolchain& toolchain,
                                  const std::vector<std::string>& components, std::string_view server,
                                  InstallReporter& reporter, const util::Environment& env);

}  // namespace toolchain
