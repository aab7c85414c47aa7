/*
 * Derives identities for the library files the cache keys on. A file's content digest is kept as a
 * memo under h/, named by a short digest of its path, size and mtime, so a changed file misses its
 * memo. remember_file_hash writes these memos, and remembered_file_hash reads them or fills them
 * in. write_link_record stores, under l/, the --extern dependencies of the rlib a compilation
 * produced. link_identity combines an rlib's digest with the identities of those dependencies,
 * recursively, and caches each result in the caller's map.
 */
#include "artifact_cache/identity.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "artifact_cache/options.hpp"
#include "platform/file_io.hpp"
#include "util/atomic_file.hpp"
#include "util/blake3.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/sha256.hpp"
#include "util/strings.hpp"

namespace artifact_cache {

namespace {

// A memo is used only if it is exactly 64 hex digits; anything else, such as a truncated write,
// makes the caller hash the file again.
bool is_hex64(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// A hexadecimal number of at most 128 bits, one leading "+" allowed, as 16
// little-endian bytes.
std::optional<std::array<unsigned char, 16>> parse_hex128(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  if (text.size() > 32) return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  std::size_t nibble = 0;
  // Walks from the last digit: nibble n goes into byte n/2, in the low half when n is even. "1a2"
  // gives bytes[0]=0xa2 and bytes[1]=0x01.
  for (auto it = text.rbegin(); it != text.rend(); ++it, ++nibble) {
    int value;
    char c = *it;
    if (c >= '0' && c <= '9')
      value = c - '0';
    else if (c >= 'a' && c <= 'f')
      value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      value = c - 'A' + 10;
    else
      return std::nullopt;
    bytes[nibble / 2] |= static_cast<unsigned char>(value << (4 * (nibble % 2)));
  }
  return bytes;
}

}  // namespace

std::string stamp_of(const fs::path& path, const platform::FileStat& stat) {
  // The stamp changes whenever the path, size or modification time changes, and that change is
  // what makes old memos and link records unreachable.
  return fmt::format("{}:{}:{}", util::os_to_string_lossy(path), stat.size, stat.mtime_ns);
}

fs::path file_hash_memo_path(const fs::path& artifacts_dir, const platform::FileStat& stat, const fs::path& path) {
  return artifacts_dir / "h" / util::short_digest({stamp_of(path, stat)});
}

fs::path link_record_path(const fs::path& artifacts_dir, const platform::FileStat& stat, const fs::path& path) {
  return artifacts_dir / "l" / util::short_digest({stamp_of(path, stat)});
}

util::IoResult<std::string> remembered_file_hash(const fs::path& artifacts_dir, const fs::path& path) {
  auto stat = platform::stat_path(path, true);
  if (!stat) return tl::unexpected(stat.error());
  // An unreadable or malformed memo falls through to hashing.
  if (auto memo = platform::read_file(file_hash_memo_path(artifacts_dir, *stat, path)); memo && is_hex64(*memo))
    return *memo;
  auto hash = util::file_blake3_hex(path);
  if (!hash) return hash;
  // Failing to write the memo fails the whole call, even though the hash is already known.
  if (auto remembered = remember_file_hash(artifacts_dir, path, *hash); !remembered)
    return tl::unexpected(remembered.error());
  return hash;
}

util::IoResult<void> remember_file_hash(const fs::path& artifacts_dir, const fs::path& path, std::string_view hash) {
  auto stat = platform::stat_path(path, true);
  if (!stat) return tl::unexpected(stat.error());
  if (auto made = util::ensure_dir(artifacts_dir / "h"); !made) return made;
  return util::write_file_atomic(file_hash_memo_path(artifacts_dir, *stat, path), hash, false);
}

std::optional<std::string> dependency_interface_hash(const fs::path& path) {
  std::string name = path.filename().string();
  std::string base;
  if (name.ends_with(".rmeta"))
    base = name.substr(0, name.size() - 6);
  else if (name.ends_with(".rlib"))
    base = name.substr(0, name.size() - 5);
  else
    return std::nullopt;
  auto svh_text = platform::read_file(path.parent_path() / (base + ".zelko-svh"));
  if (!svh_text) return std::nullopt;
  auto svh = parse_hex128(util::trim(*svh_text));
  if (!svh) return std::nullopt;

  auto rmeta = platform::InputFile::open(path.parent_path() / (base + ".rmeta"));
  if (!rmeta) return std::nullopt;
  // Loops over short reads; reaching end of file before size bytes counts as failure.
  auto read_exactly = [&](char* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      auto n = rmeta->read(data + got, size - got);
      if (!n || *n == 0) return false;
      got += *n;
    }
    return true;
  };
  std::array<char, 40> header{};
  if (!read_exactly(header.data(), 16)) return std::nullopt;
  // Only a file that starts with this seven-byte prefix is accepted; the byte after it decides how
  // the value is confirmed.
  if (std::string_view(header.data(), 7) != std::string_view("rust\0\0\0", 7)) return std::nullopt;
  auto version = static_cast<unsigned char>(header[7]);
  std::string_view wanted(reinterpret_cast<const char*>(svh->data()), svh->size());
  bool confirmed = false;
  // At 11, header bytes 24 to 39 must equal the 16 parsed bytes; below 11 the whole file is
  // searched for them; above 11 nothing confirms it.
  if (version == 11) {
    if (!read_exactly(header.data() + 16, 24)) return std::nullopt;
    confirmed = std::string_view(header.data() + 24, 16) == wanted;
  } else if (version < 11) {
    auto whole = platform::read_file(path.parent_path() / (base + ".rmeta"));
    confirmed = whole && whole->find(wanted) != std::string::npos;
  }
  if (!confirmed) return std::nullopt;
  std::string hex;
  // Printed from the most significant byte as 32 hex digits, so "+ff" comes back as 30 zeros
  // followed by "ff".
  for (auto it = svh->rbegin(); it != svh->rend(); ++it) hex += fmt::format("{:02x}", *it);
  return hex;
}

std::optional<std::string> link_identity(const fs::path& artifacts_dir, const fs::path& given, IdentityMap& known) {
  fs::path path = given;
  std::string name = path.filename().string();
  // An .rmeta stands for its .rlib, so both resolve to one identity and one key in known.
  if (name.ends_with(".rmeta")) path.replace_filename(name.substr(0, name.size() - 6) + ".rlib");
  std::string key = util::os_to_string_lossy(path);
  if (auto found = known.find(key); found != known.end()) return found->second;

  auto content = remembered_file_hash(artifacts_dir, path);
  if (!content) return std::nullopt;
  std::string identity;
  // An rlib's identity includes its dependencies, so a changed dependency changes every rlib above
  // it even when that rlib's own bytes are unchanged.
  if (path.extension() == ".rlib") {
    auto stat = platform::stat_path(path, true);
    if (!stat) return std::nullopt;
    auto record = util::read_json_file(link_record_path(artifacts_dir, *stat, path));
    if (!record) return std::nullopt;
    const auto* deps = util::json_member(*record, "deps");
    if (!deps || !deps->is_array()) return std::nullopt;
    std::vector<std::string> lines{"content=" + *content};
    for (const auto& dep : deps->get_array()) {
      // Each dependency must be a [name, path] pair of strings; one malformed pair leaves the
      // whole identity unknown instead of being skipped.
      if (!dep.is_array() || dep.get_array().size() < 2 || !dep.get_array()[0].is_string() ||
          !dep.get_array()[1].is_string())
        return std::nullopt;
      auto dep_identity = link_identity(artifacts_dir, fs::path(std::string(dep.get_array()[1].get_string())), known);
      if (!dep_identity) return std::nullopt;
      lines.push_back(fmt::format("{}={}", std::string_view(dep.get_array()[0].get_string()), *dep_identity));
    }
    identity = util::short_digest(std::span<const std::string>(lines));
  } else {
    // Other files are identified by their content alone.
    identity = *content;
  }
  known[key] = identity;
  return identity;
}

util::Result<void> write_link_record(const fs::path& artifacts_dir, const std::vector<std::string>& args,
                                     const UnitEnv& env) {
  std::optional<std::string> out_dir, crate_name;
  std::string extra;
  boost::json::array deps;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto value = [&](std::string_view name) { return option_value(args, i, name); };
    if (auto v = value("--out-dir")) {
      // A recognised option with no value ends the scan, and the values gathered so far are kept.
      if (!v->value) break;
      out_dir = *v->value;
    } else if (auto v = value("--crate-name")) {
      if (!v->value) break;
      crate_name = *v->value;
    } else if (auto v = value("--extern")) {
      if (!v->value) break;
      auto eq = v->value->find('=');
      // An --extern without "=" names no path and is skipped.
      if (eq == std::string::npos) continue;
      if (!env.cwd) return util::fail(util::error_text(env.cwd.error()));
      fs::path dep = *env.cwd / v->value->substr(eq + 1);
      deps.push_back(boost::json::array{boost::json::string(v->value->substr(0, eq)),
                                        boost::json::string(util::os_to_string_lossy(dep))});
    } else if (auto v = value("-C")) {
      if (!v->value) break;
      // The value after "extra-filename=" follows the crate name: crate "foo" with "-abc" gives
      // libfoo-abc.rlib.
      if (v->value->size() >= 15 && v->value->starts_with("extra-filename=")) extra = v->value->substr(15);
    }
  }
  // Without both options, or when the rlib is missing, nothing is written and the call still
  // succeeds.
  if (!out_dir || !crate_name) return {};
  fs::path rlib = fs::path(*out_dir) / fmt::format("lib{}{}.rlib", *crate_name, extra);
  auto stat = platform::stat_path(rlib, true);
  if (!stat) return {};
  if (auto made = util::ensure_dir(artifacts_dir / "l"); !made) return util::fail(util::error_text(made.error()));
  boost::json::object record;
  record["rlib"] = util::os_to_string_lossy(rlib);
  record["deps"] = std::move(deps);
  // The record is keyed by the rlib's current stamp, so rebuilding the rlib leaves this record
  // unreachable from the new file.
  if (auto written = util::write_json(link_record_path(artifacts_dir, *stat, rlib), record); !written)
    return util::fail(util::error_text(written.error()));
  return {};
}

}  // namespace artifact_cache
