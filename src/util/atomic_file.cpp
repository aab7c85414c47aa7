#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"

namespace util {

namespace fs = std::filesystem;

fs::path temp_path_for(const fs::path& target) {
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  std::string name = os_to_string_lossy(target.filename());
  return parent / fmt::format(".{}.{}.tmp", name, platform::current_pid());
}

namespace {

// Two threads of one process writing the same target would share the
// per-process temporary name; this keeps such writes apart.
std::mutex& target_mutex(const fs::path& target) {
  static std::mutex stripes[64];
  return stripes[std::hash<std::string>{}(target.string()) % 64];
}

}  // namespace

IoResult<void> write_file_atomic(const fs::path& target, std::string_view bytes, bool flush) {
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  if (auto made = ensure_dir(parent); !made) return made;

  std::lock_guard guard(target_mutex(target));
  fs::path temp = temp_path_for(target);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return io_fail();

  auto fail_with = [&](std::error_code ec) -> IoResult<void> {
    ::close(fd);
    ::unlink(temp.c_str());
    return io_fail(ec);
  };
  if (auto written = platform::write_all(fd, bytes); !written) return fail_with(written.error());
  if (flush) {
    if (auto flushed = platform::flush_fd(fd); !flushed) return fail_with(flushed.error());
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail_with(last_os_error());
  ::close(fd);
  if (flush) (void)platform::flush_dir(parent);
  return {};
}

IoResult<void> write_bytes_durable(const fs::path& target, std::string_view bytes) {
  return write_file_atomic(target, bytes, true);
}

IoResult<void> write_bytes(const fs::path& target, std::string_view bytes) {
  return write_file_atomic(target, bytes, false);
}

IoResult<void> write_json_durable(const fs::path& target, const boost::json::value& value) {
  return write_file_atomic(target, json_pretty(value) + "\n", true);
}

IoResult<void> write_json(const fs::path& target, const boost::json::value& value) {
  return write_file_atomic(target, json_pretty(value) + "\n", false);
}

}  // namespace util
