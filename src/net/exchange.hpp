#pragma once
// One request through curl: its answer's head, the sink its body goes to,
// and the retries of transient failures.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "net/download_error.hpp"
#include "net/net.hpp"

namespace net {

constexpr std::size_t block_size = 262144;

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

DownloadError transport(const std::string& shown_url, std::string_view error);

std::string ended_early_text(std::uint64_t received, std::uint64_t expected);

// One attempt of a GET: the final answer's head once its body went into the
// sink, or the failure.
tl::expected<Head, DownloadError> attempt_get(const HttpClient& client, const std::string& url,
                                              const std::string& shown_url, const Headers& extra, BodySink& sink);

bool is_retryable(const DownloadError& error);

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

}  // namespace net
