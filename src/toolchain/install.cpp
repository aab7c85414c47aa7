// Placing unpacked component archives: a new toolchain in its staging
// directory, renamed into place only complete; components added to a live
// toolchain under a journal that lets any later process undo a half-done
// addition.

#include "toolchain/install.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "platform/file_io.hpp"
#include "platform/process.hpp"
#include "util/atomic_file.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"
#include "util/time.hpp"

namespace toolchain {

namespace {

// Accepts 1 to 64 ASCII characters: a letter or digit first, then letters, digits, '-', '.' or
// '_'. "rust-std" passes, while ".x" and "a/b" fail, which keeps a name usable as a single path
// part as in `manifest-<name>`.
bool is_component_name(std::string_view name) {
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (name.empty() || name.size() > 64 || !alnum(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return alnum(c) || c == '-' || c == '.' || c == '_'; });
}

util::Result<void> create_dirs(const fs::path& dir) {
  if (auto made = util::ensure_dir(dir); !made)
    return util::fail(
        fmt::format("cannot create {}: {}", util::os_to_string_lossy(dir), util::error_text(made.error())));
  return {};
}

// Writes lib/rustlib/manifest-<name> with the kind:path lines, then appends the name to
// lib/rustlib/components. A failure in the append leaves the manifest without its components line.
util::Result<void> record_component(const fs::path& toolchain_dir, const std::string& name,
                                    const std::string& manifest) {
  fs::path rustlib = toolchain_dir / "lib/rustlib";
  if (auto made = create_dirs(rustlib); !made) return made;
  auto fail = [&](const std::error_code& ec) {
    return util::fail(fmt::format("cannot record {}: {}", name, util::error_text(ec)));
  };
  if (auto written = util::write_file_atomic(rustlib / ("manifest-" + name), manifest, false); !written)
    return fail(written.error());
  if (auto appended = platform::append_file(rustlib / "components", name + "\n"); !appended)
    return fail(appended.error());
  return {};
}

// Staging names carry the process id, so two processes working on the same toolchain id pick
// different names.
std::string pid_text() { return std::to_string(platform::current_pid()); }

// Rewrites `components` without the given names, keeping the other lines.
util::Result<void> drop_component_lines(const fs::path& toolchain_dir, const std::vector<std::string>& names,
                                        bool keep_when_unreadable) {
  fs::path file = toolchain_dir / "lib/rustlib/components";
  auto read = platform::read_file(file);
  // When keep_when_unreadable is set, an unreadable file is left alone. Otherwise it counts as
  // empty and is rewritten with no lines.
  if (!read && keep_when_unreadable) return {};
  const std::string text = read.value_or("");
  std::string kept;
  // Blank lines are dropped along with the named ones: "rustc\ncargo\n\nclippy\n" without cargo
  // becomes "rustc\nclippy\n".
  for (std::string_view line : split_lines(text))
    if (line.empty() ? false : std::find(names.begin(), names.end(), line) == names.end()) {
      kept.append(line);
      kept += '\n';
    }
  if (auto written = util::write_file_atomic(file, kept, true); !written)
    return util::fail(
        fmt::format("cannot write {}: {}", util::os_to_string_lossy(file), util::error_text(written.error())));
  return {};
}

}  // namespace

// symlink_status does not follow links, so a dangling symlink counts as existing, and a status
// error counts as absent.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// A directory is removed recursively. Anything else, a symlink to a directory included, is removed
// as one entry, and errors are ignored.
void remove_entry(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (!fs::exists(status)) return;
  if (fs::is_directory(status))
    fs::remove_all(path, ec);
  else
    fs::remove(path, ec);
}

// Treats both '/' and '\' as separators and accepts only relative paths with no empty, "." or ".."
// part. "bin/rustc" passes; "/bin", "C:x", "a//b", "a/./b" and "../x" fail. A single trailing
// separator, as in "lib/", passes.
bool is_plain_relative_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  if (path.front() == '/' || path.front() == '\\') return false;
  if (path.size() >= 2 && path[1] == ':') return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find_first_of("/\\", start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (part == "." || part == ".." || (part.empty() && end != std::string_view::npos)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// The components file lists names, and each name's manifest.in lists `file:<path>` or `dir:<path>`
// lines. Blank lines are skipped, and any other malformed line fails the whole read;
// place_component reads this before moving anything, so a bad layout moves nothing.
util::Result<std::vector<InstallerComponent>> read_installer_layout(const fs::path& unpacked) {
  auto list = platform::read_file(unpacked / "components");
  if (!list)
    return util::fail(
        fmt::format("{}: no components list: {}", util::os_to_string_lossy(unpacked), util::error_text(list.error())));
  std::vector<InstallerComponent> layout;
  for (std::string_view raw : split_lines(*list)) {
    std::string_view name = util::trim(raw);
    if (name.empty()) continue;
    if (!is_component_name(name))
      return util::fail(fmt::format("{}: `{}` is not a component name", util::os_to_string_lossy(unpacked), name));
    fs::path manifest = unpacked / name / "manifest.in";
    auto text = platform::read_file(manifest);
    if (!text)
      return util::fail(
          fmt::format("cannot read {}: {}", util::os_to_string_lossy(manifest), util::error_text(text.error())));
    InstallerComponent component{std::string(name), {}};
    for (std::string_view line : split_lines(*text)) {
      if (line.empty()) continue;
      std::size_t colon = line.find(':');
      std::string_view kind = line.substr(0, colon);
      // "dir:share/doc" splits into kind "dir" and path "share/doc", while a line with no colon
      // fails.
      std::string_view path = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
      if (colon == std::string_view::npos || (kind != "file" && kind != "dir") || !is_plain_relative_path(path))
        return util::fail(fmt::format("{}: unreadable line {}", util::os_to_string_lossy(manifest), line));
      component.entries.push_back({std::string(kind), std::string(path)});
    }
    layout.push_back(std::move(component));
  }
  return layout;
}

// Moves each entry of each component from the unpacked tree into the toolchain, records each
// component and returns the names placed. Moves already made are not undone on failure:
// install_new_toolchain discards the staged tree, and install_components relies on its journal.
util::Result<std::vector<std::string>> place_component(const fs::path& unpacked, const fs::path& toolchain_dir,
                                                       const std::vector<InstalledComponent>* existing) {
  auto layout = read_installer_layout(unpacked);
  if (!layout) return tl::unexpected(layout.error());
  std::vector<std::string> names;
  for (const auto& component : *layout) {
    // With an existing list, a component name already recorded in the toolchain is refused before
    // any of its entries move.
    if (existing)
      for (const auto& installed : *existing)
        if (std::find(installed.names.begin(), installed.names.end(), component.name) != installed.names.end())
          return util::fail(
              fmt::format("{} has component {} already", util::os_to_string_lossy(toolchain_dir), component.name));
    std::string manifest;
    for (const auto& entry : component.entries) {
      fs::path source = unpacked / component.name / entry.path;
      fs::path destination = toolchain_dir / entry.path;
      // Never overwrites: an entry already present, even as a dangling link, stops the install.
      if (exists_no_follow(destination))
        return util::fail(
            fmt::format("{} would replace {}, which another component installed", component.name, entry.path));
      if (auto made = create_dirs(destination.parent_path()); !made) return tl::unexpected(made.error());
      std::error_code ec;
      fs::rename(source, destination, ec);
      if (ec) return util::fail(fmt::format("cannot install {}: {}", entry.path, util::error_text(ec)));
      manifest += fmt::format("{}:{}\n", entry.kind, entry.path);
    }
    if (auto recorded = record_component(toolchain_dir, component.name, manifest); !recorded)
      return tl::unexpected(recorded.error());
    names.push_back(component.name);
  }
  return names;
}

// Collects the matches first and deletes them afterwards, so the directory is not changed while it
// is being listed. A listing error just ends the scan.
void remove_staging_entries(const fs::path& dir, std::string_view prefix) {
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (util::os_to_string_lossy(it->path().filename()).starts_with(prefix)) doomed.push_back(it->path());
  for (const auto& path : doomed) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
}

bool has_staging_entries(const fs::path& dir, std::string_view prefix) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (util::os_to_string_lossy(it->path().filename()).starts_with(prefix)) return true;
  return false;
}

util::Result<void> write_toolchain_file(const fs::path& toolchain_dir, std::string_view relative,
                                        std::string_view bytes) {
  if (auto written = util::write_bytes(toolchain_dir / relative, bytes); !written)
    return util::fail(fmt::format("cannot write {}: {}", relative, util::error_text(written.error())));
  return {};
}

// Builds the toolchain under staging/<id>.<pid> and renames it to toolchains/<id> only after the
// components, channel manifest, installer version and record are all written. A failure removes
// the staged tree. Downloads are deleted only on success, so a retry can reuse them.
util::Result<fs::path> install_new_toolchain(const InstallPaths& paths, const NewToolchain& request,
                                             const FetchContext& context) {
  fs::path toolchains = toolchains_dir(paths.home);
  fs::path final_dir = toolchains / request.id;
  // Any entry at the final name, complete or not, blocks the install, and the message names the
  // command that removes it.
  if (exists_no_follow(final_dir))
    return util::fail(fmt::format("{} exists but is not a complete toolchain; `zelko toolchain remove {}` deletes it",
                                  util::os_to_string_lossy(final_dir), request.id));
  fs::path staging = staging_dir(toolchains);
  if (auto made = create_dirs(staging); !made) return tl::unexpected(made.error());
  fs::path staged = staging / fmt::format("{}.{}", request.id, pid_text());
  if (auto made = create_dirs(staged / "lib/rustlib"); !made) return tl::unexpected(made.error());
  // This base begins like the staged name but adds ".unpack". With id "x" and pid 7, clearing the
  // prefix "x.7.unpack" removes "x.7.unpack.0" but never the staged "x.7".
  std::string unpack_base = fmt::format("{}.{}.unpack", request.id, pid_text());

  auto build = [&]() -> util::Result<void> {
    auto unpacked = fetch_and_unpack(paths, staging, unpack_base, request.archives, context);
    if (!unpacked) return tl::unexpected(unpacked.error());
    ToolchainRecord record{request.id,
                           release_version(request.manifest.raw),
                           request.manifest.raw.date,
                           request.host,
                           std::string(profile_name(request.profile)),
                           {},
                           util::now_unix_ns(),
                           request.origin};
    for (std::size_t i = 0; i < request.archives.size(); ++i) {
      // No existing list is passed because the staged tree starts empty. Each unpacked directory
      // is deleted once its components are placed, before the next archive is handled.
      auto names = place_component((*unpacked)[i], staged, nullptr);
      if (!names) return tl::unexpected(names.error());
      record.components.push_back({request.archives[i].pkg, request.archives[i].target, std::move(*names)});
      std::error_code ignored;
      fs::remove_all((*unpacked)[i], ignored);
    }
    if (auto written = write_toolchain_file(staged, "lib/rustlib/channel-manifest.toml", request.manifest.text);
        !written)
      return written;
    if (auto written = write_toolchain_file(staged, "lib/rustlib/rust-installer-version", "3\n"); !written)
      return written;
    if (auto written = write_toolchain_record(staged, record); !written) return written;
    std::error_code ec;
    fs::rename(staged, final_dir, ec);
    if (ec)
      return util::fail(fmt::format("cannot move the toolchain into {}: {}", util::os_to_string_lossy(final_dir),
                                    util::error_text(ec)));
    return {};
  };

  auto built = build();
  // Runs whether build succeeded or not, clearing the unpack directories that this call made.
  remove_staging_entries(staging, unpack_base);
  if (!built) {
    std::error_code ignored;
    fs::remove_all(staged, ignored);
    return tl::unexpected(built.error());
  }
  delete_downloaded_archives(paths, request.archives);
  return final_dir;
}

// Adds components to a live toolchain. Before anything moves, each destination is checked and a
// journal line `pkg<TAB>target<TAB>component<TAB>path` is written for each entry. The record is
// rewritten with the new components before the journal is deleted, so a journal left behind names
// what undo_install_journal has to remove.
util::Result<void> install_components(const InstallPaths& paths, const fs::path& toolchain_dir,
                                      const std::vector<ComponentArchive>& archives, const FetchContext& context) {
  auto record = read_toolchain_record(toolchain_dir);
  if (!record) return tl::unexpected(record.error());
  fs::path staging = staging_dir(toolchains_dir(paths.home));
  if (auto made = create_dirs(staging); !made) return made;
  std::string unpack_base = fmt::format("{}.add.{}", record->id, pid_text());
  fs::path journal = toolchain_dir / "lib/rustlib" / kAddingJournal;

  auto add = [&]() -> util::Result<void> {
    auto unpacked = fetch_and_unpack(paths, staging, unpack_base, archives, context);
    if (!unpacked) return tl::unexpected(unpacked.error());
    std::string text;
    for (std::size_t i = 0; i < archives.size(); ++i) {
      auto layout = read_installer_layout((*unpacked)[i]);
      if (!layout) return tl::unexpected(layout.error());
      for (const auto& component : *layout)
        for (const auto& entry : component.entries) {
          // This first pass refuses a taken destination before the journal is written or anything
          // moves.
          if (exists_no_follow(toolchain_dir / entry.path))
            return util::fail(
                fmt::format("{} would replace {}, which another component installed", component.name, entry.path));
          text += fmt::format("{}\t{}\t{}\t{}\n", archives[i].pkg, archives[i].target, component.name, entry.path);
        }
    }
    if (auto written = util::write_file_atomic(journal, text, true); !written)
      return util::fail(fmt::format("cannot write the install journal: {}", util::error_text(written.error())));
    for (std::size_t i = 0; i < archives.size(); ++i) {
      auto names = place_component((*unpacked)[i], toolchain_dir, &record->components);
      if (!names) return tl::unexpected(names.error());
      record->components.push_back({archives[i].pkg, archives[i].target, std::move(*names)});
    }
    // Writing the record before removing the journal matters: once the record names these
    // archives, undo skips their lines, so a stop between the two steps undoes nothing that
    // finished.
    if (auto written = write_toolchain_record(toolchain_dir, *record); !written) return written;
    std::error_code ec;
    fs::remove(journal, ec);
    if (ec) return util::fail(fmt::format("cannot remove the install journal: {}", util::error_text(ec)));
    return {};
  };

  auto added = add();
  remove_staging_entries(staging, unpack_base);
  if (added) {
    delete_downloaded_archives(paths, archives);
    return {};
  }
  // Any journal present is undone here. If the undo itself fails, its error is returned instead of
  // the install's.
  if (exists_no_follow(journal))
    if (auto undone = undo_install_journal(toolchain_dir); !undone) return undone;
  return added;
}

// Lines whose pkg and target already appear in the toolchain record are skipped as finished. For
// the other lines, the entry is deleted if present, and each component named loses its manifest
// file and its components line. The journal is removed last, so a failed undo can run again.
util::Result<void> undo_install_journal(const fs::path& toolchain_dir) {
  auto record = read_toolchain_record(toolchain_dir);
  if (!record) return tl::unexpected(record.error());
  fs::path journal = toolchain_dir / "lib/rustlib" / kAddingJournal;
  auto text = platform::read_file(journal);
  if (!text) return util::fail(fmt::format("cannot read the install journal: {}", util::error_text(text.error())));

  std::vector<std::string> undone;
  for (std::string_view line : split_lines(*text)) {
    const auto fields = util::split(line, '\t');
    // A line needs four tab-separated fields, a plain relative path and a valid component name.
    // Otherwise undo stops at that line and leaves the journal in place, so a path like "../x" is
    // never removed.
    if (fields.size() != 4 || !is_plain_relative_path(fields[3]) || !is_component_name(fields[2]))
      return util::fail(fmt::format("{}: unreadable line {}", util::os_to_string_lossy(journal), line));
    bool completed = std::any_of(record->components.begin(), record->components.end(), [&](const auto& component) {
      return component.pkg == fields[0] && component.target == fields[1];
    });
    if (completed) continue;
    fs::path path = toolchain_dir / fields[3];
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    // A missing entry is fine, since the addition may have stopped before moving it.
    if (fs::exists(status)) {
      if (fs::is_directory(status))
        fs::remove_all(path, ec);
      else
        fs::remove(path, ec);
      if (ec)
        return util::fail(fmt::format("cannot undo {}: {}", util::os_to_string_lossy(path), util::error_text(ec)));
    }
    // Each name is kept once even when a component has many entries, so two lines for the same
    // component give one undone name.
    if (std::find(undone.begin(), undone.end(), fields[2]) == undone.end()) undone.emplace_back(fields[2]);
  }
  for (const auto& name : undone) {
    std::error_code ignored;
    fs::remove(toolchain_dir / "lib/rustlib" / ("manifest-" + name), ignored);
  }
  // Passes true so that an unreadable components file is kept rather than rewritten empty.
  if (auto dropped = drop_component_lines(toolchain_dir, undone, true); !dropped) return dropped;
  std::error_code ec;
  fs::remove(journal, ec);
  if (ec) return util::fail(fmt::format("cannot remove the install journal: {}", util::error_text(ec)));
  return {};
}

}  // namespace toolchain
