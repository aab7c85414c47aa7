#include "release/release.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "kovlin/chain.hpp"
#include "kovlin/key.hpp"
#include "kovlin/kovlin.hpp"
#include "util/redact.hpp"

namespace release {

namespace {

constexpr std::string_view kCertificateFormat = "orvalane-release-key-cert/1";
constexpr std::string_view kManifestEnvelope = "orvalane-manifest-sig/1";
constexpr std::string_view kCharterEnvelope = "orvalane-charter-sig/1";

// A release server must never answer from a cache in between: a stale
// charter or manifest would hide a newer release.
const net::Headers& no_cache() {
  static const net::Headers headers{{"Cache-Control", "no-cache"}};
  return headers;
}

util::Result<kovlin::TrustRoots> trust_roots(const std::vector<std::string>& keys, const std::string& environment,
                                             std::string_view envelope, std::string_view which) {
  auto roots = kovlin::new_trust_roots(keys, environment, std::string(kCertificateFormat), std::string(envelope));
  if (!roots)
    return util::fail(
        fmt::format("this Zelkorin's {} roots cannot be used: {}", which, kovlin::describe_key_error(roots.error())));
  return std::move(*roots);
}

// A 404 has a message of its own; every other failure is the download's.
template <typename Message>
util::Result<std::string> fetch(const net::HttpClient& client, const std::string& url, Message on_missing) {
  auto body = net::get_with_retry(client, url, no_cache());
  if (body) return std::move(*body);
  if (body.error().status() == 404) return util::fail(on_missing());
  return util::fail(net::describe_download_error(body.error()));
}

}  // namespace

kovlin::CharterSchema charter_schema() {
  return {"orvalane-registry-charter/1",
          {"orval"},
          {{"sylvaquent", {{"manifest", {"registry_version"}}}, {"orval"}},
           {"orval",
            {{"manifest", {"manifest_version"}}, {"latest", {}}, {"definition", {"kind", "urn_hash", "version"}}},
            {}},
           {"releases", {{"manifest", {"app_id"}}}, {}}},
          {"dev"}};
}

util::Result<kovlin::TrustRoots> signing_trust_roots(const std::vector<std::string>& keys,
                                                     const std::string& environment) {
  return trust_roots(keys, environment, kManifestEnvelope, "signing");
}

util::Result<kovlin::TrustRoots> charter_trust_roots(const std::vector<std::string>& keys) {
  return trust_roots(keys, "prod", kCharterEnvelope, "charter");
}

tl::expected<std::string, kovlin::CharterError> verify_release_charter(
    std::string_view charter, std::string_view signature, const kovlin::TrustRoots& roots, const std::string& server,
    const std::string& environment, std::uint64_t now_s) {
  auto verified = kovlin::verify_charter(charter, signature, roots, charter_schema(),
                                         kovlin::CharterExpectation{"releases", server, environment}, now_s);
  if (!verified) return tl::unexpected(std::move(verified.error()));
  auto url = kovlin::expand_charter_location(*verified, "manifest", {{"app_id", std::string(kAppId)}});
  // The schema makes every "releases" charter's manifest take {app_id} and
  // nothing else: a verified charter that cannot be expanded is our bug.
  if (!url) {
    fmt::print(stderr, "a verified release charter's manifest location takes {{app_id}}\n");
    std::abort();
  }
  return std::move(*url);
}

util::Result<std::optional<LatestRelease>> check_latest_release(const net::HttpClient& client, const CheckLine& check,
                                                                std::uint64_t now_s) {
  const ReleaseLine& line = check.line;
  auto signing = signing_trust_roots(line.signing_root_keys, line.environment);
  if (!signing) return tl::unexpected(signing.error());
  auto charter_roots = charter_trust_roots(line.charter_root_keys);
  if (!charter_roots) return tl::unexpected(charter_roots.error());

  const std::string charter_url = line.server + "/charter.json";
  // Messages name the server without any user information it was given.
  const std::string shown_server = util::redact_userinfo(line.server);
  const std::string shown_charter = util::redact_userinfo(charter_url);
  auto charter = fetch(client, charter_url, [&] {
    return fmt::format("{} has no charter ({} is missing), so it is not a release registry Orvalane chartered",
                       shown_server, shown_charter);
  });
  if (!charter) return tl::unexpected(charter.error());
  const std::string charter_sig_url = charter_url + ".sig";
  auto charter_sig = fetch(client, charter_sig_url, [&] {
    return fmt::format("{} has a charter and no signature for it ({}.sig is missing)", shown_server, shown_charter);
  });
  if (!charter_sig) return tl::unexpected(charter_sig.error());
  auto manifest_url =
      verify_release_charter(*charter, *charter_sig, *charter_roots, line.server, line.environment, now_s);
  // A refused anchor names the server as it was given.
  if (!manifest_url)
    return util::fail(fmt::format("the charter of {} was refused: {}", shown_server,
                                  util::redact_userinfo(kovlin::describe_charter_error(manifest_url.error()))));

  auto manifest = fetch(client, *manifest_url,
                        [&] { return fmt::format("no Zelkorin release is published at {} yet", shown_server); });
  if (!manifest) return tl::unexpected(manifest.error());
  const std::string manifest_sig_url = *manifest_url + ".sig";
  auto manifest_sig = fetch(client, manifest_sig_url, [&] {
    return fmt::format("{} is published without a signature ({} is missing), so nothing in it can be trusted",
                       util::redact_userinfo(*manifest_url), util::redact_userinfo(manifest_sig_url));
  });
  if (!manifest_sig) return tl::unexpected(manifest_sig.error());
  if (auto verified = kovlin::verify_manifest_envelope(*manifest_sig, *manifest, *signing, now_s); !verified)
    return util::fail(fmt::format("{} is not a release manifest this Zelkorin trusts: {}",
                                  util::redact_userinfo(*manifest_url),
                                  kovlin::describe_chain_error(verified.error())));
  return read_manifest(*manifest, line.channel, check.platform_key);
}

}  // namespace release
