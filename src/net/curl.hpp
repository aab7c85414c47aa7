#pragma once
// libcurl, loaded on the first request so that a run that downloads nothing
// never loads the HTTP stack, and the owners of what it hands out.

#include <memory>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/shared_library.hpp"
#include "util/error.hpp"

namespace net {

// The functions of libcurl the client calls, loaded on the first request so
// that a run that downloads nothing never loads the HTTP stack.
struct CurlApi {
  static constexpr platform::SystemLibrary library = platform::SystemLibrary::Http;
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_free) free;
  // libssl and libcrypto, which libcurl loads, for the extra roots: through
  // the same copy of libcrypto that libcurl's TLS uses, since a certificate
  // made by one copy cannot go into another's store.
  decltype(&SSL_CTX_get_cert_store) ssl_ctx_get_cert_store;
  decltype(&X509_STORE_add_cert) x509_store_add_cert;
  decltype(&X509_free) x509_free;
  decltype(&PEM_read_bio_X509) pem_read_bio_x509;
  decltype(&BIO_new_mem_buf) bio_new_mem_buf;
  decltype(&BIO_free) bio_free;
  decltype(&ERR_clear_error) err_clear_error;

  void bind_functions(platform::FunctionBinder& bind) {
    bind("curl_global_init", global_init);
    bind("curl_easy_init", easy_init);
    bind("curl_easy_cleanup", easy_cleanup);
    bind("curl_easy_reset", easy_reset);
    bind("curl_easy_setopt", easy_setopt);
    bind("curl_easy_perform", easy_perform);
    bind("curl_easy_getinfo", easy_getinfo);
    bind("curl_easy_strerror", easy_strerror);
    bind("curl_slist_append", slist_append);
    bind("curl_slist_free_all", slist_free_all);
    bind("curl_url", url);
    bind("curl_url_set", url_set);
    bind("curl_url_get", url_get);
    bind("curl_url_cleanup", url_cleanup);
    bind("curl_free", free);
    bind("SSL_CTX_get_cert_store", ssl_ctx_get_cert_store);
    bind("X509_STORE_add_cert", x509_store_add_cert);
    bind("X509_free", x509_free);
    bind("PEM_read_bio_X509", pem_read_bio_x509);
    bind("BIO_new_mem_buf", bio_new_mem_buf);
    bind("BIO_free", bio_free);
    bind("ERR_clear_error", err_clear_error);
  }
};

// Loads and initializes libcurl once; every later call gives the same table or error.
const util::Result<CurlApi>& load_curl();

// The table, once load_curl succeeded: only code running for a client whose
// state was made with libcurl loaded calls it.
const CurlApi& curl();

struct X509Deleter {
  void operator()(X509* cert) const { curl().x509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

struct BioDeleter {
  void operator()(BIO* bio) const { curl().bio_free(bio); }
};

struct CurlDeleter {
  void operator()(CURL* handle) const { curl().easy_cleanup(handle); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

}  // namespace net
