#include "net/proxy.hpp"

#include <memory>

#include "net/curl.hpp"
#include "util/env.hpp"
#include "util/strings.hpp"

namespace net {

namespace {

// A proxy address that curl can use: a URL with a host, of a scheme curl
// speaks to proxies (plain host:port means http).
bool is_valid_proxy(const std::string& value) {
  if (value.empty()) return false;
  const CurlApi& api = curl();
  std::unique_ptr<CURLU, decltype(api.url_cleanup)> url(api.url(), api.url_cleanup);
  if (!url) return false;
  if (api.url_set(url.get(), CURLUPART_URL, value.c_str(), CURLU_DEFAULT_SCHEME) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = api.url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            api.url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
  std::string scheme_text = scheme ? util::ascii_lower(scheme) : "";
  api.free(scheme);
  api.free(host);
  return ok && (scheme_text == "http" || scheme_text == "https" || scheme_text == "socks4" ||
                scheme_text == "socks4a" || scheme_text == "socks5" || scheme_text == "socks5h");
}

}  // namespace

std::optional<std::string> proxy_from_env(const util::Environment& env) {
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    auto value = env.var(name);
    if (value && is_valid_proxy(*value)) return value;
  }
  return std::nullopt;
}

}  // namespace net
