#pragma once
// Downloads into a file that resume a partial file and put the file in place
// only once its SHA-256 is the published one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "net/download_error.hpp"
#include "net/net.hpp"

namespace net {

// Called with the bytes of the file received so far (a resumed part
// included) and the whole size when the server announced it.
using Progress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// Downloads `url` into `target` through the partial file beside it,
// resuming a partial file left by an earlier call, and renames it over
// `target` only when its SHA-256 equals `expected_sha256` (any letter case).
// With `size_limit`, a file announced or received longer than that stops the
// download with TooLarge.
tl::expected<void, DownloadError> download_resumable(const HttpClient& client, const std::string& url,
                                                     const fs::path& target, std::string_view expected_sha256,
                                                     const Progress& progress,
                                                     std::optional<std::uint64_t> size_limit = std::nullopt);

// The partial file of a download into `target`: its name plus ".part".
fs::path partial_path(const fs::path& target);

}  // namespace net
