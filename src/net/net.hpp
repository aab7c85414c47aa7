#pragma once
// The one HTTP client: GETs that retry transient failures and return a
// bounded body.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "net/download_error.hpp"
#include "util/env.hpp"

namespace net {

namespace detail {
struct ClientState;
}

// The program's HTTP client: its user agent, the proxy from the environment,
// extra trusted certificates from SSL_CERT_FILE and CURL_CA_BUNDLE, redirects
// (at most 5, never from https down to http), its time-outs and the number of
// tries for one request. Made by new_agent or agent_with_timeout, which read
// the environment once; copies share one pool of connections.
struct HttpClient {
  std::uint32_t attempts = 1;
  std::shared_ptr<const detail::ClientState> state;
};

// 30 s to connect, 60 s without data ends a read, 4 attempts.
HttpClient new_agent();
// The same with the proxy and certificates `env` names.
HttpClient new_agent(const util::Environment& env);

// `timeout` to connect and for the whole of each request, 1 attempt.
HttpClient agent_with_timeout(std::chrono::milliseconds timeout);
HttpClient agent_with_timeout(std::chrono::milliseconds timeout, const util::Environment& env);

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::uint64_t body_limit = 67108864;

// GET with retries; the answer body, at most `body_limit` bytes.
tl::expected<std::string, DownloadError> get_with_retry(const HttpClient& client, const std::string& url,
                                                        const Headers& headers = {});

}  // namespace net
