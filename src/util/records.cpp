/*
 * Provides the shared helpers for the environment, the program's home, and record files on disk.
 * Writes go through write_file_atomic: the data goes to a temporary file beside the target, which
 * is then renamed over it, and a striped per-target mutex keeps threads of one process apart.
 * Reads turn a missing, unreadable or unparsable file into an empty optional. Paths become text
 * through to_valid_utf8, so any byte string can be shown. resolved_cache_dir finds the cache
 * directory once per process, and memo_path builds on it.
 */
#include "util/records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "relocate.hpp"
#include "session.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"

namespace util {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_nonempty(const char* name) {
  auto value = env_var(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

namespace {

// The variable that names the user's home: HOME, or USERPROFILE when HOME is unset.
std::optional<std::string> user_home_value() {
  if (auto home = env_var("HOME")) return home;
  return env_var("USERPROFILE");
}

}  // namespace

fs::path home_dir() {
  // The order matters when HOME is set but empty: user_home_value still picks HOME over
  // USERPROFILE, so with HOME="" and USERPROFILE=/u the result is temp_dir()/zelko.
  if (auto home = env_nonempty("ZELKO_HOME")) return fs::path(*home);
  if (auto user = user_home_value(); user && !user->empty()) return fs::path(*user) / ".zelko";
  return platform::temp_dir() / "zelko";
}

std::optional<fs::path> user_home_dir() {
  auto user = user_home_value();
  if (!user || user->empty()) return std::nullopt;
  return fs::path(*user);
}

// Compares whole path components, not characters. With home /home/a, the path /home/a/src/x gives
// "~/src/x" and /home/a alone gives "~/". /home/ab stays as it is, because "a" and "ab" differ as
// components.
std::string display_home_relative(const fs::path& path) {
  if (auto home = user_home_dir()) {
    auto h = home->begin();
    auto p = path.begin();
    while (h != home->end()) {
      if (h->empty()) {  // a trailing separator on the home
        ++h;
        continue;
      }
      if (p == path.end() || *h != *p) break;
      ++h;
      ++p;
    }
    if (h == home->end()) {
      std::string rest;
      for (; p != path.end(); ++p) {
        // Empty components, such as one from a trailing separator, are skipped so the joined rest
        // has no doubled or trailing "/".
        if (p->empty()) continue;
        if (!rest.empty()) rest += '/';
        rest += os_to_string_lossy(*p);
      }
      return "~/" + rest;
    }
  }
  return os_to_string_lossy(path);
}

fs::path temp_path_for(const fs::path& target) {
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  std::string name = os_to_string_lossy(target.filename());
  // Example: /d/f.json with pid 1234 becomes /d/.f.json.1234.tmp. It sits in the target's own
  // directory, so the later rename never crosses filesystems.
  return parent / fmt::format(".{}.{}.tmp", name, platform::current_pid());
}

namespace {

// Two threads of one process writing the same target would share the
// per-process temporary name; this keeps such writes apart.
std::mutex& target_mutex(const fs::path& target) {
  static std::mutex stripes[64];
  // 64 fixed mutexes chosen by a hash of the path text. Two different targets may share one, which
  // only makes them wait for each other.
  return stripes[std::hash<std::string>{}(target.string()) % 64];
}

}  // namespace

IoResult<void> write_file_atomic(const fs::path& target, std::string_view bytes, bool flush) {
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  // The directory is created before the lock is taken, since creating it again is harmless.
  if (auto made = ensure_dir(parent); !made) return made;

  std::lock_guard guard(target_mutex(target));
  fs::path temp = temp_path_for(target);
  // O_TRUNC clears a leftover temporary of the same name, so stale bytes never end up in the
  // target.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return io_fail();

  // Every failure after the open closes the descriptor and removes the temporary, which leaves the
  // target untouched.
  auto fail_with = [&](std::error_code ec) -> IoResult<void> {
    ::close(fd);
    ::unlink(temp.c_str());
    return io_fail(ec);
  };
  if (auto written = platform::write_all(fd, bytes); !written) return fail_with(written.error());
  if (flush) {
    if (auto flushed = platform::flush_fd(fd); !flushed) return fail_with(flushed.error());
  }
  // rename replaces the target in one step, so a reader sees either the old contents or the new,
  // never a partial file.
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail_with(last_os_error());
  ::close(fd);
  // The directory flush makes the rename itself durable. Its result is discarded, so the write
  // still reports success.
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
  // The pretty JSON gets a trailing newline before it is written.
  return write_file_atomic(target, json_pretty(value) + "\n", true);
}

IoResult<void> write_json(const fs::path& target, const boost::json::value& value) {
  return write_file_atomic(target, json_pretty(value) + "\n", false);
}

IoResult<void> read_file_blocks(const fs::path& path, std::size_t block_size,
                                const std::function<void(std::string_view)>& feed) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io_fail();
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // One zeroed buffer is reused for every read. Each view passed to feed is valid only during that
  // call, because the next read overwrites it.
  std::unique_ptr<char[]> buffer(new char[block_size]());
  for (;;) {
    ssize_t n = ::read(fd, buffer.get(), block_size);
    if (n < 0) {
      // A read interrupted by a signal is retried, not reported.
      if (errno == EINTR) continue;
      auto ec = last_os_error();
      ::close(fd);
      return io_fail(ec);
    }
    // End of file. An empty file calls feed zero times and succeeds.
    if (n == 0) break;
    feed(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return {};
}

IoResult<std::string> read_file(const fs::path& path) {
  std::string data;
  // Reads in 64 KiB blocks, appending each block to one growing string.
  auto read = read_file_blocks(path, 65536, [&](std::string_view block) { data.append(block); });
  if (!read) return tl::unexpected(read.error());
  return data;
}

std::optional<boost::json::value> parse_json(std::string_view text) {
  boost::system::error_code ec;
  // The error_code overload reports bad syntax through ec instead of throwing.
  auto value = boost::json::parse(text, ec);
  if (ec) return std::nullopt;
  return value;
}

std::optional<boost::json::value> read_json_file(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  return parse_json(*text);
}

// Gives an empty string for a non-object, a missing member or a non-string member, so callers
// cannot tell any of these from "".
std::string json_str_field(const boost::json::value& value, std::string_view name) {
  const auto* obj = value.if_object();
  if (!obj) return {};
  const auto* member = obj->if_contains(name);
  if (!member || !member->is_string()) return {};
  return std::string(member->get_string());
}

std::optional<std::uint64_t> json_u64_field(const boost::json::value& value, std::string_view name) {
  const auto* obj = value.if_object();
  if (!obj) return std::nullopt;
  const auto* member = obj->if_contains(name);
  if (!member) return std::nullopt;
  if (member->is_uint64()) return member->get_uint64();
  // Boost.JSON stores integers that fit as int64, so non-negative int64 is accepted too. Negative
  // numbers and doubles give nothing.
  if (member->is_int64() && member->get_int64() >= 0) return static_cast<std::uint64_t>(member->get_int64());
  return std::nullopt;
}

// Example: "a.b" on {"a":{"b":1}} first finds "a", moves start past the dot, then returns the
// value of "b". Any step on a non-object or a missing name gives null.
const boost::json::value* json_path(const boost::json::value& value, std::string_view dotted) {
  const boost::json::value* current = &value;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = dotted.find('.', start);
    std::string_view name = dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const auto* obj = current->if_object();
    if (!obj) return nullptr;
    current = obj->if_contains(name);
    if (!current) return nullptr;
    if (dot == std::string_view::npos) return current;
    start = dot + 1;
  }
}

IoResult<fs::path> canonicalize_simple(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return io_fail(ec);
  return canonical;
}

fs::path canonical_or_given(const fs::path& path) {
  auto canonical = canonicalize_simple(path);
  // When canonicalization fails, for example on a missing file, the path is returned unchanged.
  return canonical ? *canonical : path;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    auto [c, length] = decode_utf8_at(bytes, i);
    // The decoder reports a bad byte as U+FFFD with length 1, and it is replaced. A real U+FFFD in
    // the input decodes with length 3 and is copied as it is. Example: "a\xFFb" becomes "a", the
    // replacement character, then "b".
    if (c == 0xFFFD && length == 1) out += "\xEF\xBF\xBD";
    else out.append(bytes.substr(i, length));
    i += length;
  }
  return out;
}

std::string os_to_string_lossy(const fs::path& path) { return to_valid_utf8(path.native()); }

IoResult<FileIdentity> file_identity(const fs::path& path) {
  auto raw = platform::file_identity(path);
  if (!raw) return tl::unexpected(raw.error());
  return FileIdentity{raw->volume, raw->index, raw->links};
}

std::optional<FileKey> try_file_identity(const fs::path& path) {
  auto id = file_identity(path);
  if (!id) return std::nullopt;
  // Drops the link count: FileKey compares only volume and index.
  return FileKey{id->volume, id->index};
}

IoResult<bool> has_other_links(const fs::path& path) {
  auto id = file_identity(path);
  if (!id) return tl::unexpected(id.error());
  return id->links > 1;
}

std::optional<RegularFileProbe> probe_regular_file(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  // An error or a missing path gives nothing. Any type other than a directory counts as regular
  // here.
  if (ec || status.type() == fs::file_type::not_found) return std::nullopt;
  // The metadata is the link's target's, so what a link names is probed, as
  // the PATH search takes it; the target itself is never a link.
  return RegularFileProbe{status.type() != fs::file_type::directory, true};
}

std::optional<std::uint64_t> modified_ns(const fs::path& path) {
  struct stat st {};
  // Times before the epoch give nothing. Example: 1 s and 500000000 ns become 1500000000.
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
}

IoResult<void> ensure_dir(const fs::path& path) {
  std::error_code ec;
  // create_directories succeeds without error when the directory already exists.
  fs::create_directories(path, ec);
  if (ec) return io_fail(ec);
  return {};
}

std::vector<fs::path> exe_candidates(const fs::path& dir, std::string_view program) {
  std::string name(program);
  std::string_view suffix = platform::exe_suffix();
  // With a suffix S, the result is dir/nameS and then dir/name. Without one, only dir/name.
  if (suffix.empty()) return {dir / name};
  return {dir / (name + std::string(suffix)), dir / name};
}

std::optional<fs::path> find_on_path(std::string_view program) {
  auto path = env_var("PATH");
  if (!path) return std::nullopt;
  for (const auto& entry : platform::split_path_list(*path)) {
    for (const auto& candidate : exe_candidates(entry, program)) {
      struct stat st {};
      // PATH entries are tried in order, and each entry's candidates in order. The first one stat
      // reports as a regular file wins, so a directory with the program's name is passed over.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    }
  }
  return std::nullopt;
}

bool is_ci() {
  for (const char* name : {"CI", "GITHUB_ACTIONS", "GITLAB_CI", "BUILDKITE", "JENKINS_URL", "TF_BUILD", "TEAMCITY_VERSION"}) {
    auto value = env_var(name);
    // Only the exact texts "0" and "false" count as off, so "FALSE" or "no" count as on.
    if (value && !value->empty() && *value != "0" && *value != "false") return true;
  }
  return false;
}

CacheDir resolved_cache_dir() {
  static std::once_flag once;
  static CacheDir resolved;
  // call_once runs the lookup a single time even when threads race. On failure fail_and_exit is
  // called before resolved is set.
  std::call_once(once, [] {
    auto opened = relocate::open_cache();
    if (!opened) session::fail_and_exit(opened.error());
    resolved = *opened;
  });
  return resolved;
}

// The first call here also triggers the one-time cache resolution.
fs::path memo_path(std::string_view name) { return resolved_cache_dir().dir / "memo" / std::string(name); }

}  // namespace util
