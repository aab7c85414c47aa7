/*
 * Keeps installed toolchains in step with their channels and removes those nothing uses.
 * update_channels walks the tracked channels in the state, fetches each channel's published
 * manifest digest, and installs and records a new toolchain when the digest or the installed
 * record differs. start_background_update runs that update in a detached process once a channel's
 * last check is a day old. remove_toolchain takes a toolchain out of its directory and the state,
 * and prune_unused_toolchains calls it for toolchains superseded on their origin channel whose
 * last-use marker, refreshed hourly by mark_used, is a day old.
 */
#include "toolchain/upkeep.hpp"

#include <algorithm>
#include <compare>
#include <tuple>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "proc.hpp"
#include "resolve/resolve.hpp"
#include "toolchain/ensure.hpp"
#include "toolchain/state.hpp"
#include "util/atomic_file.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/numbers.hpp"
#include "util/paths.hpp"
#include "util/semver.hpp"
#include "util/strings.hpp"
#include "util/time.hpp"

namespace toolchain {

namespace {

constexpr std::uint64_t kHourNs = 3'600'000'000'000;
constexpr std::uint64_t kDayNs = 86'400'000'000'000;

// A toolchain counts as installed only when its record file exists; update_channels relies on this
// rather than on the directory alone.
bool has_record(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / kRecordFile, ec);
}

}  // namespace

std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b) {
  auto x = util::parse_semver(a), y = util::parse_semver(b);
  if (!x || !y) return std::nullopt;
  return *x <=> *y;
}

util::Result<void> remove_toolchain(const fs::path& home, const std::string& id, InstallReporter& reporter) {
  const fs::path toolchains = toolchains_dir(home);
  std::error_code ec;
  // The id must be one plain entry name: not empty, not starting with a dot, with no slash or
  // backslash; symlink_status also makes a symlink to a directory count as not installed.
  if (id.empty() || id.front() == '.' || id.find_first_of("/\\") != std::string::npos ||
      !fs::is_directory(fs::symlink_status(toolchains / id, ec)))
    return util::fail(fmt::format("no toolchain {} is installed (`zelko toolchain list` shows them)", id));
  // The returned lock stays in scope until return, covering the rename, the state change and the
  // deletion.
  auto lock = lock_and_recover(home, id, reporter);
  if (!lock) return tl::unexpected(lock.error());
  const fs::path staging = staging_dir(toolchains);
  if (auto made = util::ensure_dir(staging); !made) return util::fail(util::error_text(made.error()));
  // The name carries the process id, e.g. id A in process 4242 gives "A.removing.4242".
  const fs::path doomed = staging / fmt::format("{}.removing.{}", id, platform::current_pid());
  // Renaming first takes the toolchain out of its directory in one step, so the slow recursive
  // delete happens elsewhere; if the state update then fails, the renamed directory stays in
  // staging.
  fs::rename(toolchains / id, doomed, ec);
  if (ec)
    return util::fail(
        fmt::format("cannot remove {}: {}", util::os_to_string_lossy(toolchains / id), util::error_text(ec)));
  if (auto dropped = state_drop_toolchain(toolchains, id); !dropped) return dropped;
  fs::remove_all(doomed, ec);
  if (ec)
    return util::fail(fmt::format("cannot remove {}: {}", util::os_to_string_lossy(doomed), util::error_text(ec)));
  return {};
}

util::Result<std::vector<std::string>> prune_unused_toolchains(const fs::path& home, InstallReporter& reporter) {
  auto state = load_channel_state(toolchains_dir(home));
  if (!state) return tl::unexpected(state.error());
  std::vector<std::string> removed;
  const std::uint64_t now = util::now_unix_ns();
  for (const auto& installed : installed_toolchains(home)) {
    auto record = read_toolchain_record(installed.dir);
    // Toolchains without a readable record or an origin channel are never pruned.
    if (!record || !record->origin) continue;
    bool named = std::any_of(state->channels.begin(), state->channels.end(),
                             [&](const auto& entry) { return entry.second.toolchain == installed.name; });
    // Kept while any channel still points at it, and also when its origin is no longer tracked;
    // only a toolchain superseded on a still-tracked channel is removed.
    if (named || !state->channels.contains(*record->origin)) continue;
    // Without a use marker the install time counts as the last use, so a fresh install survives
    // its first day.
    std::uint64_t last_use = util::modified_ns(installed.dir / kUsedMarker).value_or(record->installed_ns);
    if (now < last_use + kDayNs) continue;
    // The first failed removal ends the loop and returns only that error.
    if (auto gone = remove_toolchain(home, installed.name, reporter); !gone) return tl::unexpected(gone.error());
    removed.push_back(installed.name);
  }
  return removed;
}

void mark_used(const ResolvedToolchain& toolchain) {
  if (toolchain.external) return;
  fs::path marker = toolchain.dir / kUsedMarker;
  auto modified = util::modified_ns(marker);
  // The marker is rewritten at most once an hour, e.g. one written 30 minutes ago is left alone; a
  // failed write is ignored.
  if (modified && *modified + kHourNs > util::now_unix_ns()) return;
  (void)util::write_bytes(marker, "");
}

util::Result<UpdateStart> start_background_update(const fs::path& home, const std::string& key, const fs::path& program,
                                                  std::string_view auto_update) {
  return start_background_update(home, key, program, auto_update, util::process_environment());
}

util::Result<UpdateStart> start_background_update(const fs::path& home, const std::string& key, const fs::path& program,
                                                  std::string_view auto_update, const util::Environment& env) {
  // Any setting other than "background", or a CI environment, never starts an update.
  if (auto_update != "background" || util::is_ci(env)) return UpdateStart::NotStarted;
  fs::path dir = toolchains_dir(home);
  auto state = load_channel_state(dir);
  if (!state) return util::fail(state.error());
  auto entry = state->channels.find(key);
  if (entry == state->channels.end()) return UpdateStart::NotStarted;
  // Due once the last check is a day old; a checked_ns of 0 is always due.
  if (util::now_unix_ns() < entry->second.checked_ns + kDayNs) return UpdateStart::NotStarted;
  // Marked before spawning, so runs within the next day skip the channel even if the spawn or the
  // update fails.
  if (auto marked = state_mark_checked(dir, key); !marked) return util::fail(marked.error());
  auto log = proc::open_log(dir / ".update.log");
  if (!log) return util::fail(util::error_text(log.error()));
  auto command = resolve::hidden_command_args(program);
  // Appends "toolchain update --channel <key> --background"; the child's output goes to
  // .update.log in the toolchains directory.
  for (const char* arg : {"toolchain", "update", "--channel"}) command.arg(arg);
  command.arg(key).arg("--background");
  if (auto started = proc::spawn_detached(command, log->get()); !started)
    return util::fail(
        fmt::format("cannot start {}: {}", util::os_to_string_lossy(program), util::error_text(started.error())));
  return UpdateStart::Started;
}

std::optional<ResolvedToolchain> newest_installed_toolchain(const std::vector<ResolvedToolchain>& toolchains) {
  std::optional<ResolvedToolchain> newest;
  std::string newest_version;
  for (const auto& toolchain : toolchains) {
    if (toolchain.external) continue;
    auto record = read_toolchain_record(toolchain.dir);
    // Comparing a version with itself only checks that it parses, so records without a semantic
    // version are skipped and the dereference below always has a value.
    if (!record || !compare_versions(record->version, record->version)) continue;
    // An equal version also replaces the newest so far, so among equal versions the last in the
    // list wins.
    if (!newest || *compare_versions(record->version, newest_version) != std::strong_ordering::less) {
      newest = toolchain;
      newest_version = record->version;
    }
  }
  return newest;
}

util::Result<std::vector<ChannelUpdate>> update_channels(const InstallPaths& paths, std::string_view server,
                                                         const std::optional<std::string>& channel_filter,
                                                         InstallReporter& reporter) {
  return update_channels(paths, server, channel_filter, reporter, util::process_environment());
}

util::Result<std::vector<ChannelUpdate>> update_channels(const InstallPaths& paths, std::string_view server,
                                                         const std::optional<std::string>& channel_filter,
                                                         InstallReporter& reporter, const util::Environment& env) {
  const net::HttpClient client = net::new_agent(env);
  const fs::path toolchains = toolchains_dir(paths.home);
  auto state = load_channel_state(toolchains);
  if (!state) return tl::unexpected(state.error());
  std::vector<ChannelUpdate> updates;
  for (const auto& [key, entry] : state->channels) {
    if (channel_filter && key != *channel_filter) continue;
    auto parsed = parse_toolchain_spec(key);
    const auto* spec = parsed ? std::get_if<DistSpec>(&*parsed) : nullptr;
    // Only undated keys with an explicit host are updated; keys that fail to parse or name a
    // linked or path toolchain are skipped.
    if (!spec || spec->date || !spec->host) continue;
    // A release is updated only as a minor such as "1.98"; "1.98.1" has two dots and is skipped.
    if (spec->channel.kind == DistChannel::Kind::Release &&
        std::count(spec->channel.release.begin(), spec->channel.release.end(), '.') != 1)
      continue;
    // Checked per qualifying channel, so when no channel qualifies the server is never contacted.
    if (auto checked = check_dist_server(server); !checked) return tl::unexpected(checked.error());

    const std::string host = *spec->host;
    const std::string url = channel_manifest_url(server, channel_text(spec->channel));
    auto digest_file = net::get_with_retry(client, url + ".sha256");
    if (!digest_file) return util::fail(net::describe_download_error(digest_file.error()));
    std::string published = published_digest(*digest_file);
    // With an unchanged digest and a complete install only the checked time moves; an empty
    // published digest always leads to the full manifest fetch.
    if (!published.empty() && published == entry.manifest_sha256 && has_record(toolchains / entry.toolchain)) {
      if (auto marked = state_mark_checked(toolchains, key); !marked) return tl::unexpected(marked.error());
      continue;
    }

    auto previous = read_toolchain_record(toolchains / entry.toolchain);
    ManifestWants wants{host, ToolchainProfile::Default, {}, {}};
    if (previous) {
      // The new toolchain inherits the components, targets and profile of the one the channel
      // pointed at; an unknown profile name falls back to the default.
      wants.components = carried_components(previous->components, host);
      wants.targets = carried_targets(previous->components, host);
      wants.profile = parse_profile_name(previous->profile).value_or(ToolchainProfile::Default);
    }
    DistSpec undated{spec->channel, std::nullopt, host};
    auto manifest = fetch_channel_manifest(client, server, undated, wants);
    if (!manifest) return tl::unexpected(manifest.error());
    auto id = toolchain_id_from_manifest(spec->channel, manifest->raw, host);
    if (!id) return tl::unexpected(id.error());

    if (!has_record(toolchains / *id)) {
      auto lock = lock_and_recover(paths.home, *id, reporter);
      if (!lock) return tl::unexpected(lock.error());
      // Checked again under the lock, since another process may have finished the same install
      // while this one waited.
      if (!has_record(toolchains / *id)) {
        auto archives = select_components(manifest->raw, host, wants.profile, wants.components, wants.targets);
        if (!archives)
          return util::fail(
              fmt::format("Rust {}: {}", release_version(manifest->raw), describe_component_error(archives.error())));
        NewToolchain request{*id, host, *manifest, key, wants.profile, std::move(*archives)};
        auto installed = install_new_toolchain(paths, request, FetchContext{client, server, host, reporter});
        if (!installed) return tl::unexpected(installed.error());
      }
    }
    // Only a changed toolchain is reported, but the entry is recorded either way, storing the new
    // digest and check time.
    if (*id != entry.toolchain) updates.push_back({key, entry.toolchain, *id});
    if (auto recorded = state_record_channel(toolchains, key, *id, manifest->manifest_sha256); !recorded)
      return tl::unexpected(recorded.error());
  }
  return updates;
}

}  // namespace toolchain
