/*
 * Runs one GET through a pooled curl handle and turns its outcome into a head or a DownloadError.
 * attempt_get builds the header list, borrows a handle, sets its options and performs. curl then
 * calls on_header for each head line and on_body for each body block, and both record into one
 * Exchange. Once perform returns, the flags in Exchange and curl's code pick the result, and
 * is_retryable sorts failures for with_retries.
 */
#include "net/exchange.hpp"

#include <fmt/format.h>

#include "net/certificates.hpp"
#include "net/client_state.hpp"
#include "net/curl.hpp"
#include "util/numbers.hpp"
#include "util/redact.hpp"
#include "util/strings.hpp"

namespace net {

namespace {

// The start of `text` is lowercased before comparing, so `prefix` must be lower case; text shorter
// than the prefix gives false.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && util::ascii_lower(text.substr(0, prefix.size())) == prefix;
}

// The state of one request while curl runs it.
struct Exchange {
  BodySink* sink = nullptr;
  // Starts from the request URL's scheme and turns true on any https Location, so one https hop
  // forbids every later http one.
  bool on_https = false;
  Head head;
  bool head_complete = false;
  bool began = false;
  bool refused_downgrade = false;
  bool failed_status = false;
  // A default Step holds success, so a transfer whose body never reached the sink reads as success
  // here.
  Step sink_step;
};

// Each call gets one head line. Returning `length` lets curl go on, and any other count makes curl
// end the transfer with an error.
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
      // The three characters after the first space are the status: "HTTP/1.1 404 Not Found" gives
      // 404, and an unparsable code leaves 0.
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

// On the first block, a status of 400 or more ends the transfer before the sink hears of it;
// otherwise begin runs once with the head, then every block goes to write. A failed Step returns
// 0, which makes curl abort, and the failure waits in sink_step.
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

// An https request may be redirected only to https; an http one may go to either, and on_header
// refuses a later step back down.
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
  // With a stall time, a transfer slower than 1 byte per second for that many seconds is ended; 0
  // turns this off.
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

}  // namespace

DownloadError transport(const std::string& shown_url, std::string_view error) {
  return {DownloadError::Transport{shown_url, util::redact_userinfo(error)}};
}

std::string ended_early_text(std::uint64_t received, std::uint64_t expected) {
  return fmt::format("the transfer ended after {} of {} bytes", received, expected);
}

// One attempt of a GET: the final answer's head once its body went into the
// sink, or the failure.
tl::expected<Head, DownloadError> attempt_get(const HttpClient& client, const std::string& url,
                                              const std::string& shown_url, const Headers& extra, BodySink& sink) {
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
  // Zeroed so that an empty message makes the text fall back to easy_strerror(rc).
  char error_buffer[CURL_ERROR_SIZE] = {};
  set_request_options(handle.get(), state, url, ex.on_https, header_list.get(), ex, error_buffer);

  CURLcode rc = api.easy_perform(handle.get());
  long final_status = 0;
  api.easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &final_status);
  std::string curl_text = error_buffer[0] ? error_buffer : api.easy_strerror(rc);
  state.give_back(std::move(handle));

  // The order decides which failure wins: the sink's own failure (curl reports it only as an
  // aborted write), then a refused downgrade, then a failure status, then curl's code.
  if (!ex.sink_step) return tl::unexpected(std::move(ex.sink_step.error()));
  if (ex.refused_downgrade) return tl::unexpected(transport(shown_url, "refused a redirect from https to http"));
  // A failure status counts when on_body refused its body, when curl failed after a whole head of
  // 400 or more, or when perform succeeded with a final status of 400 or more, as for a failure
  // without a body.
  if (ex.failed_status || (rc != CURLE_OK && ex.head_complete && ex.head.status >= 400) ||
      (rc == CURLE_OK && final_status >= 400)) {
    long status = rc == CURLE_OK ? final_status : ex.head.status;
    return tl::unexpected(DownloadError{DownloadError::Status{shown_url, static_cast<std::uint16_t>(status)}});
  }
  if (rc != CURLE_OK) {
    // A cut-off body with an announced length gets a clearer text: 1000 of 4096 bytes received
    // gives "the transfer ended after 1000 of 4096 bytes".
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

// Transport failures and statuses 408, 429 and 500 or above are retried; other statuses and
// digest, size or write failures end at once.
bool is_retryable(const DownloadError& error) {
  if (std::holds_alternative<DownloadError::Transport>(error.kind)) return true;
  if (const auto* s = std::get_if<DownloadError::Status>(&error.kind))
    return s->status == 408 || s->status == 429 || s->status >= 500;
  return false;
}

}  // namespace net
