#include "net/certificates.hpp"

#include <fmt/format.h>

#include "net/client_state.hpp"
#include "platform/file_io.hpp"

namespace net {

namespace {

// Certificate bundles are a few hundred kilobytes; a file far larger than
// that is not one, and is refused before it fills the memory.
constexpr std::size_t largest_certificate_file = 16 << 20;

}  // namespace

util::Result<std::vector<X509Ptr>> read_pem_certificates(const std::string& path) {
  std::string bytes;
  bool too_large = false;
  auto read = platform::read_file_blocks(path, 65536, [&](std::string_view block) {
    too_large = too_large || block.size() > largest_certificate_file - bytes.size();
    if (!too_large) bytes.append(block);
  });
  if (!read)
    return util::fail(fmt::format("could not read the certificates in {}: {}", path, util::error_text(read.error())));
  if (too_large)
    return util::fail(fmt::format("could not read the certificates in {}: the file is larger than {} bytes", path,
                                  largest_certificate_file));
  // The bound above keeps the length within what the BIO's int counts.
  std::unique_ptr<BIO, BioDeleter> bio(curl().bio_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  std::vector<X509Ptr> certs;
  while (X509* cert = curl().pem_read_bio_x509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(cert);
  curl().err_clear_error();
  if (certs.empty()) return util::fail(fmt::format("no certificates in {}", path));
  return certs;
}

// Adds the extra trusted certificates to the ones curl loaded from the system.
CURLcode add_extra_roots(CURL*, void* ssl_ctx, void* user) {
  const auto* state = static_cast<const detail::ClientState*>(user);
  X509_STORE* store = curl().ssl_ctx_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const auto& cert : state->extra_roots) curl().x509_store_add_cert(store, cert.get());
  curl().err_clear_error();
  return CURLE_OK;
}

}  // namespace net
