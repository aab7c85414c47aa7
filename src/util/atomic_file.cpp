#include "util/atomic_file.hpp"

#include <optional>

#include <fmt/format.h>

#include "platform/file_io.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/random.hpp"

namespace util {

namespace fs = std::filesystem;

fs::path temp_path_for(const fs::path& target) {
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  std::string name = os_to_string_lossy(target.filename());
  return parent / fmt::format(".{}.{}.tmp", name, platform::current_pid());
}

bool is_temp_file_name(const fs::path& name) {
  const std::string text = os_to_string_lossy(name.filename());
  return text.size() > 5 && text.starts_with('.') && text.ends_with(".tmp");
}

namespace {

// Tries of a random name after the plain one was taken.
constexpr int kRandomNameTries = 8;

struct TempFile {
  fs::path path;
  platform::NewFile file;
};

// Creates the temporary file for `target` without following or reusing
// anything already at its name: a link planted there, another thread's
// write, or a process of the same pid in another pid namespace sharing the
// directory. A taken name gets a random part, and what is there stays.
IoResult<TempFile> create_temp_file(const fs::path& target, std::uint32_t exec_bits) {
  fs::path path = temp_path_for(target);
  auto file = platform::NewFile::create(path, exec_bits);
  for (int tries = 0; !file && file.error() == std::errc::file_exists && tries < kRandomNameTries; ++tries) {
    path = path.parent_path() / fmt::format(".{}.{}.{:016x}.tmp", os_to_string_lossy(target.filename()),
                                            platform::current_pid(), random_u64());
    file = platform::NewFile::create(path, exec_bits);
  }
  if (!file) return io_fail(file.error());
  return TempFile{std::move(path), std::move(*file)};
}

}  // namespace

IoResult<void> write_file_atomic(const fs::path& target, std::string_view bytes, const WriteOptions& options) {
  fs::path destination = target;
  std::optional<std::uint32_t> kept_permissions;
  if (options.keep_existing) {
    auto resolved = resolve_links(target);
    if (!resolved) return io_fail(resolved.error());
    destination = std::move(*resolved);
    if (auto stat = platform::stat_path(destination, false); stat && stat->regular)
      kept_permissions = stat->permissions;
  }
  auto written = write_file_atomic_with(destination, 0, [&](platform::NewFile& file) -> IoResult<void> {
    // Before the first byte, so that no reader sees the bytes under wider bits.
    if (kept_permissions)
      if (auto set = file.set_permissions(*kept_permissions); !set) return set;
    if ((options.permissions_at_most & 07777) != 07777)
      if (auto restricted = file.restrict_permissions(options.permissions_at_most); !restricted) return restricted;
    if (auto wrote = file.write_all(bytes.data(), bytes.size()); !wrote) return wrote;
    if (options.flush) return file.flush();
    return {};
  });
  if (written && options.flush) {
    fs::path parent = destination.parent_path();
    (void)platform::flush_dir(parent.empty() ? fs::path(".") : parent);
  }
  return written;
}

IoResult<void> write_file_atomic(const fs::path& target, std::string_view bytes, bool flush) {
  return write_file_atomic(target, bytes, WriteOptions{.flush = flush});
}

IoResult<void> write_file_atomic_with(const fs::path& target, std::uint32_t exec_bits,
                                      const std::function<IoResult<void>(platform::NewFile&)>& fill) {
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  if (auto made = ensure_dir(parent); !made) return made;

  auto temp = create_temp_file(target, exec_bits);
  if (!temp) return io_fail(temp.error());
  auto written = [&]() -> IoResult<void> {
    if (auto filled = fill(temp->file); !filled) return filled;
    if (auto closed = temp->file.close(); !closed) return closed;
    std::error_code ec;
    fs::rename(temp->path, target, ec);
    if (ec) return io_fail(ec);
    return {};
  }();
  // Only the file made above is removed: its name was free when it was made.
  if (!written) {
    std::error_code ignored;
    fs::remove(temp->path, ignored);
  }
  return written;
}

IoResult<void> write_bytes_durable(const fs::path& target, std::string_view bytes) {
  return write_file_atomic(target, bytes, true);
}

IoResult<void> write_bytes(const fs::path& target, std::string_view bytes) {
  return write_file_atomic(target, bytes, false);
}

IoResult<void> write_json_durable(const fs::path& target, const boost::json::value& value,
                                  std::uint32_t permissions_at_most) {
  return write_file_atomic(target, json_pretty(value) + "\n",
                           WriteOptions{.flush = true, .permissions_at_most = permissions_at_most});
}

IoResult<void> write_json(const fs::path& target, const boost::json::value& value) {
  return write_file_atomic(target, json_pretty(value) + "\n", false);
}

}  // namespace util
