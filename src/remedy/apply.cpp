// Apply and rollback: a stored preview is written only over the very file it
// was computed from, verified by loading the settings again, and undone only
// while the file still holds what was written.

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "config/config.hpp"
#include "remedy/record.hpp"
#include "remedy/remedy.hpp"
#include "remedy/toml_edit.hpp"
#include "util/atomic_file.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/lock.hpp"
#include "util/sha256.hpp"
#include "util/time.hpp"
#include "util/toml.hpp"

namespace remedy {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Returns nothing when the id gives no path, when the file cannot be read or parsed, or when it
// holds no JSON object. Callers may therefore take as_object of the result.
std::optional<json::value> load_record(const store::WorkspaceStore& store, std::string_view id) {
  auto path = record_path(store, id);
  if (!path) return std::nullopt;
  auto record = util::read_json_file(*path);
  if (!record || !record->is_object()) return std::nullopt;
  return record;
}

// Whether the file holds what the record's digest member says: that text
// exactly, or no file at all when the member is not a text.
bool file_matches(const std::optional<std::string>& digest, const json::value& record, std::string_view member) {
  const auto* expected = util::json_member(record, member);
  // A text member needs a present file with exactly that digest. A missing or non-text member, as
  // for a patch that creates the file, needs no file at all, so a file that exists there does not
  // match.
  if (expected && expected->is_string()) return digest && *digest == expected->get_string();
  return !digest;
}

util::Result<void> save_record(const store::WorkspaceStore& store, std::string_view id, const json::value& record) {
  // record_path is dereferenced without a check, because callers reach this only after load_record
  // found a path for the same id.
  return write_record(*record_path(store, id), record);
}

// The user's file is written where a link at its place leads, keeping the
// link and the file's permission bits.
util::IoResult<void> write_patched_file(const fs::path& file, std::string_view bytes) {
  return util::write_file_atomic(file, bytes, util::WriteOptions{.flush = true, .keep_existing = true});
}

// The `incremental` keys the patch sets, as they stood before and after.
std::vector<std::string> changed_incremental_keys(const json::value& record) {
  std::vector<std::string> keys;
  auto after = util::parse_toml(util::json_str_field(record, "postimage_content"), "the patched file");
  // An unparsable patched text gives no keys. An unparsable or missing original counts every key
  // of the new table as changed.
  if (!after) return keys;
  auto before = util::parse_toml(util::json_str_field(record, "preimage_content"), "the original file");
  const toml::table* old_table = before ? (*before)["incremental"].as_table() : nullptr;
  const toml::table* new_table = (*after)["incremental"].as_table();
  if (!new_table) return keys;
  // Only keys present after the patch are listed, so a key the patch removed is not. Example:
  // before a=1, b=2 and after a=1, b=3, c=4 gives [b, c].
  for (const auto& [key, node] : *new_table) {
    const toml::node* old_node = old_table ? old_table->get(key.str()) : nullptr;
    if (!old_node || !same_toml_value(*old_node, node)) keys.emplace_back(key.str());
  }
  return keys;
}

// The keys the patch set whose effective value another source decides (a
// variable, or a configuration file nearer to where the command runs).
std::vector<std::string> override_warnings(const json::value& record, const fs::path& file,
                                           const config::EffectiveSettings& verified, const fs::path& command_dir,
                                           const fs::path& user_config, const util::Environment& env) {
  // Settings are loaded as seen from the command's directory, where a nearer file may win. When
  // that load fails, the settings verified at the workspace root stand in.
  auto from_command_dir = config::load_effective_settings(command_dir, user_config, env);
  const auto& settings = from_command_dir ? *from_command_dir : verified;
  std::vector<std::string> warnings;
  for (const auto& key : changed_incremental_keys(record)) {
    const std::string name = "incremental." + key;
    const auto* spec = config::find_key(name);
    // A key the configuration does not know has no source to compare and gives no warning.
    if (!spec) continue;
    std::string source = config::source_of(settings, spec->id);
    // Paths are compared in lexical normal form only. A source that is the patched file itself
    // gives no warning.
    if (fs::path(source).lexically_normal() == file.lexically_normal()) continue;
    warnings.push_back(
        fmt::format("`{}` is taken from {}, not from {}: the change has no effect while that source "
                    "sets it",
                    name, source, file.string()));
  }
  return warnings;
}

}  // namespace

util::Result<std::optional<std::string>> file_sha256(const fs::path& path) {
  auto digest = util::file_sha256_hex(path);
  if (digest) return std::optional<std::string>(std::move(*digest));
  // A missing file is a valid state: it gives an empty optional, which matches a record with no
  // digest. Any other read error is a failure.
  if (digest.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
  return util::fail(fmt::format("cannot read {}: {}", path.string(), util::error_text(digest.error())));
}

util::Result<void> restore_preimage(const fs::path& file, const json::value& record) {
  const auto* preimage = util::json_member(record, "preimage_content");
  // A text preimage means the file existed before the apply, so its text is written back through
  // the same link-keeping write.
  if (preimage && preimage->is_string()) {
    if (auto written = write_patched_file(file, preimage->get_string()); !written)
      return util::fail(fmt::format("could not restore {}: {}", file.string(), util::error_text(written.error())));
    return {};
  }
  // The file the apply made, where a link at its place leads; the link stays.
  auto made = util::resolve_links(file);
  if (!made) return util::fail(fmt::format("could not remove {}: {}", file.string(), util::error_text(made.error())));
  std::error_code ec;
  fs::remove(*made, ec);
  if (ec) return util::fail(fmt::format("could not remove {}: {}", file.string(), util::error_text(ec)));
  return {};
}

util::Result<ApplyOutcome> apply_remediation(const store::WorkspaceStore& store, std::string_view id,
                                             const fs::path& command_dir, const fs::path& user_config) {
  // The overload without an environment reads the process's own.
  return apply_remediation(store, id, command_dir, user_config, util::process_environment());
}

util::Result<ApplyOutcome> apply_remediation(const store::WorkspaceStore& store, std::string_view id,
                                             const fs::path& command_dir, const fs::path& user_config,
                                             const util::Environment& env) {
  // The record lock is taken first and held in `lock` for the whole call, covering the checks, the
  // write and the save.
  auto lock = lock_records(store);
  if (!lock) return util::fail(std::move(lock.error()));
  auto loaded = load_record(store, id);
  if (!loaded) return util::fail(fmt::format("no previewed remediation `{}`; run `zelko fix --dry-run` first", id));
  json::object& record = loaded->as_object();
  // Any record whose class is not exactly "safe" is refused before the file is read.
  if (util::json_str_field(*loaded, "class") != "safe")
    return util::fail(
        fmt::format("remediation {} is `{}`: it changes how the project is built and is never applied "
                    "automatically. Review and apply its diff yourself.",
                    id, util::json_str_field(*loaded, "class")));
  // Only the "applied" state is refused here. A reverted record may be applied again once the file
  // matches its preimage again.
  if (util::json_str_field(*loaded, "state") == "applied")
    return util::fail(fmt::format("remediation {} was already applied", id));

  const fs::path file = patched_file(*loaded);
  auto digest = file_sha256(file);
  if (!digest) return util::fail(std::move(digest.error()));
  // The file must still hash to the preview's preimage digest, or be absent when the preview
  // expected no file. Otherwise the patch would overwrite changes made since the preview.
  if (!file_matches(*digest, *loaded, "preimage_sha256"))
    return util::fail(
        fmt::format("{} changed after the preview was generated; refusing to apply. Run `zelko fix "
                    "--dry-run` again.",
                    file.string()));
  // The patched text is written first; verification then loads the effective settings from the
  // recorded workspace root.
  if (auto written = write_patched_file(file, util::json_str_field(*loaded, "postimage_content")); !written)
    return util::fail(fmt::format("could not write {}: {}", file.string(), util::error_text(written.error())));

  const fs::path workspace_root = util::json_str_field(*loaded, "workspace_root");
  auto verified = config::load_effective_settings(workspace_root, user_config, env);
  if (!verified) {
    // When verification fails, the file is restored first. If the restore fails, its error is
    // returned and the record keeps its earlier state.
    if (auto restored = restore_preimage(file, *loaded); !restored) return util::fail(std::move(restored.error()));
    std::string failure =
        fmt::format("verification failed and the change was rolled back: {}", verified.error().message);
    record["state"] = "reverted";
    record["failure"] = failure;
    if (auto saved = save_record(store, id, *loaded); !saved) return util::fail(std::move(saved.error()));
    return util::fail(std::move(failure));
  }
  record["state"] = "applied";
  record["applied_at"] = util::format_rfc3339_ns(util::now_unix_ns());
  // An existing rollback object keeps its other members and gains the command. Anything else under
  // that name is replaced by a new object.
  if (auto* rollback = record.if_contains("rollback"); rollback && rollback->is_object())
    rollback->as_object()["command"] = fmt::format("zelko fix --rollback {}", id);
  else
    record["rollback"] = {{"command", fmt::format("zelko fix --rollback {}", id)}};
  // When the save fails, the file is already changed but the record still shows its earlier state,
  // and the message says so.
  if (auto saved = save_record(store, id, *loaded); !saved)
    return util::fail(
        fmt::format("the change was applied but its audit record could not be written: {}", saved.error()));
  ApplyOutcome outcome;
  // Warnings are computed after the record is saved and never turn the outcome into a failure.
  outcome.warnings = override_warnings(*loaded, file, *verified, command_dir, user_config, env);
  outcome.record = std::move(*loaded);
  return outcome;
}

util::Result<json::value> rollback_remediation(const store::WorkspaceStore& store, std::string_view id) {
  auto lock = lock_records(store);
  if (!lock) return util::fail(std::move(lock.error()));
  auto loaded = load_record(store, id);
  if (!loaded) return util::fail(fmt::format("no remediation `{}`", id));
  json::object& record = loaded->as_object();
  const std::string state = util::json_str_field(*loaded, "state");
  // Only an applied record can be rolled back; any other state is refused.
  if (state != "applied") return util::fail(fmt::format("remediation {} is in state `{}`, not `applied`", id, state));
  const fs::path file = patched_file(*loaded);
  auto digest = file_sha256(file);
  if (!digest) return util::fail(std::move(digest.error()));
  // The file must still hash to the post-image digest, so changes made after the apply are not
  // overwritten.
  if (!file_matches(*digest, *loaded, "postimage_sha256"))
    return util::fail(
        fmt::format("{} changed after the remediation was applied; refusing to overwrite it. Undo the "
                    "change manually using the recorded diff.",
                    file.string()));
  // A failed restore returns before the state changes, so the record stays applied and the
  // rollback can be tried again.
  if (auto restored = restore_preimage(file, *loaded); !restored) return util::fail(std::move(restored.error()));
  record["state"] = "reverted";
  record["reverted_at"] = util::format_rfc3339_ns(util::now_unix_ns());
  if (auto saved = save_record(store, id, *loaded); !saved) return util::fail(std::move(saved.error()));
  return std::move(*loaded);
}

}  // namespace remedy
