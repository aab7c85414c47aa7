#pragma once
// How an unpack says why it stopped: the archive's content is refused, or
// the system failed it (a destination that exists already has a kind of its
// own).

#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "util/error.hpp"

namespace archive {

inline tl::unexpected<util::Error> refuse(std::string text) {
  return tl::unexpected(util::Error{util::ErrorKind::Invalid, std::move(text)});
}

inline util::ErrorKind kind_of(const std::error_code& ec) {
  return ec == std::errc::file_exists ? util::ErrorKind::AlreadyExists : util::ErrorKind::Io;
}

inline tl::unexpected<util::Error> io_error(const std::error_code& ec, std::string_view context = {}) {
  std::string text = util::error_text(ec);
  if (!context.empty()) text = fmt::format("{}: {}", context, text);
  return tl::unexpected(util::Error{kind_of(ec), std::move(text)});
}

}  // namespace archive
