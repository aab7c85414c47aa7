#include "setup/setup.hpp"

#include <fmt/format.h>

#include "installed_by.hpp"
#include "platform/fs.hpp"
#include "setup/program_files.hpp"
#include "setup/record.hpp"
#include "setup/user_path.hpp"
#include "util/atomic_file.hpp"
#include "util/build_identity.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"

namespace setup {

namespace {

boost::json::array string_array(const std::vector<std::string>& texts) {
  boost::json::array out;
  for (const auto& text : texts) out.emplace_back(text);
  return out;
}

// A package manager's record beside the program, or beside the program that
// a link in <bin> leads to, stops setup: the files are not setup's to change.
util::Result<void> check_not_managed(const fs::path& bin, const fs::path& program) {
  if (auto record = install::read_installed_by(program); !record) return tl::unexpected(record.error());
  fs::path installed = util::exe_candidates(bin, "zelko").front();
  std::error_code ec;
  if (platform::is_name_surrogate(installed) && fs::exists(installed, ec))
    if (auto record = install::read_installed_by(installed); !record) return tl::unexpected(record.error());
  return {};
}

// `path_edits` keeps every file any setup edited, and `created_dirs` every
// directory made for them, for `self uninstall`.
void merge_strings(boost::json::object& record, std::string_view name, const std::vector<std::string>& texts) {
  auto merged = string_array({});
  if (const auto* existing = record.if_contains(name); existing && existing->is_array()) merged = existing->as_array();
  for (const auto& text : texts) {
    bool present = std::any_of(merged.begin(), merged.end(),
                               [&](const auto& element) { return element.is_string() && element.as_string() == text; });
    if (!present) merged.emplace_back(text);
  }
  record[name] = std::move(merged);
}

}  // namespace

util::Result<SetupOutcome> run_setup(const SetupOptions& options, const fs::path& home, const fs::path& program,
                                     const UserEnvironment& user) {
  SetupOutcome outcome;
  outcome.version = util::program_version();
  outcome.bin = home / "bin";
  const fs::path& bin = outcome.bin;
  std::error_code ec;
  fs::create_directories(bin, ec);
  if (ec) return util::fail(fmt::format("cannot create {}: {}", util::os_to_string_lossy(bin), util::error_text(ec)));

  if (auto managed = check_not_managed(bin, program); !managed) return tl::unexpected(managed.error());
  auto taken = take_setup_record(home);
  if (!taken) return tl::unexpected(taken.error());
  if (taken->warning) outcome.warnings.push_back(*taken->warning);
  const std::optional<boost::json::object>& existing = taken->record;

  FileDigests digests;
  auto installed = install_program_files(bin, program, digests);
  if (!installed) return tl::unexpected(installed.error());
  auto known = known_program_digests(existing, *installed, digests);
  auto shims = make_tool_shims(bin, installed->path, known, digests);
  if (!shims) return tl::unexpected(shims.error());
  outcome.shims = *shims;

  std::vector<std::string> created_dirs;
  if (options.modify_path) {
    auto edits = add_bin_to_user_path(bin, user);
    if (!edits) return tl::unexpected(edits.error());
    outcome.path_edits = std::move(edits->files);
    created_dirs = std::move(edits->created_dirs);
  }

  // A string `imported_from` says the import is done; absent or null, it is
  // tried again.
  const auto* imported_from = existing ? existing->if_contains("imported_from") : nullptr;
  if (!imported_from || imported_from->is_null()) {
    auto import = import_cargo_home(home / "cargo", user);
    if (!import) return tl::unexpected(import.error());
    outcome.import = std::move(*import);
  }

  boost::json::object record = existing ? *existing : new_setup_record();
  for (const auto& file : {installed->path, installed->wrapper})
    if (auto recorded = record_program_digest(record, file, digests); !recorded)
      return tl::unexpected(recorded.error());
  record["version"] = outcome.version;
  record["bin"] = util::os_to_string_lossy(bin);
  record["installed_by"] = nullptr;
  record["set_up_at"] = util::format_rfc3339_ns(util::now_unix_ns());
  merge_strings(record, "path_edits", outcome.path_edits);
  if (!created_dirs.empty() || record.contains("created_dirs")) merge_strings(record, "created_dirs", created_dirs);
  if (outcome.import) {
    record["imported_from"] = util::os_to_string_lossy(outcome.import->from);
    record["imported"] = string_array(outcome.import->imported);
    record["not_imported"] = string_array(outcome.import->not_imported);
  } else if (!record.contains("imported_from")) {
    record["imported_from"] = nullptr;
  }
  fs::path record_path = setup_record_path(home);
  if (auto written = util::write_json_durable(record_path, record); !written)
    return util::fail(
        fmt::format("cannot write {}: {}", util::os_to_string_lossy(record_path), util::error_text(written.error())));

  // Only now that `binaries` on disk holds their digests.
  (void)remove_gone_asides(bin, record_strings(record, "binaries"), digests);
  return outcome;
}

}  // namespace setup
