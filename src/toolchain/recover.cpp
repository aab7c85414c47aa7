// The toolchain lock, whose taker first finishes or undoes what an
// interrupted process left, and removing components under the
// `.zelko-removing` journal.

#include <algorithm>

#include <fmt/format.h>

#include "platform/file_io.hpp"
#include "toolchain/install.hpp"
#include "util/atomic_file.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"

namespace toolchain {

namespace {

// The components every toolchain keeps.
bool is_kept(const InstalledComponent& component, std::string_view host) {
  // rustc, cargo and the host's rust-std make up a working toolchain, so remove_components refuses
  // to remove them.
  return component.pkg == "rustc" || component.pkg == "cargo" ||
         (component.pkg == "rust-std" && component.target == host);
}

}  // namespace

// Recovery runs only after the exclusive lock is held, so no other process is working on the same
// toolchain while its leftovers are cleared; the callback tells the reporter when it has to wait.
util::Result<util::LockFile> lock_and_recover(const fs::path& home, std::string_view id, InstallReporter& reporter) {
  fs::path toolchains = toolchains_dir(home);
  fs::path lock_path = toolchain_lock_path(toolchains, id);
  auto lock = util::lock_or_wait(lock_path, platform::LockMode::Exclusive, [&] { reporter.waiting(id); });
  if (!lock)
    return util::fail(
        fmt::format("cannot lock {}: {}", util::os_to_string_lossy(lock_path), util::error_text(lock.error())));

  // The trailing dot keeps the prefix for id `a` from matching the staging entries of a toolchain
  // `a-b`.
  remove_staging_entries(staging_dir(toolchains), std::string(id) + ".");
  fs::path dir = toolchains / id;
  // An unfinished add is undone before an unfinished removal is replayed; if either fails, its
  // error is returned in place of the lock.
  if (exists_no_follow(dir / "lib/rustlib" / kAddingJournal))
    if (auto undone = undo_install_journal(dir); !undone) return tl::unexpected(undone.error());
  if (exists_no_follow(dir / "lib/rustlib" / kRemovingJournal))
    if (auto replayed = replay_removal_journal(dir); !replayed) return tl::unexpected(replayed.error());
  return std::move(*lock);
}

// Every pair is checked before anything is written, so one unknown or kept pair leaves the
// toolchain untouched. Then the journal is written, then the record, then the journal is replayed;
// a crash after the journal is written is finished by the next lock_and_recover.
util::Result<void> remove_components(const fs::path& toolchain_dir, const std::vector<ComponentPair>& pairs) {
  auto record = read_toolchain_record(toolchain_dir);
  if (!record) return tl::unexpected(record.error());
  std::string journal_text;
  for (const auto& [pkg, target] : pairs) {
    auto found = std::find_if(record->components.begin(), record->components.end(), [&](const auto& component) {
      return component.pkg == pkg && component.target == target;
    });
    // A pair given twice fails here the second time, because the first match was already erased
    // from the in-memory record.
    if (found == record->components.end())
      return util::fail(fmt::format("{} has no {} for {}", record->id, pkg, target));
    if (is_kept(*found, record->host))
      return util::fail(
          fmt::format("{} for {} is part of every toolchain; `zelko toolchain remove {}` removes the toolchain", pkg,
                      target, record->id));
    // The journal holds installer component names, one per line, not (package, target) pairs.
    for (const auto& name : found->names) journal_text += name + "\n";
    record->components.erase(found);
  }

  fs::path journal = toolchain_dir / "lib/rustlib" / kRemovingJournal;
  if (auto written = util::write_file_atomic(journal, journal_text, true); !written)
    return util::fail(fmt::format("cannot write the removal journal: {}", util::error_text(written.error())));
  if (auto written = write_toolchain_record(toolchain_dir, *record); !written) {
    // Nothing was deleted yet: without the journal the record still tells
    // the truth about the files.
    std::error_code ignored;
    fs::remove(journal, ignored);
    return written;
  }
  // The record no longer lists the components; the replay deletes their files and then the
  // journal.
  return replay_removal_journal(toolchain_dir);
}

// Every step can run again after another interruption: missing manifests are skipped, the record
// is rewritten only when it changes, and the components list is rebuilt from what remains.
util::Result<void> replay_removal_journal(const fs::path& toolchain_dir) {
  fs::path rustlib = toolchain_dir / "lib/rustlib";
  fs::path journal = rustlib / kRemovingJournal;
  auto text = platform::read_file(journal);
  if (!text) return util::fail(fmt::format("cannot read the removal journal: {}", util::error_text(text.error())));

  std::vector<std::string> names;
  for (std::string_view line : split_lines(*text))
    if (!line.empty()) names.emplace_back(line);
  // A removal cut short between its journal and its record leaves the record
  // listing what the journal is about to delete: bring the record in line
  // first, so it never claims components whose files are gone.
  if (auto record = read_toolchain_record(toolchain_dir)) {
    auto journaled = [&](const std::string& name) {
      return std::find(names.begin(), names.end(), name) != names.end();
    };
    const std::size_t before = record->components.size();
    std::erase_if(record->components, [&](const InstalledComponent& component) {
      // A component with no names is never dropped here, and one is dropped only when all of its
      // names are journaled: names {a, b} with a journal of a and b drops it, while a journal of
      // only a keeps it.
      return !component.names.empty() && std::all_of(component.names.begin(), component.names.end(), journaled);
    });
    if (record->components.size() != before)
      if (auto written = write_toolchain_record(toolchain_dir, *record); !written) return written;
  }
  for (const auto& name : names) {
    // A name that would lead outside lib/rustlib names no manifest of ours.
    if (!is_plain_relative_path(name) || name.find_first_of("/\\") != std::string::npos) continue;
    fs::path manifest = rustlib / ("manifest-" + name);
    auto listed = platform::read_file(manifest);
    if (!listed) continue;
    // Manifest lines have the form <kind>:<path>; for example, file:bin/rustc removes
    // <toolchain>/bin/rustc. Lines without a colon, or whose path is not plain and relative, are
    // skipped.
    for (std::string_view line : split_lines(*listed)) {
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view path = line.substr(colon + 1);
      if (is_plain_relative_path(path)) remove_entry(toolchain_dir / path);
    }
    std::error_code ec;
    // The manifest is removed only after its files, so a replay cut short before this point finds
    // the manifest again and repeats the deletions.
    fs::remove(manifest, ec);
    if (ec)
      return util::fail(fmt::format("cannot remove {}: {}", util::os_to_string_lossy(manifest), util::error_text(ec)));
  }

  fs::path components = rustlib / "components";
  // A missing components file reads as empty, and the rewrite below then creates an empty one.
  const std::string listed = platform::read_file(components).value_or("");
  std::string kept;
  // Lines naming journaled components are dropped; the others are kept in order, each ending in a
  // newline.
  for (std::string_view line : split_lines(listed))
    if (std::find(names.begin(), names.end(), line) == names.end()) {
      kept.append(line);
      kept += '\n';
    }
  if (auto written = util::write_file_atomic(components, kept, true); !written)
    return util::fail(
        fmt::format("cannot write {}: {}", util::os_to_string_lossy(components), util::error_text(written.error())));

  std::error_code ec;
  // The journal is removed last, so any earlier failure leaves it in place for the next taker of
  // the lock to replay.
  fs::remove(journal, ec);
  if (ec) return util::fail(fmt::format("cannot remove the removal journal: {}", util::error_text(ec)));
  return {};
}

}  // namespace toolchain
