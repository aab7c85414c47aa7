/*
 * Gives the status of a failure and the one-line text the user sees for it, choosing both by which
 * alternative of the variant the error holds.
 */
#include "net/download_error.hpp"

#include <fmt/format.h>

#include "util/error.hpp"
#include "util/paths.hpp"

namespace net {

// Only a Status failure has a status; Transport, Digest, TooLarge and Write give nothing.
std::optional<std::uint16_t> DownloadError::status() const {
  if (const auto* s = std::get_if<Status>(&kind)) return s->status;
  return std::nullopt;
}

std::string describe_download_error(const DownloadError& error) {
  struct Describe {
    std::string operator()(const DownloadError::Status& e) const {
      return fmt::format("{} answered {}", e.url, e.status);
    }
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
  // std::visit calls the Describe overload for the alternative held, so an alternative added to
  // the variant without an overload here does not compile.
  return std::visit(Describe{}, error.kind);
}

}  // namespace net
