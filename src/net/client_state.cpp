#include "net/client_state.hpp"

#include <algorithm>

#include "net/certificates.hpp"
#include "net/proxy.hpp"
#include "util/env.hpp"
#include "util/files.hpp"

namespace net {

namespace {

// The CA bundle libcurl was built to trust, asked of a handle that then
// waits idle for the client's first request.
std::optional<std::string> builtin_ca_bundle(const detail::ClientState& state) {
  CurlPtr handle = state.take_handle();
  if (!handle) return std::nullopt;
  char* path = nullptr;
  std::optional<std::string> out;
  if (curl().easy_getinfo(handle.get(), CURLINFO_CAINFO, &path) == CURLE_OK && path && *path) out = path;
  state.give_back(std::move(handle));
  return out;
}

}  // namespace

std::shared_ptr<detail::ClientState> state_from_env(const util::Environment& env) {
  auto state = std::make_shared<detail::ClientState>();
  if (const auto& api = load_curl(); !api) {
    state->setup_error = api.error();
    return state;
  }
  state->proxy = proxy_from_env(env);
  // curl's own rule: the lower-case name first.
  state->no_proxy = env.var("no_proxy");
  if (!state->no_proxy) state->no_proxy = env.var("NO_PROXY");
  // Parsing a bundle costs tens of milliseconds with OpenSSL 3, more than the
  // rest of a short check: a file already read, or the one libcurl loads into
  // every connection's store, is not read again.
  std::vector<util::FileKey> read_files;
  if (auto builtin = builtin_ca_bundle(*state)) {
    if (auto key = util::try_file_identity(*builtin)) read_files.push_back(*key);
  }
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
    auto path = env.nonempty(name);
    if (!path) continue;
    if (auto key = util::try_file_identity(*path)) {
      if (std::find(read_files.begin(), read_files.end(), *key) != read_files.end()) continue;
      read_files.push_back(*key);
    }
    auto certs = read_pem_certificates(*path);
    if (!certs) {
      state->setup_error = std::move(certs.error());
      continue;
    }
    for (auto& cert : *certs) state->extra_roots.push_back(std::move(cert));
  }
  return state;
}

}  // namespace net
