// Fetching and unpacking component archives: up to four workers take the
// archives in list order; the calling thread alone hears from them and
// reports progress.

#include <algorithm>
#include <atomic>
#include <variant>

#include <fmt/format.h>

#include "archive/archive.hpp"
#include "net/download.hpp"
#include "toolchain/install.hpp"
#include "util/channel.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"
#include "util/redact.hpp"
#include "util/thread_pool.hpp"

namespace toolchain {

namespace {

constexpr std::uint64_t kUnpackLimit = 8589934592;
// Caps the worker count, which is min(archives, 4): 2 archives get 2 workers and 10 archives get
// 4.
constexpr std::size_t kMaxWorkers = 4;

struct Finished {
  util::Result<fs::path> result;
};
// The receiver stores this over the earlier value for the same archive instead of adding to it, so
// it is the count so far, not an increment.
struct Received {
  std::uint64_t bytes = 0;
};
struct Message {
  std::size_t index = 0;
  std::variant<Received, Finished> what;
};

// Workers send, the calling thread receives until the last worker is gone.
using Channel = util::Channel<Message>;

// Downloads one archive into the cache unless a file with its hash name is already there, then
// unpacks it into staging as `<base>.<index>`: base "x.7.unpack" and index 2 give "x.7.unpack.2".
// Progress goes out through the channel, and the result goes back to the worker, which sends it as
// Finished.
util::Result<fs::path> fetch_one(const InstallPaths& paths, const fs::path& staging, std::string_view base,
                                 std::size_t index, const ComponentArchive& archive, const FetchContext& context,
                                 const Channel::Sender& channel) {
  fs::path file = downloads_dir(paths.cache) / (archive.hash + ".tar.xz");
  // A cached file is reused after a presence check only, and a dangling link counts as present. A
  // reused archive sends no Received messages, so it adds 0 to the byte sum.
  if (!exists_no_follow(file)) {
    auto downloaded = net::download_resumable(context.client, archive_url_for_server(archive.url, context.server), file,
                                              archive.hash, [&](std::uint64_t received, std::optional<std::uint64_t>) {
                                                channel.send({index, Received{received}});
                                              });
    if (!downloaded) return util::fail(net::describe_download_error(downloaded.error()));
  }
  fs::path unpacked = staging / fmt::format("{}.{}", base, index);
  std::error_code ignored;
  // Clears whatever an earlier run left under the same name before unpacking.
  fs::remove_all(unpacked, ignored);
  auto result = archive::unpack_tar(file, archive::Compression::Xz, archive_stem(archive.url), unpacked, kUnpackLimit);
  if (!result) {
    // A file that does not unpack would fail the same way at every attempt.
    fs::remove(file, ignored);
    return util::fail(fmt::format("cannot unpack {}: {}", util::redact_userinfo(archive.url), result.error().message));
  }
  return unpacked;
}

}  // namespace

// Takes the text after the last '/', or the whole text if there is none, and strips one trailing
// ".tar.xz" (7 characters). "dist/rustc-x.tar.xz" gives "rustc-x", and text ending in '/' gives an
// empty stem.
std::string archive_stem(std::string_view url) {
  std::size_t slash = url.rfind('/');
  std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  if (name.ends_with(".tar.xz")) name.remove_suffix(7);
  return std::string(name);
}

// Returns the unpacked directories in archive order, so entry i belongs to archives[i], which the
// installers index by. On any failure it deletes the directories that did unpack and returns the
// first problem in list order.
util::Result<std::vector<fs::path>> fetch_and_unpack(const InstallPaths& paths, const fs::path& staging,
                                                     std::string_view base,
                                                     const std::vector<ComponentArchive>& archives,
                                                     const FetchContext& context) {
  fs::path downloads = downloads_dir(paths.cache);
  if (auto created = util::ensure_dir(downloads); !created)
    return util::fail(
        fmt::format("cannot create {}: {}", util::os_to_string_lossy(downloads), util::error_text(created.error())));

  const std::size_t n = archives.size();
  const std::size_t workers = std::min(n, kMaxWorkers);
  std::vector<std::optional<util::Result<fs::path>>> slots(n);
  std::vector<std::uint64_t> bytes(n, 0);
  std::uint64_t done = 0;
  // Shared claim counter: each fetch_add hands out the next index, so archives start in list order
  // across all workers.
  std::atomic<std::size_t> next{0};
  auto [first_sender, channel] = Channel::make();
  Channel::Sender sender = std::move(first_sender);

  context.reporter.progress(0, n, 0, "");
  auto pool = util::ThreadPool::start_or_inline(workers);
  for (std::size_t w = 0; w < workers; ++w)
    pool.submit([&, sender] {
      for (;;) {
        std::size_t i = next.fetch_add(1);
        if (i >= n) break;
        auto result = fetch_one(paths, staging, base, i, archives[i], context, sender);
        bool failed = !result;
        sender.send({i, Finished{std::move(result)}});
        if (failed) {
          // Pushing the counter to n makes every other worker's next claim fail, so no new archive
          // starts after a failure. Archives already in progress still finish and report.
          next.exchange(n);
          break;
        }
      }
    });
  // The workers hold the senders left: the channel ends when the last is done.
  sender.reset();

  auto sum = [&] {
    std::uint64_t total = 0;
    for (auto b : bytes) total += b;
    return total;
  };
  while (auto message = channel.recv()) {
    std::size_t i = message->index;
    if (auto* received = std::get_if<Received>(&message->what)) {
      bytes[i] = received->bytes;
    } else {
      slots[i] = std::move(std::get<Finished>(message->what).result);
      ++done;
    }
    context.reporter.progress(done, n, sum(), archive_label(archives[i], context.host));
  }

  std::vector<fs::path> unpacked;
  std::optional<std::string> error;
  // Claims go in order, so any archive that was never claimed sits after the one that failed, and
  // the failure's own message is the one reported.
  for (std::size_t i = 0; i < n && !error; ++i) {
    if (!slots[i])
      error = fmt::format("{} was not downloaded", util::redact_userinfo(archives[i].url));
    else if (!*slots[i])
      error = slots[i]->error().message;
    else
      unpacked.push_back(**slots[i]);
  }
  if (!error) return unpacked;
  std::error_code ignored;
  // Only the unpacked directories go here. The downloaded archives stay in the cache for a retry.
  for (std::size_t i = 0; i < n; ++i)
    if (slots[i] && *slots[i]) fs::remove_all(**slots[i], ignored);
  return util::fail(*error);
}

void delete_downloaded_archives(const InstallPaths& paths, const std::vector<ComponentArchive>& archives) {
  std::error_code ignored;
  for (const auto& archive : archives) fs::remove(downloads_dir(paths.cache) / (archive.hash + ".tar.xz"), ignored);
}

}  // namespace toolchain
