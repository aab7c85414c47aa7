#pragma once
// Errors are values: an I/O step returns the operating system's error code,
// everything that has a message to show returns the message text.

#include <cerrno>
#include <string>
#include <system_error>

#include <tl/expected.hpp>

namespace util {

template <class T>
using IoResult = tl::expected<T, std::error_code>;

template <class T>
using Result = tl::expected<T, std::string>;

inline std::error_code last_os_error() { return {errno, std::system_category()}; }

inline tl::unexpected<std::error_code> io_fail() { return tl::unexpected(last_os_error()); }

inline tl::unexpected<std::error_code> io_fail(std::error_code ec) { return tl::unexpected(ec); }

inline tl::unexpected<std::string> fail(std::string message) {
  return tl::unexpected(std::move(message));
}

// The system's text for an error, as messages show it after ": ".
inline std::string error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace util
