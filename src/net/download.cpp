#include "net/download.hpp"

#include <cstring>
#include <future>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "net/exchange.hpp"
#include "platform/file_io.hpp"
#include "platform/fs.hpp"
#include "platform/unique_fd.hpp"
#include "util/numbers.hpp"
#include "util/redact.hpp"
#include "util/sha256.hpp"
#include "util/strings.hpp"
#include "util/thread_pool.hpp"

namespace net {

namespace {

// No file is longer than the largest file offset; a server announcing more
// is broken or hostile, and the count of what it sends could not hold it.
constexpr std::uint64_t largest_file_size = std::numeric_limits<std::int64_t>::max();

DownloadError write_error(const fs::path& path, std::error_code ec) { return {DownloadError::Write{path, ec}}; }

// Streams the body into the partial file, hashing as it writes. Two blocks
// take turns: one is filled while the other is hashed on a worker thread, so
// that hashing overlaps receiving and writing.
class PartialFileSink final : public BodySink {
 public:
  PartialFileSink(const std::string& shown_url, const fs::path& partial, std::uint64_t offset, const Progress& progress,
                  std::uint64_t size_limit)
      : shown_url_(shown_url), partial_(partial), offset_(offset), progress_(progress), size_limit_(size_limit) {}

  Step begin(const Head& head) override {
    bool resume = false;
    if (offset_ != 0 && head.status == 206) {
      if (auto range = head.header("content-range")) resume = range_starts_at(*range, offset_);
    }
    received_ = resume ? offset_ : 0;
    total_ = std::nullopt;
    if (auto length = head.header("content-length")) {
      if (auto n = util::parse_integer<std::uint64_t>(*length)) {
        if (*n > largest_file_size - received_)
          return tl::unexpected(DownloadError{DownloadError::TooLarge{shown_url_, largest_file_size, *n}});
        total_ = received_ + *n;
        if (*total_ > size_limit_)
          return tl::unexpected(DownloadError{DownloadError::TooLarge{shown_url_, size_limit_, *total_}});
      }
    }
    if (resume) {
      if (auto hashed = hash_existing(); !hashed) return hashed;
    }
    auto opened =
        platform::open_output(partial_, resume ? platform::OutputMode::Append : platform::OutputMode::Truncate);
    if (!opened) return tl::unexpected(write_error(partial_, opened.error()));
    fd_ = std::move(*opened);
    report();
    return {};
  }

  // curl hands over small pieces; they are gathered into whole blocks so
  // that each block costs one write.
  Step write(std::string_view bytes) override {
    // A server that sends more than it may is not read to its end.
    if (const std::uint64_t seen = received_ + pending_ + bytes.size(); seen > size_limit_)
      return tl::unexpected(DownloadError{DownloadError::TooLarge{shown_url_, size_limit_, seen}});
    while (!bytes.empty()) {
      std::size_t n = std::min(bytes.size(), block_size - pending_);
      std::memcpy(block() + pending_, bytes.data(), n);
      pending_ += n;
      bytes.remove_prefix(n);
      if (pending_ == block_size) {
        if (auto written = write_pending(); !written) return written;
      }
    }
    return {};
  }

  // Puts the bytes still held into the file, so that a transfer that broke
  // off leaves everything it received for the next attempt to resume.
  Step write_pending() {
    if (pending_ == 0 || fd_.get() < 0) return {};
    if (auto written = platform::write_all(fd_.get(), std::string_view(block(), pending_)); !written)
      return tl::unexpected(write_error(partial_, written.error()));
    hash_block(pending_);
    received_ += pending_;
    pending_ = 0;
    report();
    return {};
  }

  std::pair<std::uint64_t, std::optional<std::uint64_t>> counts() const override {
    return {received_ + pending_, total_};
  }

  // After the whole body: the file reaches the disk, and its length is the
  // one announced. Gives the digest of the file.
  tl::expected<std::string, DownloadError> finish() {
    if (auto written = write_pending(); !written) return tl::unexpected(std::move(written.error()));
    if (auto ec = platform::flush_fd(fd_.get()); !ec) return tl::unexpected(write_error(partial_, ec.error()));
    fd_.reset();
    if (total_ && received_ != *total_)
      return tl::unexpected(transport(shown_url_, ended_early_text(received_, *total_)));
    wait_hashed();
    return sha_.finish();
  }

 private:
  char* block() { return blocks_[current_].get(); }

  // Hands the filled block to the worker once it is done with the one before,
  // and gives the caller the other block to fill.
  void hash_block(std::size_t length) {
    wait_hashed();
    hashing_ = hasher_.submit([this, bytes = std::string_view(block(), length)] { sha_.update(bytes); });
    current_ ^= 1;
  }

  void wait_hashed() {
    if (hashing_.valid()) hashing_.get();
  }

  // "bytes N-M/T" whose N is the offset asked for.
  static bool range_starts_at(std::string_view value, std::uint64_t offset) {
    value = util::trim(value);
    if (!value.starts_with("bytes ")) return false;
    value.remove_prefix(6);
    auto start = util::parse_integer<std::uint64_t>(util::trim(value.substr(0, value.find('-'))));
    return start && *start == offset;
  }

  // Feeds the part already on disk to the digest; the bytes that follow are
  // appended to it.
  Step hash_existing() {
    auto input = platform::InputFile::open(partial_);
    if (!input) return tl::unexpected(write_error(partial_, input.error()));
    input->advise_sequential();
    for (;;) {
      auto n = input->read(block(), block_size);
      if (!n) return tl::unexpected(write_error(partial_, n.error()));
      if (*n == 0) return {};
      hash_block(*n);
    }
  }

  void report() {
    if (progress_) progress_(received_, total_);
  }

  const std::string& shown_url_;
  const fs::path& partial_;
  std::uint64_t offset_;
  const Progress& progress_;
  std::uint64_t size_limit_;
  platform::UniqueFd fd_;
  std::unique_ptr<char[]> blocks_[2] = {std::unique_ptr<char[]>(new char[block_size]),
                                        std::unique_ptr<char[]>(new char[block_size])};
  int current_ = 0;
  std::size_t pending_ = 0;
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> total_;
  util::Sha256 sha_;
  // Last, so that it stops before the blocks and the digest it works on go.
  util::ThreadPool hasher_ = util::ThreadPool::start_or_inline(1);
  std::future<void> hashing_;
};

std::optional<std::uint64_t> file_size_if_any(const fs::path& path, std::error_code& ec) {
  ec.clear();
  auto size = fs::file_size(path, ec);
  if (ec == std::errc::no_such_file_or_directory) {
    ec.clear();
    return std::nullopt;
  }
  if (ec) return std::nullopt;
  return size;
}

// One attempt of a download into the partial file: the SHA-256 of the
// whole partial file once it holds everything the server sent.
tl::expected<std::string, DownloadError> attempt_download(const HttpClient& client, const std::string& url,
                                                          const std::string& shown_url, const fs::path& partial,
                                                          const Progress& progress, std::uint64_t size_limit) {
  std::error_code ec;
  std::uint64_t offset = file_size_if_any(partial, ec).value_or(0);
  if (ec) return tl::unexpected(write_error(partial, ec));
  Headers headers;
  if (offset != 0) headers.emplace_back("Range", fmt::format("bytes={}-", offset));

  PartialFileSink sink(shown_url, partial, offset, progress, size_limit);
  auto head = attempt_get(client, url, shown_url, headers, sink);
  if (!head) {
    auto status = head.error().status();
    if (status == 416 && offset != 0) {
      // The partial file already holds the whole file.
      auto digest = util::file_sha256_hex(partial);
      if (!digest) return tl::unexpected(write_error(partial, digest.error()));
      return *digest;
    }
    if (auto written = sink.write_pending(); !written) return tl::unexpected(std::move(written.error()));
    return tl::unexpected(std::move(head.error()));
  }
  return sink.finish();
}

bool same_digest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && util::ascii_lower(a) == util::ascii_lower(b);
}

}  // namespace

fs::path partial_path(const fs::path& target) {
  fs::path partial = target;
  partial += ".part";
  return partial;
}

tl::expected<void, DownloadError> download_resumable(const HttpClient& client, const std::string& url,
                                                     const fs::path& target, std::string_view expected_sha256,
                                                     const Progress& progress,
                                                     std::optional<std::uint64_t> size_limit) {
  const std::string shown_url = util::redact_userinfo(url);
  const fs::path partial = partial_path(target);
  if (auto parent = target.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return tl::unexpected(write_error(parent, ec));
  }
  std::error_code ec;
  const bool had_old_partial = fs::exists(partial, ec);
  bool restarted = false;
  for (;;) {
    auto digest = with_retries<std::string>(client, [&] {
      return attempt_download(client, url, shown_url, partial, progress, size_limit.value_or(largest_file_size));
    });
    if (!digest) return tl::unexpected(std::move(digest.error()));
    if (same_digest(*digest, expected_sha256)) {
      fs::rename(partial, target, ec);
      if (ec) return tl::unexpected(write_error(target, ec));
      return {};
    }
    fs::remove(partial, ec);
    if (ec) return tl::unexpected(write_error(partial, ec));
    if (had_old_partial && !restarted) {
      // A partial file from an earlier run may be stale; one full download decides.
      restarted = true;
      continue;
    }
    return tl::unexpected(DownloadError{DownloadError::Digest{shown_url, *digest, std::string(expected_sha256)}});
  }
}

}  // namespace net
