#include "net.hpp"

#include <algorithm>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/file_io.hpp"
#include "platform/fs.hpp"
#include "platform/shared_library.hpp"
#include "platform/unique_fd.hpp"
#include "util/build_identity.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/error.hpp"
#include "util/paths.hpp"
#include "util/redact.hpp"
#include "util/sha256.hpp"
#include "util/strings.hpp"
#include "util/thread_pool.hpp"
#include "util/numbers.hpp"

namespace net {

namespace {

constexpr std::size_t block_size = 262144;
constexpr std::size_t idle_handles_kept = 4;
// No file is longer than the largest file offset; a server announcing more
// is broken or hostile, and the count of what it sends could not hold it.
constexpr std::uint64_t largest_file_size = std::numeric_limits<std::int64_t>::max();
// Certificate bundles are a few hundred kilobytes; a file far larger than
// that is not one, and is refused before it fills the memory.
constexpr std::size_t largest_certificate_file = 16 << 20;

using Clock = std::chrono::steady_clock;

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
const util::Result<CurlApi>& load_curl() {
  static const util::Result<CurlApi>& api = []() -> const util::Result<CurlApi>& {
    const auto& loaded = platform::library_functions<CurlApi>();
    if (loaded) loaded->global_init(CURL_GLOBAL_DEFAULT);
    return loaded;
  }();
  return api;
}

// The table, once load_curl succeeded: only code running for a client whose
// state was made with libcurl loaded calls it.
const CurlApi& curl() { return *load_curl(); }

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

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && util::ascii_lower(text.substr(0, prefix.size())) == prefix;
}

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

std::optional<std::string> proxy_from_env() {
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    auto value = util::env_var(name);
    if (value && is_valid_proxy(*value)) return value;
  }
  return std::nullopt;
}

// The certificates of a PEM file, or the text of why it could not be used.
util::Result<std::vector<X509Ptr>> read_pem_certificates(const std::string& path) {
  std::string bytes;
  bool too_large = false;
  auto read = platform::read_file_blocks(path, 65536, [&](std::string_view block) {
    too_large = too_large || block.size() > largest_certificate_file - bytes.size();
    if (!too_large) bytes.append(block);
  });
  if (!read) return util::fail(fmt::format("could not read the certificates in {}: {}", path,
                                           util::error_text(read.error())));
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

}  // namespace

namespace detail {

// What every request of one client shares: its settings, taken from the
// environment when the client was made, and its idle connections.
struct ClientState {
  std::string user_agent = "zelko/" + std::string(util::program_version());
  long connect_timeout_ms = 30000;
  long deadline_ms = 0;       // 0: no deadline for the whole request
  long stall_timeout_s = 60;  // 0: no time-out for a read without data
  std::optional<std::string> proxy;
  std::optional<std::string> no_proxy;
  std::vector<X509Ptr> extra_roots;
  // libcurl that could not be loaded, or an extra CA file that could not be used
  std::optional<util::Error> setup_error;

  mutable std::mutex mutex;
  mutable std::vector<CurlPtr> idle;

  CurlPtr take_handle() const {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CurlPtr handle = std::move(idle.back());
        idle.pop_back();
        return handle;
      }
    }
    return CurlPtr(curl().easy_init());
  }

  // The handle's options point into the finished request (its error buffer,
  // header list and callbacks' data): they are cleared before it waits idle,
  // keeping only its open connections.
  void give_back(CurlPtr handle) const {
    curl().easy_reset(handle.get());
    std::lock_guard lock(mutex);
    if (idle.size() < idle_handles_kept) idle.push_back(std::move(handle));
  }
};

}  // namespace detail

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

std::shared_ptr<detail::ClientState> state_from_env() {
  auto state = std::make_shared<detail::ClientState>();
  if (const auto& api = load_curl(); !api) {
    state->setup_error = api.error();
    return state;
  }
  state->proxy = proxy_from_env();
  // curl's own rule: the lower-case name first.
  state->no_proxy = util::env_var("no_proxy");
  if (!state->no_proxy) state->no_proxy = util::env_var("NO_PROXY");
  // Parsing a bundle costs tens of milliseconds with OpenSSL 3, more than the
  // rest of a short check: a file already read, or the one libcurl loads into
  // every connection's store, is not read again.
  std::vector<util::FileKey> read_files;
  if (auto builtin = builtin_ca_bundle(*state)) {
    if (auto key = util::try_file_identity(*builtin)) read_files.push_back(*key);
  }
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
    auto path = util::env_nonempty(name);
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

// Adds the extra trusted certificates to the ones curl loaded from the system.
CURLcode add_extra_roots(CURL*, void* ssl_ctx, void* user) {
  const auto* state = static_cast<const detail::ClientState*>(user);
  X509_STORE* store = curl().ssl_ctx_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const auto& cert : state->extra_roots) curl().x509_store_add_cert(store, cert.get());
  curl().err_clear_error();
  return CURLE_OK;
}

struct Head {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

  std::optional<std::string_view> header(std::string_view name) const {
    for (const auto& [key, value] : headers)
      if (key == name) return value;
    return std::nullopt;
  }
};

// One step of an attempt: nothing to go on, or the failure that ends it.
using Step = tl::expected<void, DownloadError>;

// Where the body of a successful answer goes.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual Step begin(const Head& head) = 0;
  virtual Step write(std::string_view bytes) = 0;
  // The bytes counted so far and the count announced, for the text of a
  // transfer that ended early.
  virtual std::pair<std::uint64_t, std::optional<std::uint64_t>> counts() const = 0;
};

DownloadError transport(const std::string& shown_url, std::string_view error) {
  return {DownloadError::Transport{shown_url, util::redact_userinfo(error)}};
}

std::string ended_early_text(std::uint64_t received, std::uint64_t expected) {
  return fmt::format("the transfer ended after {} of {} bytes", received, expected);
}

// The state of one request while curl runs it.
struct Exchange {
  BodySink* sink = nullptr;
  bool on_https = false;
  Head head;
  bool head_complete = false;
  bool began = false;
  bool refused_downgrade = false;
  bool failed_status = false;
  Step sink_step;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new answer: an interim one, a redirect or the final one.
    ex->head = Head{};
    ex->head_complete = false;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      auto code = util::parse_integer<std::uint64_t>(line.substr(space + 1, 3));
      ex->head.status = code ? static_cast<long>(*code) : 0;
    }
    return length;
  }
  auto trimmed = util::trim(line);
  if (trimmed.empty()) {
    ex->head_complete = true;
    return length;
  }
  auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return length;
  std::string name = util::ascii_lower(util::trim(trimmed.substr(0, colon)));
  std::string_view value = util::trim(trimmed.substr(colon + 1));
  if (name == "location" && ex->head.status >= 300 && ex->head.status < 400) {
    if (starts_with_nocase(value, "https:")) {
      ex->on_https = true;
    } else if (starts_with_nocase(value, "http:") && ex->on_https) {
      ex->refused_downgrade = true;
      return 0;  // ends the transfer
    }
  }
  ex->head.headers.emplace_back(std::move(name), std::string(value));
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t length = size * count;
  if (!ex->began) {
    if (ex->head.status >= 400) {
      ex->failed_status = true;
      return 0;  // the body of a failure is of no use
    }
    ex->began = true;
    ex->sink_step = ex->sink->begin(ex->head);
    if (!ex->sink_step) return 0;
  }
  ex->sink_step = ex->sink->write(std::string_view(data, length));
  return ex->sink_step ? length : 0;
}

void set_request_options(CURL* handle, const detail::ClientState& state, const std::string& url, bool https,
                         curl_slist* headers, Exchange& ex, char* error_buffer) {
  const CurlApi& api = curl();
  api.easy_setopt(handle, CURLOPT_URL, url.c_str());
  api.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  api.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
  api.easy_setopt(handle, CURLOPT_USERAGENT, state.user_agent.c_str());
  api.easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  api.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(handle, CURLOPT_BUFFERSIZE, static_cast<long>(block_size));
  api.easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, state.connect_timeout_ms);
  if (state.deadline_ms > 0) api.easy_setopt(handle, CURLOPT_TIMEOUT_MS, state.deadline_ms);
  if (state.stall_timeout_s > 0) {
    api.easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    api.easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, state.stall_timeout_s);
  }
  // An empty proxy turns off curl's own reading of the environment, which
  // picks the variable by the URL's scheme; ours takes the first valid one.
  api.easy_setopt(handle, CURLOPT_PROXY, state.proxy ? state.proxy->c_str() : "");
  if (state.no_proxy) api.easy_setopt(handle, CURLOPT_NOPROXY, state.no_proxy->c_str());
  if (!state.extra_roots.empty()) {
    api.easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, add_extra_roots);
    api.easy_setopt(handle, CURLOPT_SSL_CTX_DATA, const_cast<detail::ClientState*>(&state));
  }
  api.easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  api.easy_setopt(handle, CURLOPT_HEADERDATA, &ex);
  api.easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  api.easy_setopt(handle, CURLOPT_WRITEDATA, &ex);
  api.easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
}

// One attempt of a GET: the final answer's head once its body went into the
// sink, or the failure.
tl::expected<Head, DownloadError> attempt_get(const HttpClient& client, const std::string& url,
                                              const std::string& shown_url, const Headers& extra,
                                              BodySink& sink) {
  const auto& state = *client.state;
  if (state.setup_error) return tl::unexpected(transport(shown_url, state.setup_error->message));

  const CurlApi& api = curl();
  curl_slist* raw_list = nullptr;
  for (const auto& [name, value] : extra) {
    std::string line = name + ": " + value;
    raw_list = api.slist_append(raw_list, line.c_str());
  }
  SlistPtr header_list(raw_list);

  CurlPtr handle = state.take_handle();
  if (!handle) return tl::unexpected(transport(shown_url, "could not start an HTTP request"));
  Exchange ex;
  ex.sink = &sink;
  ex.on_https = starts_with_nocase(url, "https:");
  char error_buffer[CURL_ERROR_SIZE] = {};
  set_request_options(handle.get(), state, url, ex.on_https, header_list.get(), ex, error_buffer);

  CURLcode rc = api.easy_perform(handle.get());
  long final_status = 0;
  api.easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &final_status);
  std::string curl_text = error_buffer[0] ? error_buffer : api.easy_strerror(rc);
  state.give_back(std::move(handle));

  if (!ex.sink_step) return tl::unexpected(std::move(ex.sink_step.error()));
  if (ex.refused_downgrade)
    return tl::unexpected(transport(shown_url, "refused a redirect from https to http"));
  if (ex.failed_status || (rc != CURLE_OK && ex.head_complete && ex.head.status >= 400) ||
      (rc == CURLE_OK && final_status >= 400)) {
    long status = rc == CURLE_OK ? final_status : ex.head.status;
    return tl::unexpected(DownloadError{DownloadError::Status{shown_url, static_cast<std::uint16_t>(status)}});
  }
  if (rc != CURLE_OK) {
    if (rc == CURLE_PARTIAL_FILE && ex.began) {
      auto [received, expected] = sink.counts();
      if (expected) return tl::unexpected(transport(shown_url, ended_early_text(received, *expected)));
    }
    return tl::unexpected(transport(shown_url, curl_text));
  }
  ex.head.status = final_status;
  if (!ex.began) {
    // An empty body: the sink still learns of the answer.
    if (auto begun = sink.begin(ex.head); !begun) return tl::unexpected(std::move(begun.error()));
  }
  return std::move(ex.head);
}

bool is_retryable(const DownloadError& error) {
  if (std::holds_alternative<DownloadError::Transport>(error.kind)) return true;
  if (const auto* s = std::get_if<DownloadError::Status>(&error.kind))
    return s->status == 408 || s->status == 429 || s->status >= 500;
  return false;
}

// Runs `attempt` up to the client's number of tries, sleeping 250 ms shifted
// left by the number of the try that failed.
template <class T, class Attempt>
tl::expected<T, DownloadError> with_retries(const HttpClient& client, Attempt&& attempt) {
  std::uint32_t tries = client.attempts == 0 ? 1 : client.attempts;
  for (std::uint32_t n = 1;; ++n) {
    tl::expected<T, DownloadError> result = attempt();
    if (result || n >= tries || !is_retryable(result.error())) return result;
    std::this_thread::sleep_for(std::chrono::milliseconds(250) * (1u << std::min<std::uint32_t>(n, 16)));
  }
}

class MemorySink final : public BodySink {
 public:
  explicit MemorySink(const std::string& shown_url) : shown_url_(shown_url) {}

  Step begin(const Head& head) override {
    body_.clear();
    announced_ = std::nullopt;
    if (auto length = head.header("content-length")) announced_ = util::parse_integer<std::uint64_t>(*length);
    return {};
  }

  Step write(std::string_view bytes) override {
    if (bytes.size() > body_limit - body_.size())
      return tl::unexpected(DownloadError{DownloadError::TooLarge{shown_url_, body_limit}});
    body_.append(bytes);
    return {};
  }

  std::pair<std::uint64_t, std::optional<std::uint64_t>> counts() const override {
    return {body_.size(), announced_};
  }

  std::string take() { return std::move(body_); }

 private:
  const std::string& shown_url_;
  std::string body_;
  std::optional<std::uint64_t> announced_;
};

DownloadError write_error(const fs::path& path, std::error_code ec) {
  return {DownloadError::Write{path, ec}};
}

// Streams the body into the partial file, hashing as it writes. Two blocks
// take turns: one is filled while the other is hashed on a worker thread, so
// that hashing overlaps receiving and writing.
class PartialFileSink final : public BodySink {
 public:
  PartialFileSink(const std::string& shown_url, const fs::path& partial, std::uint64_t offset,
                  const Progress& progress, std::uint64_t size_limit)
      : shown_url_(shown_url), partial_(partial), offset_(offset), progress_(progress), size_limit_(size_limit) {}

  Step begin(const Head& head) override {
    bool resume = false;
    if (offset_ != 0 && head.status == 206) {
      if (auto range = head.header("content-range")) resume = range_starts_at(*range, offset_);
    }
    received_ = resume ? offset_ : 0;
    total_ = std::nullopt;
    if (auto length = head.header("content-length")) {
      if (auto n = util::parse_integer<std::uint64_t>(*length)) {
        if (*n > largest_file_size - received_)
          return tl::unexpected(DownloadError{DownloadError::TooLarge{shown_url_, largest_file_size, *n}});
        total_ = received_ + *n;
        if (*total_ > size_limit_)
          return tl::unexpected(DownloadError{DownloadError::TooLarge{shown_url_, size_limit_, *total_}});
      }
    }
    if (resume) {
      if (auto hashed = hash_existing(); !hashed) return hashed;
    }
    auto opened = platform::open_output(partial_, resume ? platform::OutputMode::Append : platform::OutputMode::Truncate);
    if (!opened) return tl::unexpected(write_error(partial_, opened.error()));
    fd_ = std::move(*opened);
    report();
    return {};
  }

  // curl hands over small pieces; they are gathered into whole blocks so
  // that each block costs one write.
  Step write(std::string_view bytes) override {
    // A server that sends more than it may is not read to its end.
    if (const std::uint64_t seen = received_ + pending_ + bytes.size(); seen > size_limit_)
      return tl::unexpected(DownloadError{DownloadError::TooLarge{shown_url_, size_limit_, seen}});
    while (!bytes.empty()) {
      std::size_t n = std::min(bytes.size(), block_size - pending_);
      std::memcpy(block() + pending_, bytes.data(), n);
      pending_ += n;
      bytes.remove_prefix(n);
      if (pending_ == block_size) {
        if (auto written = write_pending(); !written) return written;
      }
    }
    return {};
  }

  // Puts the bytes still held into the file, so that a transfer that broke
  // off leaves everything it received for the next attempt to resume.
  Step write_pending() {
    if (pending_ == 0 || fd_.get() < 0) return {};
    if (auto written = platform::write_all(fd_.get(), std::string_view(block(), pending_)); !written)
      return tl::unexpected(write_error(partial_, written.error()));
    hash_block(pending_);
    received_ += pending_;
    pending_ = 0;
    report();
    return {};
  }

  std::pair<std::uint64_t, std::optional<std::uint64_t>> counts() const override {
    return {received_ + pending_, total_};
  }

  // After the whole body: the file reaches the disk, and its length is the
  // one announced. Gives the digest of the file.
  tl::expected<std::string, DownloadError> finish() {
    if (auto written = write_pending(); !written) return tl::unexpected(std::move(written.error()));
    if (auto ec = platform::flush_fd(fd_.get()); !ec) return tl::unexpected(write_error(partial_, ec.error()));
    fd_.reset();
    if (total_ && received_ != *total_)
      return tl::unexpected(transport(shown_url_, ended_early_text(received_, *total_)));
    wait_hashed();
    return sha_.finish();
  }

 private:
  char* block() { return blocks_[current_].get(); }

  // Hands the filled block to the worker once it is done with the one before,
  // and gives the caller the other block to fill.
  void hash_block(std::size_t length) {
    wait_hashed();
    hashing_ = hasher_.submit([this, bytes = std::string_view(block(), length)] { sha_.update(bytes); });
    current_ ^= 1;
  }

  void wait_hashed() {
    if (hashing_.valid()) hashing_.get();
  }

  // "bytes N-M/T" whose N is the offset asked for.
  static bool range_starts_at(std::string_view value, std::uint64_t offset) {
    value = util::trim(value);
    if (!value.starts_with("bytes ")) return false;
    value.remove_prefix(6);
    auto start = util::parse_integer<std::uint64_t>(util::trim(value.substr(0, value.find('-'))));
    return start && *start == offset;
  }

  // Feeds the part already on disk to the digest; the bytes that follow are
  // appended to it.
  Step hash_existing() {
    auto input = platform::InputFile::open(partial_);
    if (!input) return tl::unexpected(write_error(partial_, input.error()));
    input->advise_sequential();
    for (;;) {
      auto n = input->read(block(), block_size);
      if (!n) return tl::unexpected(write_error(partial_, n.error()));
      if (*n == 0) return {};
      hash_block(*n);
    }
  }

  void report() {
    if (progress_) progress_(received_, total_);
  }

  const std::string& shown_url_;
  const fs::path& partial_;
  std::uint64_t offset_;
  const Progress& progress_;
  std::uint64_t size_limit_;
  platform::UniqueFd fd_;
  std::unique_ptr<char[]> blocks_[2] = {std::unique_ptr<char[]>(new char[block_size]),
                                       std::unique_ptr<char[]>(new char[block_size])};
  int current_ = 0;
  std::size_t pending_ = 0;
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> total_;
  util::Sha256 sha_;
  // Last, so that it stops before the blocks and the digest it works on go.
  util::ThreadPool hasher_ = util::ThreadPool::start_or_inline(1);
  std::future<void> hashing_;
};

std::optional<std::uint64_t> file_size_if_any(const fs::path& path, std::error_code& ec) {
  ec.clear();
  auto size = fs::file_size(path, ec);
  if (ec == std::errc::no_such_file_or_directory) {
    ec.clear();
    return std::nullopt;
  }
  if (ec) return std::nullopt;
  return size;
}

// One attempt of a download into the partial file: the SHA-256 of the
// whole partial file once it holds everything the server sent.
tl::expected<std::string, DownloadError> attempt_download(const HttpClient& client, const std::string& url,
                                                          const std::string& shown_url, const fs::path& partial,
                                                          const Progress& progress, std::uint64_t size_limit) {
  std::error_code ec;
  std::uint64_t offset = file_size_if_any(partial, ec).value_or(0);
  if (ec) return tl::unexpected(write_error(partial, ec));
  Headers headers;
  if (offset != 0) headers.emplace_back("Range", fmt::format("bytes={}-", offset));

  PartialFileSink sink(shown_url, partial, offset, progress, size_limit);
  auto head = attempt_get(client, url, shown_url, headers, sink);
  if (!head) {
    auto status = head.error().status();
    if (status == 416 && offset != 0) {
      // The partial file already holds the whole file.
      auto digest = util::file_sha256_hex(partial);
      if (!digest) return tl::unexpected(write_error(partial, digest.error()));
      return *digest;
    }
    if (auto written = sink.write_pending(); !written) return tl::unexpected(std::move(written.error()));
    return tl::unexpected(std::move(head.error()));
  }
  return sink.finish();
}

bool same_digest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && util::ascii_lower(a) == util::ascii_lower(b);
}

}  // namespace

std::optional<std::uint16_t> DownloadError::status() const {
  if (const auto* s = std::get_if<Status>(&kind)) return s->status;
  return std::nullopt;
}

std::string describe_download_error(const DownloadError& error) {
  struct Describe {
    std::string operator()(const DownloadError::Status& e) const { return fmt::format("{} answered {}", e.url, e.status); }
    std::string operator()(const DownloadError::Transport& e) const {
      return fmt::format("could not download {}: {}", e.url, e.error);
    }
    std::string operator()(const DownloadError::Digest& e) const {
      return fmt::format("{} is not the published file: its SHA-256 is {}, the published one {}", e.url, e.actual,
                         e.expected);
    }
    std::string operator()(const DownloadError::TooLarge& e) const {
      return fmt::format("{} is larger than {} bytes", e.url, e.limit);
    }
    std::string operator()(const DownloadError::Write& e) const {
      return fmt::format("could not write {}: {}", util::os_to_string_lossy(e.path), util::error_text(e.error));
    }
  };
  return std::visit(Describe{}, error.kind);
}

HttpClient new_agent() { return HttpClient{4, state_from_env()}; }

HttpClient agent_with_timeout(std::chrono::milliseconds timeout) {
  auto state = state_from_env();
  long ms = std::max<long>(1, static_cast<long>(timeout.count()));
  state->connect_timeout_ms = ms;
  state->deadline_ms = ms;
  state->stall_timeout_s = 0;
  return HttpClient{1, std::move(state)};
}

tl::expected<std::string, DownloadError> get_with_retry(const HttpClient& client, const std::string& url,
                                                        const Headers& headers) {
  const std::string shown_url = util::redact_userinfo(url);
  return with_retries<std::string>(client, [&]() -> tl::expected<std::string, DownloadError> {
    MemorySink sink(shown_url);
    auto head = attempt_get(client, url, shown_url, headers, sink);
    if (!head) return tl::unexpected(std::move(head.error()));
    return sink.take();
  });
}

fs::path partial_path(const fs::path& target) {
  fs::path partial = target;
  partial += ".part";
  return partial;
}

tl::expected<void, DownloadError> download_resumable(const HttpClient& client, const std::string& url,
                                                     const fs::path& target, std::string_view expected_sha256,
                                                     const Progress& progress,
                                                     std::optional<std::uint64_t> size_limit) {
  const std::string shown_url = util::redact_userinfo(url);
  const fs::path partial = partial_path(target);
  if (auto parent = target.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return tl::unexpected(write_error(parent, ec));
  }
  std::error_code ec;
  const bool had_old_partial = fs::exists(partial, ec);
  bool restarted = false;
  for (;;) {
    auto digest = with_retries<std::string>(
        client, [&] { return attempt_download(client, url, shown_url, partial, progress, size_limit.value_or(largest_file_size));
    });
    if (!digest) return tl::unexpected(std::move(digest.error()));
    if (same_digest(*digest, expected_sha256)) {
      fs::rename(partial, target, ec);
      if (ec) return tl::unexpected(write_error(target, ec));
      return {};
    }
    fs::remove(partial, ec);
    if (ec) return tl::unexpected(write_error(partial, ec));
    if (had_old_partial && !restarted) {
      // A partial file from an earlier run may be stale; one full download decides.
      restarted = true;
      continue;
    }
    return tl::unexpected(
        DownloadError{DownloadError::Digest{shown_url, *digest, std::string(expected_sha256)}});
  }
}

std::optional<std::string> file_url_path(const std::string& url) {
  const auto& api = load_curl();
  if (!api) return std::nullopt;
  return parse_file_url(*api, url);
}

}  // namespace net
