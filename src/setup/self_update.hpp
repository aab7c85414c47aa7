#pragma once
// `zelko self update`: the newest signed release of the channel downloaded,
// checked (digest, size, layout, the version it reports) and installed in
// <home>/bin with the steps of setup, while a running `zelko` goes on.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "net/net.hpp"
#include "release/manifest.hpp"
#include "release/release_line.hpp"
#include "util/env.hpp"
#include "util/error.hpp"
#include "util/layout.hpp"

namespace setup {

namespace fs = std::filesystem;

// The version that ran and the one installed now: equal when nothing newer
// was found.
struct UpdateOutcome {
  std::string was;
  std::string now;
  std::vector<std::string> warnings;  // for the caller to show
};

// Updates the installation in `layout.home` from the built-in release line,
// its server replaced by `server_override` when that is not empty.
// `program` is the running program.
util::Result<UpdateOutcome> self_update(const util::Layout& layout, const fs::path& program,
                                        std::string_view server_override);
// The same with the proxy and certificates `env` names for the downloads.
util::Result<UpdateOutcome> self_update(const util::Layout& layout, const fs::path& program,
                                        std::string_view server_override, const util::Environment& env);

// The same for a given line and time (unix seconds).
util::Result<UpdateOutcome> install_newer_release(const util::Layout& layout, const fs::path& program,
                                                  const release::CheckLine& line, std::uint64_t now_s);
util::Result<UpdateOutcome> install_newer_release(const util::Layout& layout, const fs::path& program,
                                                  const release::CheckLine& line, std::uint64_t now_s,
                                                  const util::Environment& env);

// What updates and setups that stopped left behind, once the process named
// in each is gone: staging directories in <cache>/tmp, and the aside copies
// of replaced programs in <bin>. Run by `self update` and `self check`, not
// by every start: each costs a listing and the digests of the asides.
// Gives what it deleted.
std::vector<fs::path> remove_update_leftovers(const util::Layout& layout);

// Downloads the release into `staging` and installs it into `home`.
util::Result<UpdateOutcome> install_downloaded_release(const fs::path& staging, const release::LatestRelease& latest,
                                                       const net::HttpClient& client, const fs::path& home,
                                                       std::string_view version);

}  // namespace setup
