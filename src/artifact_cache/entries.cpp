// Entries: manifests per unit key, entries per content key, the store that
// publishes an entry with one rename, and the lookup that verifies every file
// it restores.

#include <algorithm>
#include <array>
#include <future>
#include <memory>

#include <blake3.h>
#include <fmt/format.h>

#include <boost/json.hpp>

#include "artifact_cache.hpp"
#include "platform/file_io.hpp"
#include "platform/process.hpp"
#include "util/atomic_file.hpp"
#include "util/blake3.hpp"
#include "util/files.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/sha256.hpp"
#include "util/strings.hpp"
#include "util/thread_pool.hpp"
#include "util/time.hpp"
#include "util/env.hpp"
#include "util/unicode.hpp"

namespace artifact_cache {

namespace {

// What a unit may leave in its output directory, in the order it is stored.
std::vector<std::string> candidate_names(const std::string& stem) {
  return {"lib" + stem + ".rlib", "lib" + stem + ".rmeta", "lib" + stem + ".zelko-svh",
          "lib" + stem + ".so",   "lib" + stem + ".dylib", stem + ".dll",
          stem,                   stem + ".exe",           stem + ".d"};
}

bool is_linkable(std::string_view name) {
  for (std::string_view suffix : {".rlib", ".rmeta", ".so", ".dylib", ".dll"})
    if (name.ends_with(suffix)) return true;
  return false;
}

// The string elements of an array member; anything else counts as empty.
std::vector<std::string> strings_of(const boost::json::value& value, std::string_view name) {
  std::vector<std::string> out;
  const auto* member = util::json_member(value, name);
  if (!member || !member->is_array()) return out;
  for (const auto& element : member->get_array())
    if (element.is_string()) out.emplace_back(element.get_string());
  return out;
}

boost::json::array json_strings(const std::vector<std::string>& list) {
  boost::json::array out;
  for (const auto& item : list) out.emplace_back(item);
  return out;
}

fs::path entry_dir(const fs::path& artifacts_dir, std::string_view content) {
  return artifacts_dir / "e" / std::string(content);
}

// The span dependencies the compiler driver listed during this compilation.
std::vector<std::string> span_deps_of(const CacheKey& key, std::uint64_t start_ns) {
  fs::path sidecar = key.out_dir / ("lib" + key.stem + ".zelko-span-deps");
  auto stat = platform::stat_path(sidecar, true);
  if (!stat || stat->mtime_ns + 1'000'000'000ull < start_ns) return {};
  auto text = platform::read_file(sidecar);
  if (!text) return {};
  std::vector<std::string> lines;
  for (auto line : util::split_lines(*text))
    if (!line.empty()) lines.emplace_back(line);
  return lines;
}

util::IoResult<void> copy_into(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return util::io_fail(ec);
  return {};
}

std::string io_text(const std::error_code& ec) { return ec.message(); }

// Copies a stored file to `target` through a temporary file, hashing what it
// copies; the target is replaced only when the digest is `expected`. No
// whole file is held in memory, and the stored file is only read.
bool restore_verified(const fs::path& stored, const fs::path& target, std::string_view expected,
                      std::uint32_t exec_bits) {
  auto input = platform::InputFile::open(stored);
  if (!input) return false;
  input->advise_sequential();
  auto written = util::write_file_atomic_with(target, exec_bits, [&](platform::NewFile& out) -> util::IoResult<void> {
    constexpr std::size_t kBlock = 1 << 20;
    // Not zero-filled: only the pages a read fills are ever touched, which
    // keeps the restore of a small unit's files from paying for a megabyte.
    std::unique_ptr<char[]> buffer(new char[kBlock]);
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    // A full block is hashed on a worker thread while it is written: a large
    // library costs the slower of the two, not their sum. A small file, one
    // short block, is hashed here without starting a thread.
    std::optional<util::ThreadPool> worker;
    while (true) {
      auto n = input->read(buffer.get(), kBlock);
      if (!n) return tl::unexpected(n.error());
      if (*n == 0) break;
      std::size_t size = *n;
      auto hash = [&] { blake3_hasher_update(&hasher, buffer.get(), size); };
      std::future<void> hashed;
      if (size == kBlock) {
        if (!worker) worker = util::ThreadPool::start_or_inline(1);
        hashed = worker->submit(hash);
      } else {
        hash();
      }
      auto wrote = out.write_all(buffer.get(), size);
      if (hashed.valid()) hashed.get();
      if (!wrote) return wrote;
    }
    unsigned char digest[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, digest, BLAKE3_OUT_LEN);
    if (util::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), BLAKE3_OUT_LEN)) != expected)
      return tl::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    return {};
  });
  return written.has_value();
}

// Restores every file of an entry into the output directory; false when the
// entry is bad.
bool restore_files(const CacheKey& key, const fs::path& dir, const boost::json::value& entry, const DirPairs& pairs,
                   bool& reads_out_dir) {
  const auto* hashes = util::json_member(entry, "hashes");
  auto executable = strings_of(entry, "executable");
  for (const auto& name : strings_of(entry, "files")) {
    const auto* expected = hashes && hashes->is_object() ? hashes->get_object().if_contains(name) : nullptr;
    if (!expected || !expected->is_string()) return false;
    std::string_view digest = expected->get_string();
    fs::path target = key.out_dir / name;
    std::uint32_t exec_bits =
        std::find(executable.begin(), executable.end(), name) != executable.end() ? 0111 : 0;
    if (name.ends_with(".d")) {
      auto content = platform::read_file(dir / name);
      if (!content || util::blake3_hex(*content) != digest) return false;
      const std::string& stored_out_dir_env = pairs[1].first;
      if (!stored_out_dir_env.empty() && content->find(stored_out_dir_env) != std::string::npos) reads_out_dir = true;
      if (!util::write_file_atomic(target, rewrite_dirs(*content, pairs), false)) return false;
    } else if (!restore_verified(dir / name, target, digest, exec_bits)) {
      return false;
    }
    if (is_linkable(name) && !remember_file_hash(key.artifacts_dir, target, digest)) return false;
  }
  return true;
}

}  // namespace

fs::path manifest_path(const CacheKey& key) { return key.artifacts_dir / "m" / (key.key + ".json"); }

std::string rewrite_dirs(std::string_view bytes, const DirPairs& pairs) {
  std::string text = util::to_valid_utf8(bytes);
  for (const auto& [stored, current] : pairs) {
    if (stored.empty() || stored == current) continue;
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (auto found = text.find(stored); found != std::string::npos; found = text.find(stored, at)) {
      out.append(text, at, found - at);
      out += current;
      at = found + stored.size();
    }
    out.append(text, at);
    text = std::move(out);
  }
  return text;
}

std::optional<std::string> content_key(const fs::path& artifacts_dir, std::string_view unit_key,
                                       const std::vector<std::string>& env_deps,
                                       const std::vector<std::string>& inputs,
                                       const std::vector<std::string>& span_deps, const fs::path& cwd) {
  util::ShortDigest first;
  first.part(unit_key);
  auto out_dir = util::env_var("OUT_DIR");
  for (const auto& name : env_deps) {
    if (name == "OUT_DIR") {
      first.part("OUT_DIR=<content>");
      continue;
    }
    auto value = util::env_var(name.c_str());
    if (!value || util::to_valid_utf8(*value) != *value) {
      first.part(name + "=unset");
      continue;
    }
    // A build script's variable that names a file it generated (typenum's
    // path of its constants) names it in this unit's OUT_DIR, whose content
    // the unit key holds already.
    auto inside = out_dir ? rest_inside(*value, *out_dir) : std::nullopt;
    first.part(name + "=set:" + (inside ? "<OUT_DIR>" + *inside : *value));
  }
  std::vector<std::string> lines{first.finish()};
  for (const auto& path : span_deps) {
    auto hash = remembered_file_hash(artifacts_dir, path);
    if (!hash) return std::nullopt;
    lines.push_back("spans-of=" + *hash);
  }
  for (const auto& input : inputs) {
    if (input.starts_with("<OUT_DIR>")) continue;
    auto hash = util::file_blake3_hex(cwd / input);
    if (!hash) return std::nullopt;
    lines.push_back(input + "=" + *hash);
  }
  return util::short_digest(std::span<const std::string>(lines));
}

tl::expected<void, std::string> store(const CacheKey& key, std::string_view stderr_bytes, std::uint64_t start_ns) {
  using tl::unexpected;
  auto inputs = read_dep_info(key, start_ns);
  if (!inputs) return unexpected(inputs.error());
  auto span_deps = span_deps_of(key, start_ns);
  auto content = content_key(key.artifacts_dir, key.key, inputs->env_deps, inputs->inputs, span_deps, key.cwd);
  if (!content) return unexpected(std::string("an input is unreadable"));

  boost::json::object manifest;
  manifest["env_deps"] = json_strings(inputs->env_deps);
  manifest["inputs"] = json_strings(inputs->inputs);
  manifest["span_deps"] = json_strings(span_deps);
  auto write_manifest = [&]() -> tl::expected<void, std::string> {
    if (auto made = util::ensure_dir(key.artifacts_dir / "m"); !made) return unexpected(io_text(made.error()));
    if (auto written = util::write_json(manifest_path(key), manifest); !written)
      return unexpected(io_text(written.error()));
    return {};
  };

  fs::path published = entry_dir(key.artifacts_dir, *content);
  std::error_code ec;
  if (fs::exists(published / "entry.json", ec)) return write_manifest();

  fs::path staging = key.artifacts_dir / "tmp" / fmt::format("{}-{}", *content, platform::current_pid());
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec) return unexpected(io_text(ec));

  boost::json::array files, executable;
  boost::json::object hashes;
  bool output_stored = false;
  for (const auto& name : candidate_names(key.stem)) {
    fs::path source = key.out_dir / name;
    fs::path copy = staging / name;
    auto stat = platform::stat_path(source, false);
    if (!stat || !stat->regular || stat->mtime_ns + 1'000'000'000ull < start_ns) continue;
    // Outputs the compiler or the linker writes as new files are linked, not
    // copied. The metadata file is rewritten in place by the next build, and
    // the small dep-info is rewritten by the restore: both are copied.
    bool in_place = name.ends_with(".d") || name.ends_with(".rmeta") || name.ends_with(".zelko-svh");
    if (!in_place) fs::create_hard_link(source, copy, ec);
    if (in_place || ec) {
      if (auto copied = copy_into(source, copy); !copied) return unexpected(io_text(copied.error()));
    }
    auto digest = util::file_blake3_hex(copy);
    if (!digest) return unexpected(io_text(digest.error()));
    // The output in the output directory has the same bytes: dependents that
    // key on it find its digest in the memo without hashing it again.
    if (is_linkable(name)) (void)remember_file_hash(key.artifacts_dir, source, *digest);
    files.emplace_back(name);
    hashes[name] = *digest;
    if (stat->exec_bits != 0) executable.emplace_back(name);
    if (!name.ends_with(".d")) output_stored = true;
  }
  if (!output_stored) {
    fs::remove_all(staging, ec);
    return unexpected(std::string("the compilation left no output to cache"));
  }
  if (auto written = util::write_bytes(staging / "stderr", stderr_bytes); !written)
    return unexpected(io_text(written.error()));

  boost::json::object entry;
  entry["files"] = std::move(files);
  entry["executable"] = std::move(executable);
  entry["hashes"] = std::move(hashes);
  entry["out_dir"] = util::os_to_string_lossy(key.out_dir);
  entry["out_dir_env"] = key.out_dir_env ? boost::json::value(*key.out_dir_env) : boost::json::value(nullptr);
  entry["env_deps"] = json_strings(inputs->env_deps);
  entry["inputs"] = json_strings(inputs->inputs);
  entry["stored_at"] = util::format_rfc3339_ns(util::now_unix_ns());
  if (auto written = util::write_json(staging / "entry.json", entry); !written)
    return unexpected(io_text(written.error()));

  fs::create_directories(key.artifacts_dir / "e", ec);
  if (ec) return unexpected(io_text(ec));
  fs::rename(staging, published, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    // Another wrapper that published the same content first stored it too.
    if (!fs::exists(published / "entry.json", ignored)) return unexpected(io_text(ec));
  }
  return write_manifest();
}

std::optional<Hit> lookup(const CacheKey& key) {
  auto manifest = util::read_json_file(manifest_path(key));
  if (!manifest) return std::nullopt;
  auto env_deps = strings_of(*manifest, "env_deps");
  auto content = content_key(key.artifacts_dir, key.key, env_deps, strings_of(*manifest, "inputs"),
                             strings_of(*manifest, "span_deps"), key.cwd);
  if (!content) return std::nullopt;

  fs::path dir = entry_dir(key.artifacts_dir, *content);
  auto discard = [&] { (void)discard_entry(key.artifacts_dir, dir); };
  std::error_code ec;
  if (!fs::exists(dir / "entry.json", ec)) return std::nullopt;
  auto entry = util::read_json_file(dir / "entry.json");
  // A damaged entry.json goes, so that the next store replaces it.
  if (!entry) return discard(), std::nullopt;

  std::string stored_out_dir = util::json_str_field(*entry, "out_dir");
  std::string stored_out_dir_env = util::json_str_field(*entry, "out_dir_env");
  DirPairs pairs{{stored_out_dir, util::os_to_string_lossy(key.out_dir)},
                 {stored_out_dir_env, key.out_dir_env.value_or("")}};
  bool reads_out_dir = false;
  if (!restore_files(key, dir, *entry, pairs, reads_out_dir)) return discard(), std::nullopt;
  auto stderr_bytes = platform::read_file(dir / "stderr");
  if (!stderr_bytes) return discard(), std::nullopt;

  fs::last_write_time(dir / "entry.json", fs::file_time_type::clock::now(), ec);

  Hit hit{rewrite_dirs(*stderr_bytes, pairs), *content, std::nullopt};
  // The unit depends on its OUT_DIR when it reads the variable, or a file
  // there that its dep-info names (through a variable of its build script).
  auto entry_env_deps = strings_of(*entry, "env_deps");
  if (std::find(entry_env_deps.begin(), entry_env_deps.end(), "OUT_DIR") != entry_env_deps.end()) reads_out_dir = true;
  if (reads_out_dir && !stored_out_dir_env.empty() && key.out_dir_env != stored_out_dir_env)
    hit.foreign_out_dir = stored_out_dir_env;
  return hit;
}

}  // namespace artifact_cache
