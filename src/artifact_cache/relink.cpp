// Relink records and quick-unit markers. Every check that fails means a full
// compilation, never an error: relinking only ever saves time.

#include "artifact_cache/relink.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "artifact_cache/entries.hpp"
#include "artifact_cache/identity.hpp"
#include "platform/file_io.hpp"
#include "platform/fs.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/sha256.hpp"

namespace artifact_cache {

namespace json = boost::json;

namespace {

// Codegen-unit object files end in this, and the link file is searched for it both to name this
// unit's objects and to count every object it mentions.
constexpr std::string_view kObjectSuffix = ".rcgu.o";

// A missing member, a non-array member or a non-object manifest gives an empty list, and items
// that are not strings are dropped.
std::vector<std::string> strings_of(const json::value& manifest, std::string_view member) {
  std::vector<std::string> out;
  const auto* array = manifest.is_object() ? manifest.as_object().if_contains(member) : nullptr;
  if (array && array->is_array())
    for (const auto& item : array->as_array())
      if (item.is_string()) out.emplace_back(item.get_string());
  return out;
}

// Object manifests live under "m", one per object key, so units whose objects share a key share a
// manifest.
fs::path object_manifest_path(const CacheKey& key) { return key.artifacts_dir / "m" / (*key.object_key + ".json"); }

// A record's file names are joined to directories: only plain names.
bool plain_name(std::string_view name) { return is_entry_file_name(name); }

// The (name, stamp) pairs of a record, when every element has them.
std::optional<std::vector<std::pair<std::string, std::string>>> recorded_files(const json::object& record) {
  const auto* files = record.if_contains("files");
  // An empty list is refused because capture_relink always writes at least the rlink entry first.
  if (!files || !files->is_array() || files->as_array().empty()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& element : files->as_array()) {
    if (!element.is_array()) return std::nullopt;
    const auto& pair = element.as_array();
    // Elements beyond the first two in a pair are ignored.
    if (pair.size() < 2 || !pair[0].is_string() || !pair[1].is_string()) return std::nullopt;
    if (!plain_name(pair[0].get_string())) return std::nullopt;
    out.emplace_back(std::string(pair[0].get_string()), std::string(pair[1].get_string()));
  }
  return out;
}

// The object files of this unit that the link step names: "<out_dir>/<stem>.<run>"
// where the run ends in ".rcgu.o"; the set, and how many times it was named.
std::pair<std::set<std::string>, std::size_t> named_objects(std::string_view bytes, const CacheKey& key) {
  // With out_dir "/t/deps" and stem "app-1f", the marker is "/t/deps/app-1f." and
  // "/t/deps/app-1f.app.9c-cgu.0.rcgu.o" yields the name "app-1f.app.9c-cgu.0.rcgu.o".
  const std::string marker = util::os_to_string_lossy(key.out_dir) + "/" + key.stem + ".";
  std::set<std::string> names;
  std::size_t count = 0;
  for (std::size_t at = bytes.find(marker); at != std::string_view::npos; at = bytes.find(marker, at)) {
    at += marker.size();
    std::size_t end = at;
    // The run stops at the first byte that cannot be part of a file name here, such as a quote or
    // a zero byte.
    while (end < bytes.size() && (std::isalnum(static_cast<unsigned char>(bytes[end])) || bytes[end] == '-' ||
                                  bytes[end] == '.' || bytes[end] == '_'))
      ++end;
    std::string_view run = bytes.substr(at, end - at);
    if (run.size() >= kObjectSuffix.size() && run.ends_with(kObjectSuffix)) {
      names.insert(fmt::format("{}.{}{}", key.stem, run.substr(0, run.size() - kObjectSuffix.size()), kObjectSuffix));
      ++count;
    }
    // Searching resumes after the run, so one reference is never counted twice.
    at = end;
  }
  return {std::move(names), count};
}

std::size_t occurrences(std::string_view bytes, std::string_view needle) {
  std::size_t count = 0;
  // Counts every appearance, whichever unit or directory it belongs to.
  for (std::size_t at = bytes.find(needle); at != std::string_view::npos; at = bytes.find(needle, at + 1)) ++count;
  return count;
}

}  // namespace

fs::path rlink_path(const CacheKey& key) { return key.out_dir / (key.stem + ".rlink"); }
fs::path kept_objects_dir(const CacheKey& key) { return key.out_dir / (key.stem + ".zelko-objects"); }
fs::path relink_record_path(const CacheKey& key) { return key.out_dir / (key.stem + ".zelko-relink"); }

// Comparing a stamp recorded earlier with this one shows whether the file's path, size or
// modification time has changed since.
util::Result<std::string> file_stamp(const fs::path& path) {
  auto stat = platform::stat_path(path, true);
  if (!stat)
    return util::fail(
        fmt::format("{} is unreadable: {}", util::os_to_string_lossy(path), util::error_text(stat.error())));
  return stamp_of(path, *stat);
}

std::optional<fs::path> prepare_relink(const CacheKey& key, const UnitEnv& env) {
  // Only units given an object key, which plan_linking grants to linked units under the driver
  // without MIR inlining, can be relinked.
  if (!key.object_key) return std::nullopt;
  auto record = util::read_json_file(relink_record_path(key));
  if (!record || !record->is_object()) return std::nullopt;
  const auto& object = record->as_object();
  const auto* out_dir = object.if_contains("out_dir");
  // A record written for another output directory is ignored.
  if (!out_dir || !out_dir->is_string() || out_dir->get_string() != util::os_to_string_lossy(key.out_dir))
    return std::nullopt;
  auto manifest = util::read_json_file(object_manifest_path(key));
  if (!manifest) return std::nullopt;
  // The content key is recomputed from the manifest's recorded env dependencies and inputs; a
  // match with `key2` means none of them changed since capture.
  auto content = content_key(key.artifacts_dir, *key.object_key, strings_of(*manifest, "env_deps"),
                             strings_of(*manifest, "inputs"), {}, key.cwd, env);
  const auto* key2 = object.if_contains("key2");
  if (!content || !key2 || !key2->is_string() || key2->get_string() != *content) return std::nullopt;
  auto files = recorded_files(object);
  if (!files) return std::nullopt;
  const fs::path kept = kept_objects_dir(key);
  for (std::size_t i = 0; i < files->size(); ++i) {
    const auto& [name, stamp] = (*files)[i];
    // Element 0 is the rlink, which stays in the output directory; the rest are checked in the
    // kept-objects directory.
    auto now = file_stamp((i == 0 ? key.out_dir : kept) / name);
    if (!now || *now != stamp) return std::nullopt;
  }
  // Starting at 1 hard-links each kept object back into the output directory, replacing whatever
  // file has that name there.
  for (std::size_t i = 1; i < files->size(); ++i) {
    const fs::path target = key.out_dir / (*files)[i].first;
    std::error_code ec;
    fs::remove(target, ec);
    fs::create_hard_link(kept / (*files)[i].first, target, ec);
    // A failed remove, such as of a missing target, is not checked; only the outcome of the link
    // decides.
    if (ec) return std::nullopt;
  }
  // The caller links from this rlink now that its objects are back in place.
  return rlink_path(key);
}

// Errors are ignored, so files that are already gone are no obstacle.
void clear_relink_files(const CacheKey& key) {
  std::error_code ec;
  fs::remove(relink_record_path(key), ec);
  fs::remove(rlink_path(key), ec);
  fs::remove_all(kept_objects_dir(key), ec);
}

// Returns nothing on success, or else the reason the unit cannot be relinked later.
std::optional<std::string> capture_relink(const CacheKey& key, const DepInfo& dep_info, std::uint64_t start_ns,
                                          const UnitEnv& env) {
  if (!key.object_key) return "not relinkable";
  std::error_code ec;
  // The old record goes first, so a capture that fails part way leaves no record for
  // prepare_relink to accept.
  fs::remove(relink_record_path(key), ec);
  auto inputs = unit_inputs(dep_info, key, start_ns);
  if (!inputs) return inputs.error().message;
  auto content = content_key(key.artifacts_dir, *key.object_key, inputs->env_deps, inputs->inputs, {}, key.cwd, env);
  if (!content) return "an input is unreadable";

  const fs::path kept = kept_objects_dir(key);
  std::vector<std::string> entries;
  fs::directory_iterator it(kept, ec);
  if (ec)
    return fmt::format("the driver kept no objects ({}: {})", util::os_to_string_lossy(kept), util::error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failed step stops the listing, and the entries read so far are used.
    if (ec) break;
    entries.push_back(util::os_to_string_lossy(it->path().filename()));
  }
  // Sorted for the binary searches below and for a stable order of record entries.
  std::sort(entries.begin(), entries.end());

  const fs::path rlink = rlink_path(key);
  auto bytes = platform::read_file(rlink);
  if (!bytes)
    return fmt::format("{} is unreadable: {}", util::os_to_string_lossy(rlink), util::error_text(bytes.error()));
  auto [names, count] = named_objects(*bytes, key);
  // If the rlink names three of this unit's objects plus one elsewhere, the count is 3 against 4
  // occurrences and the unit is refused.
  if (names.empty() || count != occurrences(*bytes, kObjectSuffix))
    return fmt::format("{} names object files other than this unit's in its output directory",
                       util::os_to_string_lossy(rlink));
  for (const auto& name : names)
    if (!std::binary_search(entries.begin(), entries.end(), name))
      return fmt::format("{} names {}, which was not kept", util::os_to_string_lossy(rlink), name);

  json::array files;
  auto rlink_stamp = file_stamp(rlink);
  if (!rlink_stamp) return rlink_stamp.error().message;
  // The rlink goes first because prepare_relink reads element 0 from the output directory rather
  // than the kept directory.
  files.push_back(json::array{json::string(key.stem + ".rlink"), json::string(*rlink_stamp)});
  // Every kept file is stamped, not only the ones the rlink names, so any change among them spoils
  // the record.
  for (const auto& entry : entries) {
    auto stamp = file_stamp(kept / entry);
    if (!stamp) return stamp.error().message;
    files.push_back(json::array{json::string(entry), json::string(*stamp)});
  }

  fs::create_directories(key.artifacts_dir / "m", ec);
  if (ec) return util::error_text(ec);
  json::object manifest;
  manifest["env_deps"] = json::value_from(inputs->env_deps);
  manifest["inputs"] = json::value_from(inputs->inputs);
  // The manifest is written before the record, so a record is only ever written once its manifest
  // is in place.
  if (auto written = util::write_json(object_manifest_path(key), manifest); !written)
    return util::error_text(written.error());
  json::object record;
  record["key2"] = *content;
  record["out_dir"] = util::os_to_string_lossy(key.out_dir);
  record["files"] = std::move(files);
  if (auto written = util::write_json(relink_record_path(key), record); !written)
    return util::error_text(written.error());
  return std::nullopt;
}

fs::path quick_marker_path(const CacheKey& key) {
  // Named by output directory and stem alone, not by the key, so one marker stands for each output
  // location whatever its inputs.
  return key.artifacts_dir / "q" / util::short_digest({util::os_to_string_lossy(key.out_dir), key.stem});
}

bool has_quick_marker(const CacheKey& key) {
  std::error_code ec;
  // symlink_status counts a dangling link as present; an error gives a not-found status and so
  // false.
  return fs::exists(fs::symlink_status(quick_marker_path(key), ec));
}

util::IoResult<void> write_quick_marker(const CacheKey& key) {
  std::error_code ec;
  fs::create_directories(key.artifacts_dir / "q", ec);
  if (ec) return util::io_fail(ec);
  // The file is empty; its existence alone is the marker.
  return util::write_file_atomic(quick_marker_path(key), "", false);
}

void remove_quick_marker(const CacheKey& key) {
  std::error_code ec;
  // A missing marker is not an error.
  fs::remove(quick_marker_path(key), ec);
}

}  // namespace artifact_cache
