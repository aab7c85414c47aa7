#pragma once
// Errors are values, of two kinds: an I/O step returns the operating system's
// error code; everything that has a message for the user returns an Error.

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace util {

// What kind of failure an Error is, for callers that act on it; the message
// is what the user sees.
enum class ErrorKind {
  Other,
  Invalid,        // the input holds something that is refused or broken
  AlreadyExists,  // what was to be created is there already
  Io,             // reading, creating or writing failed
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
  bool operator==(const Error&) const = default;
};

template <class T>
using IoResult = tl::expected<T, std::error_code>;

template <class T>
using Result = tl::expected<T, Error>;

inline std::error_code last_os_error() { return {errno, std::system_category()}; }

inline tl::unexpected<std::error_code> io_fail() { return tl::unexpected(last_os_error()); }

inline tl::unexpected<std::error_code> io_fail(std::error_code ec) { return tl::unexpected(ec); }

inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected(Error{ErrorKind::Other, std::move(message)});
}

inline tl::unexpected<Error> fail(Error error) { return tl::unexpected(std::move(error)); }

inline tl::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return tl::unexpected(Error{kind, std::move(message)});
}

// The system's text for an error, as messages show it after ": ".
inline std::string error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace util

// An Error formats as its message.
template <>
struct fmt::formatter<util::Error> : fmt::formatter<std::string_view> {
  auto format(const util::Error& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message, ctx);
  }
};
