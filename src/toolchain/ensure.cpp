/*
 * Makes a chosen toolchain usable. ensure_installed merges what a toolchain file asks for with the
 * caller's request, then branches on the spec. A linked name is looked up in the channel state
 * and, like a directory spec, only checked by check_external_toolchain. A distribution spec goes
 * to ensure_dist, which first looks for an installed toolchain without the network; only otherwise
 * does it check the server, fetch the channel manifest, install under the toolchain's lock and
 * record a tracked channel's new toolchain in the channel state. On both paths
 * add_missing_components then adds, under the same lock, any component and target pair the
 * toolchain's record lacks, and installed_as_requested repeats the lookups read-only so callers
 * can skip lock and download.
 */
#include "toolchain/ensure.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/file_io.hpp"
#include "toolchain/state.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace toolchain {

namespace {

// A directory counts as installed only when its record is a regular file; the error_code overload
// turns a missing directory or a stat failure into false rather than an exception.
bool has_record(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / kRecordFile, ec);
}

template <class T>
std::vector<T> concat(const std::vector<T>& a, const std::vector<T>& b) {
  std::vector<T> out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// A `components` line of a toolchain another tool installed: the name,
// perhaps with "-preview", perhaps followed by "-<target>".
bool line_names_component(std::string_view line, std::string_view name) {
  // Example: name "rustfmt", line "rustfmt-preview-<triple>": rest becomes "-preview-<triple>",
  // then "-<triple>", accepted when is_target_triple accepts <triple>. A different component
  // sharing the prefix, such as "rustc-dev" for "rustc", passes only if is_target_triple accepts
  // what follows the dash.
  if (!line.starts_with(name)) return false;
  std::string_view rest = line.substr(name.size());
  // 8 is the length of "-preview".
  if (rest.starts_with("-preview")) rest.remove_prefix(8);
  return rest.empty() || (rest.front() == '-' && is_target_triple(rest.substr(1)));
}

// The installed toolchain a distribution spec stands for, found without the
// server: a dated or numbered release by its own name, a tracked channel by
// what the channel state last recorded for it.
std::optional<std::string> installed_dist_toolchain(const fs::path& toolchains, const DistSpec& spec,
                                                    const std::string& host, const ChannelState& state) {
  // The key is built exactly as in ensure_dist, so the channel state entry looked up here is the
  // one ensure_dist records.
  const std::string channel = channel_text(spec.channel);
  const std::string key =
      spec.date ? fmt::format("{}-{}-{}", channel, *spec.date, host) : fmt::format("{}-{}", channel, host);
  const bool tracked = is_tracked_channel(spec.channel, spec.date.has_value());
  // A dated non-stable spec names its directory directly; an untracked release is found as
  // "<channel>-<host>"; a tracked channel uses whatever toolchain the state last recorded for the
  // key. A dated stable spec skips the first branch and is found only through the later ones.
  std::optional<std::string> candidate;
  if (spec.date && spec.channel.kind != DistChannel::Kind::Stable)
    candidate = key;
  else if (spec.channel.kind == DistChannel::Kind::Release && !tracked)
    candidate = fmt::format("{}-{}", channel, host);
  else if (tracked) {
    if (auto it = state.channels.find(key); it != state.channels.end()) candidate = it->second.toolchain;
  }
  // The candidate is checked with is_valid_link_name before it is joined to the path, and it must
  // carry a record; otherwise the caller treats the toolchain as absent and installs it.
  if (candidate && is_valid_link_name(*candidate) && has_record(toolchains / *candidate)) return candidate;
  return std::nullopt;
}

// Keeps the order of `wanted`; a pair listed twice in `wanted` is reported twice if absent.
std::vector<ComponentPair> missing_components(const ToolchainRecord& record, const std::vector<ComponentPair>& wanted) {
  std::vector<ComponentPair> missing;
  for (const auto& pair : wanted)
    if (!has_component(record.components, pair)) missing.push_back(pair);
  return missing;
}

// What a toolchain file asks for comes with what the caller asks for.
ToolchainRequest merged_request(const ToolchainChoice& choice, const ToolchainRequest& request) {
  // The file's components and targets come first and the caller's are appended without removing
  // duplicates; the caller's profile wins, and the file's is only a fallback.
  if (!choice.file_request) return request;
  ToolchainRequest merged{concat(choice.file_request->components, request.components),
                          concat(choice.file_request->targets, request.targets), request.profile};
  if (!merged.profile) merged.profile = choice.file_request->profile;
  return merged;
}

util::Result<EnsuredToolchain> ensure_dist(const InstallPaths& paths, const DistSpec& spec,
                                           const std::vector<std::string>& components,
                                           const std::vector<std::string>& targets, ToolchainProfile profile,
                                           std::string_view server, InstallReporter& reporter,
                                           const util::Environment& env, const ChannelState* known_state) {
  const std::string host = spec.host ? *spec.host : default_host();
  const net::HttpClient client = net::new_agent(env);
  const std::string channel = channel_text(spec.channel);
  const std::string key =
      spec.date ? fmt::format("{}-{}-{}", channel, *spec.date, host) : fmt::format("{}-{}", channel, host);
  const bool tracked = is_tracked_channel(spec.channel, spec.date.has_value());
  const fs::path toolchains = toolchains_dir(paths.home);

  // Untracked specs leave the state empty, because installed_dist_toolchain consults it only for
  // tracked channels.
  ChannelState state;
  if (tracked && known_state) {
    state = *known_state;
  } else if (tracked) {
    auto loaded = load_channel_state(toolchains);
    if (!loaded) return tl::unexpected(loaded.error());
    state = std::move(*loaded);
  }
  // An installed candidate skips the server check, the manifest download and the lock here;
  // add_missing_components still decides whether the lock is needed.
  std::optional<std::string> candidate = installed_dist_toolchain(toolchains, spec, host, state);

  std::string name;
  bool installed_new = false;
  if (candidate) {
    name = *candidate;
  } else {
    if (auto checked = check_dist_server(server); !checked) return tl::unexpected(checked.error());
    auto manifest = fetch_channel_manifest(client, server, spec, ManifestWants{host, profile, components, targets});
    if (!manifest) return tl::unexpected(manifest.error());
    auto id = toolchain_id_from_manifest(spec.channel, manifest->raw, host);
    if (!id) return tl::unexpected(id.error());
    name = std::move(*id);
    {
      // The record is checked again under the lock, so a toolchain another process finished while
      // this one waited is not reinstalled and installed_new stays false for it. The lock is
      // released at the closing brace.
      auto lock = lock_and_recover(paths.home, name, reporter);
      if (!lock) return tl::unexpected(lock.error());
      if (!has_record(toolchains / name)) {
        auto archives = select_components(manifest->raw, host, profile, components, targets);
        if (!archives)
          return util::fail(
              fmt::format("Rust {}: {}", release_version(manifest->raw), describe_component_error(archives.error())));
        // Only a tracked channel passes its key to the new toolchain; a dated or numbered install
        // gets none.
        NewToolchain request{name,      host,
                             *manifest, tracked ? std::optional<std::string>(key) : std::nullopt,
                             profile,   std::move(*archives)};
        auto installed = install_new_toolchain(paths, request, FetchContext{client, server, host, reporter});
        if (!installed) return tl::unexpected(installed.error());
        installed_new = true;
      }
    }
    // The channel is recorded after the lock is released and also when another process did the
    // install, together with the manifest's SHA-256.
    if (tracked)
      if (auto recorded = state_record_channel(toolchains, key, name, manifest->manifest_sha256); !recorded)
        return tl::unexpected(recorded.error());
  }
  // Runs on both paths; the profile is not passed, so it only shapes a fresh install. OR-ing
  // installed_new keeps a fresh install counted even when no component had to be added.
  auto ensured = add_missing_components(paths, name, host, components, targets, server, client, reporter);
  if (ensured) ensured->installed_anything |= installed_new;
  return ensured;
}

// An external toolchain is checked, never changed.
util::Result<EnsuredToolchain> as_ensured(util::Result<ResolvedToolchain> checked) {
  // External toolchains are reported as never having installed anything.
  if (!checked) return tl::unexpected(checked.error());
  return EnsuredToolchain{std::move(*checked), false};
}

}  // namespace

util::Result<std::string> toolchain_id_from_manifest(const DistChannel& channel, const Raw& raw,
                                                     std::string_view host) {
  // Beta and nightly ids carry the manifest's date, as "nightly-<date>-<host>"; every other
  // channel is named "<release version>-<host>" from the manifest.
  std::string id = channel.kind == DistChannel::Kind::Beta || channel.kind == DistChannel::Kind::Nightly
                       ? fmt::format("{}-{}-{}", channel_text(channel), raw.date, host)
                       : fmt::format("{}-{}", release_version(raw), host);
  // The id becomes a directory name under the toolchains directory, so an unusable one is refused
  // before any install.
  if (!is_valid_link_name(id))
    return util::fail(fmt::format("the release manifest gives the toolchain an unusable name `{}`", id));
  return id;
}

namespace {

util::Result<EnsuredToolchain> ensure(const InstallPaths& paths, const ToolchainChoice& choice,
                                      const ToolchainRequest& request, std::string_view server,
                                      InstallReporter& reporter, const util::Environment& env,
                                      const ChannelState* known_state) {
  auto [components, targets, profile] = merged_request(choice, request);

  if (const auto* linked = std::get_if<LinkedSpec>(&choice.spec)) {
    // A caller-supplied state is copied instead of reading the state file again.
    util::Result<ChannelState> loaded =
        known_state ? util::Result<ChannelState>(*known_state) : load_channel_state(toolchains_dir(paths.home));
    if (!loaded) return tl::unexpected(loaded.error());
    const ChannelState& state = *loaded;
    auto it = state.linked.find(linked->name);
    if (it == state.linked.end())
      return util::fail(
          fmt::format("no toolchain is named `{0}` (`zelko toolchain link {0} <dir>` names one)", linked->name));
    // Linked and directory toolchains are only checked; a missing component or target is an error,
    // never an install.
    return as_ensured(check_external_toolchain(linked->name, it->second, components, targets));
  }
  if (const auto* path = std::get_if<PathSpec>(&choice.spec))
    return as_ensured(check_external_toolchain(format_toolchain_spec(choice.spec), path->dir, components, targets));
  // With no profile in the request or the toolchain file, the default profile is installed.
  return ensure_dist(paths, std::get<DistSpec>(choice.spec), components, targets,
                     profile.value_or(ToolchainProfile::Default), server, reporter, env, known_state);
}

}  // namespace

util::Result<EnsuredToolchain> ensure_installed(const InstallPaths& paths, const ToolchainChoice& choice,
                                                const ToolchainRequest& request, std::string_view server,
                                                InstallReporter& reporter) {
  return ensure_installed(paths, choice, request, server, reporter, util::process_environment());
}

util::Result<EnsuredToolchain> ensure_installed(const InstallPaths& paths, const ToolchainChoice& choice,
                                                const ToolchainRequest& request, std::string_view server,
                                                InstallReporter& reporter, const util::Environment& env) {
  return ensure(paths, choice, request, server, reporter, env, nullptr);
}

util::Result<EnsuredToolchain> ensure_installed(const InstallPaths& paths, const ToolchainChoice& choice,
                                                const ToolchainRequest& request, std::string_view server,
                                                InstallReporter& reporter, const util::Environment& env,
                                                const ChannelState& state) {
  return ensure(paths, choice, request, server, reporter, env, &state);
}

std::optional<ResolvedToolchain> installed_as_requested(const fs::path& home, const ToolchainChoice& choice,
                                                        const ToolchainRequest& request, const ChannelState& state) {
  // The same merge as ensure, so this answers for exactly what ensure_installed would need.
  auto [components, targets, profile] = merged_request(choice, request);
  auto checked = [](util::Result<ResolvedToolchain> toolchain) -> std::optional<ResolvedToolchain> {
    if (!toolchain) return std::nullopt;
    return std::move(*toolchain);
  };
  if (const auto* linked = std::get_if<LinkedSpec>(&choice.spec)) {
    auto it = state.linked.find(linked->name);
    if (it == state.linked.end()) return std::nullopt;
    return checked(check_external_toolchain(linked->name, it->second, components, targets));
  }
  if (const auto* path = std::get_if<PathSpec>(&choice.spec))
    return checked(check_external_toolchain(format_toolchain_spec(choice.spec), path->dir, components, targets));
  const auto& spec = std::get<DistSpec>(choice.spec);
  const std::string host = spec.host ? *spec.host : default_host();
  const fs::path toolchains = toolchains_dir(home);
  auto name = installed_dist_toolchain(toolchains, spec, host, state);
  if (!name) return std::nullopt;
  fs::path dir = toolchains / *name;
  auto record = read_toolchain_record(dir);
  // An unreadable record or any missing pair gives nothing, leaving ensure_installed to add it or
  // report the error.
  if (!record || !missing_components(*record, component_pairs(components, targets, host)).empty()) return std::nullopt;
  return ResolvedToolchain{std::move(*name), std::move(dir), false};
}

util::Result<EnsuredToolchain> add_missing_components(const InstallPaths& paths, const std::string& id,
                                                      const std::string& host,
                                                      const std::vector<std::string>& components,
                                                      const std::vector<std::string>& targets, std::string_view server,
                                                      const net::HttpClient& client, InstallReporter& reporter) {
  const fs::path dir = toolchains_dir(paths.home) / id;
  // The result when nothing needs adding: the same toolchain with installed_anything false.
  const EnsuredToolchain resolved{{id, dir, false}, false};
  const auto wanted = component_pairs(components, targets, host);
  auto missing_from = [&](const ToolchainRecord& record) { return missing_components(record, wanted); };

  auto record = read_toolchain_record(dir);
  if (!record) return tl::unexpected(record.error());
  // A journal left by an interrupted change may still undo what the record
  // lists: only the lock's recovery can say what is really installed. An
  // interrupted change's unpacked archives are cleared under the lock too.
  const fs::path rustlib = dir / "lib/rustlib";
  // Staging entries are matched by the prefix "<id>.", so leftovers of this toolchain's
  // interrupted changes force the locked path even when the record looks complete.
  const bool left_behind = exists_no_follow(rustlib / kRemovingJournal) || exists_no_follow(rustlib / kAddingJournal) ||
                           has_staging_entries(staging_dir(toolchains_dir(paths.home)), id + ".");
  // Lock-free return: no journal, no leftovers and nothing missing.
  if (!left_behind && missing_from(*record).empty()) return resolved;

  auto lock = lock_and_recover(paths.home, id, reporter);
  if (!lock) return tl::unexpected(lock.error());
  // Read again under the lock, since recovery or another process may have changed what is
  // installed.
  record = read_toolchain_record(dir);
  if (!record) return tl::unexpected(record.error());
  auto missing = missing_from(*record);
  if (missing.empty()) return resolved;

  // Archives come from the manifest stored at install time, so added components match the
  // installed release rather than what the channel publishes now.
  fs::path stored = dir / "lib/rustlib/channel-manifest.toml";
  auto text = platform::read_file(stored);
  if (!text)
    return util::fail(
        fmt::format("cannot read {}: {}", util::os_to_string_lossy(stored), util::error_text(text.error())));
  auto manifest = parse_channel_manifest(*text);
  if (!manifest) return util::fail(fmt::format("{}: {}", util::os_to_string_lossy(stored), manifest.error()));

  std::vector<ComponentArchive> archives;
  for (const auto& [name, target] : missing) {
    auto archive = find_archive(manifest->raw, current_component_name(manifest->raw, name), target);
    if (!archive)
      return util::fail(fmt::format("Rust {}: {}", record->version, describe_component_error(archive.error())));
    // When two missing pairs lead to the same archive, it is installed once.
    if (std::find(archives.begin(), archives.end(), *archive) == archives.end()) archives.push_back(*archive);
  }
  // The server is checked only once something must really be downloaded.
  if (auto checked = check_dist_server(server); !checked) return tl::unexpected(checked.error());
  reporter.adding_components(record->version, component_labels(missing));
  if (auto added = install_components(paths, dir, archives, FetchContext{client, server, host, reporter}); !added)
    return tl::unexpected(added.error());
  return EnsuredToolchain{resolved.toolchain, true};
}

util::Result<ResolvedToolchain> check_external_toolchain(const std::string& name, const fs::path& dir,
                                                         const std::vector<std::string>& components,
                                                         const std::vector<std::string>& targets) {
  std::error_code ec;
  fs::path rustc = tool_path(dir, "rustc");
  if (!fs::is_regular_file(rustc, ec))
    return util::fail(fmt::format("{} is not a toolchain: it has no {}", util::os_to_string_lossy(dir),
                                  util::os_to_string_lossy(rustc)));
  // Each target needs the directory lib/rustlib/<target>/lib; its contents are not checked.
  for (const auto& target : targets)
    if (!fs::is_directory(dir / "lib/rustlib" / target / "lib", ec))
      return util::fail(
          fmt::format("toolchain {} has no standard library for {}, and Zelkorin does not change a linked toolchain",
                      name, target));
  if (!components.empty()) {
    // A missing or unreadable components file reads as empty, so every requested component then
    // fails; with no components asked for, the file is not read.
    const std::string text = platform::read_file(dir / "lib/rustlib/components").value_or("");
    const auto lines = split_lines(text);
    for (const auto& component : components)
      if (std::none_of(lines.begin(), lines.end(),
                       [&](std::string_view line) { return line_names_component(line, component); }))
        return util::fail(fmt::format(
            "toolchain {} may lack component {}, and Zelkorin does not change a linked toolchain", name, component));
  }
  return ResolvedToolchain{name, dir, true};
}

std::optional<ResolvedToolchain> installed_toolchain_of_compiler(const fs::path& home, const fs::path& compiler) {
  // Normalising drops a trailing separator, so "<toolchains>/" and "<toolchains>" compare equal;
  // the comparison is lexical and follows no symlinks.
  auto normal = [](const fs::path& path) {
    fs::path out = path.lexically_normal();
    if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
    return out;
  };
  // Expects <toolchains>/<name>/bin/<compiler>: the grandparent's parent must be the toolchains
  // directory.
  fs::path bin = compiler.parent_path();
  fs::path dir = bin.parent_path();
  if (compiler.empty() || bin.empty() || dir.empty() || !dir.has_parent_path()) return std::nullopt;
  if (normal(dir.parent_path()) != normal(toolchains_dir(home))) return std::nullopt;
  if (!has_record(dir)) return std::nullopt;
  // The toolchain's name is its directory's name, and it is treated as installed by this program,
  // not external.
  return ResolvedToolchain{util::os_to_string_lossy(dir.filename()), dir, false};
}

bool components_file_names(const fs::path& toolchain_dir, std::string_view component) {
  const std::string text = platform::read_file(toolchain_dir / "lib/rustlib/components").value_or("");
  // Unlike check_external_toolchain, lines are trimmed before matching, so surrounding whitespace
  // does not hide a component.
  for (auto line : split_lines(text))
    if (line_names_component(util::trim(line), component)) return true;
  return false;
}

util::Result<void> add_components(const InstallPaths& paths, const ResolvedToolchain& toolchain,
                                  const std::vector<std::string>& components, std::string_view server,
                                  InstallReporter& reporter) {
  return add_components(paths, toolchain, components, server, reporter, util::process_environment());
}

util::Result<void> add_components(const InstallPaths& paths, const ResolvedToolchain& toolchain,
                                  const std::vector<std::string>& components, std::string_view server,
                                  InstallReporter& reporter, const util::Environment& env) {
  // An external toolchain is only checked for the components, with no targets.
  if (toolchain.external) {
    auto checked = check_external_toolchain(toolchain.name, toolchain.dir, components, {});
    if (!checked) return tl::unexpected(checked.error());
    return {};
  }
  // The record's host is used, so components are added for the host the toolchain was installed
  // for.
  auto record = read_toolchain_record(toolchain.dir);
  if (!record) return tl::unexpected(record.error());
  auto added = add_missing_components(paths, toolchain.name, record->host, components, {}, server, net::new_agent(env),
                                      reporter);
  if (!added) return tl::unexpected(added.error());
  return {};
}

}  // namespace toolchain
