#include "bench/synthetic_edit.hpp"

#include <algorithm>
#include <iostream>

#include <fmt/format.h>

#include <boost/json/object.hpp>

#include "platform/console.hpp"
#include "platform/file_io.hpp"
#include "ui/ui.hpp"
#include "util/atomic_file.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/paths.hpp"
#include "util/sha256.hpp"
#include "util/strings.hpp"

namespace bench {
namespace {

bool needs_line_break(std::string_view original) { return original.empty() || original.back() != '\n'; }

// A tail cut short by an interruption: a beginning of an edit line.
bool is_partial_edit_line(std::string_view piece) {
  if (piece.size() <= kEditLinePrefix.size()) return kEditLinePrefix.starts_with(piece);
  if (!piece.starts_with(kEditLinePrefix)) return false;
  auto digits = piece.substr(kEditLinePrefix.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool inside(const fs::path& path, const fs::path& root) {
  fs::path base = util::canonical_or_given(root);
  auto [end, rest] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
  return end == base.end();
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Cuts the file back to the original's length and checks it against the
// backup, which is the reference whatever this process still holds.
util::Result<void> cut_back(const fs::path& file, const fs::path& backup, std::uint64_t length,
                            std::string_view error_format) {
  if (auto cut = platform::cut_and_append(file, length, ""); !cut)
    return util::fail(
        fmt::format(fmt::runtime(error_format), util::os_to_string_lossy(file), util::error_text(cut.error())));
  auto now = platform::read_file(file);
  if (!now) return util::fail(util::error_text(now.error()));
  auto saved = platform::read_file(backup);
  if (!saved)
    return util::fail(
        fmt::format("cannot read {}: {}", util::os_to_string_lossy(backup), util::error_text(saved.error())));
  if (*now != *saved)
    return util::fail(
        fmt::format("{} does not match its original content after restore", util::os_to_string_lossy(file)));
  return {};
}

// The journal's `file` and `backup`, when they name what a benchmark of this
// workspace could have written; a journal edited by hand must not make the
// recovery overwrite or delete anything else.
std::optional<std::pair<fs::path, fs::path>> checked_journal(const fs::path& journal,
                                                             const store::WorkspaceStore& store) {
  auto value = util::read_json_file(journal);
  if (!value || !value->is_object() || !store.root) return std::nullopt;
  fs::path file = util::json_str_field(*value, "file");
  fs::path backup = util::json_str_field(*value, "backup");
  fs::path expected_backup = journal.parent_path() / (journal.stem().string() + ".orig");
  if (backup.lexically_normal() != expected_backup.lexically_normal()) return std::nullopt;
  if (!file.is_absolute() || file.extension() != ".rs") return std::nullopt;
  fs::path real = util::canonical_or_given(file);
  if (real.extension() != ".rs" || !inside(real, *store.root)) return std::nullopt;
  return std::pair{std::move(file), std::move(expected_backup)};
}

// A backup without its journal, or the temporary file of either, is what a
// benchmark killed before its first edit leaves: its file was never edited.
// Only the holder of the benchmark lock calls this.
void clear_unfinished_begins(const fs::path& dir) {
  std::vector<fs::path> leftovers;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    fs::path journal = path;
    if (util::is_temp_file_name(path) ||
        (path.extension() == ".orig" && !fs::exists(journal.replace_extension(".json"))))
      leftovers.push_back(path);
  }
  for (const auto& path : leftovers) remove_quietly(path);
}

}  // namespace

fs::path restore_dir(const store::WorkspaceStore& store) { return store.dir / "restore"; }

util::Result<util::LockFile> lock_benchmarks(const store::WorkspaceStore& store) {
  fs::path dir = restore_dir(store);
  if (auto made = util::ensure_dir(dir); !made)
    return util::fail(
        fmt::format("cannot create {}: {}", util::os_to_string_lossy(dir), util::error_text(made.error())));
  auto lock = util::lock_or_wait(dir / ".lock", platform::LockMode::Exclusive, [] {
    ui::print_status(StatusLevel::Note, "another benchmark or experiment is running in this workspace; waiting for it");
  });
  if (!lock)
    return util::fail(
        fmt::format("cannot lock {}: {}", util::os_to_string_lossy(dir / ".lock"), util::error_text(lock.error())));
  return std::move(*lock);
}

EditShape edit_shape(std::string_view content, std::string_view original) {
  if (content == original) return EditShape::Original;
  std::string prefix(original);
  if (needs_line_break(original)) prefix += '\n';
  if (!content.starts_with(prefix)) return EditShape::Changed;
  std::string_view rest = content.substr(prefix.size());
  while (!rest.empty()) {
    auto end = rest.find('\n');
    if (end == std::string_view::npos) return is_partial_edit_line(rest) ? EditShape::Edited : EditShape::Changed;
    if (!rest.substr(0, end).starts_with(kEditLinePrefix)) return EditShape::Changed;
    rest.remove_prefix(end + 1);
  }
  return EditShape::Edited;
}

std::string edited_content(std::string_view original, std::uint32_t number) {
  std::string content(original);
  if (needs_line_break(original)) content += '\n';
  return content + fmt::format("{}{}\n", kEditLinePrefix, number);
}

util::Result<fs::path> edit_target_file(const BenchmarkOptions& options, const boost::json::value& metadata,
                                        const fs::path& workspace_root, const fs::path& cwd) {
  fs::path candidate;
  if (options.edit) {
    candidate = cwd / *options.edit;
  } else {
    const boost::json::array* members = nullptr;
    for (const char* name : {"workspace_default_members", "workspace_members"})
      if (auto* list = util::json_member(metadata, name); list && list->is_array()) {
        members = &list->as_array();
        break;
      }
    const auto* packages = util::json_member(metadata, "packages");
    for (std::string_view kind : {"lib", "bin"}) {
      if (!members || !packages || !packages->is_array()) break;
      for (const auto& member : *members) {
        for (const auto& package : packages->as_array()) {
          if (util::json_member(package, "id") == nullptr || *util::json_member(package, "id") != member) continue;
          const auto* targets = util::json_member(package, "targets");
          if (!targets || !targets->is_array()) continue;
          for (const auto& target : targets->as_array()) {
            const auto* kinds = util::json_member(target, "kind");
            if (!kinds || !kinds->is_array()) continue;
            if (std::find(kinds->as_array().begin(), kinds->as_array().end(), boost::json::value(kind)) ==
                kinds->as_array().end())
              continue;
            const auto* src = util::json_member(target, "src_path");
            if (src && src->is_string()) candidate = std::string(src->as_string());
            break;
          }
          if (!candidate.empty()) break;
        }
        if (!candidate.empty()) break;
      }
      if (!candidate.empty()) break;
    }
    if (candidate.empty()) return util::fail("no library or binary target found to edit; pass --edit <file>");
  }
  auto path = util::canonicalize_simple(candidate);
  if (!path)
    return util::fail(
        fmt::format("cannot edit {}: {}", util::os_to_string_lossy(candidate), util::error_text(path.error())));
  if (!inside(*path, workspace_root))
    return util::fail(fmt::format("{} is outside the workspace {}; refusing to edit it",
                                  util::os_to_string_lossy(*path), util::os_to_string_lossy(workspace_root)));
  if (path->extension() != ".rs")
    return util::fail(fmt::format("{} is not a Rust source file; the synthetic edit is a `//` comment",
                                  util::os_to_string_lossy(*path)));
  return *path;
}

util::Result<void> confirm_source_mutation(const fs::path& path, bool allow_mutation,
                                           const config::EffectiveSettings& settings) {
  if (allow_mutation || config::get_bool(settings, config::Key::BenchmarkAllowMutation)) return {};
  if (!platform::stdin_is_terminal())
    return util::fail(
        fmt::format("the small-edit scenario temporarily edits {}; pass --allow-mutation or set "
                    "benchmark.allow-mutation = true to permit it non-interactively",
                    util::os_to_string_lossy(path)));
  ui::write_locked(ui::StdStream::Err,
                   fmt::format("NOTE the small-edit scenario will temporarily append a comment to {} and restore it "
                               "afterwards. Proceed? [y/N] ",
                               util::os_to_string_lossy(path)));
  std::string answer;
  if (!std::getline(std::cin, answer) && std::cin.bad()) return util::fail("cannot read the answer from the terminal");
  std::string_view trimmed = util::trim(answer);
  if (trimmed == "y" || trimmed == "Y" || trimmed == "yes") return {};
  return util::fail("source mutation declined");
}

util::Result<SyntheticEdit> SyntheticEdit::begin(const fs::path& file, const fs::path& restore_dir, std::string_view id,
                                                 std::function<void(std::string_view)> print_failure) {
  SyntheticEdit edit;
  auto original = platform::read_file(file);
  if (!original)
    return util::fail(
        fmt::format("cannot read {}: {}", util::os_to_string_lossy(file), util::error_text(original.error())));
  if (auto made = util::ensure_dir(restore_dir); !made)
    return util::fail(
        fmt::format("cannot create {}: {}", util::os_to_string_lossy(restore_dir), util::error_text(made.error())));
  edit.file_ = file;
  edit.original_ = std::move(*original);
  edit.backup_ = restore_dir / fmt::format("{}.orig", id);
  edit.journal_ = restore_dir / fmt::format("{}.json", id);
  edit.print_failure_ = std::move(print_failure);
  if (auto saved = util::write_file_atomic(edit.backup_, edit.original_, true); !saved)
    return util::fail(fmt::format("cannot write backup: {}", util::error_text(saved.error())));
  boost::json::object journal;
  journal["file"] = util::os_to_string_lossy(file);
  journal["backup"] = util::os_to_string_lossy(edit.backup_);
  journal["sha256"] = util::sha256_hex(edit.original_);
  if (auto written = util::write_json_durable(edit.journal_, journal); !written)
    return util::fail(fmt::format("cannot write restore journal: {}", util::error_text(written.error())));
  edit.owns_ = true;
  return edit;
}

SyntheticEdit::SyntheticEdit(SyntheticEdit&& other) noexcept
    : file_(std::move(other.file_)),
      original_(std::move(other.original_)),
      journal_(std::move(other.journal_)),
      backup_(std::move(other.backup_)),
      restored_(other.restored_),
      owns_(std::exchange(other.owns_, false)),
      print_failure_(std::move(other.print_failure_)) {}

SyntheticEdit::~SyntheticEdit() {
  if (!owns_ || restored_) return;
  try {
    if (auto restored = restore(); !restored && print_failure_)
      print_failure_(fmt::format("SOURCE FILE NOT RESTORED: {}; the original content is saved at {}",
                                 restored.error().message, util::os_to_string_lossy(backup_)));
  } catch (...) {
  }
}

util::Result<void> SyntheticEdit::apply(std::uint32_t number) {
  auto content = platform::read_file(file_);
  if (!content)
    return util::fail(
        fmt::format("cannot edit {}: {}", util::os_to_string_lossy(file_), util::error_text(content.error())));
  if (edit_shape(*content, original_) == EditShape::Changed)
    return util::fail(
        fmt::format("cannot edit {}: it was changed during the benchmark", util::os_to_string_lossy(file_)));
  std::string tail = edited_content(original_, number).substr(original_.size());
  if (auto cut = platform::cut_and_append(file_, original_.size(), tail); !cut)
    return util::fail(
        fmt::format("cannot edit {}: {}", util::os_to_string_lossy(file_), util::error_text(cut.error())));
  return {};
}

util::Result<void> SyntheticEdit::restore() {
  if (restored_) return {};
  auto content = platform::read_file(file_);
  if (!content)
    return util::fail(
        fmt::format("could not write {}: {}", util::os_to_string_lossy(file_), util::error_text(content.error())));
  if (edit_shape(*content, original_) == EditShape::Changed)
    return util::fail(fmt::format("{} was changed during the benchmark beyond its edit line; it was left as it is",
                                  util::os_to_string_lossy(file_)));
  if (auto cut = cut_back(file_, backup_, original_.size(), "could not write {}: {}"); !cut) return cut;
  restored_ = true;
  remove_quietly(journal_);
  remove_quietly(backup_);
  return {};
}

util::Result<std::vector<std::string>> recover_interrupted_edit(const store::WorkspaceStore& store) {
  std::vector<std::string> restored;
  std::error_code ec;
  std::vector<fs::path> journals;
  for (fs::directory_iterator it(restore_dir(store), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json") journals.push_back(it->path());
  std::sort(journals.begin(), journals.end());
  for (const auto& journal : journals) {
    auto named = checked_journal(journal, store);
    if (!named)
      return util::fail(
          fmt::format("restore journal {} is unreadable; inspect it manually", util::os_to_string_lossy(journal)));
    const auto& [file, backup] = *named;
    auto original = platform::read_file(backup);
    if (!original)
      return util::fail(fmt::format("backup {} for {} is missing: {}", util::os_to_string_lossy(backup),
                                    util::os_to_string_lossy(file), util::error_text(original.error())));
    auto content = platform::read_file(file);
    if (!content)
      return util::fail(
          fmt::format("cannot read {}: {}", util::os_to_string_lossy(file), util::error_text(content.error())));
    switch (edit_shape(*content, *original)) {
      case EditShape::Original:
        break;
      case EditShape::Edited:
        if (auto cut = cut_back(file, backup, original->size(), "cannot restore {}: {}"); !cut)
          return tl::unexpected(cut.error());
        restored.push_back(util::os_to_string_lossy(file));
        break;
      case EditShape::Changed:
        return util::fail(fmt::format(
            "{} was edited by an interrupted benchmark and has changed since; it was NOT restored automatically.\n"
            "  original content: {}\n  compare the two, fix the file, then delete {}",
            util::os_to_string_lossy(file), util::os_to_string_lossy(backup), util::os_to_string_lossy(journal)));
    }
    remove_quietly(journal);
    remove_quietly(backup);
  }
  clear_unfinished_begins(restore_dir(store));
  return restored;
}

}  // namespace bench
