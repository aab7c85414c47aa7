#pragma once
// Extra trusted certificates: read from a PEM file, and added to the ones
// curl loads from the system.

#include <string>
#include <vector>

#include "net/curl.hpp"
#include "util/error.hpp"

namespace net {

// The certificates of a PEM file, or the text of why it could not be used.
util::Result<std::vector<X509Ptr>> read_pem_certificates(const std::string& path);

// Adds the extra trusted certificates of the client state `user` to the
// store of the TLS context `ssl_ctx`.
CURLcode add_extra_roots(CURL*, void* ssl_ctx, void* user);

}  // namespace net
