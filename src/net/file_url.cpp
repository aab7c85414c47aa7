#include "net/file_url.hpp"

#include <memory>

#include "net/curl.hpp"
#include "util/strings.hpp"

namespace net {

namespace {

// curl's own parser, so that a path reads the way every URL does: percent
// escapes decoded, the fragment and query left out, `localhost` as the host.
std::optional<std::string> parse_file_url(const CurlApi& api, const std::string& text) {
  std::unique_ptr<CURLU, decltype(api.url_cleanup)> url(api.url(), api.url_cleanup);
  if (!url || api.url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* scheme = nullptr;
  const bool is_file = api.url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme &&
                       util::ascii_lower(scheme) == "file";
  api.free(scheme);
  if (!is_file) return std::nullopt;
  char* path = nullptr;
  // Decoding refuses an escape that gives a control character (%00, %0A).
  if (api.url_get(url.get(), CURLUPART_PATH, &path, CURLU_URLDECODE) != CURLUE_OK || !path) return std::nullopt;
  std::string out(path);
  api.free(path);
  return out;
}

}  // namespace

std::optional<std::string> file_url_path(const std::string& url) {
  const auto& api = load_curl();
  if (!api) return std::nullopt;
  return parse_file_url(*api, url);
}

}  // namespace net
