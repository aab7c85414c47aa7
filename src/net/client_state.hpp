#pragma once
// What every request of one client shares, read from the environment once
// when the client is made.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/curl.hpp"
#include "net/net.hpp"
#include "util/build_identity.hpp"
#include "util/env.hpp"
#include "util/error.hpp"

namespace net {

constexpr std::size_t idle_handles_kept = 4;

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

// The settings of a new client: the proxy and the extra trusted
// certificates from the environment, or why libcurl or a CA file could not
// be used.
std::shared_ptr<detail::ClientState> state_from_env(const util::Environment& env);

}  // namespace net
