// `zelko toolchain`: listing the toolchains and naming them (the default, the
// linked ones), installing, updating and removing them and their components.

#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/args.hpp"
#include "cli/cli.hpp"
#include "cli/context.hpp"
#include "config/config.hpp"
#include "platform/exe.hpp"
#include "toolchain/choice.hpp"
#include "toolchain/components.hpp"
#include "toolchain/ensure.hpp"
#include "toolchain/installed.hpp"
#include "toolchain/state.hpp"
#include "toolchain/upkeep.hpp"
#include "ui/ui.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/layout.hpp"
#include "util/lock.hpp"
#include "util/paths.hpp"

namespace cli {

namespace {

namespace fs = std::filesystem;

// What the common start gives every action.
struct ToolchainContext {
  // Borrowed from the frontend, so a context must not outlive the layout it was built from.
  const util::Layout& layout;
  fs::path cwd;
  fs::path home;
  // The directory returned by toolchains_dir(home). It holds the channel state and the update
  // lock.
  fs::path toolchains;
  config::EffectiveSettings settings;
  std::string dist_server;  // the setting `toolchain.dist-server`, for the actions that download
};

// "stable-<host>" is shown as "stable"; a key for another host stays whole.
std::string channel_label(const std::string& key) {
  // Strips "-" plus the host triple. For example, on x86_64-unknown-linux-gnu the key
  // "stable-x86_64-unknown-linux-gnu" becomes "stable". The size check keeps a key that equals the
  // suffix alone from becoming empty.
  std::string suffix = "-" + toolchain::default_host();
  if (key.size() > suffix.size() && key.ends_with(suffix)) return key.substr(0, key.size() - suffix.size());
  return key;
}

// Lists every channel key whose entry names this toolchain. If the record cannot be read, the line
// shows version "?", 0 components and no targets.
std::string installed_line(const toolchain::ResolvedToolchain& installed, const toolchain::ChannelState& state) {
  std::vector<std::string> channels;
  for (const auto& [key, entry] : state.channels)
    if (entry.toolchain == installed.name) channels.push_back(channel_label(key));
  std::string channels_text = channels.empty() ? "" : fmt::format("{}; ", fmt::join(channels, ", "));

  auto record = toolchain::read_toolchain_record(installed.dir);
  std::string version = record ? record->version : "?";
  std::size_t count = record ? record->components.size() : 0;
  std::vector<std::string> targets;
  if (record)
    for (const auto& component : record->components)
      if (component.pkg == "rust-std" && component.target != record->host) targets.push_back(component.target);
  std::string targets_text = targets.empty() ? "" : fmt::format("; targets {}", fmt::join(targets, ", "));

  // Fixed widths of 44 and 18 characters keep the name and version columns aligned across lines. A
  // longer name pushes its own line out of alignment.
  return fmt::format("{:<44} Rust {:<18} {}{} components{}\n", installed.name, version, channels_text, count,
                     targets_text);
}

HandlerResult list_action(CommandArgs args, const ToolchainContext& context) {
  if (auto rejected = reject_extra_args(std::move(args)); !rejected) return util::fail(rejected.error());
  auto state = toolchain::load_channel_state(context.toolchains);
  if (!state) return util::fail(state.error());
  // A failed choice does not fail the listing. It shows up as "here: none" with the reason.
  auto choice = toolchain::choose_toolchain(context.home, context.cwd, std::nullopt);
  auto installed = toolchain::installed_toolchains(context.home);

  std::string out;
  // The "nothing installed" line appears only when there are neither installed nor linked
  // toolchains.
  if (installed.empty() && state->linked.empty()) {
    out += fmt::format("No toolchains installed yet: the first build installs {}.\n", state->default_name);
  } else {
    for (const auto& toolchain : installed) out += installed_line(toolchain, *state);
    for (const auto& [name, dir] : state->linked)
      out += fmt::format("{:<44} linked -> {}\n", name, util::os_to_string_lossy(dir));
  }
  out += fmt::format("\ndefault: {}\n", state->default_name);
  if (choice)
    out += fmt::format("here:    {} (from {})\n", toolchain::format_toolchain_spec(choice->spec),
                       toolchain::format_choice_source(choice->source));
  else
    out += fmt::format("here:    none: {}\n", choice.error());
  ui::write_locked(ui::StdStream::Out, out);
  return 0;
}

HandlerResult default_action(CommandArgs args, const ToolchainContext& context) {
  auto typed = take_positional(args);
  if (auto rejected = reject_extra_args(std::move(args)); !rejected) return util::fail(rejected.error());
  // With no argument, the action prints the current default and changes nothing.
  if (!typed) {
    auto state = toolchain::load_channel_state(context.toolchains);
    if (!state) return util::fail(state.error());
    ui::write_locked(ui::StdStream::Out, state->default_name + "\n");
    return 0;
  }
  auto spec = toolchain::parse_toolchain_spec(*typed);
  if (!spec) return util::fail(spec.error());
  // Path specs are refused, because the default must be a release, a channel or a linked name.
  if (std::holds_alternative<toolchain::PathSpec>(*spec))
    return util::fail("the default toolchain is a release, a channel or a linked toolchain's name");
  // Both the parsed spec and the typed text are passed, so the state can keep the user's own
  // spelling.
  if (auto set = toolchain::state_set_default(context.toolchains, *spec, *typed); !set) return util::fail(set.error());
  ui::print_status_stdout(StatusLevel::Ok, fmt::format("Default toolchain: {}", *typed));
  return 0;
}

// A linked directory must hold a compiler and a Cargo that are not this
// program, or every build through the link would start the program again.
util::Result<void> check_linked_dir(const fs::path& dir) {
  // If the program's own path is unknown, the self-comparison is skipped and only the existence
  // checks run.
  auto self = platform::current_exe();
  for (std::string_view program : {"rustc", "cargo"}) {
    fs::path path = toolchain::tool_path(dir, program);
    auto probe = util::probe_regular_file(path);
    if (!probe || !probe->is_regular)
      return util::fail(fmt::format("{} is not a toolchain: it has no {}", util::os_to_string_lossy(dir),
                                    util::os_to_string_lossy(path)));
    if (!self) continue;
    auto self_id = util::file_identity(*self);
    auto program_id = util::file_identity(path);
    // Compares file identity by volume and index, not by path, so the program reached through
    // another path still matches. If either identity lookup fails, the file is not rejected.
    if (self_id && program_id && self_id->volume == program_id->volume && self_id->index == program_id->index)
      return util::fail(
          fmt::format("{} is Zelkorin itself, not a toolchain's {}", util::os_to_string_lossy(path), program));
  }
  return {};
}

HandlerResult link_action(CommandArgs args, const ToolchainContext& context) {
  auto name = take_positional(args);
  auto dir = take_positional(args);
  if (!name || !dir) return util::fail("`zelko toolchain link` needs a name and a directory");
  if (auto rejected = reject_extra_args(std::move(args)); !rejected) return util::fail(rejected.error());

  auto spec = toolchain::parse_toolchain_spec(*name);
  // The name must pass the link-name check and also parse as a linked spec. This rules out names
  // that parse as a channel or release.
  if (!toolchain::is_valid_link_name(*name) || !spec || !std::holds_alternative<toolchain::LinkedSpec>(*spec))
    return util::fail(fmt::format(
        "`{}` cannot name a linked toolchain: use letters, digits, `-`, `_` and `.`, and not a channel or release name",
        *name));

  // The directory is canonicalized before it is checked, and the canonical form is what gets
  // stored and printed.
  auto canonical = util::canonicalize_simple(fs::path(*dir));
  if (!canonical) return util::fail(fmt::format("{}: {}", *dir, util::error_text(canonical.error())));
  if (auto checked = check_linked_dir(*canonical); !checked) return util::fail(checked.error());
  if (auto linked = toolchain::state_link(context.toolchains, *name, *canonical); !linked)
    return util::fail(linked.error());
  ui::print_status_stdout(StatusLevel::Ok, fmt::format("Linked {} -> {}", *name, util::os_to_string_lossy(*canonical)));
  return 0;
}

HandlerResult unlink_action(CommandArgs args, const ToolchainContext& context) {
  auto name = take_positional(args);
  if (!name) return util::fail("`zelko toolchain unlink` needs a name");
  if (auto rejected = reject_extra_args(std::move(args)); !rejected) return util::fail(rejected.error());
  if (auto unlinked = toolchain::state_unlink(context.toolchains, *name); !unlinked)
    return util::fail(unlinked.error());
  ui::print_status_stdout(StatusLevel::Ok, fmt::format("Unlinked {}", *name));
  return 0;
}

// The toolchains' home and the cache whose downloads/ holds the archives.
// Opened by the actions that download only: listing and naming toolchains
// leave an empty home empty.
util::Result<toolchain::InstallPaths> install_paths(const ToolchainContext& context) {
  // Opening the cache is the only step that can fail here, and its error is passed on unchanged.
  if (!context.layout.cache()) return tl::unexpected(context.layout.cache().error());
  return toolchain::InstallPaths{context.layout.home, *context.layout.cache()};
}

// The toolchain a `which`, `component` or `target` action works on: the one
// `--toolchain` names, else the one chosen here, installed and completed
// with what `request` asks for.
util::Result<toolchain::ResolvedToolchain> resolve_command_toolchain(CommandArgs& args, const ToolchainContext& context,
                                                                     const toolchain::ToolchainRequest& request) {
  // Takes `--toolchain` out of args here, so the caller's later reject_extra_args does not see it.
  auto named = take_option_value(args, "--toolchain");
  if (!named) return tl::unexpected(named.error());
  std::optional<toolchain::ToolchainChoice> choice;
  if (*named) {
    auto spec = toolchain::parse_toolchain_spec(**named);
    if (!spec) return tl::unexpected(spec.error());
    choice = toolchain::ToolchainChoice{std::move(*spec), {toolchain::ChoiceSource::Kind::Argument, {}}, std::nullopt};
  } else {
    // Without `--toolchain`, the toolchain chosen for the current directory is used, and failing
    // to choose one is an error.
    auto chosen = toolchain::choose_toolchain(context.home, context.cwd, std::nullopt);
    if (!chosen) return tl::unexpected(chosen.error());
    choice = std::move(*chosen);
  }
  auto paths = install_paths(context);
  if (!paths) return tl::unexpected(paths.error());
  auto progress = ui::install_progress_new(toolchain::format_toolchain_spec(choice->spec));
  // Installs the toolchain, or completes it with the components and targets the request names.
  // Either way the progress line is finished with the resolved name and version.
  auto ensured = toolchain::ensure_installed(*paths, *choice, request, context.dist_server, progress);
  if (!ensured) {
    ui::install_progress_failed(std::move(progress), ensured.error().message);
    return tl::unexpected(ensured.error());
  }
  ui::install_progress_done(std::move(progress), ensured->toolchain.name, toolchain::version_text(ensured->toolchain));
  return std::move(ensured->toolchain);
}

HandlerResult which_action(CommandArgs args, const ToolchainContext& context) {
  // The toolchain is resolved, and if needed installed, before the tool argument is read. A
  // missing tool is only found out afterwards.
  auto installed = resolve_command_toolchain(args, context, {});
  if (!installed) return util::fail(installed.error());
  auto tool = take_positional(args);
  if (auto rejected = reject_extra_args(std::move(args)); !rejected) return util::fail(rejected.error());
  if (!tool) {
    // With no tool named, the toolchain directory itself is printed.
    ui::write_locked(ui::StdStream::Out, util::os_to_string_lossy(installed->dir) + "\n");
    return 0;
  }
  fs::path path = toolchain::tool_path(installed->dir, *tool);
  std::error_code ec;
  // The error_code overload does not throw: a missing path gives a not-found status, for which
  // exists is false. Directories are refused as well.
  auto status = fs::status(path, ec);
  if (!fs::exists(status) || fs::is_directory(status))
    return util::fail(fmt::format("toolchain {} has no {}", installed->name, *tool));
  ui::write_locked(ui::StdStream::Out, util::os_to_string_lossy(path) + "\n");
  return 0;
}

// One request, built from `--profile`, `--component` and `--target`, applies to every name given.
// The options are taken before the positionals so that their values are not read as toolchain
// names.
HandlerResult install_action(CommandArgs args, const ToolchainContext& context) {
  toolchain::ToolchainRequest request;
  auto profile = take_option_value(args, "--profile");
  if (!profile) return util::fail(profile.error());
  if (*profile) {
    auto parsed = toolchain::parse_profile_name(**profile);
    if (!parsed) return util::fail(parsed.error());
    request.profile = *parsed;
  }
  auto components = take_repeated_option(args, "--component");
  if (!components) return util::fail(components.error());
  auto targets = take_repeated_option(args, "--target");
  if (!targets) return util::fail(targets.error());
  request.components = std::move(*components);
  request.targets = std::move(*targets);
  std::vector<std::string> names;
  while (auto name = take_positional(args)) names.push_back(std::move(*name));
  if (auto rejected = reject_extra_args(std::move(args)); !rejected) return util::fail(rejected.error());
  if (names.empty()) return util::fail("`zelko toolchain install` needs a toolchain, such as stable, 1.98 or nightly");

  auto paths = install_paths(context);
  if (!paths) return util::fail(paths.error());
  // Names are installed in order, and the first failure stops the loop. Toolchains installed
  // earlier stay installed.
  for (const auto& name : names) {
    auto spec = toolchain::parse_toolchain_spec(name);
    if (!spec) return util::fail(spec.error());
    toolchain::ToolchainChoice choice{std::move(*spec), {toolchain::ChoiceSource::Kind::Argument, {}}, std::nullopt};
    auto progress = ui::install_progress_new(name);
    auto ensured = toolchain::ensure_installed(*paths, choice, request, context.dist_server, progress);
    if (!ensured) {
      ui::install_progress_failed(std::move(progress), ensured.error().message);
      return util::fail(ensured.error());
    }
    const toolchain::ResolvedToolchain& installed = ensured->toolchain;
    // Waiting for another process that installed it is not installing it.
    if (ensured->installed_anything) {
      ui::install_progress_done(std::move(progress), installed.name, toolchain::version_text(installed));
    } else {
      ui::install_progress_drop(std::move(progress));
      ui::print_status_stdout(StatusLevel::Ok, fmt::format("{} is installed: {}", name, installed.name));
    }
  }
  return 0;
}

HandlerResult update_action(CommandArgs args, const ToolchainContext& context) {
  auto channel = take_option_value(args, "--channel");
  if (!channel) return util::fail(channel.error());
  // `--channel` is passed to update_channels as given, present or not.
  bool background = take_flag(args, "--background");
  if (auto rejected = reject_extra_args(std::move(args)); !rejected) return util::fail(rejected.error());

  // A background update gives way to any other; one the user asked for waits.
  fs::path lock_path = context.toolchains / ".locks" / "update.lock";
  util::LockFile lock;
  // try_lock_exclusive yields either a held lock or another value. Anything that is not a LockFile
  // means another update holds the lock, so the background run quietly returns 0.
  if (background) {
    auto tried = util::try_lock_exclusive(lock_path);
    if (!tried) return util::fail(util::error_text(tried.error()));
    auto* held = std::get_if<util::LockFile>(&*tried);
    if (!held) return 0;
    lock = std::move(*held);
  } else {
    auto waited = util::lock_exclusive(lock_path);
    if (!waited) return util::fail(util::error_text(waited.error()));
    // The lock lives until the function returns, covering both the updates and the pruning.
    lock = std::move(*waited);
  }

  auto paths = install_paths(context);
  if (!paths) return util::fail(paths.error());
  auto progress = ui::install_progress_new("update");
  auto updates = toolchain::update_channels(*paths, context.dist_server, *channel, progress);
  if (!updates) {
    ui::install_progress_failed(std::move(progress), updates.error().message);
    return util::fail(updates.error());
  }
  // Pruning runs after the channel updates and reports through the same progress. Its failure
  // fails the command, even though the updates already succeeded.
  auto pruned = toolchain::prune_unused_toolchains(context.home, progress);
  if (!pruned) {
    ui::install_progress_failed(std::move(progress), pruned.error().message);
    return util::fail(pruned.error());
  }
  ui::install_progress_drop(std::move(progress));
  // With no updates this line is printed, and any pruned toolchains are still listed after it.
  if (updates->empty()) ui::print_status_stdout(StatusLevel::Ok, "Every channel is at its latest release");
  for (const auto& update : *updates)
    ui::print_status_stdout(StatusLevel::Ok,
                            fmt::format("Updated {}: {} -> {} (the old one is removed after a day without use)",
                                        update.channel, update.from, update.to));
  for (const auto& removed : *pruned)
    ui::print_status_stdout(
        StatusLevel::Ok, fmt::format("Removed {}, which no channel names and which was not used for a day", removed));
  return 0;
}

HandlerResult remove_action(CommandArgs args, const ToolchainContext& context) {
  std::vector<std::string> names;
  while (auto name = take_positional(args)) names.push_back(std::move(*name));
  if (auto rejected = reject_extra_args(std::move(args)); !rejected) return util::fail(rejected.error());
  if (names.empty())
    return util::fail("`zelko toolchain remove` needs a toolchain (`zelko toolchain list` shows them)");
  // The channel state is loaded once, before the loop, and used to look up every name.
  auto state = toolchain::load_channel_state(context.toolchains);
  if (!state) return util::fail(state.error());
  for (const auto& name : names) {
    std::string id = name;
    // A channel name maps to the toolchain its host key names. For example, "stable" looks up
    // "stable-<host>". Any other name is used as a toolchain id as it stands.
    if (auto it = state->channels.find(name + "-" + toolchain::default_host()); it != state->channels.end())
      id = it->second.toolchain;
    auto progress = ui::install_progress_new(id);
    // The first removal that fails stops the loop, and earlier removals stay done.
    if (auto removed = toolchain::remove_toolchain(context.home, id, progress); !removed)
      return util::fail(removed.error());
    ui::print_status_stdout(StatusLevel::Ok, fmt::format("Removed {}", id));
  }
  return 0;
}

HandlerResult component_action(const std::string& action, CommandArgs args, const ToolchainContext& context) {
  auto sub = take_positional(args);
  if (!sub) return util::fail(fmt::format("`zelko toolchain {}` needs add or remove", action));
  // `--toolchain` is re-packed into a fresh CommandArgs. This lets args be checked for extra words
  // on its own, while resolve_command_toolchain still finds the option.
  CommandArgs toolchain_args;
  auto named = take_option_value(args, "--toolchain");
  if (!named) return util::fail(named.error());
  if (*named) toolchain_args.words = {"--toolchain", **named};
  std::vector<std::string> names;
  while (auto name = take_positional(args)) names.push_back(std::move(*name));
  if (auto rejected = reject_extra_args(std::move(args)); !rejected) return util::fail(rejected.error());
  // The message names a target triple when the action is `target`.
  if (names.empty())
    return util::fail(fmt::format("`zelko toolchain {} {}` needs at least one {}", action, *sub,
                                  action == "component" ? "component" : "target triple"));

  if (*sub == "remove") {
    auto installed = resolve_command_toolchain(toolchain_args, context, {});
    if (!installed) return util::fail(installed.error());
    // The outer optional is empty for a linked toolchain, which is refused. The inner result
    // carries a failure to read the record.
    auto record = installed->external ? std::nullopt : std::optional(toolchain::read_toolchain_record(installed->dir));
    if (!record)
      return util::fail(
          fmt::format("toolchain {} is linked, and Zelkorin does not change a linked toolchain", installed->name));
    if (!*record) return util::fail(record->error());
    // Matches the names against the record's components for this host. Names that do not match
    // fail here, before any lock is taken.
    auto pairs = toolchain::component_matches((*record)->components, (*record)->host, installed->name, action, names);
    if (!pairs) return util::fail(pairs.error());
    auto progress = ui::install_progress_new(installed->name);
    // The toolchain's lock is held while its components are removed. The progress is dropped once
    // the lock is held.
    auto lock = toolchain::lock_and_recover(context.home, installed->name, progress);
    if (!lock) return util::fail(lock.error());
    ui::install_progress_drop(std::move(progress));
    if (auto removed = toolchain::remove_components(installed->dir, *pairs); !removed)
      return util::fail(removed.error());
    ui::print_status_stdout(StatusLevel::Ok,
                            fmt::format("Removed {} from {}", fmt::join(names, ", "), installed->name));
    return 0;
  }
  if (*sub == "add") {
    toolchain::ToolchainRequest request;
    (action == "component" ? request.components : request.targets) = names;
    auto installed = resolve_command_toolchain(toolchain_args, context, request);
    if (!installed) return util::fail(installed.error());
    ui::print_status_stdout(StatusLevel::Ok, fmt::format("{} has {}", installed->name, fmt::join(names, ", ")));
    return 0;
  }
  return util::fail(fmt::format("unknown `zelko toolchain {}` action `{}` (add, remove)", action, *sub));
}

}  // namespace

HandlerResult toolchain_command(const Frontend& frontend, const Args& raw_args) {
  const util::Layout& layout = frontend.layout;
  CommandArgs args = split_command_args(raw_args);
  std::string action = "list";
  // A first word that does not start with '-' is the action. Otherwise the action is list, so a
  // bare `zelko toolchain` lists the toolchains.
  if (!args.words.empty() && !args.words.front().starts_with('-')) {
    action = std::move(args.words.front());
    args.words.erase(args.words.begin());
  }

  auto current = current_dir(frontend, "cannot determine the current directory: ");
  if (!current) return tl::unexpected(current.error());
  const fs::path& cwd = *current;
  // Settings are loaded for every action, so a configuration error fails even list and which.
  auto settings = config::load_effective_settings(cwd, layout.config_file());
  if (!settings) return util::fail(config_error(settings.error().message));
  std::string dist_server = config::get_text(*settings, config::Key::ToolchainDistServer);
  const fs::path& home = layout.home;
  // The context is built once and lent to whichever action runs.
  ToolchainContext context{
      layout, cwd, home, toolchain::toolchains_dir(home), std::move(*settings), std::move(dist_server)};

  if (action == "list") return list_action(std::move(args), context);
  if (action == "default") return default_action(std::move(args), context);
  if (action == "link") return link_action(std::move(args), context);
  if (action == "unlink") return unlink_action(std::move(args), context);
  if (action == "which") return which_action(std::move(args), context);
  if (action == "install") return install_action(std::move(args), context);
  if (action == "update") return update_action(std::move(args), context);
  if (action == "remove") return remove_action(std::move(args), context);
  if (action == "component" || action == "target") return component_action(action, std::move(args), context);
  return util::fail(
      fmt::format("unknown `zelko toolchain` action `{}` (list, install, update, remove, default, link, unlink, which, "
                  "component, target)",
                  action));
}

}  // namespace cli
