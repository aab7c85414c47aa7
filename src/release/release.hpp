#pragma once
// The release check every update path runs: the release server's charter
// and its signature verified against the charter roots, the release
// manifest it names fetched and verified against the signing roots, and the
// newest release of the channel for this platform read from it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "kovlin/charter.hpp"
#include "kovlin/trust_roots.hpp"
#include "net/net.hpp"
#include "release/manifest.hpp"
#include "release/release_line.hpp"
#include "util/error.hpp"

namespace release {

// What this client accepts as a registry charter: three kinds, of which the
// check takes only "releases".
kovlin::CharterSchema charter_schema();

util::Result<kovlin::TrustRoots> signing_trust_roots(const std::vector<std::string>& keys,
                                                     const std::string& environment);
// Charters are trusted only under certificates for "prod", whatever the
// line's own environment.
util::Result<kovlin::TrustRoots> charter_trust_roots(const std::vector<std::string>& keys);

// The manifest URL of a charter of kind "releases" anchored at `server`.
tl::expected<std::string, kovlin::CharterError> verify_release_charter(
    std::string_view charter, std::string_view signature, const kovlin::TrustRoots& roots, const std::string& server,
    const std::string& environment, std::uint64_t now_s);

// Four requests, in this order and nothing cached: the charter, its
// signature, the manifest, its signature. The newest release, nothing when
// none is published on the channel, or why the check failed. `now_s` is
// unix seconds, for the validity of certificates and charter.
util::Result<std::optional<LatestRelease>> check_latest_release(const net::HttpClient& client, const CheckLine& line,
                                                                std::uint64_t now_s);

}  // namespace release
