#pragma once
// The failure of a request or a download, and the text the user sees for it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace net {

namespace fs = std::filesystem;

// The failure of a request or a download. URLs are kept as shown to the
// user, with any user information already replaced by "<redacted>".
struct DownloadError {
  struct Status {
    std::string url;
    std::uint16_t status = 0;
  };
  struct Transport {
    std::string url;
    std::string error;
  };
  struct Digest {
    std::string url;
    std::string actual;
    std::string expected;
  };
  struct TooLarge {
    std::string url;
    std::uint64_t limit = 0;
    std::uint64_t seen = 0;  // the length announced, or the bytes received when it stopped
  };
  struct Write {
    fs::path path;
    std::error_code error;
  };

  std::variant<Status, Transport, Digest, TooLarge, Write> kind;

  // The answer's status when the server answered with a failure status.
  std::optional<std::uint16_t> status() const;
};

// The text the user sees for a failure.
std::string describe_download_error(const DownloadError& error);

}  // namespace net
