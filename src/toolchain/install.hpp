#pragma once
// Building toolchain directories from component archives: fetching and
// unpacking on worker threads, placing each installer component by rename,
// new toolchains staged and renamed into place whole, components added and
// removed under journals, and the toolchain lock whose taker finishes or
// undoes what an interrupted process left.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/net.hpp"
#include "toolchain/components.hpp"
#include "toolchain/dist.hpp"
#include "toolchain/file.hpp"
#include "toolchain/record.hpp"
#include "toolchain/reporter.hpp"
#include "util/error.hpp"
#include "util/lock.hpp"
#include "util/strings.hpp"

namespace toolchain {

namespace fs = std::filesystem;

// Where toolchains and downloaded archives live.
struct InstallPaths {
  fs::path home;
  fs::path cache;
};

// Everything an archive download needs besides the archive.
struct FetchContext {
  const net::HttpClient& client;
  std::string_view server;
  std::string_view host;  // for labels only
  InstallReporter& reporter;
};

// One unpacked directory per archive, in list order, or the error of the
// lowest position.
util::Result<std::vector<fs::path>> fetch_and_unpack(const InstallPaths& paths, const fs::path& staging,
                                                     std::string_view base,
                                                     const std::vector<ComponentArchive>& archives,
                                                     const FetchContext& context);
void delete_downloaded_archives(const InstallPaths& paths, const std::vector<ComponentArchive>& archives);
// The top directory of an archive's entries: its file name without ".tar.xz".
std::string archive_stem(std::string_view url);

struct InstallerEntry {
  std::string kind;  // "file" or "dir"
  std::string path;
  bool operator==(const InstallerEntry&) const = default;
};

struct InstallerComponent {
  std::string name;
  std::vector<InstallerEntry> entries;
  bool operator==(const InstallerComponent&) const = default;
};

util::Result<std::vector<InstallerComponent>> read_installer_layout(const fs::path& unpacked);
util::Result<std::vector<std::string>> place_component(const fs::path& unpacked, const fs::path& toolchain_dir,
                                                       const std::vector<InstalledComponent>* existing);

// No drive, no root, no "." or ".." part: a path that stays inside the
// directory it is joined to. Paths read back from journals and manifests are
// checked with it before anything is moved or deleted.
bool is_plain_relative_path(std::string_view path);

using util::split_lines;
// Whether anything (a dangling link too) is at the path.
bool exists_no_follow(const fs::path& path);
// Removes a file or a link as one entry, a real directory with its content;
// errors are ignored.
void remove_entry(const fs::path& path);

// A new toolchain: staged in `.staging`, renamed into <home>/toolchains/<id>.
struct NewToolchain {
  std::string id;
  std::string host;
  const ChannelManifest& manifest;
  std::optional<std::string> origin;
  ToolchainProfile profile;
  std::vector<ComponentArchive> archives;
};
util::Result<fs::path> install_new_toolchain(const InstallPaths& paths, const NewToolchain& request,
                                             const FetchContext& context);

void remove_staging_entries(const fs::path& dir, std::string_view prefix);
// Whether `dir` holds an entry whose name starts with `prefix`.
bool has_staging_entries(const fs::path& dir, std::string_view prefix);
util::Result<void> write_toolchain_file(const fs::path& toolchain_dir, std::string_view relative,
                                        std::string_view bytes);

// Adds archives to an installed toolchain under the `.zelko-adding` journal.
util::Result<void> install_components(const InstallPaths& paths, const fs::path& toolchain_dir,
                                      const std::vector<ComponentArchive>& archives, const FetchContext& context);
util::Result<void> undo_install_journal(const fs::path& toolchain_dir);

// Takes <home>/toolchains/.locks/<id>.lock and finishes interrupted work.
util::Result<util::LockFile> lock_and_recover(const fs::path& home, std::string_view id, InstallReporter& reporter);
util::Result<void> remove_components(const fs::path& toolchain_dir, const std::vector<ComponentPair>& pairs);
util::Result<void> replay_removal_journal(const fs::path& toolchain_dir);

inline constexpr std::string_view kAddingJournal = ".zelko-adding";
inline constexpr std::string_view kRemovingJournal = ".zelko-removing";

}  // namespace toolchain
