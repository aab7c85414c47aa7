#pragma once
// `file:` URLs read the way every URL is read by the HTTP client.

#include <optional>
#include <string>

namespace net {

// The local path a `file:` URL names, percent-decoded, without its query and
// fragment; nothing for another scheme, another host than the local one, a
// path that decodes to a control character, or when libcurl cannot be loaded.
std::optional<std::string> file_url_path(const std::string& url);

}  // namespace net
