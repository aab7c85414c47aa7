#pragma once
// The program home, atomic record writes, forgiving record reads, paths and
// file identity.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "util/error.hpp"

namespace util {

namespace fs = std::filesystem;

// The program's home: ZELKO_HOME, else the user's home plus ".zelko", else the
// temporary directory plus "zelko". Recomputed on every call.
fs::path home_dir();

// HOME, or USERPROFILE when HOME is unset; nothing when the chosen one is empty.
std::optional<fs::path> user_home_dir();

// "~/rest" for a path under the user's home, else the path itself.
std::string display_home_relative(const fs::path& path);

// Writes through a temporary file beside the target, renamed over it. With
// `flush`, the file and then its directory reach the disk before returning.
IoResult<void> write_file_atomic(const fs::path& target, std::string_view bytes, bool flush);
IoResult<void> write_bytes_durable(const fs::path& target, std::string_view bytes);
IoResult<void> write_bytes(const fs::path& target, std::string_view bytes);
IoResult<void> write_json_durable(const fs::path& target, const boost::json::value& value);
IoResult<void> write_json(const fs::path& target, const boost::json::value& value);

// The name of the temporary file an atomic write of `target` uses.
fs::path temp_path_for(const fs::path& target);

// A missing, unreadable or unparsable file is nothing.
std::optional<boost::json::value> read_json_file(const fs::path& path);

// Parses one JSON value; trailing white space is allowed, anything else is not.
std::optional<boost::json::value> parse_json(std::string_view text);

std::string json_str_field(const boost::json::value& value, std::string_view name);
std::optional<std::uint64_t> json_u64_field(const boost::json::value& value, std::string_view name);
const boost::json::value* json_path(const boost::json::value& value, std::string_view dotted);

IoResult<fs::path> canonicalize_simple(const fs::path& path);
fs::path canonical_or_given(const fs::path& path);
std::string os_to_string_lossy(const fs::path& path);
std::string to_valid_utf8(std::string_view bytes);

struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  std::uint64_t links = 0;
};
IoResult<FileIdentity> file_identity(const fs::path& path);
struct FileKey {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileKey&) const = default;
};
std::optional<FileKey> try_file_identity(const fs::path& path);
IoResult<bool> has_other_links(const fs::path& path);

struct RegularFileProbe {
  bool is_regular = false;
  bool no_reparse_point = false;
};
std::optional<RegularFileProbe> probe_regular_file(const fs::path& path);

std::optional<std::uint64_t> modified_ns(const fs::path& path);
IoResult<void> ensure_dir(const fs::path& path);

std::vector<fs::path> exe_candidates(const fs::path& dir, std::string_view program);
std::optional<fs::path> find_on_path(std::string_view program);

bool is_ci();

struct CacheDir {
  fs::path dir;
  bool moved = false;
};
// The process's cache directory, resolved once; a failure ends the process.
CacheDir resolved_cache_dir();
fs::path memo_path(std::string_view name);

// The value of an environment variable when it is set (possibly empty).
std::optional<std::string> env_var(const char* name);
// The value when set and not empty.
std::optional<std::string> env_nonempty(const char* name);

// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view text);
// Upper-cases ASCII letters only.
std::string ascii_upper(std::string_view text);

// Reads a whole file.
IoResult<std::string> read_file(const fs::path& path);

// Reads a file in one pass with one buffer of `block_size` bytes, handing each block to `feed`.
IoResult<void> read_file_blocks(const fs::path& path, std::size_t block_size,
                                const std::function<void(std::string_view)>& feed);

}  // namespace util
