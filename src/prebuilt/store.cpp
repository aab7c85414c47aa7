#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "prebuilt/inputs.hpp"
#include "prebuilt/prebuilt.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/paths.hpp"
#include "util/sha256.hpp"
#include "util/unicode.hpp"

namespace prebuilt {

namespace {

// A file system stamps a write with a clock that may lag the wall clock by
// a tick: a write this much before Cargo started counts as made while it ran.
constexpr std::uint64_t kClockSlackNs = 20'000'000;

// Component-wise: "/a/b" leads "/a/b/c" and "/a/b" itself, not "/a/bc". A
// trailing separator on the directory (an empty last component) is ignored.
bool leads(const fs::path& dir, const fs::path& path) {
  auto d = dir.begin();
  auto p = path.begin();
  for (; d != dir.end(); ++d, ++p) {
    if (d->empty() && std::next(d) == dir.end()) return true;
    if (p == path.end() || *d != *p) return false;
  }
  return true;
}

// The file entry of a path whose metadata was read already (null: it could not be).
boost::json::array entry_of(const fs::path& path, const platform::FileStat* stat) {
  boost::json::array entry{boost::json::value(util::os_to_string_lossy(path))};
  if (stat) {
    entry.emplace_back(stat->size);
    entry.emplace_back(stat->mtime_ns);
  } else {
    entry.emplace_back(nullptr);
    entry.emplace_back(nullptr);
  }
  return entry;
}

fs::path output_path(const fs::path& store_dir, std::string_view key) {
  return store_dir / "prebuilt" / (std::string(key) + ".output.jsonl");
}

void remove_record(const fs::path& store_dir, std::string_view key) {
  std::error_code ignored;
  fs::remove(record_path(store_dir, key), ignored);
  fs::remove(output_path(store_dir, key), ignored);
}

// A stored entry's size or time: an unsigned JSON integer, or null.
bool same_number(const boost::json::value& stored, std::optional<std::uint64_t> now) {
  if (!now) return stored.is_null();
  if (stored.is_uint64()) return stored.get_uint64() == *now;
  return stored.is_int64() && stored.get_int64() >= 0 && static_cast<std::uint64_t>(stored.get_int64()) == *now;
}

// Only the metadata of each listed file is read, never its content: the
// check must cost far less than the no-op build it replaces.
bool file_unchanged(const boost::json::value& stored) {
  const auto* entry = stored.if_array();
  if (!entry || entry->size() != 3 || !(*entry)[0].is_string()) return false;
  fs::path path(std::string((*entry)[0].get_string()));
  auto stat = platform::stat_path(path, true);
  if (!stat) return (*entry)[1].is_null() && (*entry)[2].is_null();
  return same_number((*entry)[1], stat->size) && same_number((*entry)[2], stat->mtime_ns);
}

// A source saved while Cargo ran may have been read before the save: the
// record would list the new file with the old build's output. Cargo's own
// outputs change then by design.
bool changed_while_cargo_ran(const fs::path& path, const platform::FileStat& stat, const StoredBuild& build,
                             const std::vector<fs::path>& written_dirs) {
  if (build.started_wall_ns == 0 || stat.mtime_ns + kClockSlackNs < build.started_wall_ns) return false;
  if (build.target_dir && leads(*build.target_dir, path)) return false;
  return outside_excluded(path, written_dirs);
}

// The records beyond the newest kRecordsKept go, each with its output.
void bound_store(const fs::path& dir) {
  std::vector<EntryTime> records;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json") records.push_back(entry_with_mtime(*it));
  if (ec || records.size() <= kRecordsKept) return;
  std::sort(records.begin(), records.end(), [](const EntryTime& a, const EntryTime& b) {
    return std::tie(a.modified_ns, a.path) < std::tie(b.modified_ns, b.path);
  });
  for (std::size_t i = 0; i < records.size() - kRecordsKept; ++i) {
    std::error_code ignored;
    fs::path output = records[i].path;
    output.replace_extension("output.jsonl");
    fs::remove(records[i].path, ignored);
    fs::remove(output, ignored);
  }
}

}  // namespace

std::string file_stamp(const fs::path& path) {
  auto stat = platform::stat_path(path, true);
  std::string text = util::os_to_string_lossy(path);
  if (!stat) return text + ":absent";
  return fmt::format("{}:{}:{}", text, stat->size, stat->mtime_ns);
}

boost::json::array file_entry(const fs::path& path) {
  auto stat = platform::stat_path(path, true);
  return entry_of(path, stat ? &*stat : nullptr);
}

std::string record_key(const KeyInputs& inputs) {
  std::vector<std::string> parts;
  parts.emplace_back(kFormat);
  parts.push_back(file_stamp(inputs.program));
  parts.push_back(file_stamp(inputs.cargo));
  parts.push_back(util::os_to_string_lossy(inputs.session_dir));
  for (const auto& arg : inputs.cargo_args) parts.push_back("arg=" + util::to_valid_utf8(arg));
  for (const auto& [name, value] : inputs.cargo_env) parts.push_back(fmt::format("cargo-env={}={}", name, value));
  std::vector<std::string> env = inputs.env_lines;
  std::sort(env.begin(), env.end());
  parts.insert(parts.end(), std::make_move_iterator(env.begin()), std::make_move_iterator(env.end()));
  return util::short_digest(std::span<const std::string>(parts));
}

fs::path record_path(const fs::path& store_dir, std::string_view key) {
  return store_dir / "prebuilt" / (std::string(key) + ".json");
}

std::optional<PrebuiltHit> load_record(const fs::path& store_dir, std::string_view key) {
  auto record = util::read_json_file(record_path(store_dir, key));
  if (!record || util::json_str_field(*record, "format") != kFormat) return std::nullopt;
  auto files = util::json_array(*record, "files");
  if (!files) return std::nullopt;
  for (const auto& entry : **files)
    if (!file_unchanged(entry)) return std::nullopt;
  PrebuiltHit hit;
  hit.output = output_path(store_dir, key);
  std::error_code ec;
  if (!fs::exists(hit.output, ec)) return std::nullopt;
  auto units = util::json_u64(*record, "units");
  if (!units) return std::nullopt;
  hit.units = *units;
  if (auto line = util::json_string(*record, "warnings_line")) hit.warnings_line = std::move(*line);
  return hit;
}

void store_build(const fs::path& store_dir, std::string_view key, const StoredBuild& build) {
  auto inputs = build.messages_cut ? util::fail("Cargo's messages were cut") : collect_inputs(build);
  boost::json::array files;
  if (inputs) {
    for (const auto& path : inputs->files) {
      auto stat = platform::stat_path(path, true);
      if (stat && changed_while_cargo_ran(path, *stat, build, inputs->written_dirs)) {
        inputs = util::fail(fmt::format("{} changed while Cargo ran", path.string()));
        break;
      }
      files.push_back(entry_of(path, stat ? &*stat : nullptr));
    }
  }
  // An older record under this key would be replayed over a build whose
  // inputs are unknown: it goes too.
  if (!inputs) {
    remove_record(store_dir, key);
    return;
  }
  boost::json::object record;
  record["format"] = kFormat;
  record["units"] = build.units;
  if (build.warnings_line)
    record["warnings_line"] = *build.warnings_line;
  else
    record["warnings_line"] = nullptr;
  record["files"] = std::move(files);

  const fs::path dir = store_dir / "prebuilt";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return;
  // The output first: a record is never seen without its output.
  if (!util::write_file_atomic(output_path(store_dir, key), build.output, false)) return;
  if (!util::write_json(record_path(store_dir, key), record)) return;
  bound_store(dir);
}

EntryTime entry_with_mtime(const fs::directory_entry& entry) {
  std::error_code ec;
  const auto written = entry.last_write_time(ec);
  std::uint64_t ns = 0;
  if (!ec) {
    const auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
    const auto count = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    if (count > 0) ns = static_cast<std::uint64_t>(count);
  }
  return {ns, entry.path()};
}

bool keeps_env_var(std::string_view name) { return name != "_" && name != "OLDPWD"; }

bool outside_excluded(const fs::path& path, const std::vector<fs::path>& excluded) {
  return std::none_of(excluded.begin(), excluded.end(), [&](const fs::path& dir) { return leads(dir, path); });
}

}  // namespace prebuilt
