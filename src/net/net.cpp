/*
 * Makes HttpClients from the environment and runs GETs whose body is kept in memory.
 * get_with_retry redacts the URL once, and each try makes a fresh MemorySink, so a retry starts
 * from an empty body that attempt_get fills.
 */
#include "net/net.hpp"

#include <algorithm>

#include "net/client_state.hpp"
#include "net/exchange.hpp"
#include "util/numbers.hpp"
#include "util/redact.hpp"

namespace net {

namespace {

class MemorySink final : public BodySink {
 public:
  explicit MemorySink(const std::string& shown_url) : shown_url_(shown_url) {}

  // Clears bytes from an earlier answer and records Content-Length, which serves only the
  // ended-early text; an unparsable length stays unknown.
  Step begin(const Head& head) override {
    body_.clear();
    announced_ = std::nullopt;
    if (auto length = head.header("content-length")) announced_ = util::parse_integer<std::uint64_t>(*length);
    return {};
  }

  Step write(std::string_view bytes) override {
    // Subtracting keeps the check from overflowing, as body_ never passes body_limit: at 67108860
    // bytes, a 5-byte block fails with TooLarge.
    if (bytes.size() > body_limit - body_.size())
      return tl::unexpected(DownloadError{DownloadError::TooLarge{shown_url_, body_limit}});
    body_.append(bytes);
    return {};
  }

  std::pair<std::uint64_t, std::optional<std::uint64_t>> counts() const override { return {body_.size(), announced_}; }

  std::string take() { return std::move(body_); }

 private:
  // A reference, so the string must outlive the sink, as get_with_retry's local does.
  const std::string& shown_url_;
  std::string body_;
  std::optional<std::uint64_t> announced_;
};

}  // namespace

HttpClient new_agent() { return new_agent(util::process_environment()); }

HttpClient new_agent(const util::Environment& env) { return HttpClient{4, state_from_env(env)}; }

HttpClient agent_with_timeout(std::chrono::milliseconds timeout) {
  return agent_with_timeout(timeout, util::process_environment());
}

HttpClient agent_with_timeout(std::chrono::milliseconds timeout, const util::Environment& env) {
  auto state = state_from_env(env);
  // A timeout below 1 ms becomes 1 ms, since a deadline of 0 would make set_request_options set no
  // deadline at all.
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

}  // namespace net
