// Entries: manifests per unit key, entries per content key, the store that
// publishes an entry with one rename, and the lookup that verifies every file
// it restores.

#include "artifact_cache/entries.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <map>
#include <memory>

#include <fmt/format.h>

#include <boost/json.hpp>

#include "artifact_cache/artifact_cache.hpp"
#include "artifact_cache/dep_info.hpp"
#include "artifact_cache/discard.hpp"
#include "artifact_cache/identity.hpp"
#include "artifact_cache/key.hpp"
#include "platform/file_io.hpp"
#include "platform/fs.hpp"
#include "platform/mapped_file.hpp"
#include "platform/process.hpp"
#include "util/atomic_file.hpp"
#include "util/blake3.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/lock.hpp"
#include "util/paths.hpp"
#include "util/scope_guard.hpp"
#include "util/sha256.hpp"
#include "util/strings.hpp"
#include "util/thread_pool.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

namespace artifact_cache {

namespace {

// What a unit may leave in its output directory, in the order it is stored.
std::vector<std::string> candidate_names(const std::string& stem) {
  return {"lib" + stem + ".rlib",
          "lib" + stem + ".rmeta",
          "lib" + stem + ".zelko-svh",
          "lib" + stem + ".so",
          "lib" + stem + ".dylib",
          stem + ".dll",
          stem,
          stem + ".exe",
          stem + ".d"};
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

util::Result<void> io_failed(const std::error_code& ec) {
  return util::fail(util::ErrorKind::Io, util::error_text(ec));
}

// An entry's record (entry.json) with every name in it checked: each is a
// plain file name, so a restore writes into the output directory and nowhere
// else, whatever a damaged or planted record says.
struct EntryRecord {
  std::vector<std::string> files;
  std::map<std::string, std::string, std::less<>> hashes;
  std::vector<std::string> executable;
  std::string out_dir;
  std::string out_dir_env;
  std::vector<std::string> env_deps;
};

// The names of an array member, each a plain file name; nothing otherwise.
std::optional<std::vector<std::string>> file_names_of(const boost::json::value& value, std::string_view name) {
  const auto* member = util::json_member(value, name);
  if (!member || !member->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& element : member->get_array()) {
    if (!element.is_string() || !is_entry_file_name(element.get_string())) return std::nullopt;
    names.emplace_back(element.get_string());
  }
  return names;
}

std::optional<EntryRecord> parse_entry(const boost::json::value& value) {
  EntryRecord entry;
  auto files = file_names_of(value, "files");
  auto executable = file_names_of(value, "executable");
  const auto* hashes = util::json_member(value, "hashes");
  if (!files || !executable || !hashes || !hashes->is_object()) return std::nullopt;
  for (const auto& [name, digest] : hashes->get_object()) {
    if (!is_entry_file_name(name) || !digest.is_string()) return std::nullopt;
    entry.hashes.emplace(std::string(name), std::string(digest.get_string()));
  }
  entry.files = std::move(*files);
  entry.executable = std::move(*executable);
  entry.out_dir = util::json_str_field(value, "out_dir");
  entry.out_dir_env = util::json_str_field(value, "out_dir_env");
  entry.env_deps = strings_of(value, "env_deps");
  return entry;
}

// Copies a stored file to `target` through a temporary file; the target is
// replaced only when the stored file's digest is `expected` and the copy has
// all of its bytes. The kernel copies (or clones) from the very file that is
// hashed, so a damaged entry is never restored; a large file is hashed on one
// worker while the kernel copies it, and costs the slower of the two.
bool restore_verified(const fs::path& stored, const fs::path& target, std::string_view expected,
                      std::uint32_t exec_bits) {
  constexpr std::size_t kOverlapFrom = 1 << 20;
  auto input = platform::InputFile::open(stored);
  if (!input) return false;
  auto mapped = platform::MappedFile::open(*input);
  if (!mapped && mapped.error() != std::errc::invalid_argument) return false;
  std::string_view bytes = mapped ? mapped->bytes() : std::string_view();
  bool verified = false;
  auto verify = [&] { verified = util::blake3_hex(bytes) == expected; };
  const bool overlap = bytes.size() >= kOverlapFrom;
  // A small file is refused before anything is written.
  if (!overlap) {
    verify();
    if (!verified) return false;
  }
  auto written = util::write_file_atomic_with(target, exec_bits, [&](platform::NewFile& out) -> util::IoResult<void> {
    std::optional<util::ThreadPool> worker;
    std::future<void> hashed;
    if (overlap) {
      worker = util::ThreadPool::start_or_inline(1);
      hashed = worker->submit(verify);
    }
    auto copied = platform::copy_file_contents(*input, out);
    if (hashed.valid()) hashed.get();
    if (!copied) return tl::unexpected(copied.error());
    if (!verified || *copied != bytes.size())
      return tl::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    return {};
  });
  return written.has_value();
}

// Restores every file of an entry into the output directory, each through a
// new file renamed over its target (a link planted there is replaced, never
// followed); false when the entry is bad.
bool restore_files(const CacheKey& key, const fs::path& dir, const EntryRecord& entry, const DirPairs& pairs,
                   bool& reads_out_dir) {
  for (const auto& name : entry.files) {
    auto expected = entry.hashes.find(name);
    if (expected == entry.hashes.end()) return false;
    std::string_view digest = expected->second;
    fs::path target = key.out_dir / name;
    std::uint32_t exec_bits =
        std::find(entry.executable.begin(), entry.executable.end(), name) != entry.executable.end() ? 0111 : 0;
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

// One store's work: what the unit read, and the entry it is building.
struct StoreState {
  const CacheKey& key;
  std::string_view stderr_bytes;
  std::uint64_t start_ns;
  const UnitEnv& env;

  UnitInputs inputs{};
  std::vector<std::string> span_deps{};
  fs::path published{};
  fs::path staging{};
  boost::json::array files{}, executable{};
  boost::json::object hashes{};
};

bool is_published(const fs::path& entry) {
  std::error_code ec;
  return fs::exists(entry / "entry.json", ec);
}

// The entry is named by the content the unit read, so that two units that
// read the same share it.
util::Result<void> name_entry(StoreState& state) {
  state.span_deps = span_deps_of(state.key, state.start_ns);
  auto content = content_key(state.key.artifacts_dir, state.key.key, state.inputs.env_deps, state.inputs.inputs,
                             state.span_deps, state.key.cwd, state.env);
  if (!content) return util::fail("an input is unreadable");
  state.published = entry_dir(state.key.artifacts_dir, *content);
  state.staging = state.key.artifacts_dir / "tmp" / fmt::format("{}-{}", *content, platform::current_pid());
  return {};
}

// The manifest tells a later lookup of this unit key what to read to find
// the content key.
util::Result<void> write_manifest(const StoreState& state) {
  boost::json::object manifest;
  manifest["env_deps"] = json_strings(state.inputs.env_deps);
  manifest["inputs"] = json_strings(state.inputs.inputs);
  manifest["span_deps"] = json_strings(state.span_deps);
  if (auto made = util::ensure_dir(state.key.artifacts_dir / "m"); !made) return io_failed(made.error());
  if (auto written = util::write_json(manifest_path(state.key), manifest); !written) return io_failed(written.error());
  return {};
}

// The entry is built where no lookup looks; a store killed half way leaves
// only a staging directory behind.
util::Result<void> make_staging(StoreState& state) {
  std::error_code ec;
  fs::remove_all(state.staging, ec);
  fs::create_directories(state.staging, ec);
  if (ec) return io_failed(ec);
  return {};
}

// Every output the compilation wrote, with its digest.
util::Result<void> stage_outputs(StoreState& state) {
  const CacheKey& key = state.key;
  bool output_stored = false;
  for (const auto& name : candidate_names(key.stem)) {
    fs::path source = key.out_dir / name;
    fs::path copy = state.staging / name;
    auto stat = platform::stat_path(source, false);
    if (!stat || !stat->regular || stat->mtime_ns + 1'000'000'000ull < state.start_ns) continue;
    // Outputs the compiler or the linker writes as new files are linked, not
    // copied. The metadata file is rewritten in place by the next build, and
    // the small dep-info is rewritten by the restore: both are copied.
    bool in_place = name.ends_with(".d") || name.ends_with(".rmeta") || name.ends_with(".zelko-svh");
    std::error_code ec;
    if (!in_place) fs::create_hard_link(source, copy, ec);
    if (in_place || ec) {
      if (auto copied = copy_into(source, copy); !copied) return io_failed(copied.error());
    }
    auto digest = util::file_blake3_hex(copy);
    if (!digest) return io_failed(digest.error());
    // The output in the output directory has the same bytes: dependents that
    // key on it find its digest in the memo without hashing it again.
    if (is_linkable(name)) (void)remember_file_hash(key.artifacts_dir, source, *digest);
    state.files.emplace_back(name);
    state.hashes[name] = *digest;
    if (stat->exec_bits != 0) state.executable.emplace_back(name);
    if (!name.ends_with(".d")) output_stored = true;
  }
  if (!output_stored) return util::fail("the compilation left no output to cache");
  return {};
}

// A hit shows the compiler's messages as the compilation did.
util::Result<void> stage_stderr(StoreState& state) {
  if (auto written = util::write_bytes(state.staging / "stderr", state.stderr_bytes); !written)
    return io_failed(written.error());
  return {};
}

// The record a lookup verifies every restored file against.
util::Result<void> stage_entry_record(StoreState& state) {
  const CacheKey& key = state.key;
  boost::json::object entry;
  entry["files"] = std::move(state.files);
  entry["executable"] = std::move(state.executable);
  entry["hashes"] = std::move(state.hashes);
  entry["out_dir"] = util::os_to_string_lossy(key.out_dir);
  entry["out_dir_env"] = key.out_dir_env ? boost::json::value(*key.out_dir_env) : boost::json::value(nullptr);
  entry["env_deps"] = json_strings(state.inputs.env_deps);
  entry["inputs"] = json_strings(state.inputs.inputs);
  entry["stored_at"] = util::format_rfc3339_ns(util::now_unix_ns());
  if (auto written = util::write_json(state.staging / "entry.json", entry); !written) return io_failed(written.error());
  return {};
}

// One rename makes the whole entry visible at once.
util::Result<void> publish_entry(StoreState& state) {
  std::error_code ec;
  fs::create_directories(state.key.artifacts_dir / "e", ec);
  if (ec) return io_failed(ec);
  fs::rename(state.staging, state.published, ec);
  // Another wrapper that published the same content first stored it too.
  if (ec && !is_published(state.published)) return io_failed(ec);
  return {};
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
                                       const std::vector<std::string>& env_deps, const std::vector<std::string>& inputs,
                                       const std::vector<std::string>& span_deps, const fs::path& cwd,
                                       const UnitEnv& env) {
  util::ShortDigest first;
  first.part(unit_key);
  auto out_dir = env.var("OUT_DIR");
  for (const auto& name : env_deps) {
    if (name == "OUT_DIR") {
      first.part("OUT_DIR=<content>");
      continue;
    }
    auto value = env.var(name);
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

bool is_entry_file_name(std::string_view name) {
  constexpr std::string_view kSeparators("/\\\0", 3);
  return !name.empty() && name != "." && name != ".." && name.find_first_of(kSeparators) == std::string_view::npos;
}

util::Result<void> store(const CacheKey& key, const DepInfo& dep_info, std::string_view stderr_bytes,
                         std::uint64_t start_ns, const UnitEnv& env) {
  StoreState state{key, stderr_bytes, start_ns, env};
  auto inputs = unit_inputs(dep_info, key, start_ns);
  if (!inputs) return util::fail(std::move(inputs.error()));
  state.inputs = std::move(*inputs);
  if (auto named = name_entry(state); !named) return named;
  // Another unit key that read the same content stored the entry already.
  if (is_published(state.published)) return write_manifest(state);

  if (auto made = make_staging(state); !made) return made;
  // Whatever ends the store, no staging directory stays behind.
  util::ScopeGuard remove_staging([&] {
    std::error_code ignored;
    fs::remove_all(state.staging, ignored);
  });
  for (auto step : {stage_outputs, stage_stderr, stage_entry_record, publish_entry})
    if (auto done = step(state); !done) return done;
  return write_manifest(state);
}

std::optional<Hit> lookup(const CacheKey& key, const UnitEnv& env) {
  auto manifest = util::read_json_file(manifest_path(key));
  if (!manifest) return std::nullopt;
  auto env_deps = strings_of(*manifest, "env_deps");
  auto content = content_key(key.artifacts_dir, key.key, env_deps, strings_of(*manifest, "inputs"),
                             strings_of(*manifest, "span_deps"), key.cwd, env);
  if (!content) return std::nullopt;

  fs::path dir = entry_dir(key.artifacts_dir, *content);
  auto discard = [&] { (void)discard_entry(key.artifacts_dir, dir); };
  // The record stays locked shared from its first read to its last write, so
  // that a collection never removes the entry under a restore; one that is
  // removing it now makes this a miss.
  auto restoring = util::try_lock_existing(dir / "entry.json", platform::LockMode::Shared);
  if (!restoring || std::holds_alternative<util::Busy>(*restoring)) return std::nullopt;
  // A damaged or bad entry.json goes, so that the next store replaces it.
  auto json = util::read_json_file(dir / "entry.json");
  if (!json) return discard(), std::nullopt;
  auto entry = parse_entry(*json);
  if (!entry) return discard(), std::nullopt;

  DirPairs pairs{{entry->out_dir, util::os_to_string_lossy(key.out_dir)},
                 {entry->out_dir_env, key.out_dir_env.value_or("")}};
  bool reads_out_dir = false;
  if (!restore_files(key, dir, *entry, pairs, reads_out_dir)) return discard(), std::nullopt;
  auto stderr_bytes = platform::read_file(dir / "stderr");
  if (!stderr_bytes) return discard(), std::nullopt;

  std::error_code ec;
  fs::last_write_time(dir / "entry.json", fs::file_time_type::clock::now(), ec);

  Hit hit{rewrite_dirs(*stderr_bytes, pairs), *content, std::nullopt};
  // The unit depends on its OUT_DIR when it reads the variable, or a file
  // there that its dep-info names (through a variable of its build script).
  const auto& entry_env_deps = entry->env_deps;
  if (std::find(entry_env_deps.begin(), entry_env_deps.end(), "OUT_DIR") != entry_env_deps.end()) reads_out_dir = true;
  if (reads_out_dir && !entry->out_dir_env.empty() && key.out_dir_env != entry->out_dir_env)
    hit.foreign_out_dir = entry->out_dir_env;
  return hit;
}

}  // namespace artifact_cache
