#include "net/curl.hpp"

namespace net {

const util::Result<CurlApi>& load_curl() {
  static const util::Result<CurlApi>& api = []() -> const util::Result<CurlApi>& {
    const auto& loaded = platform::library_functions<CurlApi>();
    if (loaded) loaded->global_init(CURL_GLOBAL_DEFAULT);
    return loaded;
  }();
  return api;
}

const CurlApi& curl() { return *load_curl(); }

}  // namespace net
